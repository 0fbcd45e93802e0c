package quorrel.tolofront.nativeinterface;

import java.nio.ByteBuffer;

/**
 * A running capture of one window at a fixed output size (Windows, X11). Frames arrive in
 * {@link #captureBuffer} as BGRA, 4 bytes per pixel, rows packed, top row first: exactly what
 * {@link ZELKUSBDeviceScreen#sendFrame} takes in mode 1.
 *
 * <p>Choices of the native side:
 *
 * <ul>
 *   <li>A size that is not positive, or whose byte size width × height × 4 does not fit an
 *       {@code int}, is refused before anything is made: {@code initCaptureWindow} prints
 *       "initCaptureWindow: invalid size W x H" and returns null.
 *   <li>No C++ error crosses into Java: the natives catch everything. One the capture service
 *       raises other than a platform error is printed ("... std exception: ..." or "... unknown
 *       exception"); {@code initCaptureWindow} then returns null and {@code captureWindow} -3.
 *   <li>Each object starts its capture once. Asked to start a second time, the native capture
 *       session leaves the running capture untouched and answers -1.
 *   <li>The natives raise no exception of their own. A JNI lookup or allocation that fails leaves
 *       its error pending (NoSuchFieldError, OutOfMemoryError), which Java sees when the native
 *       returns; the native then makes no further JNI call. The buffer counts against the JVM's
 *       direct memory limit ({@code -XX:MaxDirectMemorySize}): when that is used up,
 *       {@code initCaptureWindow} prints "malloc capture buffer failed" and returns null with the
 *       OutOfMemoryError pending.
 *   <li>Any thread may open, use and close a capture; on Windows a thread in a single-threaded
 *       COM apartment too, and no thread's apartment is changed. Never two natives on one object
 *       at once.
 *   <li>The picture is the window's client area, without title bar or frame, stretched to the
 *       output size; it follows resizes. Shrinking by more than 2× averages areas. A window of
 *       more than 8192 × 8192 pixels is not captured: {@code initCaptureWindow} returns null, and
 *       one that grows past it gives -3 until it is smaller again (a line names its size).
 *   <li>On X11 the window handle is the X window id ({@link AppWindow#windowHandle}). The frames
 *       come also where other windows cover the window. A window that is gone gives -3 (said
 *       once). Without an X server {@code initCaptureWindow} prints, once per process, that no X11
 *       display is available, and returns null.
 * </ul>
 */
public class CaptureWindow {
    static {
        NativeLoader.load();
    }

    /** The native record; 0 once closed. */
    public long handle;
    /**
     * Direct buffer of width × height × 4 bytes from {@link ByteBuffer#allocateDirect}; null once
     * closed. Its memory is Java's: a buffer kept past {@link #closeCaptureWindow} holds the last
     * picture and may still be read, written and sent, also while another thread closes.
     */
    public ByteBuffer captureBuffer;

    /**
     * Starts capturing {@code windowHandle} scaled to {@code width} × {@code height}.
     *
     * @return the capture, or null when the size is not positive or its byte size does not fit
     *     an int, the handle is not a window (on X11 also a value above 29 bits), the window is
     *     larger than 8192 × 8192 pixels, or the capture could not be set up (reasons printed)
     */
    public static native CaptureWindow initCaptureWindow(int width, int height, long windowHandle);

    /**
     * Takes at most one new frame into {@link #captureBuffer}; never waits.
     *
     * @return 0 new frame; 1 no new frame (buffer unchanged); -1 null capture; -2 class has no
     *     {@code handle}; -3 closed, the captured window is gone or larger than 8192 × 8192 pixels,
     *     or a platform call failed; -4 the scaler failed
     */
    public static native int captureWindow(CaptureWindow capture);

    /** Stops the capture and lets go of its buffer, which stays usable to whoever holds it; safe to call twice. */
    public static native void closeCaptureWindow(CaptureWindow capture);
}
