package quorrel.tolofront.nativeinterface;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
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
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.addAll(List.of(properties));
        command.add("-cp");
        command.add(CLASSES + File.pathSeparator + jar);
        command.add(LoaderProbe.class.getName());
        Process process = new ProcessBuilder(command).redirectErrorStream(true).start();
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
        Run run = probe(PRODUCT_JAR, "-Djava.library.path=" + LINUX_LIBRARY.getParent());
        assertEquals(0, run.status(), run.output());
        assertEquals("java.library.path: tolo_backend", run.loaded());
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
}
