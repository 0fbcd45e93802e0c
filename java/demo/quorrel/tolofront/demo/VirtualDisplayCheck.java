package quorrel.tolofront.demo;

import java.io.IOException;
import java.net.UnixDomainSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;

/**
 * Asks the virtual display (the virtual-usb-run wrapper that started this JVM, over the socket
 * named by {@code TOLO_VUSB_CONTROL}) what it decoded from each frame, and compares that with what
 * Java rendered: the frame count, the CRC-32 of the decoded RGB565 pixels and the payload length.
 * A real display has no such channel; the demo then only sends.
 */
final class VirtualDisplayCheck implements AutoCloseable {
    static final String CONTROL_ENV = "TOLO_VUSB_CONTROL";

    private final SocketChannel channel;
    private final ByteBuffer query;
    private final ByteBuffer answer = ByteBuffer.allocate(4096);

    private long count;
    private long crc32;
    private long payload;
    private boolean statusOk;

    // The display's count when the check began, shifted by what the display forgot when it
    // came back: expected count = baseCount + checked.
    private long baseCount = -1;
    private long checked;
    private long matched;
    private long rebaseCount;
    private long checkedAtRebase;
    private long matchedAtRebase;
    private long payloadDiffers;
    private String firstProblem;

    private VirtualDisplayCheck(SocketChannel channel, int id) {
        this.channel = channel;
        this.query = ByteBuffer.wrap(("frame " + id + "\n").getBytes(StandardCharsets.US_ASCII));
    }

    /** Connects to the wrapper and picks the display: {@code id}, or the only one on the bus when 0. */
    static VirtualDisplayCheck connect(int id) throws IOException {
        String path = System.getenv(CONTROL_ENV);
        if (path == null || path.isEmpty()) {
            throw new IOException(CONTROL_ENV + " is not set: this JVM does not run under virtual-usb-run");
        }
        SocketChannel channel = SocketChannel.open(UnixDomainSocketAddress.of(Path.of(path)));
        try {
            if (id <= 0) {
                String ids = call(channel, "ids\n").trim();
                String[] words = ids.isEmpty() ? new String[0] : ids.split(" ");
                if (words.length != 1) {
                    throw new IOException("the virtual bus has " + words.length
                            + " displays; name the one to check with --virtual-id <id>");
                }
                id = Integer.parseInt(words[0]);
            }
            VirtualDisplayCheck check = new VirtualDisplayCheck(channel, id);
            check.ask();
            check.baseCount = check.count;
            check.rebaseCount = check.count;
            return check;
        } catch (IOException | RuntimeException e) {
            channel.close();
            throw e;
        }
    }

    private static String call(SocketChannel channel, String command) throws IOException {
        channel.write(ByteBuffer.wrap(command.getBytes(StandardCharsets.US_ASCII)));
        ByteBuffer in = ByteBuffer.allocate(4096);
        StringBuilder line = new StringBuilder();
        while (true) {
            in.clear();
            if (channel.read(in) < 0) {
                throw new IOException("the virtual display closed its control socket");
            }
            in.flip();
            while (in.hasRemaining()) {
                char c = (char) in.get();
                if (c == '\n') {
                    String text = line.toString();
                    if (!text.startsWith("ok")) {
                        throw new IOException("the virtual display refused '" + command.trim() + "': " + text);
                    }
                    return text.substring(2);
                }
                line.append(c);
            }
        }
    }

    /** Checks the frame just sent: the display must have decoded exactly one more, with these pixels. */
    void afterFrame(long frameNumber, long expectedCrc, int expectedPayload) throws IOException {
        ask();
        checked++;
        long expectedCount = baseCount + checked;
        boolean ok = statusOk && count == expectedCount && crc32 == expectedCrc;
        if (ok) {
            matched++;
        } else if (firstProblem == null) {
            firstProblem = "frame " + frameNumber + ": display count " + count + " (expected " + expectedCount
                    + "), status " + (statusOk ? "ok" : "error") + ", crc32 " + hex(crc32) + " (Java " + hex(expectedCrc) + ")";
        }
        if (ok && payload != expectedPayload) {
            payloadDiffers++;
            if (firstProblem == null) {
                firstProblem = "frame " + frameNumber + ": payload " + payload + " bytes (Java expected " + expectedPayload + ")";
            }
        }
    }

    /**
     * For a display that has come back: it counts its frames afresh, and the checks go on from
     * where they were. The counts since this call are kept apart.
     */
    void rebase() throws IOException {
        ask();
        baseCount = count - checked;
        rebaseCount = count;
        checkedAtRebase = checked;
        matchedAtRebase = matched;
    }

    /** Frames the display decoded since the last {@link #rebase}. */
    long decodedSinceRebase() {
        return count - rebaseCount;
    }

    long checkedSinceRebase() {
        return checked - checkedAtRebase;
    }

    long matchedSinceRebase() {
        return matched - matchedAtRebase;
    }

    /** Frames the display decoded since the check began. */
    long decoded() {
        return count - baseCount;
    }

    long checked() {
        return checked;
    }

    long matched() {
        return matched;
    }

    long payloadDiffers() {
        return payloadDiffers;
    }

    /** The first frame that did not match, described; null when all did. */
    String firstProblem() {
        return firstProblem;
    }

    private static String hex(long value) {
        return String.format("%08x", value);
    }

    // One "frame <id>" exchange into reused buffers, parsed in place.
    private void ask() throws IOException {
        query.rewind();
        while (query.hasRemaining()) {
            channel.write(query);
        }
        answer.clear();
        int end;
        while ((end = indexOfNewline()) < 0) {
            if (!answer.hasRemaining()) {
                throw new IOException("the virtual display's answer is too long");
            }
            if (channel.read(answer) < 0) {
                throw new IOException("the virtual display closed its control socket");
            }
        }
        if (answer.get(0) != 'o' || answer.get(1) != 'k') {
            throw new IOException("the virtual display refused the frame query: "
                    + new String(answer.array(), 0, end, StandardCharsets.US_ASCII));
        }
        count = -1;
        crc32 = -1;
        payload = -1;
        statusOk = false;
        int i = 2;
        while (i < end) {
            while (i < end && answer.get(i) == ' ') {
                i++;
            }
            int keyStart = i;
            while (i < end && answer.get(i) != '=' && answer.get(i) != ' ') {
                i++;
            }
            int keyEnd = i;
            if (i < end && answer.get(i) == '=') {
                i++;
            }
            int valueStart = i;
            while (i < end && answer.get(i) != ' ') {
                i++;
            }
            if (keyIs(keyStart, keyEnd, "count")) {
                count = number(valueStart, i, 10);
            } else if (keyIs(keyStart, keyEnd, "crc32")) {
                crc32 = number(valueStart, i, 16);
            } else if (keyIs(keyStart, keyEnd, "payload")) {
                payload = number(valueStart, i, 10);
            } else if (keyIs(keyStart, keyEnd, "status")) {
                statusOk = i - valueStart == 2 && answer.get(valueStart) == 'o' && answer.get(valueStart + 1) == 'k';
            }
        }
    }

    private int indexOfNewline() {
        for (int i = 0; i < answer.position(); i++) {
            if (answer.get(i) == '\n') {
                return i;
            }
        }
        return -1;
    }

    private boolean keyIs(int start, int end, String key) {
        if (end - start != key.length()) {
            return false;
        }
        for (int k = 0; k < key.length(); k++) {
            if (answer.get(start + k) != key.charAt(k)) {
                return false;
            }
        }
        return true;
    }

    private long number(int start, int end, int radix) {
        long value = 0;
        for (int i = start; i < end; i++) {
            int digit = Character.digit(answer.get(i), radix);
            if (digit < 0) {
                return -1;
            }
            value = value * radix + digit;
        }
        return value;
    }

    @Override
    public void close() throws IOException {
        channel.close();
    }
}
