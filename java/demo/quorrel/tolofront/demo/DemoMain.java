package quorrel.tolofront.demo;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;
import quorrel.tolofront.common.CommandLine;
import quorrel.tolofront.nativeinterface.NativeLoader;
import quorrel.tolofront.nativeinterface.TouchReport;
import quorrel.tolofront.nativeinterface.ZELKUSBDeviceScreen;
import quorrel.tolofront.nativeinterface.ZELKUSBDeviceTouch;

/**
 * The library's whole job in one program: find a display, open it and its touch panel, stream
 * frames to it at a steady rate and react to touches, then close everything in reverse order.
 *
 * <p>On Windows the frames mirror a desktop window (by title, or the foreground window) and touches
 * act on that window; on X11 the same with {@code --window}. Otherwise, or with {@code --scene}, a
 * live Java2D scene is drawn and each touch leaves a mark where it landed. Under the virtual display (virtual-usb-run) every frame is
 * checked against what the display decoded. A display or panel that leaves the bus is waited for
 * and opened again, and the run goes on.
 */
public final class DemoMain {
    private static final int MAX_SEND_FAILURES = 10;

    private DemoMain() {}

    record Options(String serial, int fps, long frames, double seconds, int backlight, String windowTitle,
            boolean scene, boolean verify, int virtualId) {}

    private static final String USAGE = String.join("\n",
            "usage: java -jar tolo_backend-demo-" + NativeLoader.VERSION + ".jar [options]",
            "  --serial <s>       open the display with this serial number (default: the first found)",
            "  --fps <n>          frames per second to aim for (default 30)",
            "  --frames <n>       stop after n frames (default: no limit)",
            "  --seconds <s>      stop after s seconds (default 10; 0: run until stopped)",
            "  --backlight <0..100>  backlight level to set (default 80)",
            "  --window <title>   mirror the first window whose title contains this text (Windows, X11;",
            "                     default on Windows: the foreground window, followed; elsewhere the scene)",
            "  --scene            draw the Java2D scene, also on Windows",
            "  --verify / --no-verify  compare every frame with what the virtual display decoded",
            "                     (default: on when running under virtual-usb-run)",
            "  --virtual-id <n>   the virtual display to compare with (default: the only one)");

    static Options parse(String[] args) {
        String serial = null;
        int fps = 30;
        long frames = 0;
        double seconds = 10;
        int backlight = 80;
        String window = null;
        boolean scene = false;
        boolean verify = System.getenv(VirtualDisplayCheck.CONTROL_ENV) != null;
        int virtualId = 0;
        CommandLine line = new CommandLine(args);
        while (line.hasNext()) {
            String a = line.next();
            switch (a) {
                case "--serial" -> serial = line.value(a);
                case "--fps" -> fps = line.intValue(a);
                case "--frames" -> frames = line.longValue(a);
                case "--seconds" -> seconds = line.doubleValue(a);
                case "--backlight" -> backlight = line.intValue(a);
                case "--window" -> window = line.value(a);
                case "--scene" -> scene = true;
                case "--verify" -> verify = true;
                case "--no-verify" -> verify = false;
                case "--virtual-id" -> virtualId = line.intValue(a);
                case "--help", "-h" -> throw CommandLine.help();
                default -> throw CommandLine.unknown(a);
            }
        }
        if (fps < 1 || fps > 1000) {
            throw new IllegalArgumentException("--fps must be 1 to 1000");
        }
        return new Options(serial, fps, frames, seconds, backlight, window, scene, verify, virtualId);
    }

    public static void main(String[] args) {
        Options options;
        try {
            options = parse(args);
        } catch (IllegalArgumentException e) {
            if (!e.getMessage().isEmpty()) {
                System.err.println("demo: " + e.getMessage());
            }
            System.err.println(USAGE);
            System.exit(e.getMessage().isEmpty() ? 0 : 2);
            return;
        }
        boolean windows = NativeLoader.platform().startsWith("windows");
        if (!windows || options.scene()) {
            System.setProperty("java.awt.headless", "true");
        }
        Thread main = Thread.currentThread();
        CountDownLatch finished = new CountDownLatch(1);
        Demo demo = new Demo(options, windows);
        // Ctrl-C or SIGTERM: let the loop end and close everything in order before the JVM goes.
        Thread hook = new Thread(() -> {
            demo.stop();
            LockSupport.unpark(main);
            try {
                finished.await(5, TimeUnit.SECONDS);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "demo-shutdown");
        Runtime.getRuntime().addShutdownHook(hook);
        int status;
        try {
            status = demo.run();
        } finally {
            finished.countDown();
        }
        System.out.flush();
        try {
            Runtime.getRuntime().removeShutdownHook(hook);
        } catch (IllegalStateException e) {
            // Already shutting down: the hook has seen the latch.
            return;
        }
        System.exit(status);
    }

    /**
     * One run of the demo; {@link #run} returns the process status. A display or panel that
     * answers that it has left is closed, waited for by serial and opened again; the run goes on.
     */
    static final class Demo {
        // The answers that say the device has left the bus: close it and open it again.
        static final int SEND_FRAME_GONE = -806;
        static final int SET_DEFAULT_SCREEN_GONE = -103;
        static final int SET_BACKLIGHT_GONE = -3;
        static final int TOUCH_GONE = -4;
        static final long POLL_NANOS = 250_000_000L;
        private static final int MAX_TOUCH_FAILURES = 10;

        private final Options options;
        private final boolean windows;
        private volatile boolean stopping;

        private String serial;
        private ZELKUSBDeviceScreen screen;
        private ZELKUSBDeviceTouch touch;
        private String facts;

        Demo(Options options, boolean windows) {
            this.options = options;
            this.windows = windows;
        }

        void stop() {
            stopping = true;
        }

        int run() {
            String[] serials = ZELKUSBDeviceScreen.getSerialNumbers();
            System.out.println("native library: " + NativeLoader.loadedLibrary());
            if (serials == null) {
                System.err.println("demo: the USB scan failed (no permission on the USB device nodes?)");
                return 2;
            }
            System.out.println("displays: " + serials.length + (serials.length == 0 ? "" : " (" + String.join(", ", serials) + ")"));
            serial = options.serial() != null ? options.serial() : serials.length > 0 ? serials[0] : null;
            if (serial == null) {
                System.err.println("demo: no display attached; scripts/demo.sh runs this demo against a virtual one");
                return 2;
            }
            screen = ZELKUSBDeviceScreen.openDevice(serial);
            if (screen == null) {
                System.err.println("demo: cannot open the display " + serial + " (see the lines above)");
                return 2;
            }
            try {
                facts = facts(screen);
                System.out.printf(Locale.ROOT, "opened %s (vid %04x pid %04x)%n", facts, screen.vid, screen.pid);
                ZELKUSBDeviceScreen first = screen;
                boolean gone = !setUp(true);
                return withDevices(first, gone);
            } finally {
                closeDevices(true);
            }
        }

        private static String facts(ZELKUSBDeviceScreen s) {
            return s.serialNumber + " · " + s.deviceName + " · fw " + s.firmwareMajorVersion + "." + s.firmwareMinorVersion
                    + "." + s.firmwarePatchVersion + " · hw " + s.hwMajorVersion + "." + s.hwMinorVersion + " · "
                    + s.screenWidth + "x" + s.screenHeight + (s.dataCompressed ? " · RLE32" : "")
                    + (s.scrambleEnabled ? " · scrambled" : "");
        }

        /**
         * Default screen, backlight and touch panel for the open display; false when the display
         * answered that it has left. Lines only the first time, failures always.
         */
        private boolean setUp(boolean first) {
            int rc = ZELKUSBDeviceScreen.setDefaultScreen(screen.usbInfoHandle);
            if (rc == SET_DEFAULT_SCREEN_GONE) {
                return false;
            }
            if (rc != 0) {
                System.err.println("demo: setDefaultScreen answered " + rc);
            }
            rc = ZELKUSBDeviceScreen.setBacklightBrightness(screen.usbInfoHandle, options.backlight());
            if (rc == SET_BACKLIGHT_GONE) {
                return false;
            }
            if (rc != 0) {
                System.err.println("demo: setBacklightBrightness answered " + rc);
            } else if (first) {
                System.out.println("backlight " + Math.max(0, Math.min(100, options.backlight())));
            }
            touch = ZELKUSBDeviceTouch.openDevice(screen.serialNumber, screen.vid, screen.pid);
            if (touch == null) {
                System.err.println("demo: no touch panel for " + screen.serialNumber + "; going on without touch");
            } else if (first) {
                System.out.println("touch panel " + touch.path + ", x " + touch.xMin + ".." + touch.xMax + ", y "
                        + touch.yMin + ".." + touch.yMax);
            }
            return true;
        }

        /** Closes the panel, then the display; at the end of the run with a line each. */
        private void closeDevices(boolean finalClose) {
            if (touch != null) {
                ZELKUSBDeviceTouch.closeDevice(touch.hidDeviceHandle);
                touch = null;
                if (finalClose) {
                    System.out.println("closed the touch panel");
                }
            }
            if (screen != null) {
                ZELKUSBDeviceScreen.closeDevice(screen.usbInfoHandle);
                screen = null;
                if (finalClose) {
                    System.out.println("closed the display");
                }
            }
        }

        private int withDevices(ZELKUSBDeviceScreen first, boolean gone) {
            int w = first.screenWidth;
            int h = first.screenHeight;
            FrameSource source;
            if (!options.scene() && (windows || options.windowTitle() != null)) {
                WindowMirror mirror = options.windowTitle() != null
                        ? WindowMirror.ofTitle(options.windowTitle(), w, h, touch)
                        : WindowMirror.ofForeground(w, h, touch);
                if (mirror == null) {
                    return 2;
                }
                source = mirror;
            } else {
                source = new Scene(w, h, "tolo_backend live demo", facts, touch);
            }
            System.out.println("showing " + source.describe());
            VirtualDisplayCheck check = null;
            if (options.verify()) {
                try {
                    check = VirtualDisplayCheck.connect(options.virtualId());
                } catch (IOException e) {
                    System.err.println("demo: cannot compare frames with the virtual display: " + e.getMessage());
                    source.close();
                    return 2;
                }
            }
            Stream stream = new Stream(first, source, check);
            try {
                if (gone) {
                    stream.disconnected(System.nanoTime());
                }
                return stream.run();
            } finally {
                // Capture and touch target first, then the panel and the display (run).
                stream.source.close();
                if (check != null) {
                    try {
                        check.close();
                    } catch (IOException e) {
                        System.err.println("demo: " + e.getMessage());
                    }
                }
            }
        }

        /** The streaming loop and what it keeps across reconnections. */
        private final class Stream {
            private FrameSource source;
            private final VirtualDisplayCheck check;
            private FrameFacts frameFacts;
            private int width;
            private int height;
            private boolean compressed;
            private final TouchReport report = new TouchReport();
            private boolean pressed;
            private long touchesSeen;
            private int touchFailuresInRow;

            private long sent;
            private long failures;
            private int failuresInRow;
            private long verifyFailure;
            private long reconnections;
            private long sentThisSecond;
            private long payloadThisSecond;
            // Whether the display is away, since when, and when to look for it next.
            private boolean away;
            private long awaySince;
            private long nextPoll;

            Stream(ZELKUSBDeviceScreen first, FrameSource source, VirtualDisplayCheck check) {
                this.source = source;
                this.check = check;
                width = first.screenWidth;
                height = first.screenHeight;
                compressed = first.dataCompressed;
                frameFacts = new FrameFacts(width, height, compressed);
            }

            /** Says so, closes panel and display, and starts looking for the display. */
            void disconnected(long now) {
                System.out.println("display " + serial + " disconnected; waiting for it");
                closeDevices(false);
                pressed = false;
                touchFailuresInRow = 0;
                failuresInRow = 0;
                away = true;
                awaySince = now;
                nextPoll = now;
            }

            /** One look for the display by serial; true once it is open and set up again. */
            private boolean lookForDisplay(long now) {
                nextPoll = now + POLL_NANOS;
                String[] serials = ZELKUSBDeviceScreen.getSerialNumbers();
                if (serials == null || !Arrays.asList(serials).contains(serial)) {
                    return false;
                }
                screen = ZELKUSBDeviceScreen.openDevice(serial);
                if (screen == null) {
                    return false;
                }
                if (!setUp(false)) {
                    closeDevices(false);
                    return false;
                }
                reconnections++;
                away = false;
                String newFacts = facts(screen);
                System.out.printf(Locale.ROOT, "display %s reconnected after %.1f s%s%n", serial,
                        (System.nanoTime() - awaySince) / 1e9,
                        newFacts.equals(facts) ? "" : ": " + newFacts);
                facts = newFacts;
                if (screen.screenWidth != width || screen.screenHeight != height || screen.dataCompressed != compressed) {
                    width = screen.screenWidth;
                    height = screen.screenHeight;
                    compressed = screen.dataCompressed;
                    frameFacts = new FrameFacts(width, height, compressed);
                }
                source = source.adapt(width, height, facts, touch);
                if (check != null) {
                    try {
                        check.rebase();
                    } catch (IOException e) {
                        System.err.println("demo: the virtual display stopped answering: " + e.getMessage());
                        verifyFailure++;
                        stopping = true;
                    }
                }
                return true;
            }

            int run() {
                long period = 1_000_000_000L / options.fps();
                long start = System.nanoTime();
                long deadline = start;
                long end = options.seconds() > 0 ? start + (long) (options.seconds() * 1e9) : Long.MAX_VALUE;
                long lastStatus = start;
                long nextStatus = start + 1_000_000_000L;

                while (!stopping && System.nanoTime() < end && (options.frames() <= 0 || sent < options.frames())) {
                    long now = System.nanoTime();
                    if (away) {
                        if (now >= nextPoll && lookForDisplay(now)) {
                            deadline = System.nanoTime();
                            continue;
                        }
                    } else if (deadline > now) {
                        LockSupport.parkNanos(deadline - now);
                        continue;
                    } else {
                        // Behind by more than a frame: drop the lost time rather than rush.
                        deadline = Math.max(deadline + period, now - period);
                        frame();
                    }

                    now = System.nanoTime();
                    if (now >= nextStatus) {
                        double elapsed = (now - lastStatus) / 1e9;
                        status(now - start, sentThisSecond / elapsed, sentThisSecond, payloadThisSecond,
                                frameFacts.rawBytes(), touchesSeen, check, away);
                        sentThisSecond = 0;
                        payloadThisSecond = 0;
                        lastStatus = now;
                        nextStatus = Math.max(nextStatus + 1_000_000_000L, now + 500_000_000L);
                    }
                    if (away) {
                        LockSupport.parkNanos(Math.max(0, Math.min(Math.min(nextPoll, nextStatus), end) - System.nanoTime()));
                    }
                }
                return finish(start);
            }

            // Touches, then one frame; either may find the display gone.
            private void frame() {
                while (touch != null) {
                    int rc = ZELKUSBDeviceTouch.getTouchReport(touch.hidDeviceHandle, report);
                    if (rc == 1) {
                        touchFailuresInRow = 0;
                        break;
                    }
                    if (rc == TOUCH_GONE) {
                        disconnected(System.nanoTime());
                        return;
                    }
                    if (rc != 0) {
                        // A passing fault: tried again at the next frame, unless it lasts.
                        if (++touchFailuresInRow == 1) {
                            System.err.println("demo: the touch panel answered " + rc);
                        }
                        if (touchFailuresInRow >= MAX_TOUCH_FAILURES) {
                            System.err.println("demo: the touch panel failed " + touchFailuresInRow
                                    + " times in a row; touch is off from here");
                            ZELKUSBDeviceTouch.closeDevice(touch.hidDeviceHandle);
                            touch = null;
                        }
                        break;
                    }
                    touchFailuresInRow = 0;
                    boolean down = report.downUp != 0;
                    if (down && !pressed) {
                        touchesSeen++;
                    }
                    pressed = down;
                    source.touch(report);
                }

                ByteBuffer frame = source.nextFrame(System.currentTimeMillis());
                if (frame == null) {
                    return;
                }
                frameFacts.measure(source.pixels());
                int rc = ZELKUSBDeviceScreen.sendFrame(screen.usbInfoHandle, frame, width, height, 1);
                if (rc == SEND_FRAME_GONE) {
                    disconnected(System.nanoTime());
                    return;
                }
                if (rc != 0) {
                    failures++;
                    if (++failuresInRow == 1 || failuresInRow == MAX_SEND_FAILURES) {
                        System.err.println("demo: sendFrame answered " + rc);
                    }
                    if (failuresInRow >= MAX_SEND_FAILURES) {
                        System.err.println("demo: giving up after " + failuresInRow + " failed frames in a row");
                        stopping = true;
                    }
                    return;
                }
                sent++;
                failuresInRow = 0;
                sentThisSecond++;
                payloadThisSecond += frameFacts.payloadBytes();
                if (check != null) {
                    try {
                        check.afterFrame(sent, frameFacts.crc32(), frameFacts.payloadBytes());
                    } catch (IOException e) {
                        System.err.println("demo: the virtual display stopped answering: " + e.getMessage());
                        verifyFailure++;
                        stopping = true;
                    }
                }
            }

            private int finish(long start) {
                double seconds = (System.nanoTime() - start) / 1e9;
                System.out.printf(Locale.ROOT, "sent %d frames in %.1f s (%.1f fps), %d failed; touches seen %d%n",
                        sent, seconds, sent / Math.max(seconds, 1e-9), failures, touchesSeen);
                if (away) {
                    System.out.printf(Locale.ROOT, "display %s did not come back within %.1f s%n", serial,
                            (System.nanoTime() - awaySince) / 1e9);
                }
                if (check == null) {
                    return failures == 0 && !away ? 0 : 1;
                }
                boolean all = check.matched() == check.checked() && check.decoded() == sent && check.payloadDiffers() == 0
                        && verifyFailure == 0;
                if (all) {
                    System.out.printf("display decoded %d frames: all %d matched what Java rendered%n", check.decoded(), check.matched());
                } else {
                    System.out.printf("display decoded %d frames: %d of %d matched what Java rendered%s%n", check.decoded(),
                            check.matched(), sent, check.payloadDiffers() == 0 ? "" : ", " + check.payloadDiffers() + " with another payload length");
                    if (check.firstProblem() != null) {
                        System.out.println("first difference: " + check.firstProblem());
                    }
                }
                if (reconnections > 0) {
                    long n = check.checkedSinceRebase();
                    System.out.printf("after the last reconnection the display decoded %d frames: %s matched what Java rendered%n",
                            check.decodedSinceRebase(), n == check.matchedSinceRebase() && n == check.decodedSinceRebase()
                                    ? "all " + n : check.matchedSinceRebase() + " of " + n);
                }
                return all && failures == 0 && !away ? 0 : 1;
            }
        }

        private static void status(long elapsedNanos, double fps, long frames, long payload, int raw, long touches,
                VirtualDisplayCheck check, boolean away) {
            long perFrame = frames == 0 ? 0 : payload / frames;
            String ratio = perFrame == 0 ? "-" : String.format(Locale.ROOT, "%.2f:1", raw / (double) perFrame);
            String verdict = check == null ? "" : String.format(Locale.ROOT, ", display matched %d/%d", check.matched(), check.checked());
            System.out.printf(Locale.ROOT, "[%3d s] %5.1f fps, payload %,d B/frame, ratio %s, touches %d%s%s%n",
                    Math.round(elapsedNanos / 1e9), fps, perFrame, ratio, touches, verdict, away ? ", display away" : "");
        }
    }
}
