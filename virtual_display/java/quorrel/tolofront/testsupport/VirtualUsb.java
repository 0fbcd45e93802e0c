package quorrel.tolofront.testsupport;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.UncheckedIOException;
import java.io.Writer;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.Channels;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Drives the virtual USB displays of the virtual-usb-run wrapper that started
 * this JVM, over the Unix socket named by {@code TOLO_VUSB_CONTROL}.
 *
 * <p>Settings are "key=value" words separated by spaces, for example
 * {@code "serial=ABC fw=1.9.0 width=320 height=240 code.set_default_screen=0x0102"};
 * values holding spaces, commas, '=' or '%' go through {@link #escape}. Every
 * call waits for the device's answer; a refused command throws
 * {@link IllegalStateException} with the wrapper's reason.
 */
public final class VirtualUsb implements AutoCloseable {
    public static final String CONTROL_ENV = "TOLO_VUSB_CONTROL";

    private static VirtualUsb shared;

    private final SocketChannel channel;
    private final BufferedReader reader;
    private final Writer writer;

    private VirtualUsb(SocketChannel channel) {
        this.channel = channel;
        this.reader = new BufferedReader(new InputStreamReader(Channels.newInputStream(channel), StandardCharsets.UTF_8));
        this.writer = new OutputStreamWriter(Channels.newOutputStream(channel), StandardCharsets.UTF_8);
    }

    /** Whether this JVM runs under virtual-usb-run. */
    public static boolean available() {
        return System.getenv(CONTROL_ENV) != null;
    }

    /** A new connection to the wrapper of this JVM. */
    public static VirtualUsb connect() {
        String path = System.getenv(CONTROL_ENV);
        if (path == null) {
            throw new IllegalStateException(CONTROL_ENV + " is not set: run the JVM under virtual-usb-run");
        }
        return connect(Path.of(path));
    }

    public static VirtualUsb connect(Path socket) {
        try {
            return new VirtualUsb(SocketChannel.open(UnixDomainSocketAddress.of(socket)));
        } catch (IOException e) {
            throw new UncheckedIOException("cannot reach the virtual display at " + socket, e);
        }
    }

    /** One connection for the whole JVM, opened on first use. */
    public static synchronized VirtualUsb shared() {
        if (shared == null) {
            shared = connect();
        }
        return shared;
    }

    /** Plugs in a display; returns its id. */
    public int add(String settings) {
        return Integer.parseInt(call("add " + settings).trim());
    }

    /** Changes a display's behaviour at run time. */
    public void set(int id, String settings) {
        call("set " + id + " " + settings);
    }

    /** Unplugs a display: open handles then fail with LIBUSB_ERROR_NO_DEVICE. */
    public void remove(int id) {
        call("remove " + id);
    }

    public void removeAll() {
        call("remove-all");
    }

    /**
     * Plugs an unplugged display in again: same id and serial, a new address, nothing received yet;
     * {@code settings} (may be empty) change it on the way. Returns the new address.
     */
    public Address replug(int id, String settings) {
        Map<String, String> v = fields(call("replug " + id + " " + settings));
        return new Address(Integer.parseInt(v.get("bus")), Integer.parseInt(v.get("devnum")));
    }

    /** Leaves the bus and comes back at once with a new scrambling code; returns the new address. */
    public Address reset(int id) {
        Map<String, String> v = fields(call("reset " + id));
        return new Address(Integer.parseInt(v.get("bus")), Integer.parseInt(v.get("devnum")));
    }

    /** Ids of the displays on the bus, in the order they were added. */
    public List<Integer> ids() {
        List<Integer> ids = new ArrayList<>();
        for (String word : call("ids").trim().split(" ")) {
            if (!word.isEmpty()) {
                ids.add(Integer.parseInt(word));
            }
        }
        return ids;
    }

    public Address address(int id) {
        Map<String, String> v = fields(call("address " + id));
        return new Address(Integer.parseInt(v.get("bus")), Integer.parseInt(v.get("devnum")));
    }

    /** Every control and bulk transfer the display received, in order. */
    public synchronized List<Request> requests(int id) {
        int count = Integer.parseInt(call("requests " + id).trim());
        List<Request> requests = new ArrayList<>(count);
        for (int i = 0; i < count; i++) {
            String line = readLine();
            Map<String, String> v = fields(line.substring(line.indexOf(' ') + 1));
            if (line.startsWith("control ")) {
                requests.add(new Request(Request.Kind.CONTROL, number(v, "bmRequestType"), number(v, "bRequest"),
                        number(v, "wValue"), number(v, "wIndex"), number(v, "wLength"), 0, 0));
            } else {
                requests.add(new Request(Request.Kind.BULK, 0, 0, 0, 0, 0, number(v, "endpoint"), number(v, "length")));
            }
        }
        return requests;
    }

    public void clearRequests(int id) {
        call("clear-requests " + id);
    }

    /** Queues an input report on the touch panel (HID interface 0). */
    public void touch(int id, byte... report) {
        touch(id, 0, report);
    }

    /** Queues an input report on HID interface 0 or 2 (the second one, when configured). */
    public void touch(int id, int interfaceNumber, byte... report) {
        StringBuilder hex = new StringBuilder();
        for (byte b : report) {
            hex.append(String.format("%02x", b & 0xFF));
        }
        call("touch " + id + " " + hex + " interface=" + interfaceNumber);
    }

    /** Injected reports that the host has not picked up yet. */
    public int pendingTouch(int id) {
        return Integer.parseInt(call("pending-touch " + id).trim());
    }

    /** The display's verdict on the last frame it received. */
    public Frame frame(int id) {
        Map<String, String> v = fields(call("frame " + id));
        return new Frame(Long.parseLong(v.get("count")), number(v, "width"), number(v, "height"),
                Long.parseLong(v.get("transfer")), Long.parseLong(v.get("payload")), "1".equals(v.get("scrambled")),
                "1".equals(v.get("compressed")), Double.parseDouble(v.get("ratio")), "ok".equals(v.get("status")),
                Long.parseLong(v.get("crc32"), 16), unescape(v.get("reason")));
    }

    /** Writes the last good frame as a PNG (RGB888 widened from RGB565). */
    public void writePng(int id, Path path) {
        call("png " + id + " " + escape(path.toAbsolutePath().toString()));
    }

    /** Escapes a settings value or a path: %XX for controls, space, '%', ',', '=' and non-ASCII. */
    public static String escape(String value) {
        StringBuilder out = new StringBuilder();
        for (byte b : value.getBytes(StandardCharsets.UTF_8)) {
            int c = b & 0xFF;
            if (c <= 0x20 || c >= 0x7F || c == '%' || c == ',' || c == '=') {
                out.append(String.format("%%%02X", c));
            } else {
                out.append((char) c);
            }
        }
        return out.toString();
    }

    static String unescape(String value) {
        if (value == null) {
            return "";
        }
        byte[] bytes = new byte[value.length()];
        int n = 0;
        for (int i = 0; i < value.length(); i++) {
            char c = value.charAt(i);
            if (c == '%' && i + 2 < value.length()) {
                bytes[n++] = (byte) Integer.parseInt(value.substring(i + 1, i + 3), 16);
                i += 2;
            } else {
                bytes[n++] = (byte) c;
            }
        }
        return new String(bytes, 0, n, StandardCharsets.UTF_8);
    }

    @Override
    public synchronized void close() {
        try {
            channel.close();
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    private synchronized String call(String command) {
        try {
            writer.write(command);
            writer.write('\n');
            writer.flush();
        } catch (IOException e) {
            throw new UncheckedIOException("virtual display: cannot send '" + command + "'", e);
        }
        String answer = readLine();
        if (answer.startsWith("ok")) {
            return answer.length() > 2 ? answer.substring(3) : "";
        }
        throw new IllegalStateException("virtual display refused '" + command + "': "
                + (answer.startsWith("error ") ? answer.substring(6) : answer));
    }

    private String readLine() {
        try {
            String line = reader.readLine();
            if (line == null) {
                throw new IllegalStateException("virtual display closed the connection");
            }
            return line;
        } catch (IOException e) {
            throw new UncheckedIOException("virtual display: cannot read its answer", e);
        }
    }

    private static Map<String, String> fields(String text) {
        Map<String, String> map = new HashMap<>();
        for (String word : text.trim().split(" ")) {
            int eq = word.indexOf('=');
            if (eq > 0) {
                map.put(word.substring(0, eq), word.substring(eq + 1));
            }
        }
        return map;
    }

    private static int number(Map<String, String> v, String key) {
        return Integer.parseInt(v.get(key));
    }

    /** Where a display sits on the bus, as libusb reports it. */
    public record Address(int bus, int devnum) {
    }

    /** One transfer as the display received it. */
    public record Request(Kind kind, int bmRequestType, int bRequest, int wValue, int wIndex, int wLength,
            int endpoint, int length) {
        public enum Kind { CONTROL, BULK }

        public boolean isControl(int requestType, int request) {
            return kind == Kind.CONTROL && bmRequestType == requestType && bRequest == request;
        }
    }

    /**
     * The display's verdict on a frame: {@code crc32} is the CRC-32 (as
     * java.util.zip.CRC32 computes it) of the decoded RGB565 pixels in
     * little-endian byte order; {@code ratio} is raw image bytes over payload bytes.
     */
    public record Frame(long count, int width, int height, long transferLength, long payloadLength, boolean scrambled,
            boolean compressed, double ratio, boolean ok, long crc32, String reason) {
    }
}
