package quorrel.tolofront.selftest;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Looks for displays of the library's match table in Linux sysfs, without libusb: when libusb
 * lists none, this tells a display that is plugged in but not accessible (device node permissions,
 * the udev rules) from one that is not there at all (the cable).
 */
final class UsbLookup {
    /** Vendor and product ids the library opens, as in its match table. */
    static final int[][] MATCH_TABLE = {{0x1FC9, 0x8335}, {0x04D8, 0xE43C}};

    /** One device of the match table found in sysfs, and whether this user may open its node. */
    record Found(String name, int vid, int pid, int bus, int device, Path node, boolean accessible, String serial) {
        String describe() {
            return String.format(Locale.ROOT, "%04x:%04x at bus %d device %d (%s%s)%s", vid, pid, bus, device, node,
                    accessible ? ", readable and writable" : ", not readable and writable by this user",
                    serial.isEmpty() ? "" : ", serial " + serial);
        }
    }

    private UsbLookup() {}

    static String matchTable() {
        List<String> ids = new ArrayList<>();
        for (int[] id : MATCH_TABLE) {
            ids.add(String.format(Locale.ROOT, "%04x:%04x", id[0], id[1]));
        }
        return String.join(" or ", ids);
    }

    /** Devices under {@code sysDevices} (/sys/bus/usb/devices) whose ids are in the match table. */
    static List<Found> find(Path sysDevices, Path devBusUsb) {
        List<Found> found = new ArrayList<>();
        try (DirectoryStream<Path> entries = Files.newDirectoryStream(sysDevices)) {
            for (Path dir : entries) {
                int vid = hex(dir.resolve("idVendor"));
                int pid = hex(dir.resolve("idProduct"));
                if (!matches(vid, pid)) {
                    continue;
                }
                int bus = decimal(dir.resolve("busnum"));
                int device = decimal(dir.resolve("devnum"));
                Path node = devBusUsb.resolve(String.format(Locale.ROOT, "%03d", bus))
                        .resolve(String.format(Locale.ROOT, "%03d", device));
                boolean accessible = Files.isReadable(node) && Files.isWritable(node);
                found.add(new Found(dir.getFileName().toString(), vid, pid, bus, device, node, accessible,
                        text(dir.resolve("serial"))));
            }
        } catch (IOException e) {
            // No sysfs (not Linux, or a sandbox): nothing found.
        }
        return found;
    }

    static boolean matches(int vid, int pid) {
        for (int[] id : MATCH_TABLE) {
            if (id[0] == vid && id[1] == pid) {
                return true;
            }
        }
        return false;
    }

    private static String text(Path file) {
        try {
            return Files.readString(file, StandardCharsets.UTF_8).trim();
        } catch (IOException e) {
            return "";
        }
    }

    private static int hex(Path file) {
        try {
            return Integer.parseInt(text(file), 16);
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    private static int decimal(Path file) {
        try {
            return Integer.parseInt(text(file));
        } catch (NumberFormatException e) {
            return -1;
        }
    }
}
