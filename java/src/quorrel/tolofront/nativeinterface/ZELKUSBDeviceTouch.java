package quorrel.tolofront.nativeinterface;

/**
 * The touch panel of a display, opened by serial number; reads never block.
 *
 * <p><b>A panel that has left</b> (unplugged with its display, or its interface gone) answers
 * {@link #getTouchReport} -4 on every read from then on, at once. That means "close and open
 * again": call {@link #closeDevice} (it releases everything at once) and open the panel anew once
 * its display is listed again. Every other failure passes: the same handle may be read again.
 *
 * <p>The first failed read of a run prints its line; repeats of the same failure print nothing
 * until a sample arrives or the panel is closed, and then one line says how many were left out.
 */
public class ZELKUSBDeviceTouch {
    static {
        NativeLoader.load();
    }

    /** The native record of this panel; pass it to the other natives. */
    public long hidDeviceHandle;
    public int xMin;
    public int yMin;
    public int xMax;
    public int yMax;
    /** The HID path of the opened interface. */
    public String path;

    /**
     * Opens interface 0 of the HID device with this serial number, vendor and product id.
     *
     * @return the panel with its coordinate range, or null (null or empty serial, no such panel,
     *     its range report could not be read, or it cannot be read at all: another driver holds it)
     */
    public static native ZELKUSBDeviceTouch openDevice(String serialNumber, int vendorId, int productId);

    /**
     * Closes the panel and frees its record; 0 does nothing. A panel that has left is released at
     * once.
     */
    public static native void closeDevice(long hidDeviceHandle);

    /**
     * Takes one waiting touch sample into {@code report}, an object of any class with the int
     * fields {@code reportId}, {@code x}, {@code y} and {@code downUp} (such as {@link TouchReport}).
     *
     * @return 0 filled; 1 nothing waiting; -1 not open; -2 read failed; -3 short report; -4 the
     *     panel has left: close and open again; -10 handle 0; -11 null report; -12 no class; -13
     *     a field is missing. The report is untouched unless the result is 0.
     */
    public static native int getTouchReport(long hidDeviceHandle, Object report);
}
