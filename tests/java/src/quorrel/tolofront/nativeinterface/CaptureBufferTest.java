package quorrel.tolofront.nativeinterface;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import quorrel.tolofront.testsupport.VirtualUsb;

/**
 * The capture buffer is Java's memory: a caller that keeps it past closeCaptureWindow reads,
 * writes and sends it safely, also while another thread closes the capture. Captures a third-party
 * X client (xlogo) on the X server the tests run under.
 */
class CaptureBufferTest {
    private static final int WIDTH = 64;
    private static final int HEIGHT = 32;
    // Large enough that the C library would hand freed pixel memory back to the system.
    private static final int LARGE_WIDTH = 800;
    private static final int LARGE_HEIGHT = 480;
    private static final String TITLE = "ToloCaptureBuffer";

    private static Process client;
    private static long window;

    private final VirtualUsb bench = VirtualUsb.shared();
    private ZELKUSBDeviceScreen screen;
    private int id;

    @BeforeAll
    static void startWindow() throws IOException, InterruptedException {
        assumeTrue(System.getenv("DISPLAY") != null, "needs an X server");
        client = new ProcessBuilder("xlogo", "-geometry", "160x120", "-title", TITLE)
                .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                .redirectError(ProcessBuilder.Redirect.DISCARD)
                .start();
        Process search = new ProcessBuilder("timeout", "10", "xdotool", "search", "--sync", "--onlyvisible",
                "--name", "^" + TITLE + "$").redirectError(ProcessBuilder.Redirect.INHERIT).start();
        String found = new String(search.getInputStream().readAllBytes(), StandardCharsets.US_ASCII).trim();
        assertEquals(0, search.waitFor(), "xlogo's window did not show");
        window = Long.parseLong(found.lines().findFirst().orElseThrow());
    }

    @AfterAll
    static void stopWindow() {
        if (client != null) {
            client.destroy();
        }
    }

    @BeforeEach
    void clearBench() {
        bench.removeAll();
    }

    @AfterEach
    void closeDisplay() {
        if (screen != null) {
            ZELKUSBDeviceScreen.closeDevice(screen.usbInfoHandle);
        }
        bench.removeAll();
    }

    private void openDisplay(int width, int height) {
        id = bench.add("serial=SN-KEPT width=" + width + " height=" + height);
        screen = ZELKUSBDeviceScreen.openDevice("SN-KEPT");
        assertNotNull(screen);
    }

    private int send(ByteBuffer buffer) {
        return ZELKUSBDeviceScreen.sendFrame(screen.usbInfoHandle, buffer, screen.screenWidth,
                screen.screenHeight, 1);
    }

    private CaptureWindow openCapture() throws InterruptedException {
        CaptureWindow capture = CaptureWindow.initCaptureWindow(screen.screenWidth, screen.screenHeight, window);
        assertNotNull(capture);
        // The first frame is due at once; a window manager's late map can make it wait.
        int result = CaptureWindow.captureWindow(capture);
        for (int tries = 0; tries < 250 && result == 1; tries++) {
            Thread.sleep(20);
            result = CaptureWindow.captureWindow(capture);
        }
        assertEquals(0, result, "a first frame");
        return capture;
    }

    private static byte[] bytesOf(ByteBuffer buffer) {
        byte[] bytes = new byte[buffer.capacity()];
        buffer.get(0, bytes);
        return bytes;
    }

    @Test
    void aKeptBufferIsReadWrittenAndSentAfterTheClose() throws InterruptedException {
        openDisplay(WIDTH, HEIGHT);
        CaptureWindow capture = openCapture();
        ByteBuffer kept = capture.captureBuffer;
        byte[] last = bytesOf(kept);
        CaptureWindow.closeCaptureWindow(capture);
        assertNull(capture.captureBuffer);
        assertEquals(0, capture.handle);
        capture = null;
        System.gc();

        assertArrayEquals(last, bytesOf(kept), "the last picture stays");
        // The next capture of the same size gets memory of its own.
        CaptureWindow next = openCapture();
        for (int i = 0; i < WIDTH * HEIGHT * 4; i++) {
            next.captureBuffer.put(i, (byte) 0x11);
        }
        assertArrayEquals(last, bytesOf(kept), "the next capture's pixels are not the kept buffer's");
        CaptureWindow.closeCaptureWindow(next);
        assertEquals(0, send(kept));
        assertEquals(SendFrameTest.expectedCrc(kept, WIDTH * HEIGHT), bench.frame(id).crc32());
        for (int i = 0; i < WIDTH * HEIGHT * 4; i++) {
            kept.put(i, (byte) (i * 7));
        }
        assertEquals(0, send(kept));
        assertEquals(SendFrameTest.expectedCrc(kept, WIDTH * HEIGHT), bench.frame(id).crc32());
    }

    @Test
    void oneThreadSendsWhileAnotherCloses() throws Exception {
        openDisplay(LARGE_WIDTH, LARGE_HEIGHT);
        ExecutorService sender = Executors.newSingleThreadExecutor();
        try {
            for (int round = 0; round < 30; round++) {
                CaptureWindow capture = openCapture();
                ByteBuffer kept = capture.captureBuffer;
                byte[] last = bytesOf(kept);
                AtomicBoolean closed = new AtomicBoolean();
                Future<Integer> sending = sender.submit(() -> {
                    int failed = 0;
                    // Goes on for a few frames after the close.
                    for (int after = 0; after < 5; after += closed.get() ? 1 : 0) {
                        failed += send(kept) == 0 ? 0 : 1;
                    }
                    return failed;
                });
                Thread.sleep(round % 3);
                CaptureWindow.closeCaptureWindow(capture);
                closed.set(true);
                assertEquals(0, sending.get(10, TimeUnit.SECONDS), "sends that failed in round " + round);
                assertArrayEquals(last, bytesOf(kept), "the picture kept in round " + round);
                assertEquals(SendFrameTest.expectedCrc(kept, LARGE_WIDTH * LARGE_HEIGHT), bench.frame(id).crc32(),
                        "the picture sent last in round " + round);
            }
        } finally {
            sender.shutdownNow();
        }
    }
}
