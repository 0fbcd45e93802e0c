package quorrel.tolofront.selftest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import java.util.jar.JarFile;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import quorrel.tolofront.testsupport.VirtualUsb;

/**
 * Runs the self-test as a user does, {@code java -jar} on the dist jar, against the virtual display
 * of the virtual-usb-run wrapper that started this JVM, on a virtual X server (or without one).
 */
class SelfTestRunTest {
    private static final String DIST_JAR = System.getProperty("tolo.test.distJar");
    private static final String CACHE_DIR = System.getProperty("tolo.test.cacheDir");
    private static final String LIBRARY_IN_JAR = "quorrel/tolofront/nativeinterface/native/linux-x86_64/libtolo_backend.so";
    private static final String DISPLAY = "serial=SELF0001 width=320 height=240 fw=1.9.0 scramble=1 compress=1 "
            + "model=TESTPANEL";
    private static final String[] STEPS = {"Platform and library", "USB", "Display", "Touch panel", "Capture", "Input"};

    // A complaint of -Xcheck:jni about one of the library's natives (the first frame below it).
    // The JDK's own font natives draw complaints of their own under -Xcheck:jni; those are not the library's.
    private static final Pattern JNI_COMPLAINT = Pattern.compile(
            "(WARNING|FATAL ERROR) in native method[^\n]*\n[^\n]*at quorrel\\.tolofront\\.nativeinterface\\.|JNI local refs");

    private final VirtualUsb bench = VirtualUsb.shared();

    @TempDir
    Path temp;

    /** One run: its exit code, its output and its steps by title (status, then facts and the indented lines). */
    record Run(int exitCode, String output, Map<String, Step> steps) {
        Step step(String title) {
            Step s = steps.get(title);
            assertNotNull(s, "no step " + title + " in:\n" + output);
            return s;
        }
    }

    record Step(String status, String line, String details) {
        String all() {
            return line + "\n" + details;
        }
    }

    @AfterEach
    void tearDown() {
        bench.removeAll();
    }

    private static List<String> command(boolean console, List<String> jvmOptions, String... args) {
        List<String> c = new ArrayList<>(List.of("java", "-Xcheck:jni", "-Dtolo.backend.cache.dir=" + CACHE_DIR));
        c.addAll(jvmOptions);
        c.addAll(List.of("-jar", DIST_JAR, "--verbose"));
        c.addAll(List.of(args));
        if (!console) {
            return c;
        }
        // A terminal of its own: the self-test sees a console.
        return List.of("script", "-qefc", String.join(" ", c.stream().map(SelfTestRunTest::quote).toList()), "/dev/null");
    }

    private static String quote(String word) {
        return "'" + word.replace("'", "'\\''") + "'";
    }

    private Run run(List<String> command, Map<String, String> environment, Consumer<String> onLine) throws Exception {
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        // A null value removes the variable.
        environment.forEach((k, v) -> {
            if (v == null) {
                builder.environment().remove(k);
            } else {
                builder.environment().put(k, v);
            }
        });
        Process process = builder.start();
        StringBuilder output = new StringBuilder();
        try (BufferedReader in = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            String line;
            while ((line = in.readLine()) != null) {
                line = line.replace("\r", "");
                output.append(line).append('\n');
                onLine.accept(line);
            }
        }
        assertTrue(process.waitFor(120, TimeUnit.SECONDS), "the self-test did not end:\n" + output);
        String text = output.toString();
        System.out.println(text);
        assertFalse(JNI_COMPLAINT.matcher(text).find(), "the JNI check complained about the library:\n" + text);
        return new Run(process.exitValue(), text, parse(text));
    }

    private Run run(String... args) throws Exception {
        return run(command(false, List.of(), args), Map.of(), line -> { });
    }

    static Map<String, Step> parse(String output) {
        Map<String, Step> steps = new LinkedHashMap<>();
        Pattern head = Pattern.compile("^(OK|FAIL|SKIP)\\s+([^:]+): (.*)$");
        String title = null;
        String status = null;
        String line = null;
        StringBuilder details = new StringBuilder();
        for (String l : (output + "Summary\n").split("\n")) {
            Matcher m = head.matcher(l);
            boolean detail = l.startsWith("      ") && title != null;
            if (detail) {
                details.append(l.trim()).append('\n');
                continue;
            }
            if (title != null) {
                steps.put(title, new Step(status, line, details.toString()));
                title = null;
            }
            if (m.matches()) {
                title = m.group(2);
                status = m.group(1);
                line = l;
                details.setLength(0);
            }
        }
        return steps;
    }

    private static void assertStatus(Run run, String... statuses) {
        for (int i = 0; i < STEPS.length; i++) {
            assertEquals(statuses[i], run.step(STEPS[i]).status(), STEPS[i] + " in:\n" + run.output());
        }
        List<String> titles = new ArrayList<>(run.steps().keySet());
        assertEquals(List.of(STEPS), titles, "the steps in the calling order");
    }

    private static void assertContains(String text, String... parts) {
        for (String part : parts) {
            assertTrue(text.contains(part), "'" + part + "' missing in:\n" + text);
        }
    }

    @Test
    void fullRunPassesAndShowsTheCardOnTheDisplay() throws Exception {
        int id = bench.add(DISPLAY);
        Path report = temp.resolve("report.md");
        Run run = run("--report", report.toString());

        assertEquals(0, run.exitCode(), run.output());
        // On an X server the window steps pass wherever the library has their natives.
        boolean x = System.getenv("DISPLAY") != null;
        boolean catalogue = exports("AppWindow_getCurrentAppWindows") && exports("AppWindow_getMyselfAppWindow");
        String capture = x && catalogue && exports("CaptureWindow_initCaptureWindow") ? "OK" : "SKIP";
        String input = x && catalogue && exports("TouchWindow_open") && exports("KeySender_sendKey") ? "OK" : "SKIP";
        assertStatus(run, "OK", "OK", "OK", "OK", capture, input);
        if (capture.equals("OK")) {
            assertContains(run.step("Capture").line(), "captured the self-test window at 320 x 240: its pattern after");
        }
        if (input.equals("OK")) {
            assertContains(run.step("Input").line(), "tap at 30%, 70% of the window: click at",
                    "Shift+K with the focus on the window: arrived as Shift+K");
        }
        assertContains(run.step("Platform and library").line(), "Linux", "Java ", "-bit", "library: " + CACHE_DIR);
        assertContains(run.step("USB").line(), "getSerialNumbers: SELF0001");
        String display = run.step("Display").line();
        assertContains(display, "TESTPANEL, serial SELF0001, vid:pid 1fc9:8335", "firmware 1.9.0", "320 x 240",
                "compression RLE32", "scrambling on", "setDefaultScreen: 0", "setBacklightBrightness(80): 0",
                "test card: 30 frames", "fps", "the words \"self-test\"");
        assertContains(run.step("Touch panel").line(), "x 0..4095, y 0..4095", "touch wait skipped (no console attached)");

        // What the display decoded is the card the self-test drew, of the payload length it worked out.
        VirtualUsb.Frame frame = bench.frame(id);
        assertTrue(frame.ok(), frame.reason());
        assertEquals(30, frame.count());
        assertContains(display, String.format(Locale.ROOT, "RGB565 CRC-32 %08x", frame.crc32()));
        assertContains(display, String.format(Locale.ROOT, "payload %,d bytes per frame (RLE32", frame.payloadLength()));

        assertContains(run.output(), "Summary", "exit code 0");
        assertReportMatches(run, report);
    }

    /** Whether the Linux library in the dist jar exports this native (Class_method). */
    private static boolean exports(String classAndMethod) throws IOException {
        try (JarFile jar = new JarFile(DIST_JAR)) {
            byte[] library = jar.getInputStream(jar.getEntry(LIBRARY_IN_JAR)).readAllBytes();
            String text = new String(library, StandardCharsets.ISO_8859_1);
            return text.contains("Java_quorrel_tolofront_nativeinterface_" + classAndMethod + "\0");
        }
    }

    /** The Markdown report holds every step with its result, facts, cause and fix, and the summary. */
    private static void assertReportMatches(Run run, Path report) throws IOException {
        String md = Files.readString(report);
        assertTrue(md.startsWith("# tolo_backend 0.1.0 self-test\n"), md);
        for (Map.Entry<String, Step> e : run.steps().entrySet()) {
            String[] facts = e.getValue().line().substring(e.getValue().line().indexOf(": ") + 2).split(" · ");
            assertContains(md, "| " + e.getKey() + " | " + e.getValue().status() + " |", "## " + e.getKey() + ": "
                    + e.getValue().status() + "\n");
            for (String fact : facts) {
                assertContains(md, "- " + fact + "\n");
            }
            for (String detail : e.getValue().details().split("\n")) {
                if (detail.startsWith("likely cause: ")) {
                    assertContains(md, "**Likely cause:** " + detail.substring(14) + "\n");
                } else if (detail.startsWith("fix: ")) {
                    assertContains(md, "**Fix:** " + detail.substring(5) + "\n");
                }
            }
        }
        String summary = run.output().substring(run.output().indexOf("\nSummary\n") + 9);
        for (String line : summary.split("\n")) {
            if (line.startsWith("      ")) {
                assertContains(md, "- " + line.trim() + "\n");
            }
        }
    }

    @Test
    void withoutADisplayTheUsbStepNamesTheCauses() throws Exception {
        Path report = temp.resolve("none.md");
        Run run = run("--no-touch", "--report", report.toString());

        assertEquals(1, run.exitCode(), run.output());
        Step usb = run.step("USB");
        assertEquals("FAIL", usb.status());
        assertContains(usb.all(), "getSerialNumbers: none found", "sysfs: no USB device 1fc9:8335 or 04d8:e43c",
                "likely cause: no display is on the USB bus: not plugged in, a charge-only cable",
                "fix: plug the display in", "README, Troubleshooting: \"Linux: permission denied\"");
        assertContains(run.step("Display").line(), "SKIP", "USB found no display to open");
        assertContains(run.step("Touch panel").line(), "SKIP", "USB found no display to open");
        assertContains(run.output(), "does not work: USB", "first to fix: USB: plug the display in");
        assertReportMatches(run, report);
    }

    @Test
    void aDisplayOnTheBusThatLibusbDoesNotListIsFoundInSysfs() throws Exception {
        // Without a serial number the library does not list it; sysfs still shows it, with its device file.
        int id = bench.add(DISPLAY + " no_serial=1");
        VirtualUsb.Address at = bench.address(id);
        Run run = run("--no-touch");

        assertEquals(1, run.exitCode(), run.output());
        Step usb = run.step("USB");
        assertEquals("FAIL", usb.status(), run.output());
        assertContains(usb.all(), "getSerialNumbers: none found",
                String.format(Locale.ROOT, "sysfs: 1fc9:8335 at bus %d device %d (/dev/bus/usb/%03d/%03d, readable and writable)",
                        at.bus(), at.devnum(), at.bus(), at.devnum()),
                "likely cause: the display is plugged in and accessible, but did not give its serial number");
    }

    @Test
    void aPanelWhoseRangeRequestFailsFailsItsStepAndTheRestRuns() throws Exception {
        bench.add(DISPLAY + " fail.range=stall");
        Run run = run();

        assertEquals(1, run.exitCode(), run.output());
        assertEquals("OK", run.step("Display").status(), run.output());
        Step touch = run.step("Touch panel");
        assertEquals("FAIL", touch.status(), run.output());
        assertContains(touch.all(), "openDevice(SELF0001, 1fc9, 8335): null",
                "likely cause: the touch panel did not answer its range request",
                "the library printed:", "Failed to get touch feature report");
        assertFalse(run.step("Capture").status().isEmpty());
        assertFalse(run.step("Input").status().isEmpty());
        assertContains(run.output(), "first to fix: Touch panel:");
    }

    @Test
    void aDisplayThatOpensButRefusesARequestStillHasItsPanelTested() throws Exception {
        bench.add(DISPLAY + " fail.set_default_screen=stall");
        Run run = run();

        assertEquals(1, run.exitCode(), run.output());
        Step display = run.step("Display");
        assertEquals("FAIL", display.status(), run.output());
        assertContains(display.all(), "TESTPANEL, serial SELF0001", "setDefaultScreen: -102",
                "likely cause: the display refused or did not answer the default-screen request");
        assertEquals("OK", run.step("Touch panel").status(), run.output());
    }

    @Test
    void aTouchDuringTheWaitIsReportedAtItsDisplayPoint() throws Exception {
        int id = bench.add(DISPLAY + " x_min=100 x_max=4000 y_min=50 y_max=3000");
        // Display point (240, 60) of 320 x 240 in the panel's range.
        int x = 100 + Math.round(240 * 3900 / 319f);
        int y = 50 + Math.round(60 * 2950 / 239f);
        boolean[] injected = new boolean[1];
        Run run = run(command(true, List.of()), Map.of(), line -> {
            if (line.contains("touch the display SELF0001 now") && !injected[0]) {
                injected[0] = true;
                bench.touch(id, report(1, x, y));
                bench.touch(id, report(0, x, y));
            }
        });

        assertTrue(injected[0], run.output());
        assertEquals("OK", run.step("Touch panel").status(), run.output());
        assertContains(run.step("Touch panel").line(), "at display point 240, 60 (panel " + x + ", " + y + ")");
    }

    private static byte[] report(int down, int x, int y) {
        return new byte[] {1, (byte) down, (byte) x, (byte) (x >> 8), (byte) y, (byte) (y >> 8)};
    }

    @Test
    void withoutAConsoleOrWithNoTouchTheWaitIsSkipped() throws Exception {
        bench.add(DISPLAY);
        Run run = run(command(true, List.of(), "--no-touch"), Map.of(), line -> { });
        assertEquals(0, run.exitCode(), run.output());
        assertContains(run.step("Touch panel").line(), "touch wait skipped (--no-touch)");
    }

    @Test
    void withoutAWorkingDisplayServerTheWindowStepsSkip() throws Exception {
        bench.add(DISPLAY);
        Map<String, String> noX = new java.util.HashMap<>();
        noX.put("DISPLAY", null);
        noX.put("WAYLAND_DISPLAY", null);
        Run run = run(command(false, List.of()), noX, line -> { });
        assertEquals(0, run.exitCode(), run.output());
        assertContains(run.step("Capture").line(), "SKIP", "no display server to open a window on (DISPLAY is not set)");
        assertContains(run.step("Input").line(), "SKIP", "no display server to open a window on");

        // A display server that does not answer: no window to test with, and the card is drawn all the same.
        Run dead = run(command(false, List.of()), Map.of("DISPLAY", ":4711"), line -> { });
        assertEquals(0, dead.exitCode(), dead.output());
        assertEquals("OK", dead.step("Display").status(), dead.output());
        for (String step : List.of("Capture", "Input")) {
            assertContains(dead.step(step).line(), "SKIP", "cannot open a window on this desktop: ", ":4711");
        }
    }

    @Test
    void aLibraryThatDoesNotLoadSkipsEverythingAfterIt() throws Exception {
        Run run = run(command(false, List.of("-Dtolo.backend.library=" + temp.resolve("missing.so"))), Map.of(), line -> { });
        assertEquals(1, run.exitCode(), run.output());
        Step platform = run.step("Platform and library");
        assertEquals("FAIL", platform.status());
        assertContains(platform.all(), "library: not loaded: tolo_backend: no native library at",
                "likely cause: the file does not exist", "fix: ship and start the library as README, \"Files to ship\"");
        for (String later : List.of("USB", "Display", "Touch panel", "Capture", "Input")) {
            assertContains(run.step(later).line(), "SKIP", "the native library did not load");
        }
    }

    @Test
    void anUnknownSerialFailsTheUsbStep() throws Exception {
        bench.add(DISPLAY);
        Run run = run("--serial", "NOPE");
        assertEquals(1, run.exitCode(), run.output());
        assertContains(run.step("USB").all(), "FAIL", "--serial NOPE: not among them");
    }

    @Test
    void badOptionsMeanItCouldNotRun() throws Exception {
        Run run = run("--frobnicate");
        assertEquals(2, run.exitCode(), run.output());
        assertContains(run.output(), "unknown option --frobnicate", "usage: java -jar tolo_backend-0.1.0.jar");
    }
}
