package quorrel.tolofront.nativeinterface;

/** A desktop top-level window as the window catalogue describes it (Windows only). */
public class AppWindow {
    static {
        NativeLoader.load();
    }

    public String wmClassName;
    public String execPath;
    public long windowHandle;
    /** Whether the window belongs to this application. */
    public boolean isParentMe;
    public String windowTitle;
    /** FNV-1a hash of the window's icon bitmap; 0 when it has none. */
    public long iconHash;

    public AppWindow() {}

    /** The visible, unowned, captioned, titled top-level windows, topmost first, at most 256; null on failure. */
    public static native AppWindow[] getCurrentAppWindows();

    /** Creates a foreground-window tracker; 0 on failure. Release it with {@link #releaseGetCurrentAppWindow}. */
    public static native long initGetCurrentAppWindow();

    /**
     * Describes the foreground window; {@code isParentMe} tells whether it belongs to
     * {@code ownWindowHandle}'s application.
     *
     * @return the record, or null for tracker 0 or no foreground window
     */
    public static native AppWindow getCurrentAppWindow(long tracker, long ownWindowHandle);

    /** Releases a tracker; 0 does nothing. */
    public static native void releaseGetCurrentAppWindow(long tracker);

    /** This application's own main window, or null when it has none. */
    public static native AppWindow getMyselfAppWindow();
}
