package quorrel.tolofront.common;

import java.util.function.Function;

/**
 * The small option parser of the demo and the self-test: options one by one, each value the next
 * argument. Every problem is an {@link IllegalArgumentException} whose message is the line to
 * print; an empty message asks for the usage alone ({@code --help}).
 */
public final class CommandLine {
    private final String[] args;
    private int next;

    public CommandLine(String[] args) {
        this.args = args.clone();
    }

    public boolean hasNext() {
        return next < args.length;
    }

    /** The next option. */
    public String next() {
        return args[next++];
    }

    /** The value after {@code option}; missing or empty is an error. */
    public String value(String option) {
        if (next >= args.length || args[next].isEmpty()) {
            throw new IllegalArgumentException(option + " needs a value");
        }
        return args[next++];
    }

    public int intValue(String option) {
        return parsed(option, Integer::valueOf, "a whole number");
    }

    public long longValue(String option) {
        return parsed(option, Long::valueOf, "a whole number");
    }

    public double doubleValue(String option) {
        return parsed(option, Double::valueOf, "a number");
    }

    private <T> T parsed(String option, Function<String, T> parse, String what) {
        String v = value(option);
        try {
            return parse.apply(v);
        } catch (NumberFormatException e) {
            throw new IllegalArgumentException(option + " needs " + what + ", not " + v);
        }
    }

    /** What {@code --help} throws: the usage alone, and success. */
    public static IllegalArgumentException help() {
        return new IllegalArgumentException("");
    }

    public static IllegalArgumentException unknown(String option) {
        return new IllegalArgumentException("unknown option " + option);
    }
}
