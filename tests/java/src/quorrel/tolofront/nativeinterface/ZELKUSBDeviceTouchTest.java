package quorrel.tolofront.nativeinterface;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import quorrel.tolofront.testsupport.VirtualUsb;

class ZELKUSBDeviceTouchTest {
    private static final int VID = 0x1FC9;
    private static final int PID = 0x8335;

    private final VirtualUsb bench = VirtualUsb.shared();
    private ZELKUSBDeviceTouch panel;

    /** A report class without {@code downUp}. */
    static class PartialReport {
        public int reportId;
        public int x;
        public int y;
    }

    @AfterEach
    void tearDown() {
        if (panel != null) {
            ZELKUSBDeviceTouch.closeDevice(panel.hidDeviceHandle);
        }
        bench.removeAll();
    }

    private int openPanel(String settings) {
        int id = bench.add("serial=SN-TOUCH " + settings);
        panel = ZELKUSBDeviceTouch.openDevice("SN-TOUCH", VID, PID);
        assertNotNull(panel);
        return id;
    }

    /** Polls until a report arrives; hidapi's reader thread picks it up a moment after injection. */
    private int poll(Object report) throws InterruptedException {
        long deadline = System.nanoTime() + 1_000_000_000L;
        int result;
        while ((result = ZELKUSBDeviceTouch.getTouchReport(panel.hidDeviceHandle, report)) == 1
                && System.nanoTime() < deadline) {
            Thread.sleep(2);
        }
        return result;
    }

    @Test
    void openGivesTheRangeAndPath() {
        openPanel("x_min=10 x_max=800 y_min=20 y_max=600");
        assertNotEquals(0L, panel.hidDeviceHandle);
        assertEquals(10, panel.xMin);
        assertEquals(800, panel.xMax);
        assertEquals(20, panel.yMin);
        assertEquals(600, panel.yMax);
        assertTrue(panel.path.endsWith(":1.0"), panel.path);
    }

    @Test
    void openFailures() {
        bench.add("serial=SN-TOUCH");
        assertNull(ZELKUSBDeviceTouch.openDevice(null, VID, PID));
        assertNull(ZELKUSBDeviceTouch.openDevice("SN-OTHER", VID, PID));
        assertNull(ZELKUSBDeviceTouch.openDevice("SN-TOUCH", VID, 0x1111));
        int id = bench.add("serial=SN-BROKEN length.range=8");
        assertNull(ZELKUSBDeviceTouch.openDevice("SN-BROKEN", VID, PID));
        bench.set(id, "length.range=full");
        panel = ZELKUSBDeviceTouch.openDevice("SN-BROKEN", VID, PID);
        assertNotNull(panel, "a failed open leaves the panel free to open again");
    }

    @Test
    void pollingNeverWaits() throws InterruptedException {
        int id = openPanel("");
        TouchReport report = new TouchReport();
        report.reportId = 42;
        report.x = 43;
        long start = System.nanoTime();
        assertEquals(1, ZELKUSBDeviceTouch.getTouchReport(panel.hidDeviceHandle, report));
        assertTrue(System.nanoTime() - start < 500_000_000L, "non-blocking");
        assertEquals(42, report.reportId);
        assertEquals(43, report.x);

        bench.touch(id, (byte) 0x01, (byte) 0x01, (byte) 0x20, (byte) 0x03, (byte) 0x58, (byte) 0x02);
        assertEquals(0, poll(report));
        assertEquals(1, report.reportId);
        assertEquals(1, report.downUp);
        assertEquals(800, report.x);
        assertEquals(600, report.y);

        bench.touch(id, (byte) 0xFF, (byte) 0x80, (byte) 0xFF, (byte) 0xFF, (byte) 0xFE, (byte) 0xFF);
        assertEquals(0, poll(report));
        assertEquals(255, report.reportId);
        assertEquals(128, report.downUp);
        assertEquals(65535, report.x);
        assertEquals(65534, report.y);
    }

    @Test
    void shortReportIsRefused() throws InterruptedException {
        int id = openPanel("");
        bench.touch(id, (byte) 1, (byte) 1, (byte) 2);
        TouchReport report = new TouchReport();
        assertEquals(-3, poll(report));
        assertEquals(0, report.x);
    }

    @Test
    void argumentCodes() {
        assertEquals(-10, ZELKUSBDeviceTouch.getTouchReport(0, null));
        assertEquals(-10, ZELKUSBDeviceTouch.getTouchReport(0, new TouchReport()));
        openPanel("");
        assertEquals(-11, ZELKUSBDeviceTouch.getTouchReport(panel.hidDeviceHandle, null));
        ZELKUSBDeviceTouch.closeDevice(0);
    }

    // The failed field lookup leaves its NoSuchFieldError pending, so Java sees
    // the error rather than the -13 the native returns with it.
    @Test
    void reportClassWithoutDownUp() throws InterruptedException {
        int id = openPanel("");
        bench.touch(id, (byte) 1, (byte) 1, (byte) 2, (byte) 0, (byte) 3, (byte) 0);
        PartialReport report = new PartialReport();
        assertThrows(NoSuchFieldError.class, () -> poll(report));
        assertEquals(0, report.reportId, "the report object stays untouched");
    }
}
