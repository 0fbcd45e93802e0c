package quorrel.tolofront.selftest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.FileSystemException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** {@code --report} writes a new file and renames it into place; links and open folders are refused. */
class ReportFileTest {
    /** A user id of no one on this machine: the owner of what "another user" made. */
    private static final int OTHER_UID = 4242;
    private static final String THEIRS = "another user's secret\n";

    @TempDir
    Path dir;

    /** A file of another user (when this process may give it away), readable by its owner only. */
    private Path theirFile(Path folder) throws IOException {
        Path file = Files.writeString(folder.resolve("their file"), THEIRS);
        Files.setPosixFilePermissions(file, PosixFilePermissions.fromString("rw-------"));
        try {
            Files.setAttribute(file, "unix:uid", OTHER_UID);
        } catch (FileSystemException e) {
            // Not root: the file stays ours, and must be left as it is all the same.
        }
        return file;
    }

    private static List<String> names(Path folder) throws IOException {
        try (Stream<Path> files = Files.list(folder)) {
            return files.map(p -> p.getFileName().toString()).sorted().toList();
        }
    }

    @Test
    void refusesLinksAndFoldersOthersCanWriteAndLeavesTheTargetUnchanged() throws IOException {
        record Case(String name, String folderMode, boolean link, String reason) {}
        List<Case> cases = List.of(
                new Case("a link to another user's file", "rwx------", true, "is a symbolic link"),
                new Case("a link in the shared temporary folder", "sticky", true, "is a symbolic link"),
                new Case("a file in a folder open to all", "rwxrwxrwx", false, "can be written by others"),
                new Case("a file in a group-writable folder", "rwxrwxr-x", false, "can be written by others"));
        for (Case c : cases) {
            Path folder = Files.createDirectory(dir.resolve(c.name()));
            Path theirs = theirFile(folder);
            Path target = c.link() ? Files.createSymbolicLink(folder.resolve("report.md"), theirs) : theirs;
            if (c.folderMode().equals("sticky")) {
                Files.setAttribute(folder, "unix:mode", 01777);
            } else {
                Files.setPosixFilePermissions(folder, PosixFilePermissions.fromString(c.folderMode()));
            }
            List<String> before = names(folder);

            IOException e = assertThrows(IOException.class, () -> Report.writeFile(target, "# report\n"), c.name());
            assertTrue(e.getMessage().contains(c.reason()), c.name() + ": " + e.getMessage());
            assertEquals(THEIRS, Files.readString(theirs), c.name());
            assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(theirs)), c.name());
            assertEquals(c.link(), Files.isSymbolicLink(target), c.name());
            assertEquals(before, names(folder), c.name() + ": nothing was left beside it");
        }
    }

    @Test
    void aDanglingLinkIsRefusedAndNothingIsMadeWhereItPoints() throws IOException {
        Path nowhere = dir.resolve("made through the link");
        Path link = Files.createSymbolicLink(dir.resolve("report.md"), nowhere);
        assertThrows(IOException.class, () -> Report.writeFile(link, "# report\n"));
        assertFalse(Files.exists(nowhere, LinkOption.NOFOLLOW_LINKS));
    }

    @Test
    void replacesAFileByRenamingSoAnotherNameForItKeepsItsContent() throws IOException {
        // In the sticky temporary folder: a name another user may have made before the run.
        Path folder = Files.createDirectory(dir.resolve("sticky"));
        Path theirs = theirFile(folder);
        Path otherName = Files.createLink(folder.resolve("their other name"), theirs);
        Files.setAttribute(folder, "unix:mode", 01777);

        Path written = Report.writeFile(theirs, "# report\n");
        assertEquals(theirs, written);
        assertEquals("# report\n", Files.readString(theirs));
        assertEquals(THEIRS, Files.readString(otherName), "the old file was not written into");
        assertEquals(List.of("their file", "their other name"), names(folder), "no temporary file is left");
    }
}
