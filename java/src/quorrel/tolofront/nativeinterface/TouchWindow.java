package quorrel.tolofront.nativeinterface;

/**
 * Turns touches into posted mouse input for one window (Windows only): a tap becomes a left
 * click, a vertical drag becomes wheel steps.
 */
public class TouchWindow {
    static {
        NativeLoader.load();
    }

    /** The native record; pass it to {@link #touch_event} and {@link #close}. */
    public final long handle;

    public TouchWindow(long handle) {
        this.handle = handle;
    }

    /**
     * Opens a target window whose touch coordinates span {@code touchWidth} × {@code touchHeight}.
     *
     * @return the target, or null when the handle is not a window
     */
    public static native TouchWindow open(long windowHandle, int touchWidth, int touchHeight);

    /** Feeds one touch sample, in the touch coordinate space. */
    public static native void touch_event(long handle, boolean pressed, int x, int y);

    /** Frees the record; 0 does nothing. */
    public static native void close(long handle);
}
