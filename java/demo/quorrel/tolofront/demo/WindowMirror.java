package quorrel.tolofront.demo;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.IntBuffer;
import java.util.Locale;
import quorrel.tolofront.nativeinterface.AppWindow;
import quorrel.tolofront.nativeinterface.CaptureWindow;
import quorrel.tolofront.nativeinterface.TouchReport;
import quorrel.tolofront.nativeinterface.TouchWindow;
import quorrel.tolofront.nativeinterface.ZELKUSBDeviceTouch;

/**
 * Mirrors one desktop window (Windows, X11) on the display and turns the panel's touches into
 * clicks and wheel steps in that window. The window is chosen by a part of its title, or it is the
 * foreground window, followed as it changes. Capture and touch target are opened and closed on
 * the calling thread, as the capture requires.
 */
final class WindowMirror implements FrameSource {
    private static final long FOLLOW_EVERY_MILLIS = 250;

    private int width;
    private int height;
    private int touchXMin;
    private int touchYMin;
    private int touchWidth;
    private int touchHeight;
    private final long tracker;
    private final long ownWindow;

    private long window;
    private String windowTitle = "";
    private CaptureWindow capture;
    private IntBuffer pixels;
    private TouchWindow target;
    private long lastFollow;
    private boolean failed;

    private WindowMirror(int width, int height, ZELKUSBDeviceTouch touch, long tracker, long ownWindow) {
        fit(width, height, touch);
        this.tracker = tracker;
        this.ownWindow = ownWindow;
    }

    private void fit(int width, int height, ZELKUSBDeviceTouch touch) {
        this.width = width;
        this.height = height;
        touchXMin = touch == null ? 0 : touch.xMin;
        touchYMin = touch == null ? 0 : touch.yMin;
        // The span counts both ends, so the panel's last coordinate stays inside the window.
        touchWidth = touch == null ? 0 : Math.max(0, touch.xMax - touch.xMin + 1);
        touchHeight = touch == null ? 0 : Math.max(0, touch.yMax - touch.yMin + 1);
    }

    /**
     * The first window whose title contains {@code titlePart} (ignoring case), touched through the
     * panel (null: none); null when no window has such a title.
     */
    static WindowMirror ofTitle(String titlePart, int width, int height, ZELKUSBDeviceTouch touch) {
        AppWindow[] windows = AppWindow.getCurrentAppWindows();
        if (windows == null) {
            System.err.println("demo: the window list is not available");
            return null;
        }
        String wanted = titlePart.toLowerCase(Locale.ROOT);
        for (AppWindow w : windows) {
            if (!w.isParentMe && w.windowTitle != null && w.windowTitle.toLowerCase(Locale.ROOT).contains(wanted)) {
                WindowMirror mirror = new WindowMirror(width, height, touch, 0, 0);
                return mirror.retarget(w.windowHandle, w.windowTitle) ? mirror : mirror.closeAndNull();
            }
        }
        System.err.println("demo: no window title contains \"" + titlePart + "\"; windows now:");
        for (AppWindow w : windows) {
            System.err.println("  " + w.windowTitle + "  [" + w.wmClassName + ", " + w.execPath + "]");
        }
        return null;
    }

    /** Follows the foreground window, skipping this application's own. */
    static WindowMirror ofForeground(int width, int height, ZELKUSBDeviceTouch touch) {
        long tracker = AppWindow.initGetCurrentAppWindow();
        if (tracker == 0) {
            System.err.println("demo: cannot follow the foreground window");
            return null;
        }
        AppWindow own = AppWindow.getMyselfAppWindow();
        WindowMirror mirror = new WindowMirror(width, height, touch, tracker, own == null ? 0 : own.windowHandle);
        mirror.follow(System.currentTimeMillis());
        return mirror;
    }

    private WindowMirror closeAndNull() {
        close();
        return null;
    }

    private void follow(long now) {
        lastFollow = now;
        AppWindow foreground = AppWindow.getCurrentAppWindow(tracker, ownWindow);
        if (foreground != null && !foreground.isParentMe && foreground.windowHandle != window) {
            retarget(foreground.windowHandle, foreground.windowTitle);
        }
    }

    private boolean retarget(long handle, String title) {
        closeTargets();
        window = handle;
        windowTitle = title == null ? "" : title;
        capture = CaptureWindow.initCaptureWindow(width, height, window);
        if (capture == null) {
            // The capture has printed why; typically a Windows release without capture by window
            // handle, or no X server.
            System.err.println("demo: cannot capture \"" + windowTitle + "\" (see the lines above)");
            failed = tracker == 0;
            return false;
        }
        pixels = capture.captureBuffer.duplicate().order(ByteOrder.LITTLE_ENDIAN).asIntBuffer();
        target = TouchWindow.open(window, touchWidth, touchHeight);
        System.out.println("demo: mirroring \"" + windowTitle + "\"");
        return true;
    }

    @Override
    public FrameSource adapt(int newWidth, int newHeight, String facts, ZELKUSBDeviceTouch touch) {
        fit(newWidth, newHeight, touch);
        // A capture at the new size and a touch target over the panel's new range, same window.
        if (tracker != 0) {
            closeTargets();
            window = 0;
            follow(System.currentTimeMillis());
        } else if (window != 0 && !failed) {
            retarget(window, windowTitle);
        }
        return this;
    }

    /** True when a window chosen by title could not be captured or went away. */
    boolean failed() {
        return failed;
    }

    @Override
    public ByteBuffer nextFrame(long nowMillis) {
        if (tracker != 0 && nowMillis - lastFollow >= FOLLOW_EVERY_MILLIS) {
            follow(nowMillis);
        }
        if (capture == null) {
            return null;
        }
        int rc = CaptureWindow.captureWindow(capture);
        if (rc == 0) {
            return capture.captureBuffer;
        }
        if (rc < 0) {
            System.err.println("demo: capture of \"" + windowTitle + "\" failed with " + rc);
            closeTargets();
            failed = tracker == 0;
        }
        return null;
    }

    @Override
    public IntBuffer pixels() {
        return pixels;
    }

    @Override
    public void touch(TouchReport report) {
        if (target != null) {
            TouchWindow.touch_event(target.handle, report.downUp != 0, report.x - touchXMin, report.y - touchYMin);
        }
    }

    @Override
    public String describe() {
        return tracker != 0 ? "the foreground window, followed" : "the window \"" + windowTitle + "\"";
    }

    private void closeTargets() {
        if (capture != null) {
            pixels = null;
            CaptureWindow.closeCaptureWindow(capture);
            capture = null;
        }
        if (target != null) {
            TouchWindow.close(target.handle);
            target = null;
        }
    }

    @Override
    public void close() {
        closeTargets();
        if (tracker != 0) {
            AppWindow.releaseGetCurrentAppWindow(tracker);
        }
    }
}
