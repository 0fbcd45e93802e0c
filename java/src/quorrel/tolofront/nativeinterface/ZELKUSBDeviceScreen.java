package quorrel.tolofront.nativeinterface;

import java.nio.ByteBuffer;

/**
 * One open USB display. Instances are made by {@link #openDevice}, which fills every field;
 * later calls take {@link #usbInfoHandle}. A closed or made-up handle gets the answer for 0.
 *
 * <p><b>A display that has left</b> (unplugged, reset, or gone with a resume from sleep) is
 * answered by every native at once, without touching USB, with a code of its own:
 * {@link #sendFrame} -806, {@link #setDefaultScreen} -103, {@link #setBacklightBrightness} -3.
 * These mean "close and open again": the handle never works again, even once the display is
 * back. Call {@link #closeDevice} (it releases everything at once), wait until {@link
 * #getSerialNumbers} lists the serial again, and open it anew; it may come back with another
 * scrambling code or size. Every other failure passes: the same handle may be used again.
 *
 * <p>The first failure of a run prints its line; repeats of the same failure on the same handle
 * print nothing until a call succeeds or the handle is closed, and then one line says how many
 * were left out.
 */
public class ZELKUSBDeviceScreen {
    static {
        NativeLoader.load();
    }

    public int firmwareMajorVersion;
    public int firmwareMinorVersion;
    public int firmwarePatchVersion;
    /** The display's scrambling code; its 32 bits, so it may read negative. */
    public int scramblingCode;
    public boolean scrambleEnabled;
    public boolean dataCompressed;
    public int screenWidth;
    public int screenHeight;
    /** 1 means RGB565, the only format frames can be sent in. */
    public int screenPixelFormat;
    public int vid;
    public int pid;
    public int hwMajorVersion;
    public int hwMinorVersion;
    /** The libusb device handle, for the caller's information only. */
    public long usbHandle;
    /** The native record of this display; pass it to the other natives. */
    public long usbInfoHandle;
    public String serialNumber;
    public String deviceName;

    public ZELKUSBDeviceScreen() {}

    /**
     * Serial numbers of the attached displays, in USB device-list order, at most 100; displays
     * this process has open are listed too, except one that has left (a display that came back
     * is listed as any attached display is).
     *
     * @return the serial numbers (an empty array when none is attached), or null when the scan failed
     */
    public static native String[] getSerialNumbers();

    /**
     * Opens the display with this serial number and runs its handshake.
     *
     * @return the filled display, or null when the serial is null, no display has it, or the
     *     handshake failed (the reason is printed)
     */
    public static native ZELKUSBDeviceScreen openDevice(String serialNumber);

    /**
     * Closes the display and frees its record, after a call on it in flight has finished; 0 does
     * nothing. Afterwards the handle is answered as 0 is. A display that has left is released at
     * once.
     */
    public static native void closeDevice(long usbInfoHandle);

    /**
     * Shows the display's default screen.
     *
     * @return 0; -1 handle 0; -101 the display is not open; -102 the request failed; -103 the
     *     display has left: close and open again
     */
    public static native int setDefaultScreen(long usbInfoHandle);

    /**
     * Sets the backlight; the level is limited to 0..100 first.
     *
     * @return 0; -1 handle 0 or the display is not open; -2 the request failed; -3 the display
     *     has left: close and open again
     */
    public static native int setBacklightBrightness(long usbInfoHandle, int brightness);

    /**
     * Sends one frame of exactly the display's size from a direct buffer.
     *
     * <p>Modes: 0 the buffer holds RGB565 pixels (2 bytes each); 1 the buffer holds BGRA pixels
     * (4 bytes each, rows packed, top row first) and is converted; any other value resends the
     * last converted frame. The buffer must hold width × height × 4 bytes in every mode.
     *
     * @return 0 sent; -1 null buffer; -2 not a direct buffer; -3 buffer too small; -4 handle 0;
     *     -5 size differs from the display's or its pixel format is not RGB565; -7 no memory for
     *     the conversion buffer; -106 the display is not open; -206 odd pixel count; -406 the
     *     display's compression type is unsupported; -506 frame buffers missing; -606 the
     *     transfer failed, timed out or was short; -706 the frame is so small (1 to 4 words)
     *     that its compressed form outgrew the compression buffer, and nothing was sent; -806
     *     the display has left (answered at once, nothing converted or sent): close and open
     *     again
     */
    public static native int sendFrame(
            long usbInfoHandle, ByteBuffer buffer, int width, int height, int mode);
}
