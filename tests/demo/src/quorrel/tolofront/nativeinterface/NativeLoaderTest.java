package quorrel.tolofront.nativeinterface;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.FileSystemException;
import java.nio.file.LinkOption;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/**
 * Unpacking in this JVM, on made-up library bytes; loading in fresh JVMs, from the dist jar with
 * the real library, as an application does it.
 */
class NativeLoaderTest {
    private static final String SO = "libtolo_backend.so";
    private static final Path DIST_JAR = Path.of(System.getProperty("tolo.test.distJar", "missing"));
    private static final Path PRODUCT_JAR = Path.of(System.getProperty("tolo.test.productJar", "missing"));
    private static final Path CLASSES = Path.of(System.getProperty("tolo.test.classes", "missing"));
    private static final Path LINUX_LIBRARY = Path.of(System.getProperty("tolo.test.linuxLibrary", "missing"));
    private static final Path WINDOWS_LIBRARY = Path.of(System.getProperty("tolo.test.windowsLibrary", "missing"));
    private static final Path PLANTED_LIBRARY = Path.of(System.getProperty("tolo.test.plantedLibrary", "missing"));
    /** A user id of no one on this machine: the owner of what "another user" plants. */
    private static final int OTHER_UID = 4242;

    @TempDir
    Path dir;

    private static byte[] library(long seed) {
        byte[] bytes = new byte[4096];
        new Random(seed).nextBytes(bytes);
        return bytes;
    }

    private static Path expectedPlace(Path root, byte[] library) {
        return root.resolve(NativeLoader.VERSION + "-" + NativeLoader.sha256(library).substring(0, 16)).resolve(SO);
    }

    private static List<String> namesIn(Path folder) throws IOException {
        try (Stream<Path> files = Files.list(folder)) {
            return files.map(p -> p.getFileName().toString()).sorted().toList();
        }
    }

    @Test
    void unpacksIntoAPrivateFolderNamedByVersionAndHash() throws IOException {
        byte[] lib = library(1);
        Path unpacked = NativeLoader.unpack(lib, dir, SO);
        assertEquals(expectedPlace(dir, lib), unpacked);
        assertArrayEquals(lib, Files.readAllBytes(unpacked));
        assertEquals(List.of(SO), namesIn(unpacked.getParent()), "no temporary file is left behind");
        assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(unpacked.getParent())));
    }

    @Test
    void reusesAnUnpackedLibraryWithoutWritingIt() throws IOException {
        byte[] lib = library(2);
        Path first = NativeLoader.unpack(lib, dir, SO);
        FileTime old = FileTime.fromMillis(1_000_000_000_000L);
        Files.setLastModifiedTime(first, old);
        Object identity = Files.readAttributes(first, "unix:ino").get("ino");

        Path second = NativeLoader.unpack(lib, dir, SO);
        assertEquals(first, second);
        assertEquals(old, Files.getLastModifiedTime(second));
        assertEquals(identity, Files.readAttributes(second, "unix:ino").get("ino"));
    }

    @Test
    void anotherLibraryGoesIntoAFolderOfItsOwn() throws IOException {
        byte[] one = library(3);
        byte[] two = library(4);
        Path first = NativeLoader.unpack(one, dir, SO);
        Path second = NativeLoader.unpack(two, dir, SO);
        assertNotEquals(first.getParent(), second.getParent());
        assertArrayEquals(one, Files.readAllBytes(first));
        assertArrayEquals(two, Files.readAllBytes(second));
    }

    @Test
    void aDamagedCopyIsReplacedWithoutWritingIntoIt() throws IOException {
        byte[] lib = library(5);
        Path unpacked = NativeLoader.unpack(lib, dir, SO);
        byte[] damaged = "not the library".getBytes(StandardCharsets.US_ASCII);
        Files.write(unpacked, damaged);
        // A second name for the damaged file stands for a process that has it mapped.
        Path mapped = dir.resolve("mapped-by-another-process");
        Files.createLink(mapped, unpacked);

        Path again = NativeLoader.unpack(lib, dir, SO);
        assertEquals(unpacked, again);
        assertArrayEquals(lib, Files.readAllBytes(again));
        assertArrayEquals(damaged, Files.readAllBytes(mapped), "the file a process may hold was not written into");
        assertEquals(List.of(SO), namesIn(again.getParent()));
    }

    @Test
    void processesUnpackingAtOnceAllGetTheWholeLibrary() throws Exception {
        byte[] lib = library(6);
        ExecutorService pool = Executors.newFixedThreadPool(8);
        try {
            List<Future<Path>> results = new ArrayList<>();
            for (int i = 0; i < 16; i++) {
                results.add(pool.submit(() -> NativeLoader.unpack(lib, dir, SO)));
            }
            for (Future<Path> result : results) {
                Path p = result.get(30, TimeUnit.SECONDS);
                assertArrayEquals(lib, Files.readAllBytes(p));
            }
        } finally {
            pool.shutdownNow();
        }
        assertEquals(List.of(SO), namesIn(expectedPlace(dir, lib).getParent()));
    }

    @Test
    void unpacksOnlyIntoFoldersPrivateToTheUser() throws IOException {
        byte[] lib = library(7);
        Path open = Files.createDirectory(dir.resolve("open to all"));
        Files.setPosixFilePermissions(open, PosixFilePermissions.fromString("rwxrwxrwx"));
        Path groupWritable = Files.createDirectory(dir.resolve("group writable"));
        Files.setPosixFilePermissions(groupWritable, PosixFilePermissions.fromString("rwxrwxr-x"));
        Path link = Files.createSymbolicLink(dir.resolve("link"), Files.createDirectory(dir.resolve("private")));
        for (Path root : List.of(open, groupWritable, link)) {
            assertThrows(NativeLoader.UnsafeFolderException.class, () -> NativeLoader.unpack(lib, root, SO),
                    root.toString());
        }
        assertEquals(List.of(), namesIn(open), "nothing was written into the open folder");
        assertEquals(List.of(), namesIn(dir.resolve("private")), "nothing was written through the link");
    }

    @Test
    void theFallbackMakesAFreshPrivateFolderEachTime() throws IOException {
        Path one = NativeLoader.privateTemporaryFolder();
        Path two = NativeLoader.privateTemporaryFolder();
        try {
            assertNotEquals(one, two);
            for (Path folder : List.of(one, two)) {
                assertEquals(Path.of(System.getProperty("java.io.tmpdir")).toAbsolutePath(), folder.getParent());
                assertTrue(folder.getFileName().toString().startsWith("tolo_backend-"), folder.toString());
                assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(folder)));
                assertFalse(Files.isSymbolicLink(folder));
            }
        } finally {
            Files.delete(one);
            Files.delete(two);
        }
    }

    @ParameterizedTest
    @CsvSource({
        "Linux, amd64, linux-x86_64",
        "Windows 10, amd64, windows-x86_64",
        "Windows Server 2022, x86_64, windows-x86_64",
        "Linux, aarch64, linux-aarch64",
        "Mac OS X, aarch64, macos-aarch64",
        "Windows 11, x86, windows-x86",
        "Linux, i386, linux-x86",
    })
    void platformNames(String osName, String osArch, String platform) {
        assertEquals(platform, NativeLoader.platform(osName, osArch));
    }

    @ParameterizedTest
    @CsvSource(delimiter = '|', value = {
        "/tmp/x/libtolo_backend.so: /tmp/x/libtolo_backend.so: failed to map segment from shared object | noexec",
        "/opt/l/libtolo_backend.so: /opt/l/libtolo_backend.so: wrong ELF class: ELFCLASS32 | bitness",
        "C:\\l\\tolo_backend-0.1.0.dll: Can't load AMD 64-bit .dll on a IA 32-bit platform | bitness",
        "/opt/l/libtolo_backend.so: /opt/l/libtolo_backend.so: invalid ELF header | not a library for this platform",
        "/opt/l/libtolo_backend.so: libhidapi-libusb.so.0: cannot open shared object file: No such file or directory | libhidapi-libusb0",
        "C:\\l\\tolo_backend-0.1.0.dll: Can't find dependent libraries | a DLL the library needs",
        "C:\\l\\tolo_backend-0.1.0.dll: This file is blocked by an application control policy | ask your administrator",
        "C:\\l\\tolo_backend-0.1.0.dll: An Application Control policy has blocked this file | tolo.backend.native.dir",
        "C:\\l\\tolo_backend-0.1.0.dll: This program is blocked by group policy | application control",
    })
    void theLikelyCauseFollowsTheSystemsMessage(String message, String cause) {
        assertTrue(NativeLoader.likelyCause(message).contains(cause), NativeLoader.likelyCause(message));
    }

    // ---- fresh JVMs, from the jars ----

    private record Run(int status, String output) {
        String loaded() {
            for (String line : output.split("\n")) {
                if (line.startsWith("loaded ")) {
                    return line.substring(7);
                }
            }
            return null;
        }
    }

    private static Run probe(Path jar, String... properties) throws IOException, InterruptedException {
        return probe(Map.of(), jar, properties);
    }

    private static Run probe(Map<String, String> environment, Path jar, String... properties)
            throws IOException, InterruptedException {
        return probe(List.of(), environment, jar, properties);
    }

    /** A fresh JVM loading the library, started through {@code prefix} (a command that runs the rest). */
    private static Run probe(List<String> prefix, Map<String, String> environment, Path jar, String... properties)
            throws IOException, InterruptedException {
        List<String> command = new ArrayList<>(prefix);
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.addAll(List.of(properties));
        command.add("-cp");
        command.add(CLASSES + File.pathSeparator + jar);
        command.add(LoaderProbe.class.getName());
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
        builder.environment().putAll(environment);
        Process process = builder.start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(process.waitFor(60, TimeUnit.SECONDS));
        return new Run(process.exitValue(), output);
    }

    @Test
    void theDistJarCarriesTheNativesItWasBuiltWith() throws IOException {
        try (ZipFile jar = new ZipFile(DIST_JAR.toFile())) {
            ZipEntry linux = jar.getEntry("quorrel/tolofront/nativeinterface/native/linux-x86_64/" + SO);
            assertNotNull(linux);
            assertArrayEquals(Files.readAllBytes(LINUX_LIBRARY), jar.getInputStream(linux).readAllBytes());
            ZipEntry windows = jar.getEntry("quorrel/tolofront/nativeinterface/native/windows-x86_64/tolo_backend-"
                    + NativeLoader.VERSION + ".dll");
            assertEquals(Files.exists(WINDOWS_LIBRARY), windows != null, "the DLL is inside exactly when it was built");
            if (windows != null) {
                assertArrayEquals(Files.readAllBytes(WINDOWS_LIBRARY), jar.getInputStream(windows).readAllBytes());
            }
            assertNotNull(jar.getEntry("quorrel/tolofront/nativeinterface/NativeLoader.class"));
        }
    }

    @Test
    void bothJarsNameTheirModules() throws Exception {
        Path demoJar = DIST_JAR.resolveSibling("tolo_backend-demo-" + NativeLoader.VERSION + ".jar");
        Map<Path, String> modules = Map.of(DIST_JAR, "quorrel.tolofront.nativeinterface", demoJar,
                "quorrel.tolofront.demo");
        for (Map.Entry<Path, String> jar : modules.entrySet()) {
            Process process = new ProcessBuilder(Path.of(System.getProperty("java.home"), "bin", "jar").toString(),
                    "--describe-module", "--file", jar.getKey().toString()).redirectErrorStream(true).start();
            String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            assertEquals(0, process.waitFor(), output);
            assertTrue(output.contains("\n" + jar.getValue() + "@" + NativeLoader.VERSION + " automatic\n"), output);
        }
    }

    @Test
    void loadsFromTheDistJarAndReusesWhatItUnpacked() throws Exception {
        Path cache = dir.resolve("cache");
        Run first = probe(DIST_JAR, "-Dtolo.backend.cache.dir=" + cache);
        assertEquals(0, first.status(), first.output());
        Path unpacked = expectedPlace(cache, Files.readAllBytes(LINUX_LIBRARY));
        assertEquals(unpacked.toString(), first.loaded());
        Object identity = Files.readAttributes(unpacked, "unix:ino").get("ino");
        FileTime written = Files.getLastModifiedTime(unpacked);

        Run second = probe(DIST_JAR, "-Dtolo.backend.cache.dir=" + cache);
        assertEquals(0, second.status(), second.output());
        assertEquals(unpacked.toString(), second.loaded());
        assertEquals(identity, Files.readAttributes(unpacked, "unix:ino").get("ino"));
        assertEquals(written, Files.getLastModifiedTime(unpacked));
    }

    @Test
    void theExplicitLibraryComesBeforeTheJars() throws Exception {
        Path cache = dir.resolve("cache");
        Run run = probe(DIST_JAR, "-Dtolo.backend.library=" + LINUX_LIBRARY, "-Dtolo.backend.cache.dir=" + cache);
        assertEquals(0, run.status(), run.output());
        assertEquals(LINUX_LIBRARY.toAbsolutePath().toString(), run.loaded());
        assertFalse(Files.exists(cache), "nothing was unpacked");
    }

    @Test
    void aNamedFolderIsLoadedAsItIs() throws Exception {
        Path folder = Files.createDirectory(dir.resolve("unpacked by hand"));
        Files.copy(LINUX_LIBRARY, folder.resolve(SO));
        Path cache = dir.resolve("cache");
        Run run = probe(DIST_JAR, "-Dtolo.backend.native.dir=" + folder, "-Dtolo.backend.cache.dir=" + cache);
        assertEquals(0, run.status(), run.output());
        assertEquals(folder.resolve(SO).toString(), run.loaded());
        assertFalse(Files.exists(cache), "nothing was unpacked");
    }

    @Test
    void aJarWithoutNativesFallsBackToJavaLibraryPath() throws Exception {
        Run run = probe(PRODUCT_JAR, "-Djava.library.path=" + dir + File.pathSeparator + LINUX_LIBRARY.getParent());
        assertEquals(0, run.status(), run.output());
        assertEquals("java.library.path: " + LINUX_LIBRARY.toAbsolutePath(), run.loaded());
    }

    /** A copy of the real library whose marked build identity reads {@code identity} instead. */
    private Path libraryMarked(String name, String identity) throws IOException {
        byte[] bytes = Files.readAllBytes(LINUX_LIBRARY);
        String real = NativeLoader.libraryIdentity(bytes);
        byte[] from = (NativeLoader.IDENTITY_MARK + real).getBytes(StandardCharsets.US_ASCII);
        byte[] to = identity.getBytes(StandardCharsets.US_ASCII);
        assertEquals(from.length, to.length, "the same length keeps the file's layout");
        int replaced = 0;
        for (int i = 0; i + from.length <= bytes.length; i++) {
            if (java.util.Arrays.equals(bytes, i, i + from.length, from, 0, from.length)) {
                System.arraycopy(to, 0, bytes, i, to.length);
                replaced++;
            }
        }
        assertTrue(replaced > 0, "the real library carries its identity");
        Path folder = Files.createDirectories(dir.resolve(name));
        return Files.write(folder.resolve(SO), bytes);
    }

    @Test
    void aLibraryOfAnotherBuildIsRefusedWithBothNamed() throws Exception {
        String ours = NativeLoader.classesIdentity();
        assertNotNull(ours, "the classes carry their build identity");
        assertEquals(ours, NativeLoader.libraryIdentity(Files.readAllBytes(LINUX_LIBRARY)), "the library carries the same");
        String version = ours.substring(0, ours.indexOf('+'));
        String build = ours.substring(ours.indexOf('+') + 1);
        String older = "0.0." + "9".repeat(version.length() - 4);
        String otherBuild = "f".repeat(build.length());
        record Library(Path file, String says) {}
        List<Library> libraries = List.of(
                new Library(libraryMarked("older", NativeLoader.IDENTITY_MARK + older + "+" + build),
                        "is version " + older + ", build " + build),
                new Library(libraryMarked("other build", NativeLoader.IDENTITY_MARK + version + "+" + otherBuild),
                        "is version " + version + ", build " + otherBuild),
                new Library(libraryMarked("unmarked", "X".repeat(NativeLoader.IDENTITY_MARK.length() + ours.length())),
                        "is of no known version (it carries no build identity)"));
        String theirs = "these classes are version " + version + ", build " + build;
        for (Library l : libraries) {
            record Way(Path jar, String property, String how) {}
            List<Way> ways = List.of(
                    new Way(DIST_JAR, "-Dtolo.backend.library=" + l.file(), "(-Dtolo.backend.library)"),
                    new Way(DIST_JAR, "-Dtolo.backend.native.dir=" + l.file().getParent(), "(-Dtolo.backend.native.dir)"),
                    new Way(PRODUCT_JAR, "-Djava.library.path=" + l.file().getParent(), "(found on java.library.path)"));
            // Every way of finding a library for the first; one way is enough for the others.
            for (Way w : l == libraries.get(0) ? ways : ways.subList(0, 1)) {
                Run run = probe(w.jar(), w.property());
                String context = w.property() + ": " + run.output();
                assertEquals(3, run.status(), context);
                assertTrue(run.output().contains(l.file() + " " + w.how() + " " + l.says() + ", but " + theirs), context);
            }
        }
    }

    @Test
    void failuresNameThePathThePlatformAndTheLikelyCause() throws Exception {
        Path notALibrary = Files.writeString(dir.resolve(SO), "just text");
        Path emptyFolder = Files.createDirectory(dir.resolve("empty"));
        Path aFile = Files.writeString(dir.resolve("a file, not a folder"), "x");
        record Case(Path jar, String property, String path, String cause) {}
        List<Case> cases = List.of(
                new Case(DIST_JAR, "-Dtolo.backend.library=" + notALibrary, notALibrary.toString(),
                        "not a library for this platform"),
                new Case(DIST_JAR, "-Dtolo.backend.native.dir=" + emptyFolder, emptyFolder.resolve(SO).toString(),
                        "does not exist"),
                new Case(DIST_JAR, "-Dtolo.backend.cache.dir=" + aFile, aFile.toString(), "cannot be written"),
                new Case(PRODUCT_JAR, "-Djava.library.path=" + emptyFolder, emptyFolder.toString(),
                        "this jar carries no native library"));
        for (Case c : cases) {
            Run run = probe(c.jar(), c.property());
            assertEquals(3, run.status(), c.property() + ": " + run.output());
            assertTrue(run.output().contains(c.path()), c.property() + ": " + run.output());
            assertTrue(run.output().contains("linux-x86_64"), c.property() + ": " + run.output());
            assertTrue(run.output().contains("Likely cause: "), c.property() + ": " + run.output());
            assertTrue(run.output().contains(c.cause()), c.property() + ": " + run.output());
        }
    }

    // ---- folders another user prepared ----

    /** Gives {@code path} to another user; false when this process may not (not root). */
    private static boolean giveAway(Path path) throws IOException {
        try {
            Files.setAttribute(path, "unix:uid", OTHER_UID, LinkOption.NOFOLLOW_LINKS);
            return true;
        } catch (FileSystemException e) {
            return false;
        }
    }

    /** A copy of the planted library where the loader would look for the real one under {@code root}. */
    private static Path plant(Path root) throws IOException {
        Path place = expectedPlace(root, Files.readAllBytes(LINUX_LIBRARY));
        Files.createDirectories(place.getParent());
        return Files.copy(PLANTED_LIBRARY, place);
    }

    @Test
    void thePlantedLibraryRunsWhenItIsLoaded() throws Exception {
        // The marker of the tests below is real: loading the planted library leaves it.
        Path marker = dir.resolve("marker");
        Run run = probe(Map.of("TOLO_PLANTED_MARKER", marker.toString()), DIST_JAR,
                "-Dtolo.backend.library=" + PLANTED_LIBRARY);
        assertTrue(Files.exists(marker), run.output());
        assertTrue(run.output().contains("planted library ran"), run.output());
    }

    @Test
    void aChosenCacheFolderThatIsNotPrivateIsNotUsed() throws Exception {
        record Case(String name, String mode, boolean otherOwner, String versionMode, boolean versionOtherOwner,
                String reason) {}
        List<Case> cases = List.of(
                new Case("another user's, open to all", "rwxrwxrwx", true, "rwxrwxrwx", true, "is owned by"),
                new Case("another user's", "rwxr-xr-x", true, "rwxr-xr-x", true, "is owned by"),
                new Case("ours, open to all", "rwxrwxrwx", false, "rwx------", false, "is writable by others"),
                new Case("ours, group writable", "rwxrwx---", false, "rwx------", false, "is writable by others"),
                new Case("ours, version folder another user's", "rwx------", false, "rwxrwxrwx", true, "is owned by"),
                new Case("ours, version folder open to all", "rwx------", false, "rwxrwxrwx", false,
                        "is writable by others"));
        for (Case c : cases) {
            Path root = Files.createDirectory(dir.resolve(c.name()));
            Path planted = plant(root);
            Path version = planted.getParent();
            Files.setPosixFilePermissions(version, PosixFilePermissions.fromString(c.versionMode()));
            Files.setPosixFilePermissions(root, PosixFilePermissions.fromString(c.mode()));
            if ((c.versionOtherOwner() && !giveAway(version)) || (c.otherOwner() && !giveAway(root))) {
                continue;  // not root: no other owner can be made here
            }
            expectRefusedAndNeverRun(c.name(), root, planted, c.reason());
        }
    }

    @Test
    void aSymbolicLinkInTheCachePathIsNotFollowed() throws Exception {
        // The links lead to folders private to this user that hold the planted library: only the
        // link itself is wrong, and that is enough for the loader to stay away.
        Path elsewhere = Files.createDirectory(dir.resolve("elsewhere"));
        Path planted = plant(elsewhere);

        Path linkedRoot = Files.createSymbolicLink(dir.resolve("linked cache"), elsewhere);
        expectRefusedAndNeverRun("cache folder a link", linkedRoot, planted, "is a symbolic link");

        Path root = Files.createDirectory(dir.resolve("cache"));
        Files.setPosixFilePermissions(root, PosixFilePermissions.fromString("rwx------"));
        Files.createSymbolicLink(expectedPlace(root, Files.readAllBytes(LINUX_LIBRARY)).getParent(), planted.getParent());
        expectRefusedAndNeverRun("version folder a link", root, planted, "is a symbolic link");
    }

    private void expectRefusedAndNeverRun(String name, Path root, Path planted, String reason) throws Exception {
        byte[] plantedBytes = Files.readAllBytes(planted);
        Path marker = dir.resolve("marker of " + name);
        Run run = probe(Map.of("TOLO_PLANTED_MARKER", marker.toString()), DIST_JAR, "-Dtolo.backend.cache.dir=" + root);
        assertEquals(3, run.status(), name + ": " + run.output());
        assertTrue(run.output().contains("not safe to load code from"), name + ": " + run.output());
        assertTrue(run.output().contains(reason), name + ": " + run.output());
        assertFalse(Files.exists(marker), name + ": the planted library ran");
        assertFalse(run.output().contains("planted library ran"), name + ": " + run.output());
        assertArrayEquals(plantedBytes, Files.readAllBytes(planted), name + ": the planted file was written");
    }

    /** Sets a folder's mode: "sticky" for rwxrwxrwt, else as {@link PosixFilePermissions#fromString}. */
    private static void setMode(Path folder, String mode) throws IOException {
        if (mode.equals("sticky")) {
            Files.setAttribute(folder, "unix:mode", 01777);
        } else {
            Files.setPosixFilePermissions(folder, PosixFilePermissions.fromString(mode));
        }
    }

    /** True when this process may act as another user: root, with setpriv to run a command as one. */
    private static boolean actsAsOtherUser(Path scratch) throws IOException {
        Path probe = Files.createTempFile(scratch, "owner", "");
        try {
            return Files.isExecutable(Path.of("/usr/bin/setpriv")) && giveAway(probe);
        } finally {
            Files.delete(probe);
        }
    }

    /** {@code command} run as {@link #OTHER_UID}. */
    private static List<String> asOtherUser(String... command) {
        List<String> c = new ArrayList<>(List.of("/usr/bin/setpriv", "--reuid=" + OTHER_UID, "--regid=" + OTHER_UID,
                "--clear-groups"));
        c.addAll(List.of(command));
        return c;
    }

    private static void giveAwayAll(Path top) throws IOException {
        try (Stream<Path> all = Files.walk(top)) {
            for (Path p : all.toList()) {
                assertTrue(giveAway(p), p.toString());
            }
        }
    }

    @Test
    void aCacheBelowAFolderOthersCanChangeIsNotUsed() throws Exception {
        // The cache folders themselves are private; a folder above them is not, so whoever can
        // change that folder can put another library on the path between the checks and the load.
        boolean asOther = actsAsOtherUser(dir);
        record Case(String name, String mode, boolean otherOwner, String reason) {}
        List<Case> cases = List.of(
                new Case("below another user's folder", "rwxr-xr-x", true, "is owned by " + OTHER_UID),
                new Case("below another user's sticky folder", "sticky", true, "is owned by " + OTHER_UID),
                new Case("below a folder open to all", "rwxrwxrwx", false, "is writable by others (rwxrwxrwx)"),
                new Case("below a group-writable folder", "rwxrwxr-x", false, "is writable by others (rwxrwxr-x)"));
        Path temporary = Files.createDirectory(dir.resolve("tmp"));
        for (Case c : cases) {
            if (c.otherOwner() && !asOther) {
                continue;  // not root: no other owner can be made here
            }
            Path shared = Files.createDirectory(dir.resolve(c.name()));
            Path named = shared.resolve("cache");
            Path plantedNamed = plant(named);
            Path plantedDefault = plant(shared.resolve("tolo_backend"));
            setMode(shared, c.mode());
            if (c.otherOwner()) {
                giveAway(shared);
            }
            String why = shared + " " + c.reason();
            expectRefusedAndNeverRun(c.name() + ", named", named, plantedNamed, why);

            Path marker = dir.resolve("marker of " + c.name());
            Run run = probe(Map.of("XDG_CACHE_HOME", shared.toString(), "TOLO_PLANTED_MARKER", marker.toString()),
                    DIST_JAR, "-Djava.io.tmpdir=" + temporary);
            assertEquals(0, run.status(), c.name() + ": " + run.output());
            assertTrue(run.output().contains("not using " + shared.resolve("tolo_backend") + ": " + why),
                    c.name() + ": " + run.output());
            assertEquals(temporary, Path.of(run.loaded()).getParent().getParent().getParent(), run.output());
            assertFalse(Files.exists(marker), c.name() + ": the planted library ran");
            assertArrayEquals(Files.readAllBytes(PLANTED_LIBRARY), Files.readAllBytes(plantedDefault));
        }
    }

    @Test
    void aStickyFolderIsPassedOnlyToTheUsersOwnFolder() throws Exception {
        Path sticky = Files.createDirectory(dir.resolve("sticky"));
        setMode(sticky, "sticky");
        Path cache = sticky.resolve("cache");
        Run run = probe(DIST_JAR, "-Dtolo.backend.cache.dir=" + cache);
        assertEquals(0, run.status(), run.output());
        assertEquals(expectedPlace(cache, Files.readAllBytes(LINUX_LIBRARY)).toString(), run.loaded());

        // Without the sticky bit anyone may rename the user's folder inside.
        Files.setPosixFilePermissions(sticky, PosixFilePermissions.fromString("rwxrwxrwx"));
        Path planted = plant(sticky.resolve("cache 2"));
        expectRefusedAndNeverRun("no longer sticky", sticky.resolve("cache 2"), planted, sticky + " is writable by others");
    }

    @Test
    void theTemporaryFallbackRefusesATemporaryFolderOthersCanChange() throws Exception {
        Path xdg = Files.createDirectory(dir.resolve("xdg"));
        Files.setPosixFilePermissions(xdg, PosixFilePermissions.fromString("rwxrwxrwx"));
        Path temporary = Files.createDirectory(dir.resolve("open tmp"));
        Files.setPosixFilePermissions(temporary, PosixFilePermissions.fromString("rwxrwxrwx"));
        Run run = probe(Map.of("XDG_CACHE_HOME", xdg.toString()), DIST_JAR, "-Djava.io.tmpdir=" + temporary);
        assertEquals(3, run.status(), run.output());
        assertTrue(run.output().contains("into " + temporary + ": " + temporary + " is writable by others"),
                run.output());
        try (Stream<Path> left = Files.list(temporary)) {
            assertEquals(List.of(), left.filter(p -> p.getFileName().toString().startsWith("tolo_backend-")
                    && Files.isDirectory(p)).toList(), "no private folder was made in it");
        }
    }

    @Test
    void anotherUserSwappingTheCacheWhenTheProbeGoesNeverGetsItsLibraryLoaded() throws Exception {
        assumeTrue(actsAsOtherUser(dir), "needs root to act as another user");
        Path watcher = Path.of(System.getProperty("tolo.test.swapWatcher", "missing"));
        // The other user must reach its folders and see the loader's probe file come and go.
        Files.setPosixFilePermissions(dir, PosixFilePermissions.fromString("rwx--x--x"));
        Path temporary = Files.createDirectory(dir.resolve("tmp"));
        Files.setPosixFilePermissions(temporary, PosixFilePermissions.fromString("rwxr-xr-x"));
        byte[] real = Files.readAllBytes(LINUX_LIBRARY);
        int tries = 20;
        int swaps = 0;
        for (int i = 0; i < tries; i++) {
            Path shared = Files.createDirectory(dir.resolve("shared " + i));
            // The user's cache as an earlier run left it, beside the other user's look-alike.
            Path cache = shared.resolve("cache");
            Path place = expectedPlace(cache, real);
            Files.createDirectories(place.getParent());
            Files.copy(LINUX_LIBRARY, place);
            Files.setPosixFilePermissions(cache, PosixFilePermissions.fromString("rwx------"));
            Path decoy = shared.resolve("decoy");
            plant(decoy);
            giveAwayAll(decoy);
            giveAway(shared);

            // From no wait up to 9.5 ms after the probe goes, across the checks and the load.
            Process swapper = new ProcessBuilder(asOtherUser(watcher.toString(), temporary.toString(), cache.toString(),
                    decoy.toString(), String.valueOf(i * 500))).redirectErrorStream(true).start();
            byte[] ready = swapper.getInputStream().readNBytes("watching\n".length());
            assertEquals("watching\n", new String(ready, StandardCharsets.US_ASCII));
            Path marker = dir.resolve("marker " + i);
            Run run = probe(Map.of("TOLO_PLANTED_MARKER", marker.toString()), DIST_JAR,
                    "-Dtolo.backend.cache.dir=" + cache, "-Djava.io.tmpdir=" + temporary);
            String swapped = new String(swapper.getInputStream().readAllBytes(), StandardCharsets.US_ASCII);
            assertTrue(swapper.waitFor(60, TimeUnit.SECONDS));
            if (swapped.startsWith("swapped")) {
                swaps++;
            }
            String context = "try " + i + ": " + run.output() + " / watcher: " + swapped;
            assertFalse(Files.exists(marker), "the other user's library ran, " + context);
            assertFalse(run.output().contains("planted library ran"), context);
            assertEquals(3, run.status(), context);
            assertTrue(run.output().contains(shared + " is owned by " + OTHER_UID), context);
        }
        System.out.println("the watcher swapped the folders in " + swaps + " of " + tries + " tries; "
                + "the library it planted was never loaded");
        assertEquals(tries, swaps, "every try the watcher swapped the folders");
    }

    @Test
    void aTemporaryFolderMountedNoexecNamesThePropertyForAnotherFolder() throws Exception {
        // A private mount namespace, so the mount goes with the process.
        Path xdg = Files.createDirectory(dir.resolve("xdg"));
        Files.setPosixFilePermissions(xdg, PosixFilePermissions.fromString("rwxrwxrwx"));
        Path mountPoint = Files.createDirectory(dir.resolve("noexec tmp"));
        List<String> mounted = List.of("unshare", "--mount", "sh", "-c",
                "mount -t tmpfs -o noexec,mode=1777 tmpfs \"$0\" && exec \"$@\"", mountPoint.toString());
        Process check = new ProcessBuilder(new ArrayList<>(mounted) {
            {
                add("true");
            }
        }).redirectErrorStream(true).start();
        check.getInputStream().readAllBytes();
        assumeTrue(check.waitFor() == 0, "cannot mount a tmpfs here (not root, or no mount namespace)");

        Run run = probe(mounted, Map.of("XDG_CACHE_HOME", xdg.toString()), DIST_JAR, "-Djava.io.tmpdir=" + mountPoint);
        assertEquals(3, run.status(), run.output());
        assertTrue(run.output().contains(mountPoint.toString()), run.output());
        assertTrue(run.output().contains("noexec"), run.output());
        assertTrue(run.output().contains("-Dtolo.backend.cache.dir=<folder>"), run.output());
    }

    @Test
    void anUnsafeDefaultCacheFallsBackToAFreshPrivateTemporaryFolder() throws Exception {
        Path xdg = Files.createDirectory(dir.resolve("xdg"));
        Path root = Files.createDirectory(xdg.resolve("tolo_backend"));
        Path planted = plant(root);
        Files.setPosixFilePermissions(planted.getParent(), PosixFilePermissions.fromString("rwxrwxrwx"));
        Files.setPosixFilePermissions(root, PosixFilePermissions.fromString("rwxrwxrwx"));
        giveAway(planted.getParent());
        giveAway(root);
        byte[] plantedBytes = Files.readAllBytes(planted);
        Path temporary = Files.createDirectory(dir.resolve("tmp"));
        Path marker = dir.resolve("marker");

        List<Path> used = new ArrayList<>();
        for (int i = 0; i < 2; i++) {
            Run run = probe(Map.of("XDG_CACHE_HOME", xdg.toString(), "TOLO_PLANTED_MARKER", marker.toString()),
                    DIST_JAR, "-Djava.io.tmpdir=" + temporary);
            assertEquals(0, run.status(), run.output());
            assertTrue(run.output().contains("not using " + root), run.output());
            Path loaded = Path.of(run.loaded());
            assertEquals(temporary, loaded.getParent().getParent().getParent(), run.output());
            assertTrue(loaded.getParent().getParent().getFileName().toString().startsWith("tolo_backend-"), run.output());
            used.add(loaded.getParent().getParent());
        }
        assertNotEquals(used.get(0), used.get(1), "a fresh folder each time, under a name no one can guess");
        assertEquals(List.of(), namesIn(temporary), "the private folders are removed when the JVM exits");
        assertFalse(Files.exists(marker), "the planted library ran");
        assertArrayEquals(plantedBytes, Files.readAllBytes(planted));
    }

    @Test
    void aPrivateDefaultCacheIsUsed() throws Exception {
        Path xdg = Files.createDirectory(dir.resolve("xdg"));
        Run run = probe(Map.of("XDG_CACHE_HOME", xdg.toString()), DIST_JAR);
        assertEquals(0, run.status(), run.output());
        Path root = xdg.resolve("tolo_backend");
        assertEquals(expectedPlace(root, Files.readAllBytes(LINUX_LIBRARY)).toString(), run.loaded());
        for (Path folder : List.of(root, Path.of(run.loaded()).getParent())) {
            assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(folder)));
        }
    }
}
