package quorrel.tolofront.selftest;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import quorrel.tolofront.selftest.StepResult.Status;

/** The results of a run, as console lines and as Markdown, with the summary and the exit code. */
final class Report {
    /** Exit codes: all passed, something failed, the self-test could not run. */
    static final int PASSED = 0;
    static final int FAILED = 1;
    static final int COULD_NOT_RUN = 2;

    private static final int CONSOLE_OUTPUT_LINES = 6;

    private final String heading;
    private final List<StepResult> steps = new ArrayList<>();
    private String notRun;

    Report(String heading) {
        this.heading = heading;
    }

    void add(StepResult step) {
        steps.add(step);
    }

    List<StepResult> steps() {
        return steps;
    }

    /** Marks the run as one that could not go through its steps, and says why. */
    void couldNotRun(String why) {
        notRun = why;
    }

    int exitCode() {
        if (notRun != null) {
            return COULD_NOT_RUN;
        }
        return steps.stream().anyMatch(s -> s.status() == Status.FAIL) ? FAILED : PASSED;
    }

    String heading() {
        return heading;
    }

    /** The lines printed for one step as it finishes. */
    static List<String> consoleLines(StepResult step) {
        List<String> lines = new ArrayList<>();
        lines.add(String.format("%-4s  %s: %s", step.status(), step.title(), String.join(" · ", step.facts())));
        if (!step.cause().isEmpty()) {
            lines.add("      likely cause: " + step.cause());
        }
        if (!step.fix().isEmpty()) {
            lines.add("      fix: " + step.fix());
        }
        if (step.status() == Status.FAIL && !step.output().isEmpty()) {
            lines.add("      the library printed:");
            int shown = Math.min(step.output().size(), CONSOLE_OUTPUT_LINES);
            for (String line : step.output().subList(step.output().size() - shown, step.output().size())) {
                lines.add("        " + line);
            }
        }
        return lines;
    }

    /** The closing lines: what works, what does not, the first thing to fix. */
    List<String> summaryLines() {
        List<String> works = new ArrayList<>();
        List<String> broken = new ArrayList<>();
        List<String> skipped = new ArrayList<>();
        StepResult firstFailure = null;
        for (StepResult s : steps) {
            switch (s.status()) {
                case OK -> works.add(s.title());
                case FAIL -> {
                    broken.add(s.title());
                    if (firstFailure == null) {
                        firstFailure = s;
                    }
                }
                case SKIP -> skipped.add(s.title());
            }
        }
        List<String> lines = new ArrayList<>();
        lines.add(String.format("%d OK, %d FAIL, %d SKIP; exit code %d", works.size(), broken.size(), skipped.size(),
                exitCode()));
        lines.add("works: " + (works.isEmpty() ? "nothing" : String.join(", ", works)));
        lines.add("does not work: " + (broken.isEmpty() ? "nothing" : String.join(", ", broken)));
        if (!skipped.isEmpty()) {
            lines.add("skipped: " + String.join(", ", skipped));
        }
        if (notRun != null) {
            lines.add("the self-test could not run: " + notRun);
        }
        if (firstFailure != null) {
            lines.add("first to fix: " + firstFailure.title() + ": "
                    + (firstFailure.fix().isEmpty() ? firstFailure.cause() : firstFailure.fix()));
        }
        return lines;
    }

    /** The whole report as Markdown, ready to attach to an issue. */
    String markdown() {
        StringBuilder md = new StringBuilder();
        md.append("# ").append(heading).append("\n\n");
        md.append("| Step | Result |\n|---|---|\n");
        for (StepResult s : steps) {
            md.append("| ").append(cell(s.title())).append(" | ").append(s.status()).append(" |\n");
        }
        for (StepResult s : steps) {
            md.append("\n## ").append(s.title()).append(": ").append(s.status()).append("\n\n");
            for (String fact : s.facts()) {
                md.append("- ").append(fact).append('\n');
            }
            if (!s.cause().isEmpty()) {
                md.append("\n**Likely cause:** ").append(s.cause()).append('\n');
            }
            if (!s.fix().isEmpty()) {
                md.append("\n**Fix:** ").append(s.fix()).append('\n');
            }
            if (!s.output().isEmpty()) {
                md.append("\nThe library printed:\n\n```\n");
                for (String line : s.output()) {
                    md.append(line.replace("```", "'''")).append('\n');
                }
                md.append("```\n");
            }
        }
        md.append("\n## Summary\n\n");
        for (String line : summaryLines()) {
            md.append("- ").append(line).append('\n');
        }
        return md.toString();
    }

    /**
     * Writes {@code text} to {@code target} without following a symbolic link or writing into an
     * existing file: a new file beside it, renamed into place. A link at the target, or a folder
     * that others may write without the sticky bit (where they could swap names under us), is
     * refused and left as it is. Returns the path written.
     */
    static Path writeFile(Path target, String text) throws IOException {
        Path absolute = target.toAbsolutePath();
        Path folder = absolute.getParent().toRealPath();
        Path file = folder.resolve(absolute.getFileName());
        if (Files.exists(file, LinkOption.NOFOLLOW_LINKS)) {
            BasicFileAttributes a = Files.readAttributes(file, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
            if (a.isSymbolicLink()) {
                throw new FileSystemException(file.toString(), null, "is a symbolic link; name a file of its own");
            }
            if (!a.isRegularFile()) {
                throw new FileSystemException(file.toString(), null, "is not a regular file");
            }
        }
        boolean posix = folder.getFileSystem().supportedFileAttributeViews().contains("unix");
        if (posix) {
            int mode = (Integer) Files.getAttribute(folder, "unix:mode");
            if ((mode & 022) != 0 && (mode & 01000) == 0) {
                throw new FileSystemException(folder.toString(), null,
                        "can be written by others and is not sticky; name a file in a folder of your own");
            }
        }
        FileAttribute<?>[] attributes = posix
                ? new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-r--r--"))}
                : new FileAttribute<?>[0];
        Path part = Files.createTempFile(folder, "." + absolute.getFileName() + ".", ".part", attributes);
        try {
            Files.writeString(part, text, StandardCharsets.UTF_8);
            // A rename replaces the name, never what a link there points at.
            Files.move(part, file, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        } finally {
            Files.deleteIfExists(part);
        }
        return file;
    }

    private static String cell(String text) {
        return text.replace("|", "\\|");
    }
}
