package quorrel.tolofront.selftest;

import java.util.ArrayList;
import java.util.List;

/**
 * The lines between the self-test and the process that runs its steps. The steps run in a process
 * of their own so that what the native library prints lands in a pipe the self-test reads: it
 * becomes part of the report, and a crash inside the library becomes a failed step rather than
 * the end of the self-test.
 *
 * <p>An event is one line: {@link #MARK}, then tab-separated fields with backslash, tab, newline
 * and carriage return escaped. Every other line the worker's output carries was printed by the
 * library. The self-test sends those back to the worker on its standard input as {@code native}
 * events, and answers each {@code sync} with the same {@code sync}: when the worker sees the
 * answer, it has every line printed before it asked.
 */
final class Protocol {
    static final String MARK = "\u0002tolo-selftest\t";

    static final String BEGIN = "begin";
    static final String RESULT = "result";
    static final String SAY = "say";
    static final String SYNC = "sync";
    static final String NATIVE = "native";
    static final String DONE = "done";

    private Protocol() {}

    static String encode(String kind, List<String> fields) {
        StringBuilder out = new StringBuilder(MARK).append(kind);
        for (String field : fields) {
            out.append('\t');
            for (int i = 0; i < field.length(); i++) {
                char c = field.charAt(i);
                switch (c) {
                    case '\\' -> out.append("\\\\");
                    case '\t' -> out.append("\\t");
                    case '\n' -> out.append("\\n");
                    case '\r' -> out.append("\\r");
                    default -> out.append(c);
                }
            }
        }
        return out.toString();
    }

    static boolean isEvent(String line) {
        return line.startsWith(MARK);
    }

    /** The kind and fields of an event line (which starts with {@link #MARK}). */
    static List<String> decode(String line) {
        List<String> fields = new ArrayList<>();
        StringBuilder field = new StringBuilder();
        for (int i = MARK.length(); i < line.length(); i++) {
            char c = line.charAt(i);
            if (c == '\t') {
                fields.add(field.toString());
                field.setLength(0);
            } else if (c == '\\' && i + 1 < line.length()) {
                char e = line.charAt(++i);
                field.append(switch (e) {
                    case 't' -> '\t';
                    case 'n' -> '\n';
                    case 'r' -> '\r';
                    default -> e;
                });
            } else {
                field.append(c);
            }
        }
        fields.add(field.toString());
        return fields;
    }
}
