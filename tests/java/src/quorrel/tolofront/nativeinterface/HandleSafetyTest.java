package quorrel.tolofront.nativeinterface;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.LongFunction;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import quorrel.tolofront.testsupport.VirtualUsb;

/**
 * Handles a Java caller gets wrong, and calls that overlap a close: the display
 * and panel natives answer as for handle 0 or with their not-open code, and the
 * JVM lives on.
 */
class HandleSafetyTest {
    private static final int VID = 0x1FC9;
    private static final int PID = 0x8335;
    private static final int WIDTH = 64;
    private static final int HEIGHT = 32;

    private final VirtualUsb bench = VirtualUsb.shared();
    private final List<Runnable> closers = new ArrayList<>();
    private final ByteBuffer frame = ByteBuffer.allocateDirect(WIDTH * HEIGHT * 4);

    @BeforeEach
    void clearBench() {
        bench.removeAll();
    }

    @AfterEach
    void tearDown() {
        closers.forEach(Runnable::run);
        bench.removeAll();
    }

    private ZELKUSBDeviceScreen openDisplay(String serial) {
        ZELKUSBDeviceScreen screen = ZELKUSBDeviceScreen.openDevice(serial);
        assertNotNull(screen, "openDevice(" + serial + ")");
        closers.add(() -> ZELKUSBDeviceScreen.closeDevice(screen.usbInfoHandle));
        return screen;
    }

    private ZELKUSBDeviceTouch openPanel(String serial) {
        ZELKUSBDeviceTouch panel = ZELKUSBDeviceTouch.openDevice(serial, VID, PID);
        assertNotNull(panel, "touch openDevice(" + serial + ")");
        closers.add(() -> ZELKUSBDeviceTouch.closeDevice(panel.hidDeviceHandle));
        return panel;
    }

    private int send(long handle) {
        return ZELKUSBDeviceScreen.sendFrame(handle, frame, WIDTH, HEIGHT, 1);
    }

    /** One native with its answer for handle 0. */
    private record Native(String name, LongFunction<Object> call) {
    }

    private List<Native> displayAndPanelNatives() {
        return List.of(
                new Native("setDefaultScreen", ZELKUSBDeviceScreen::setDefaultScreen),
                new Native("setBacklightBrightness", h -> ZELKUSBDeviceScreen.setBacklightBrightness(h, 50)),
                new Native("sendFrame", this::send),
                new Native("screen closeDevice", h -> {
                    ZELKUSBDeviceScreen.closeDevice(h);
                    return "done";
                }),
                new Native("getTouchReport", h -> ZELKUSBDeviceTouch.getTouchReport(h, new TouchReport())),
                new Native("getTouchReport without report", h -> ZELKUSBDeviceTouch.getTouchReport(h, null)),
                new Native("touch closeDevice", h -> {
                    ZELKUSBDeviceTouch.closeDevice(h);
                    return "done";
                }));
    }

    @Test
    void everyBadHandleGetsTheAnswerForHandleZero() {
        int displayId = bench.add("serial=SN-LIVE width=" + WIDTH + " height=" + HEIGHT);
        ZELKUSBDeviceScreen display = openDisplay("SN-LIVE");
        ZELKUSBDeviceTouch panel = openPanel("SN-LIVE");

        bench.add("serial=SN-GONE width=" + WIDTH + " height=" + HEIGHT);
        ZELKUSBDeviceScreen gone = ZELKUSBDeviceScreen.openDevice("SN-GONE");
        assertNotNull(gone);
        ZELKUSBDeviceScreen.closeDevice(gone.usbInfoHandle);
        ZELKUSBDeviceTouch gonePanel = ZELKUSBDeviceTouch.openDevice("SN-GONE", VID, PID);
        assertNotNull(gonePanel);
        ZELKUSBDeviceTouch.closeDevice(gonePanel.hidDeviceHandle);

        long[] madeUp = {0x41414141L, 1L, -1L, Long.MIN_VALUE, Long.MAX_VALUE, display.usbHandle,
            display.usbInfoHandle + 1, display.usbInfoHandle ^ (1L << 40), panel.hidDeviceHandle ^ (1L << 24)};
        bench.clearRequests(displayId);
        for (Native n : displayAndPanelNatives()) {
            boolean isDisplay = !n.name().contains("Touch") && !n.name().startsWith("touch");
            Object zero = n.call().apply(0L);
            List<Long> bad = new ArrayList<>();
            bad.add(isDisplay ? gone.usbInfoHandle : gonePanel.hidDeviceHandle);
            bad.add(isDisplay ? panel.hidDeviceHandle : display.usbInfoHandle);
            for (long h : madeUp) {
                bad.add(h);
            }
            for (long h : bad) {
                assertEquals(zero, n.call().apply(h), n.name() + "(0x" + Long.toHexString(h) + ")");
            }
        }
        assertEquals(List.of(), bench.requests(displayId), "no bad handle reached the display");

        // The live ones were neither closed nor harmed by any of that.
        assertEquals(0, ZELKUSBDeviceScreen.setDefaultScreen(display.usbInfoHandle));
        assertEquals(0, send(display.usbInfoHandle));
        assertEquals(1, ZELKUSBDeviceTouch.getTouchReport(panel.hidDeviceHandle, new TouchReport()));
    }

    @Test
    void closingTwiceAndUsingAfterCloseAreRefused() {
        bench.add("serial=SN-TWICE width=" + WIDTH + " height=" + HEIGHT);
        ZELKUSBDeviceScreen display = ZELKUSBDeviceScreen.openDevice("SN-TWICE");
        assertNotNull(display);
        ZELKUSBDeviceScreen.closeDevice(display.usbInfoHandle);
        ZELKUSBDeviceScreen.closeDevice(display.usbInfoHandle);
        assertEquals(-4, send(display.usbInfoHandle));

        // The freed slot comes back with a new generation: the old handle stays dead.
        ZELKUSBDeviceScreen again = openDisplay("SN-TWICE");
        assertNotEquals(display.usbInfoHandle, again.usbInfoHandle);
        assertEquals(-4, send(display.usbInfoHandle));
        assertEquals(0, send(again.usbInfoHandle));
    }

    @Test
    void aCloseWaitsForTheFrameInFlightAndAQueuedFrameGetsNotOpen() throws Exception {
        // Every bulk transfer hangs until libusb's 5 s time-out: the first frame
        // holds the display while a second one queues behind it.
        bench.add("serial=SN-SLOW fail.bulk=timeout width=" + WIDTH + " height=" + HEIGHT);
        ZELKUSBDeviceScreen display = ZELKUSBDeviceScreen.openDevice("SN-SLOW");
        assertNotNull(display);
        long handle = display.usbInfoHandle;
        ExecutorService pool = Executors.newFixedThreadPool(2);
        try {
            Future<Integer> inFlight = pool.submit(() -> send(handle));
            Thread.sleep(300);
            Future<Integer> queued = pool.submit(() -> send(handle));
            Thread.sleep(300);
            long closing = System.nanoTime();
            ZELKUSBDeviceScreen.closeDevice(handle);
            // The frame in flight had more than 4 s of its time-out to go.
            assertTrue(System.nanoTime() - closing > 3_000_000_000L, "close waited for the frame in flight");
            assertEquals(-606, inFlight.get(10, TimeUnit.SECONDS), "the frame in flight finished with its own result");
            assertEquals(-106, queued.get(10, TimeUnit.SECONDS), "the queued frame found the display closed");
            assertEquals(-4, send(handle));
        } finally {
            pool.shutdownNow();
        }
    }

    @Test
    void streamingWhileAnotherThreadCloses() throws Exception {
        bench.add("serial=SN-STREAM width=" + WIDTH + " height=" + HEIGHT);
        ExecutorService pool = Executors.newSingleThreadExecutor();
        try {
            for (int round = 0; round < 20; round++) {
                ZELKUSBDeviceScreen display = ZELKUSBDeviceScreen.openDevice("SN-STREAM");
                assertNotNull(display);
                CountDownLatch streaming = new CountDownLatch(1);
                Future<int[]> streamer = pool.submit(() -> {
                    int sent = 0;
                    int result;
                    while ((result = send(display.usbInfoHandle)) == 0) {
                        if (++sent == 3) {
                            streaming.countDown();
                        }
                    }
                    return new int[] {sent, result, send(display.usbInfoHandle)};
                });
                assertTrue(streaming.await(10, TimeUnit.SECONDS));
                Thread.sleep(round % 4);
                ZELKUSBDeviceScreen.closeDevice(display.usbInfoHandle);
                int[] outcome = streamer.get(10, TimeUnit.SECONDS);
                assertTrue(outcome[1] == -106 || outcome[1] == -4,
                        "after " + outcome[0] + " frames the streamer got " + outcome[1]);
                assertEquals(-4, outcome[2], "the closed handle stays refused");
            }
        } finally {
            pool.shutdownNow();
        }
    }

    @Test
    void touchReadsWhileAnotherThreadCloses() throws Exception {
        int id = bench.add("serial=SN-READS");
        ExecutorService pool = Executors.newSingleThreadExecutor();
        try {
            for (int round = 0; round < 20; round++) {
                ZELKUSBDeviceTouch panel = ZELKUSBDeviceTouch.openDevice("SN-READS", VID, PID);
                assertNotNull(panel);
                bench.touch(id, (byte) 1, (byte) 1, (byte) 2, (byte) 0, (byte) 3, (byte) 0);
                CountDownLatch reading = new CountDownLatch(1);
                Future<Integer> reader = pool.submit(() -> {
                    TouchReport report = new TouchReport();
                    int result;
                    int reads = 0;
                    while ((result = ZELKUSBDeviceTouch.getTouchReport(panel.hidDeviceHandle, report)) >= 0) {
                        if (++reads == 10) {
                            reading.countDown();
                        }
                    }
                    return result;
                });
                assertTrue(reading.await(10, TimeUnit.SECONDS));
                Thread.sleep(round % 4);
                ZELKUSBDeviceTouch.closeDevice(panel.hidDeviceHandle);
                int result = reader.get(10, TimeUnit.SECONDS);
                assertTrue(result == -1 || result == -10, "the reader got " + result);
            }
        } finally {
            pool.shutdownNow();
        }
    }

    @Test
    void twoPanelsOpenedAtOnceBothWork() throws Exception {
        int first = bench.add("serial=SN-P1");
        int second = bench.add("serial=SN-P2");
        ExecutorService pool = Executors.newFixedThreadPool(2);
        try {
            for (int round = 0; round < 10; round++) {
                CyclicBarrier start = new CyclicBarrier(2);
                Future<ZELKUSBDeviceTouch> a = pool.submit(() -> {
                    start.await();
                    return ZELKUSBDeviceTouch.openDevice("SN-P1", VID, PID);
                });
                Future<ZELKUSBDeviceTouch> b = pool.submit(() -> {
                    start.await();
                    return ZELKUSBDeviceTouch.openDevice("SN-P2", VID, PID);
                });
                ZELKUSBDeviceTouch p1 = a.get(10, TimeUnit.SECONDS);
                ZELKUSBDeviceTouch p2 = b.get(10, TimeUnit.SECONDS);
                assertNotNull(p1, "round " + round);
                assertNotNull(p2, "round " + round);
                bench.touch(first, (byte) 1, (byte) 1, (byte) 0x11, (byte) 0, (byte) 0, (byte) 0);
                bench.touch(second, (byte) 1, (byte) 1, (byte) 0x22, (byte) 0, (byte) 0, (byte) 0);
                assertEquals(0x11, pollX(p1));
                assertEquals(0x22, pollX(p2));
                ZELKUSBDeviceTouch.closeDevice(p1.hidDeviceHandle);
                ZELKUSBDeviceTouch.closeDevice(p2.hidDeviceHandle);
            }
        } finally {
            pool.shutdownNow();
        }
    }

    private static int pollX(ZELKUSBDeviceTouch panel) throws InterruptedException {
        TouchReport report = new TouchReport();
        long deadline = System.nanoTime() + 2_000_000_000L;
        int result;
        while ((result = ZELKUSBDeviceTouch.getTouchReport(panel.hidDeviceHandle, report)) == 1
                && System.nanoTime() < deadline) {
            Thread.sleep(1);
        }
        assertEquals(0, result);
        return report.x;
    }

    @Test
    void anOpenDisplayStaysListedWithoutBeingOpenedAgain() {
        int id = bench.add("serial=SN-LISTED");
        bench.add("serial=SN-OTHER");
        openDisplay("SN-LISTED");
        bench.clearRequests(id);
        String[] serials = ZELKUSBDeviceScreen.getSerialNumbers();
        assertNotNull(serials);
        assertEquals(List.of("SN-LISTED", "SN-OTHER"), Arrays.stream(serials).sorted().toList());
        assertEquals(List.of(), bench.requests(id), "the open display was named from its record");
    }

    @Test
    void modelBytesOutsidePrintableAsciiBecomeQuestionMarks() {
        for (int first = 0x80; first <= 0xF0; first += 16) {
            StringBuilder model = new StringBuilder();
            for (int b = first; b < first + 16; b++) {
                model.append(String.format("%%%02X", b));
            }
            bench.add("serial=SN-MODEL model=" + model);
            ZELKUSBDeviceScreen display = ZELKUSBDeviceScreen.openDevice("SN-MODEL");
            assertNotNull(display);
            ZELKUSBDeviceScreen.closeDevice(display.usbInfoHandle);
            bench.removeAll();
            assertEquals("????????????????", display.deviceName, "bytes from 0x" + Integer.toHexString(first));
        }
    }

    @Test
    void aPanelThatCannotBeReadIsNotOpened() {
        int id = bench.add("serial=SN-HELD fail.touch=no_device");
        assertNull(ZELKUSBDeviceTouch.openDevice("SN-HELD", VID, PID));
        bench.set(id, "fail.touch=none");
        openPanel("SN-HELD");
    }

    @Test
    void aReportTheOpeningReadFindsIsHandedOutFirst() throws InterruptedException {
        int id = bench.add("serial=SN-EARLY");
        bench.touch(id, (byte) 7, (byte) 1, (byte) 0x34, (byte) 0x12, (byte) 0x78, (byte) 0x56);
        // The panel hands the report to hidapi's first read request, which
        // completes before openDevice's range request does.
        ZELKUSBDeviceTouch panel = openPanel("SN-EARLY");
        TouchReport report = new TouchReport();
        assertEquals(0, ZELKUSBDeviceTouch.getTouchReport(panel.hidDeviceHandle, report));
        assertEquals(7, report.reportId);
        assertEquals(0x1234, report.x);
        assertEquals(0x5678, report.y);
        assertEquals(1, ZELKUSBDeviceTouch.getTouchReport(panel.hidDeviceHandle, report));
    }
}
