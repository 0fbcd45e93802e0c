package quorrel.tolofront.x11server;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.BooleanSupplier;
import quorrel.tolofront.nativeinterface.AppWindow;
import quorrel.tolofront.nativeinterface.CaptureWindow;
import quorrel.tolofront.nativeinterface.KeySender;
import quorrel.tolofront.nativeinterface.TouchWindow;

/**
 * Kills the X server while other threads list windows, capture one and ask for the foreground
 * window; then every native must answer its failure result, and once a server is back on the same
 * display the next listing reaches it. Arguments: the server's process id, its display name, and
 * a file for the process id of the server started anew. Exits 0 when every check held.
 */
public final class ServerLoss {
    private static final List<String> failures = new ArrayList<>();

    private static void check(boolean held, String what) {
        if (!held) {
            failures.add(what);
            System.out.println("FAIL: " + what);
        }
    }

    private static boolean waitFor(BooleanSupplier done, long millis) throws InterruptedException {
        final long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(millis);
        while (!done.getAsBoolean()) {
            if (System.nanoTime() > end) {
                return false;
            }
            Thread.sleep(20);
        }
        return true;
    }

    private static Thread loop(String name, AtomicBoolean stop, Runnable body) {
        Thread thread = new Thread(() -> {
            while (!stop.get()) {
                body.run();
            }
        }, name);
        thread.start();
        return thread;
    }

    public static void main(String[] args) throws Exception {
        final long serverPid = Long.parseLong(args[0]);
        final String display = args[1];
        final Path restartedPidFile = Path.of(args[2]);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> System.out.println("shutdown hook ran")));

        AtomicReference<AppWindow> found = new AtomicReference<>();
        waitFor(() -> {
            AppWindow[] windows = AppWindow.getCurrentAppWindows();
            if (windows != null && windows.length > 0) {
                found.set(windows[0]);
            }
            return found.get() != null;
        }, 10_000);
        AppWindow target = found.get();
        check(target != null, "the other client's window is listed");
        if (target == null) {
            System.exit(1);
        }
        CaptureWindow capture = CaptureWindow.initCaptureWindow(64, 48, target.windowHandle);
        check(capture != null, "a capture of the window opens");
        if (capture == null) {
            System.exit(1);
        }
        TouchWindow touch = TouchWindow.open(target.windowHandle, 64, 48);
        check(touch != null, "touch injection into the window opens");
        long tracker = AppWindow.initGetCurrentAppWindow();
        check(tracker != 0, "a foreground tracker opens");

        AtomicBoolean stop = new AtomicBoolean();
        AtomicReference<AppWindow[]> lastListing = new AtomicReference<>();
        AtomicInteger listings = new AtomicInteger();
        AtomicInteger lastCapture = new AtomicInteger(Integer.MIN_VALUE);
        AtomicReference<AppWindow> lastForeground = new AtomicReference<>();
        List<Thread> threads = List.of(
            loop("lister", stop, () -> {
                lastListing.set(AppWindow.getCurrentAppWindows());
                listings.incrementAndGet();
            }),
            loop("capturer", stop, () -> lastCapture.set(CaptureWindow.captureWindow(capture))),
            loop("foreground", stop, () -> lastForeground.set(AppWindow.getCurrentAppWindow(tracker, 0))));
        Thread.sleep(300);
        check(listings.get() > 0 && lastListing.get() != null, "listings go on while the server runs");

        ProcessHandle server = ProcessHandle.of(serverPid).orElseThrow();
        server.destroyForcibly();
        server.onExit().get(10, TimeUnit.SECONDS);
        System.out.println("server killed");
        Thread.sleep(300);
        stop.set(true);
        for (Thread thread : threads) {
            thread.join(10_000);
            check(!thread.isAlive(), thread.getName() + " returns from its native");
        }

        check(lastListing.get() == null, "the listing during the loss ends in null");
        check(lastCapture.get() == -3, "the capture during the loss ends in -3, not " + lastCapture.get());
        check(lastForeground.get() == null, "the foreground window during the loss ends in null");
        check(AppWindow.getCurrentAppWindows() == null, "getCurrentAppWindows answers null");
        check(AppWindow.getMyselfAppWindow() == null, "getMyselfAppWindow answers null");
        check(AppWindow.getCurrentAppWindow(tracker, 0) == null, "getCurrentAppWindow answers null");
        check(AppWindow.initGetCurrentAppWindow() == 0, "initGetCurrentAppWindow answers 0");
        check(CaptureWindow.captureWindow(capture) == -3, "captureWindow answers -3");
        check(CaptureWindow.initCaptureWindow(64, 48, target.windowHandle) == null,
            "initCaptureWindow answers null");
        check(TouchWindow.open(target.windowHandle, 64, 48) == null, "TouchWindow.open answers null");
        if (touch != null) {
            TouchWindow.touch_event(touch.handle, true, 10, 10);
            TouchWindow.touch_event(touch.handle, false, 10, 10);
            TouchWindow.close(touch.handle);
        }
        KeySender.sendKey("A", 0, 0, 0, 0);
        CaptureWindow.closeCaptureWindow(capture);
        AppWindow.releaseGetCurrentAppWindow(tracker);

        // A server on the same display again: the next call connects anew.
        Process restarted = new ProcessBuilder("Xvfb", display, "-screen", "0", "640x480x24", "-nolisten", "tcp",
                "-noreset")
            .redirectErrorStream(true)
            .redirectOutput(ProcessBuilder.Redirect.DISCARD)
            .start();
        Files.writeString(restartedPidFile, Long.toString(restarted.pid()), StandardCharsets.US_ASCII);
        try {
            check(waitFor(() -> AppWindow.getCurrentAppWindows() != null, 10_000),
                "a listing reaches the server back on " + display);
            long againTracker = AppWindow.initGetCurrentAppWindow();
            check(againTracker != 0, "a foreground tracker opens on the new server");
            AppWindow.releaseGetCurrentAppWindow(againTracker);
        } finally {
            restarted.destroy();
            restarted.waitFor(10, TimeUnit.SECONDS);
        }
        System.out.println(failures.isEmpty() ? "all checks held" : failures.size() + " checks failed");
        System.exit(failures.isEmpty() ? 0 : 1);
    }
}
