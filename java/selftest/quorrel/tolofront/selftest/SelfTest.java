package quorrel.tolofront.selftest;

import java.awt.GraphicsEnvironment;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.PrintStream;
import java.io.Writer;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import quorrel.tolofront.common.CommandLine;
import quorrel.tolofront.nativeinterface.NativeLoader;

/**
 * The self-test a user runs on their own machine: {@code java -jar tolo_backend-0.1.0.jar}. It walks
 * the library's calling order against the real devices and desktop, prints one line per step (OK,
 * FAIL or SKIP, with the facts measured, and for a failure the likely cause and the fix), and ends
 * with a summary. Exit code 0 when nothing failed, 1 when something did, 2 when it could not run.
 *
 * <p>The steps run in a second JVM started from the same jar ({@link Worker}); this one reads
 * what that JVM and the native library print, prints the results and writes the report.
 */
public final class SelfTest {
    static final String WORKER_FLAG = "--worker";

    static final String USAGE = String.join("\n",
            "usage: java -jar tolo_backend-" + NativeLoader.VERSION + ".jar [options]",
            "  Tests the library on this machine with the displays attached, step by step.",
            "  --serial <s>     test only the display with this serial number",
            "  --no-touch       do not wait for a touch on the display",
            "  --report <file>  also write the report as Markdown, ready to attach to an issue",
            "  --verbose        show what the native library prints as it prints it",
            "exit code: 0 all passed (skipped steps included), 1 something failed, 2 the self-test could not run");

    /** The options of a run. */
    record Options(String serial, boolean noTouch, Path report, boolean verbose, boolean worker, boolean console,
            String noDesktop) {
        List<String> workerArguments(boolean console, String noDesktop) {
            List<String> args = new ArrayList<>(List.of(WORKER_FLAG));
            if (serial != null) {
                args.add("--serial");
                args.add(serial);
            }
            if (noTouch) {
                args.add("--no-touch");
            }
            if (console) {
                args.add("--console");
            }
            if (noDesktop != null) {
                args.add("--no-desktop");
                args.add(noDesktop);
            }
            return args;
        }
    }

    private SelfTest() {}

    static Options parse(String[] args) {
        String serial = null;
        boolean noTouch = false;
        Path report = null;
        boolean verbose = false;
        boolean worker = false;
        boolean console = false;
        String noDesktop = null;
        CommandLine line = new CommandLine(args);
        while (line.hasNext()) {
            String a = line.next();
            switch (a) {
                case "--serial" -> serial = line.value(a);
                case "--no-touch" -> noTouch = true;
                case "--report" -> report = Paths.get(line.value(a));
                case "--verbose" -> verbose = true;
                case WORKER_FLAG -> worker = true;
                case "--console" -> console = true;
                case "--no-desktop" -> noDesktop = line.value(a);
                case "--help", "-h" -> throw CommandLine.help();
                default -> throw CommandLine.unknown(a);
            }
        }
        return new Options(serial, noTouch, report, verbose, worker, console, noDesktop);
    }

    public static void main(String[] args) {
        Options options;
        try {
            options = parse(args);
        } catch (IllegalArgumentException e) {
            if (!e.getMessage().isEmpty()) {
                System.err.println("self-test: " + e.getMessage());
            }
            System.err.println(USAGE);
            System.exit(e.getMessage().isEmpty() ? Report.PASSED : Report.COULD_NOT_RUN);
            return;
        }
        if (options.worker()) {
            System.exit(new Worker(options).run());
            return;
        }
        PrintStream out = new PrintStream(System.out, true, StandardCharsets.UTF_8);
        System.exit(run(options, out));
    }

    /** Runs the steps in a worker JVM, prints the results and writes the report; returns the exit code. */
    static int run(Options options, PrintStream out) {
        Report report = new Report("tolo_backend " + NativeLoader.VERSION + " self-test");
        out.println(report.heading());
        String current = "Start";
        List<String> output = new ArrayList<>();
        boolean done = false;
        int status = -1;
        Process worker = null;
        try {
            worker = new ProcessBuilder(workerCommand(options)).redirectErrorStream(true).start();
        } catch (IOException | RuntimeException e) {
            report.couldNotRun("cannot start a Java process for the steps: " + e.getMessage());
        }
        if (worker != null) {
            try (BufferedReader in = new BufferedReader(new InputStreamReader(worker.getInputStream(), StandardCharsets.UTF_8));
                    Writer back = new OutputStreamWriter(worker.getOutputStream(), StandardCharsets.UTF_8)) {
                String line;
                while (!done && (line = in.readLine()) != null) {
                    if (!Protocol.isEvent(line)) {
                        output.add(line);
                        if (options.verbose()) {
                            out.println("      | " + line);
                        }
                        answer(back, Protocol.NATIVE, line);
                        continue;
                    }
                    List<String> event = Protocol.decode(line);
                    List<String> fields = event.subList(1, event.size());
                    switch (event.get(0)) {
                        case Protocol.BEGIN -> {
                            current = fields.get(0);
                            output.clear();
                        }
                        case Protocol.SYNC -> answer(back, Protocol.SYNC, fields.get(0));
                        case Protocol.SAY -> out.println(fields.get(0));
                        case Protocol.RESULT -> {
                            StepResult step = StepResult.fromFields(fields);
                            report.add(step);
                            Report.consoleLines(step).forEach(out::println);
                            current = null;
                        }
                        case Protocol.DONE -> done = true;
                        default -> output.add(line);
                    }
                }
            } catch (IOException e) {
                output.add("self-test: reading the test process failed: " + e);
            }
            try {
                status = worker.waitFor();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                worker.destroy();
            }
        }
        if (worker != null && !done) {
            String ended = "the test process ended unexpectedly (exit code " + status + ")";
            if (report.steps().isEmpty() && current != null && current.equals("Start")) {
                report.couldNotRun(ended + " before its first step; it printed: "
                        + (output.isEmpty() ? "nothing" : String.join(" / ", output)));
            } else {
                StepResult crash = new StepResult(current == null ? "After the last step" : current,
                        StepResult.Status.FAIL, List.of(ended + " during this step"),
                        "the native library or the Java runtime crashed here",
                        "attach this report (with the lines the library printed) to an issue", output);
                report.add(crash);
                Report.consoleLines(crash).forEach(out::println);
            }
        }
        out.println("Summary");
        for (String line : report.summaryLines()) {
            out.println("      " + line);
        }
        int code = report.exitCode();
        if (options.report() != null) {
            try {
                Path written = Report.writeFile(options.report(), report.markdown());
                out.println("report written to " + written);
            } catch (IOException e) {
                out.println("self-test: cannot write the report to " + options.report() + ": " + e);
                code = Report.COULD_NOT_RUN;
            }
        }
        return code;
    }

    private static void answer(Writer back, String kind, String text) {
        try {
            back.write(Protocol.encode(kind, List.of(text)));
            back.write('\n');
            back.flush();
        } catch (IOException e) {
            // The worker has gone; its exit status tells the rest.
        }
    }

    /** This JVM again, with its options (debugger and agents left out), running the worker. */
    static List<String> workerCommand(Options options) {
        String exe = System.getProperty("os.name", "").startsWith("Windows") ? "java.exe" : "java";
        List<String> command = new ArrayList<>();
        command.add(Paths.get(System.getProperty("java.home"), "bin", exe).toString());
        for (String arg : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            if (!arg.startsWith("-agentlib") && !arg.startsWith("-javaagent") && !arg.startsWith("-Xrunjdwp")
                    && !arg.startsWith("-Xdebug")) {
                command.add(arg);
            }
        }
        String noDesktop = desktopProblem();
        if (noDesktop != null) {
            // Java2D then draws the test card without a display server.
            command.add("-Djava.awt.headless=true");
        }
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        command.add(SelfTest.class.getName());
        command.addAll(options.workerArguments(System.console() != null, noDesktop));
        return command;
    }

    /**
     * Why no window can be opened although this JVM is not headless (a display server that does not
     * answer, for example); null when windows can be opened or the JVM is headless anyway.
     */
    static String desktopProblem() {
        if (GraphicsEnvironment.isHeadless()) {
            return null;
        }
        try {
            GraphicsEnvironment.getLocalGraphicsEnvironment().getScreenDevices();
            return null;
        } catch (RuntimeException | Error e) {
            return e.getMessage() == null ? e.toString() : e.getMessage();
        }
    }
}
