package quorrel.tolofront.nativeinterface;

import java.nio.ByteBuffer;

/**
 * A running capture of one window at a fixed output size (Windows only). Frames arrive in
 * {@link #captureBuffer} as BGRA, 4 bytes per pixel, rows packed, top row first: exactly what
 * {@link ZELKUSBDeviceScreen#sendFrame} takes in mode 1.
 */
public class CaptureWindow {
    static {
        NativeLoader.load();
    }

    /** The native record; 0 once closed. */
    public long handle;
    /** Direct buffer of width × height × 4 bytes; null once closed. */
    public ByteBuffer captureBuffer;

    /**
     * Starts capturing {@code windowHandle} scaled to {@code width} × {@code height}.
     *
     * @return the capture, or null when the size is not positive or its byte size does not fit
     *     an int, the handle is not a window, or the capture could not be set up (reasons printed)
     */
    public static native CaptureWindow initCaptureWindow(int width, int height, long windowHandle);

    /**
     * Takes at most one new frame into {@link #captureBuffer}; never waits.
     *
     * @return 0 new frame; 1 no new frame (buffer unchanged); -1 null capture; -2 class has no
     *     {@code handle}; -3 closed, or a platform call failed; -4 the GPU scaler failed
     */
    public static native int captureWindow(CaptureWindow capture);

    /** Stops the capture and frees its memory; safe to call twice. The old buffer must not be used again. */
    public static native void closeCaptureWindow(CaptureWindow capture);
}
