package quorrel.tolofront.selftest;

import java.util.ArrayList;
import java.util.List;

/**
 * The outcome of one step: what was measured, and for a failure the likely cause and the fix.
 * {@code output} holds the lines the native library printed while the step ran.
 */
public record StepResult(String title, Status status, List<String> facts, String cause, String fix,
        List<String> output) {

    /** A step's verdict. SKIP never counts as a failure. */
    public enum Status { OK, FAIL, SKIP }

    public StepResult {
        facts = List.copyOf(facts);
        output = List.copyOf(output);
        cause = cause == null ? "" : cause;
        fix = fix == null ? "" : fix;
    }

    static StepResult ok(String title, List<String> facts) {
        return new StepResult(title, Status.OK, facts, "", "", List.of());
    }

    static StepResult skip(String title, String why) {
        return new StepResult(title, Status.SKIP, List.of(why), "", "", List.of());
    }

    static StepResult fail(String title, List<String> facts, String cause, String fix) {
        return new StepResult(title, Status.FAIL, facts, cause, fix, List.of());
    }

    StepResult withOutput(List<String> lines) {
        return new StepResult(title, status, facts, cause, fix, lines);
    }

    /** Encodes the result as the fields of one protocol event. */
    List<String> toFields() {
        List<String> fields = new ArrayList<>();
        fields.add(title);
        fields.add(status.name());
        fields.add(String.join("\n", facts));
        fields.add(cause);
        fields.add(fix);
        fields.add(String.join("\n", output));
        return fields;
    }

    static StepResult fromFields(List<String> f) {
        if (f.size() != 6) {
            throw new IllegalArgumentException("a step result has 6 fields, not " + f.size());
        }
        return new StepResult(f.get(0), Status.valueOf(f.get(1)), lines(f.get(2)), f.get(3), f.get(4), lines(f.get(5)));
    }

    private static List<String> lines(String text) {
        return text.isEmpty() ? List.of() : List.of(text.split("\n", -1));
    }
}
