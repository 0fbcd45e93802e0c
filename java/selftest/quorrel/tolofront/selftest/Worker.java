package quorrel.tolofront.selftest;

import java.awt.GraphicsEnvironment;
import java.awt.event.KeyEvent;
import java.io.BufferedReader;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Deque;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import quorrel.tolofront.nativeinterface.AppWindow;
import quorrel.tolofront.nativeinterface.CaptureWindow;
import quorrel.tolofront.nativeinterface.KeySender;
import quorrel.tolofront.nativeinterface.NativeLoader;
import quorrel.tolofront.nativeinterface.TouchReport;
import quorrel.tolofront.nativeinterface.TouchWindow;
import quorrel.tolofront.nativeinterface.ZELKUSBDeviceScreen;
import quorrel.tolofront.nativeinterface.ZELKUSBDeviceTouch;

/**
 * Runs the steps in the library's calling order and sends each result to the self-test. A step
 * that needs an earlier one that failed is skipped and says why.
 */
final class Worker {
    static final String README_SHIP = "README, \"Files to ship\"";
    static final String README_LINUX_ACCESS = "README, Troubleshooting: \"Linux: permission denied\"";
    static final String README_WINUSB = "README, Troubleshooting: \"Windows does not open the display\"";
    static final String README_TOUCH_HELD = "README, Troubleshooting: \"Windows holds the touch panel\"";
    static final String README_CAPTURE = "README, Troubleshooting: \"Window capture fails\"";
    static final String README_ELEVATED = "README, Troubleshooting: \"Touches do nothing in some windows\"";
    static final String README_SCALED = "README, Troubleshooting: \"Touches land beside the target\"";

    static final int BACKLIGHT = 80;
    static final int BURST_FRAMES = 30;
    static final long BURST_NANOS = TimeUnit.SECONDS.toNanos(3);
    static final long TOUCH_WAIT_MILLIS = 10_000;
    static final int CAPTURE_BUILD = 19041;
    static final int CAPTURE_WIDTH = 320;
    static final int CAPTURE_HEIGHT = 240;
    // The tap lands off centre, so swapped or mirrored axes show.
    static final int TOUCH_SPAN = 1000;
    static final int TAP_X = 300;
    static final int TAP_Y = 700;
    static final double TAP_TOLERANCE = 0.04;

    private final SelfTest.Options options;
    private final boolean windows = System.getProperty("os.name", "").startsWith("Windows");
    private final boolean linux = System.getProperty("os.name", "").startsWith("Linux");
    private final PrintStream events = new PrintStream(new FileOutputStream(FileDescriptor.out), true, StandardCharsets.UTF_8);

    // Library output sent back by the self-test; guarded by this.
    private final Deque<String> incoming = new ArrayDeque<>();
    private long syncAnswered;
    private long syncAsked;
    private boolean parentGone;
    private final List<String> stepOutput = new ArrayList<>();

    private final List<ZELKUSBDeviceScreen> openScreens = new ArrayList<>();
    private PatternWindow window;
    private String windowProblem;
    private long windowHandle;

    Worker(SelfTest.Options options) {
        this.options = options;
    }

    int run() {
        Thread reader = new Thread(this::readParent, "self-test-input");
        reader.setDaemon(true);
        reader.start();
        try {
            StepResult platform = step("Platform and library", this::platform);
            boolean library = platform.status() == StepResult.Status.OK;
            String[] serials = null;
            if (!library) {
                skip("USB", "the native library did not load");
            } else {
                serials = usb();
            }
            if (serials == null || serials.length == 0) {
                String why = library ? "USB found no display to open" : "the native library did not load";
                skip("Display", why);
                skip("Touch panel", why);
            } else {
                for (String serial : serials) {
                    String suffix = serials.length > 1 ? " " + serial : "";
                    ZELKUSBDeviceScreen[] screen = new ZELKUSBDeviceScreen[1];
                    TestCard[] card = new TestCard[1];
                    step("Display" + suffix, () -> display(serial, screen, card));
                    // The panel is opened by the display's serial number, vendor and product id.
                    if (screen[0] == null) {
                        skip("Touch panel" + suffix, "the display " + serial + " did not open");
                    } else {
                        step("Touch panel" + suffix, () -> touch(screen[0], card[0]));
                    }
                }
            }
            if (!library) {
                skip("Capture", "the native library did not load");
                skip("Input", "the native library did not load");
            } else {
                step("Capture", this::capture);
                step("Input", this::input);
            }
        } finally {
            if (window != null) {
                window.close();
            }
            // Reverse order of opening; each display keeps showing its test card.
            for (int i = openScreens.size() - 1; i >= 0; i--) {
                ZELKUSBDeviceScreen.closeDevice(openScreens.get(i).usbInfoHandle);
            }
            events.println(Protocol.encode(Protocol.DONE, List.of()));
        }
        return 0;
    }

    interface Body {
        StepResult run() throws Exception;
    }

    private StepResult step(String title, Body body) {
        events.println(Protocol.encode(Protocol.BEGIN, List.of(title)));
        synchronized (this) {
            stepOutput.clear();
        }
        StepResult result;
        try {
            result = body.run();
        } catch (Exception | Error e) {
            result = StepResult.fail(title, List.of("the step stopped: " + e), "an error inside the self-test or the library",
                    "attach this report to an issue");
        }
        result = new StepResult(title, result.status(), result.facts(), result.cause(), result.fix(), output());
        events.println(Protocol.encode(Protocol.RESULT, result.toFields()));
        return result;
    }

    private void skip(String title, String why) {
        step(title, () -> StepResult.skip(title, why));
    }

    private void say(String text) {
        events.println(Protocol.encode(Protocol.SAY, List.of(text)));
    }

    // ----- the library's output, as the self-test sends it back

    private void readParent() {
        try (BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8))) {
            String line;
            while ((line = in.readLine()) != null) {
                if (!Protocol.isEvent(line)) {
                    continue;
                }
                List<String> event = Protocol.decode(line);
                synchronized (this) {
                    if (event.get(0).equals(Protocol.NATIVE) && event.size() > 1) {
                        incoming.add(event.get(1));
                    } else if (event.get(0).equals(Protocol.SYNC) && event.size() > 1) {
                        syncAnswered = Math.max(syncAnswered, Long.parseLong(event.get(1)));
                        notifyAll();
                    }
                }
            }
        } catch (IOException | RuntimeException e) {
            // The self-test has gone.
        }
        synchronized (this) {
            parentGone = true;
            notifyAll();
        }
        // Without the self-test nobody reads the results: end here.
        Runtime.getRuntime().halt(Report.COULD_NOT_RUN);
    }

    /** Everything the library printed since the step began, up to now. */
    private List<String> output() {
        System.out.flush();
        System.err.flush();
        long ask;
        synchronized (this) {
            ask = ++syncAsked;
        }
        events.println(Protocol.encode(Protocol.SYNC, List.of(Long.toString(ask))));
        synchronized (this) {
            long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
            while (syncAnswered < ask && !parentGone) {
                long left = end - System.nanoTime();
                if (left <= 0) {
                    break;
                }
                try {
                    TimeUnit.NANOSECONDS.timedWait(this, left);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    break;
                }
            }
            stepOutput.addAll(incoming);
            incoming.clear();
            return List.copyOf(stepOutput);
        }
    }

    private static boolean said(List<String> output, String text) {
        return output.stream().anyMatch(line -> line.contains(text));
    }

    // ----- 1. platform and library

    private StepResult platform() {
        List<String> facts = new ArrayList<>();
        String os = System.getProperty("os.name") + " " + System.getProperty("os.version");
        if (windows) {
            int build = windowsBuild();
            os += build > 0 ? " build " + build : " (build number unknown)";
        }
        facts.add(os + " (" + System.getProperty("os.arch") + ", platform " + NativeLoader.platform() + ")");
        String bits = System.getProperty("sun.arch.data.model", "?");
        facts.add("Java " + System.getProperty("java.version") + " (" + System.getProperty("java.vm.name") + ", "
                + System.getProperty("java.vendor") + ", " + bits + "-bit) at " + System.getProperty("java.home"));
        try {
            NativeLoader.load();
        } catch (UnsatisfiedLinkError e) {
            String message = e.getMessage() == null ? e.toString() : e.getMessage();
            facts.add("library: not loaded: " + message);
            int at = message.indexOf("Likely cause: ");
            String cause = at >= 0 ? message.substring(at + "Likely cause: ".length()) : message;
            if ("32".equals(bits)) {
                cause = "this is a 32-bit Java runtime; the library is 64-bit";
            }
            return StepResult.fail("Platform and library", facts, cause,
                    "ship and start the library as " + README_SHIP + " describes (a 64-bit Java 17 or later)");
        }
        facts.add("library: " + NativeLoader.loadedLibrary());
        return StepResult.ok("Platform and library", facts);
    }

    /** The Windows build number from the version that {@code ver} prints; 0 when unknown. */
    static int windowsBuild() {
        try {
            Process ver = new ProcessBuilder("cmd.exe", "/c", "ver").redirectErrorStream(true).start();
            String text = new String(ver.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            ver.waitFor(10, TimeUnit.SECONDS);
            return parseWindowsBuild(text);
        } catch (IOException e) {
            return 0;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            return 0;
        }
    }

    static int parseWindowsBuild(String ver) {
        Matcher m = Pattern.compile("(\\d+)\\.(\\d+)\\.(\\d+)").matcher(ver);
        return m.find() ? Integer.parseInt(m.group(3)) : 0;
    }

    // ----- 2. USB

    private String[] usb() {
        String[][] found = new String[1][];
        step("USB", () -> {
            String[] serials = ZELKUSBDeviceScreen.getSerialNumbers();
            List<String> out = output();
            List<String> facts = new ArrayList<>();
            if (serials == null) {
                facts.add("getSerialNumbers: null (the USB scan failed)");
                return StepResult.fail("USB", facts,
                        linux ? "libusb could not start: no access to the USB device files (/dev/bus/usb)"
                                : "libusb could not start",
                        "check the lines the library printed; " + (linux ? README_LINUX_ACCESS : README_WINUSB));
            }
            facts.add("getSerialNumbers: " + (serials.length == 0 ? "none found" : String.join(", ", serials)));
            if (serials.length == 0) {
                return noDisplay(facts, out);
            }
            if (options.serial() != null) {
                if (!Arrays.asList(serials).contains(options.serial())) {
                    facts.add("--serial " + options.serial() + ": not among them");
                    return StepResult.fail("USB", facts, "no display with the serial number " + options.serial() + " is attached",
                            "run again without --serial, or with one of the serial numbers found");
                }
                serials = new String[] {options.serial()};
            }
            found[0] = serials;
            return StepResult.ok("USB", facts);
        });
        return found[0];
    }

    private StepResult noDisplay(List<String> facts, List<String> out) {
        if (said(out, "LIBUSB_ERROR_NOT_SUPPORTED")) {
            return StepResult.fail("USB", facts,
                    "a display is attached, but libusb cannot open it: WinUSB is not bound to its interface 1",
                    "bind WinUSB to the display's interface 1 (" + README_WINUSB + ")");
        }
        if (said(out, "LIBUSB_ERROR_ACCESS")) {
            return StepResult.fail("USB", facts,
                    linux ? "a display is attached, but this user may not open it (no udev rules)"
                            : "a display is attached, but another program has it open",
                    linux ? "install the udev rules and replug (" + README_LINUX_ACCESS + ")"
                            : "close the other program that uses the display, then run again");
        }
        if (linux) {
            List<UsbLookup.Found> sysfs = UsbLookup.find(Paths.get("/sys/bus/usb/devices"), Paths.get("/dev/bus/usb"));
            if (sysfs.isEmpty()) {
                facts.add("sysfs: no USB device " + UsbLookup.matchTable());
                return StepResult.fail("USB", facts,
                        "no display is on the USB bus: not plugged in, a charge-only cable, an unpowered hub or port",
                        "plug the display in with a data cable, directly to the computer, then run again; "
                                + "once it shows up in lsusb as " + UsbLookup.matchTable() + ", see " + README_LINUX_ACCESS);
            }
            sysfs.forEach(f -> facts.add("sysfs: " + f.describe()));
            if (sysfs.stream().anyMatch(f -> !f.accessible())) {
                return StepResult.fail("USB", facts,
                        "the display is plugged in, but this user may not open its USB device file: the udev rules are missing",
                        "install the udev rules and replug (" + README_LINUX_ACCESS + ")");
            }
            return StepResult.fail("USB", facts,
                    "the display is plugged in and accessible, but did not give its serial number (see the lines the library printed)",
                    "replug the display; if it stays, attach this report to an issue");
        }
        if (windows) {
            return StepResult.fail("USB", facts,
                    "no display is attached, or Windows has not bound WinUSB to its interface 1, so libusb cannot read its serial number",
                    "check the cable; in Device Manager the display's interface 1 must show under \"Universal Serial Bus devices\" "
                            + "with the WinUSB driver (" + README_WINUSB + ")");
        }
        return StepResult.fail("USB", facts, "no display is attached", "plug the display in, then run again");
    }

    // ----- 3. display

    private StepResult display(String serial, ZELKUSBDeviceScreen[] opened, TestCard[] cardOut) {
        List<String> facts = new ArrayList<>();
        ZELKUSBDeviceScreen screen = ZELKUSBDeviceScreen.openDevice(serial);
        if (screen == null) {
            facts.add("openDevice(" + serial + "): null");
            List<String> out = output();
            String cause;
            String fix;
            if (said(out, "LIBUSB_ERROR_NOT_SUPPORTED")) {
                cause = "WinUSB is not bound to the display's interface 1";
                fix = "bind WinUSB to it (" + README_WINUSB + ")";
            } else if (said(out, "LIBUSB_ERROR_ACCESS")) {
                cause = linux ? "this user may not open the display's USB device file (no udev rules)"
                        : "another program has the display open";
                fix = linux ? "install the udev rules and replug (" + README_LINUX_ACCESS + ")"
                        : "close the other program that uses the display";
            } else if (said(out, "Cannot claim interface")) {
                cause = "another program or driver holds the display's interface 1";
                fix = "close other programs that use the display (another copy of this application?), then run again";
            } else if (said(out, "not found")) {
                cause = "the display went away between the scan and the open";
                fix = "check the cable and run again";
            } else {
                cause = "the display did not complete its handshake";
                fix = "replug the display and run again; if it stays, attach this report to an issue";
            }
            return StepResult.fail("Display", facts, cause, fix);
        }
        openScreens.add(screen);
        opened[0] = screen;
        facts.add(String.format(Locale.ROOT, "%s, serial %s, vid:pid %04x:%04x", screen.deviceName, screen.serialNumber,
                screen.vid, screen.pid));
        facts.add(String.format(Locale.ROOT, "firmware %d.%d.%d, hardware %d.%d", screen.firmwareMajorVersion,
                screen.firmwareMinorVersion, screen.firmwarePatchVersion, screen.hwMajorVersion, screen.hwMinorVersion));
        facts.add(String.format(Locale.ROOT, "%d x %d, pixel format %d%s", screen.screenWidth, screen.screenHeight,
                screen.screenPixelFormat, screen.screenPixelFormat == 1 ? " (RGB565)" : ""));
        facts.add("compression " + (screen.dataCompressed ? "RLE32" : "none") + ", scrambling "
                + (screen.scrambleEnabled ? String.format(Locale.ROOT, "on (code 0x%08x)", screen.scramblingCode) : "off"));
        int rc = ZELKUSBDeviceScreen.setDefaultScreen(screen.usbInfoHandle);
        if (rc != 0) {
            facts.add("setDefaultScreen: " + rc);
            return StepResult.fail("Display", facts, rc == -103 ? LEFT_THE_BUS
                    : "the display refused or did not answer the default-screen request",
                    "replug the display and run again");
        }
        facts.add("setDefaultScreen: 0");
        rc = ZELKUSBDeviceScreen.setBacklightBrightness(screen.usbInfoHandle, BACKLIGHT);
        facts.add("setBacklightBrightness(" + BACKLIGHT + "): " + rc);
        if (rc != 0) {
            return StepResult.fail("Display", facts, rc == -3 ? LEFT_THE_BUS
                    : "the display refused or did not answer the backlight request",
                    "replug the display and run again");
        }
        int w = screen.screenWidth;
        int h = screen.screenHeight;
        if (w <= 0 || h <= 0 || (long) w * h * 4 > Integer.MAX_VALUE) {
            return StepResult.fail("Display", facts, "the display reported a size no frame can have",
                    "attach this report to an issue");
        }
        TestCard card = new TestCard(w, h);
        cardOut[0] = card;
        ByteBuffer frame = card.draw(cardLines(screen, "touch panel next"), -1, -1);
        long start = System.nanoTime();
        long slowest = 0;
        int sent = 0;
        while (sent < BURST_FRAMES && System.nanoTime() - start < BURST_NANOS) {
            long t0 = System.nanoTime();
            rc = ZELKUSBDeviceScreen.sendFrame(screen.usbInfoHandle, frame, w, h, 1);
            long took = System.nanoTime() - t0;
            if (rc != 0) {
                facts.add("sendFrame: " + rc + " after " + sent + " frames");
                return StepResult.fail("Display", facts, sendFrameCause(rc),
                        rc == -806 ? "reconnect the display, then run again"
                                : rc == -606 ? "connect the display directly to the computer with a short data cable, then run again"
                                : "attach this report to an issue");
            }
            slowest = Math.max(slowest, took);
            sent++;
        }
        double seconds = (System.nanoTime() - start) / 1e9;
        int payload = card.payloadBytes(screen.dataCompressed);
        facts.add(String.format(Locale.ROOT, "test card: %d frames in %.2f s, %.1f ms per frame (slowest %.1f ms), %.1f fps",
                sent, seconds, 1000 * seconds / sent, slowest / 1e6, sent / seconds));
        facts.add(String.format(Locale.ROOT, "payload %,d bytes per frame (%s, %.2f:1)", payload,
                screen.dataCompressed ? "RLE32" : "raw RGB565", w * h * 2.0 / payload));
        facts.add(String.format(Locale.ROOT, "the display shows the test card with the words \"self-test\" (RGB565 CRC-32 %08x)",
                card.rgb565Crc32()));
        return StepResult.ok("Display", facts);
    }

    static List<String> cardLines(ZELKUSBDeviceScreen screen, String state) {
        return List.of(screen.serialNumber + " · " + screen.deviceName,
                String.format(Locale.ROOT, "%d x %d · firmware %d.%d.%d%s%s", screen.screenWidth, screen.screenHeight,
                        screen.firmwareMajorVersion, screen.firmwareMinorVersion, screen.firmwarePatchVersion,
                        screen.dataCompressed ? " · RLE32" : "", screen.scrambleEnabled ? " · scrambled" : ""),
                state);
    }

    private static final String LEFT_THE_BUS =
            "the display left the bus (unplugged, reset or a loose cable); its handle stays closed to it";

    static String sendFrameCause(int rc) {
        return switch (rc) {
            case -806 -> LEFT_THE_BUS;
            case -606 -> "the frame transfer failed, timed out or was short: the cable, the USB port or hub, or the display's power";
            case -5 -> "the display's size or pixel format is not one frames can be sent in";
            case -406 -> "the display asks for a compression this library does not support";
            case -7 -> "no memory for the conversion buffer";
            default -> "sendFrame answered " + rc + " (see the README's table of results and codes)";
        };
    }

    // ----- 4. touch panel

    private StepResult touch(ZELKUSBDeviceScreen screen, TestCard card) throws InterruptedException {
        List<String> facts = new ArrayList<>();
        ZELKUSBDeviceTouch touch = ZELKUSBDeviceTouch.openDevice(screen.serialNumber, screen.vid, screen.pid);
        if (touch == null) {
            facts.add(String.format(Locale.ROOT, "openDevice(%s, %04x, %04x): null", screen.serialNumber, screen.vid, screen.pid));
            List<String> out = output();
            if (said(out, "Failed to get touch feature report")) {
                return StepResult.fail("Touch panel", facts,
                        "the touch panel did not answer its range request (the feature report with its coordinate range)"
                                + (windows ? "; Windows' own touch input may hold the panel" : ""),
                        windows ? "check the panel in Device Manager (" + README_TOUCH_HELD + "), replug and run again"
                                : "replug the display and run again; if it stays, attach this report to an issue");
            }
            if (said(out, "Failed to open HID device")) {
                return StepResult.fail("Touch panel", facts,
                        linux ? "this user may not open the panel's USB device file (no udev rules)"
                                : "Windows holds the panel's HID collection for its own touch input",
                        linux ? "install the udev rules and replug (" + README_LINUX_ACCESS + ")" : README_TOUCH_HELD);
            }
            return StepResult.fail("Touch panel", facts,
                    "no HID interface with the display's serial number: the display has no touch panel, or it is not on USB",
                    windows ? README_TOUCH_HELD : "replug the display and run again");
        }
        try {
            facts.add("panel " + touch.path + ", x " + touch.xMin + ".." + touch.xMax + ", y " + touch.yMin + ".." + touch.yMax);
            if (options.noTouch()) {
                facts.add("touch wait skipped (--no-touch)");
                return StepResult.ok("Touch panel", facts);
            }
            if (!options.console()) {
                facts.add("touch wait skipped (no console attached)");
                return StepResult.ok("Touch panel", facts);
            }
            int w = screen.screenWidth;
            int h = screen.screenHeight;
            show(screen, card, "touch the display now", -1, -1);
            TouchReport report = new TouchReport();
            // Reports that were waiting before the prompt are not the user's answer.
            while (ZELKUSBDeviceTouch.getTouchReport(touch.hidDeviceHandle, report) == 0) {
                continue;
            }
            say("      touch the display " + screen.serialNumber + " now (waiting up to " + TOUCH_WAIT_MILLIS / 1000 + " s)");
            long start = System.nanoTime();
            long end = start + TimeUnit.MILLISECONDS.toNanos(TOUCH_WAIT_MILLIS);
            while (System.nanoTime() < end) {
                int rc = ZELKUSBDeviceTouch.getTouchReport(touch.hidDeviceHandle, report);
                if (rc < 0) {
                    facts.add("getTouchReport: " + rc);
                    return StepResult.fail("Touch panel", facts, rc == -4 ? "the touch panel left the bus"
                            : "reading the panel failed" + (windows ? ": Windows' own touch input may hold the panel" : ""),
                            windows && rc != -4 ? README_TOUCH_HELD : "replug the display and run again");
                }
                if (rc == 0 && report.downUp != 0) {
                    int px = toDisplay(report.x, touch.xMin, touch.xMax, w);
                    int py = toDisplay(report.y, touch.yMin, touch.yMax, h);
                    facts.add(String.format(Locale.ROOT, "touch after %.1f s at display point %d, %d (panel %d, %d)",
                            (System.nanoTime() - start) / 1e9, px, py, report.x, report.y));
                    show(screen, card, "touch seen at " + px + ", " + py, px, py);
                    return StepResult.ok("Touch panel", facts);
                }
                if (rc == 1) {
                    Thread.sleep(5);
                }
            }
            facts.add("no touch within " + TOUCH_WAIT_MILLIS / 1000 + " s");
            show(screen, card, "no touch seen", -1, -1);
            return StepResult.fail("Touch panel", facts,
                    "the panel sent no report while waiting" + (windows ? "; Windows' own touch input may read the panel" : ""),
                    "touch the display while the self-test waits; if it stays silent, "
                            + (windows ? README_TOUCH_HELD : "replug the display and run again"));
        } finally {
            ZELKUSBDeviceTouch.closeDevice(touch.hidDeviceHandle);
        }
    }

    /** Puts the card with this state on the display; nothing when the display step drew no card. */
    private static void show(ZELKUSBDeviceScreen screen, TestCard card, String state, int markX, int markY) {
        if (card != null) {
            ZELKUSBDeviceScreen.sendFrame(screen.usbInfoHandle, card.draw(cardLines(screen, state), markX, markY),
                    screen.screenWidth, screen.screenHeight, 1);
        }
    }

    /** A panel coordinate on the display: the range's ends are the first and last pixel. */
    static int toDisplay(int value, int min, int max, int pixels) {
        if (max <= min) {
            return 0;
        }
        long p = Math.round((value - min) * (double) (pixels - 1) / (max - min));
        return (int) Math.max(0, Math.min(pixels - 1, p));
    }

    // ----- 5. capture and 6. input

    /** Why window steps cannot run here, or null when they can. */
    private StepResult windowPrecondition(String title) {
        if (options.noDesktop() != null) {
            return StepResult.skip(title, "cannot open a window on this desktop: " + options.noDesktop());
        }
        if (GraphicsEnvironment.isHeadless()) {
            return StepResult.skip(title, windows ? "no desktop to open a window on"
                    : "no display server to open a window on (DISPLAY is " + (System.getenv("DISPLAY") == null ? "not set)" : "set, but Java runs headless)"));
        }
        try {
            AppWindow.getCurrentAppWindows();
        } catch (UnsatisfiedLinkError e) {
            return StepResult.skip(title, "the library for " + NativeLoader.platform()
                    + " has no window natives (AppWindow.getCurrentAppWindows is not in it)");
        }
        if (window == null && windowProblem == null) {
            openWindow();
        }
        if (windowProblem != null) {
            if (windowHandle == 0 && window == null) {
                return StepResult.skip(title, windowProblem);
            }
            return StepResult.fail(title, List.of(windowProblem), "the window catalogue does not find the self-test's window",
                    "attach this report to an issue");
        }
        return null;
    }

    private void openWindow() {
        window = new PatternWindow("tolo_backend self-test " + ProcessHandle.current().pid());
        try {
            window.show(CAPTURE_WIDTH, CAPTURE_HEIGHT);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            window.close();
            window = null;
            windowProblem = "interrupted while opening the window";
            return;
        } catch (RuntimeException | Error e) {
            // DISPLAY names a server that does not answer, for example.
            window = null;
            windowProblem = "cannot open a window on this desktop: " + e;
            return;
        }
        AppWindow own = AppWindow.getMyselfAppWindow();
        if (own != null && window.title().equals(own.windowTitle)) {
            windowHandle = own.windowHandle;
            return;
        }
        AppWindow[] all = AppWindow.getCurrentAppWindows();
        for (AppWindow w : all == null ? new AppWindow[0] : all) {
            if (window.title().equals(w.windowTitle)) {
                windowHandle = w.windowHandle;
                return;
            }
        }
        windowProblem = "neither getMyselfAppWindow (" + (own == null ? "null" : "\"" + own.windowTitle + "\"")
                + ") nor getCurrentAppWindows (" + (all == null ? "null" : all.length + " windows")
                + ") gives the window \"" + window.title() + "\"";
    }

    private StepResult capture() throws InterruptedException {
        List<String> facts = new ArrayList<>();
        if (windows) {
            int build = windowsBuild();
            facts.add("Windows build " + (build > 0 ? build : "unknown") + "; capture needs " + CAPTURE_BUILD + " or later");
            if (build > 0 && build < CAPTURE_BUILD) {
                return StepResult.fail("Capture", facts, "this Windows is too old to capture a window by its handle",
                        "update Windows to version 2004 (build 19041) or later (" + README_CAPTURE + ")");
            }
        }
        StepResult blocked = windowPrecondition("Capture");
        if (blocked != null) {
            return blocked;
        }
        CaptureWindow capture;
        try {
            capture = CaptureWindow.initCaptureWindow(CAPTURE_WIDTH, CAPTURE_HEIGHT, windowHandle);
        } catch (UnsatisfiedLinkError e) {
            return StepResult.skip("Capture", "the library for " + NativeLoader.platform()
                    + " has no capture natives (CaptureWindow.initCaptureWindow is not in it)");
        }
        if (capture == null) {
            facts.add("initCaptureWindow(" + CAPTURE_WIDTH + ", " + CAPTURE_HEIGHT + ", window): null");
            List<String> out = output();
            String cause = said(out, "0x80040154") ? "the system has no window capture service"
                    : said(out, "0x80004002") || said(out, "capture_start_hwnd failed: -2")
                            ? "this Windows cannot capture a window without its cursor (before version 2004)"
                            : "the capture could not be set up (see the lines the library printed)";
            return StepResult.fail("Capture", facts, cause, README_CAPTURE);
        }
        try {
            long start = System.nanoTime();
            long end = start + TimeUnit.SECONDS.toNanos(5);
            int frames = 0;
            String problem = "no frame arrived within 5 s";
            while (System.nanoTime() < end) {
                int rc = CaptureWindow.captureWindow(capture);
                if (rc < 0) {
                    facts.add("captureWindow: " + rc);
                    return StepResult.fail("Capture", facts,
                            rc == -4 ? "the GPU scaler failed" : "the capture stopped (a platform call failed)", README_CAPTURE);
                }
                if (rc == 0) {
                    frames++;
                    problem = PatternWindow.checkPattern(capture.captureBuffer, CAPTURE_WIDTH, CAPTURE_HEIGHT);
                    if (problem == null) {
                        facts.add(String.format(Locale.ROOT,
                                "captured the self-test window at %d x %d: its pattern after %.2f s (%d frames)",
                                CAPTURE_WIDTH, CAPTURE_HEIGHT, (System.nanoTime() - start) / 1e9, frames));
                        return StepResult.ok("Capture", facts);
                    }
                }
                Thread.sleep(15);
            }
            facts.add(frames + " frames in 5 s; " + problem);
            return StepResult.fail("Capture", facts,
                    frames == 0 ? "the capture delivered no frame" : "the captured picture does not show the self-test window",
                    "keep the self-test window uncovered and run again; " + README_CAPTURE);
        } finally {
            CaptureWindow.closeCaptureWindow(capture);
        }
    }

    private StepResult input() throws InterruptedException {
        List<String> facts = new ArrayList<>();
        StepResult blocked = windowPrecondition("Input");
        if (blocked != null) {
            return blocked;
        }
        TouchWindow target;
        try {
            target = TouchWindow.open(windowHandle, TOUCH_SPAN, TOUCH_SPAN);
        } catch (UnsatisfiedLinkError e) {
            return StepResult.skip("Input", "the library for " + NativeLoader.platform()
                    + " has no input natives (TouchWindow.open is not in it)");
        }
        if (target == null) {
            facts.add("TouchWindow.open: null");
            return StepResult.fail("Input", facts, "the library does not take the self-test window as a target",
                    "attach this report to an issue");
        }
        boolean ok = true;
        String cause = "";
        String fix = "";
        window.focus(2000);
        try {
            TouchWindow.touch_event(target.handle, true, TAP_X, TAP_Y);
            TouchWindow.touch_event(target.handle, false, TAP_X, TAP_Y);
        } finally {
            TouchWindow.close(target.handle);
        }
        PatternWindow.Click click = window.awaitClick(3000);
        double fx = TAP_X / (double) TOUCH_SPAN;
        double fy = TAP_Y / (double) TOUCH_SPAN;
        if (click == null) {
            ok = false;
            facts.add(String.format(Locale.ROOT, "tap at %.0f%%, %.0f%% of the window: no click arrived in 3 s", 100 * fx, 100 * fy));
            cause = "the window did not receive the posted click";
            fix = README_ELEVATED;
        } else {
            facts.add(String.format(Locale.ROOT, "tap at %.0f%%, %.0f%% of the window: click at %.1f%%, %.1f%% (pixel %d, %d)",
                    100 * fx, 100 * fy, 100 * click.fx(), 100 * click.fy(), click.x(), click.y()));
            if (Math.abs(click.fx() - fx) > TAP_TOLERANCE || Math.abs(click.fy() - fy) > TAP_TOLERANCE) {
                ok = false;
                cause = "the click landed beside the tapped point: display scaling";
                fix = README_SCALED;
            }
        }
        boolean focused = window.focus(3000);
        try {
            KeySender.sendKey("K", 1, 0, 0, 0);
        } catch (UnsatisfiedLinkError e) {
            facts.add("KeySender.sendKey is not in this library");
            return new StepResult("Input", ok ? StepResult.Status.OK : StepResult.Status.FAIL, facts, cause, fix, List.of());
        }
        PatternWindow.Key key = window.awaitKey(3000);
        if (key == null) {
            facts.add("Shift+K " + (focused ? "with the focus on the window" : "(the window did not get the focus)")
                    + ": no key arrived in 3 s");
            if (ok) {
                cause = focused ? "the window did not receive the key" : "the self-test window could not take the focus";
                fix = README_ELEVATED;
            }
            ok = false;
        } else if (key.code() != KeyEvent.VK_K || !key.shift()) {
            facts.add("Shift+K: arrived as " + (key.shift() ? "Shift+" : "") + KeyEvent.getKeyText(key.code()));
            if (ok) {
                cause = "the key arrived as another key (keyboard layout?)";
                fix = "attach this report to an issue";
            }
            ok = false;
        } else {
            facts.add("Shift+K with the focus on the window: arrived as Shift+K");
        }
        return new StepResult("Input", ok ? StepResult.Status.OK : StepResult.Status.FAIL, facts, cause, fix, List.of());
    }
}
