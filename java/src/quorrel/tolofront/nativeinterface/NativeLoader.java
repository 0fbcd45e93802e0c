package quorrel.tolofront.nativeinterface;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;

/**
 * Loads the native back end once per class loader. The classes of this package call {@link #load}
 * themselves; applications need not.
 *
 * <p>Where the library comes from, first match wins:
 *
 * <ol>
 *   <li>{@value #LIBRARY_PATH_PROPERTY}: the library file itself, loaded by its absolute path.
 *   <li>{@value #NATIVE_DIR_PROPERTY}: a folder that already holds the unpacked library under its
 *       platform file name ({@code tolo_backend-0.1.0.dll} on Windows, {@code libtolo_backend.so}
 *       on Linux), loaded as it is. For machines whose cache or temporary folders do not allow
 *       running code.
 *   <li>The library this jar carries for the running platform ({@link #platform()}, for example
 *       {@code linux-x86_64} or {@code windows-x86_64}), unpacked into a per-user folder named by
 *       version and content hash: {@value #CACHE_DIR_PROPERTY} when set, otherwise {@code
 *       %LOCALAPPDATA%\tolo_backend} on Windows and {@code $XDG_CACHE_HOME/tolo_backend} or {@code
 *       ~/.cache/tolo_backend} elsewhere, and the temporary folder when those cannot be written.
 *       An unpacked file is used again only when its content matches; it is written under a
 *       temporary name and renamed into place, so no process ever sees it half written, and a
 *       file that may be loaded is never written into.
 *   <li>{@code java.library.path}: {@code System.loadLibrary} with {@link #libraryName()}.
 * </ol>
 *
 * <p>Every failure is an {@link UnsatisfiedLinkError} whose message names the path, the platform
 * and the likely cause.
 */
public final class NativeLoader {
    /** Version of the native library this package belongs to. */
    public static final String VERSION = "0.1.0";
    /** System property holding an explicit path to the native library file. */
    public static final String LIBRARY_PATH_PROPERTY = "tolo.backend.library";
    /** System property naming a folder that already holds the unpacked library. */
    public static final String NATIVE_DIR_PROPERTY = "tolo.backend.native.dir";
    /** System property naming the per-user folder the jar's library is unpacked into. */
    public static final String CACHE_DIR_PROPERTY = "tolo.backend.cache.dir";

    /** Where the jar keeps its libraries: this folder, then the platform, then the file name. */
    static final String RESOURCE_ROOT = "/quorrel/tolofront/nativeinterface/native/";
    /** The platforms a jar built from both presets carries. */
    static final List<String> KNOWN_PLATFORMS = List.of("linux-x86_64", "windows-x86_64");

    private static final int HASH_CHARS = 16;

    private static String loadedFrom;

    private NativeLoader() {}

    /** The library name for {@link System#loadLibrary} on this platform. */
    public static String libraryName() {
        return isWindows() ? "tolo_backend-" + VERSION : "tolo_backend";
    }

    /** The library's file name on this platform, as it sits in the jar and in the folders above. */
    public static String libraryFileName() {
        return System.mapLibraryName(libraryName());
    }

    /** The running platform as the jar names it: operating system and architecture, {@code linux-x86_64}. */
    public static String platform() {
        return platform(System.getProperty("os.name", ""), System.getProperty("os.arch", ""));
    }

    static String platform(String osName, String osArch) {
        String os = osName.toLowerCase(Locale.ROOT);
        if (os.startsWith("windows")) {
            os = "windows";
        } else if (os.startsWith("mac") || os.startsWith("darwin")) {
            os = "macos";
        } else {
            os = os.replaceAll("[^a-z0-9]", "");
        }
        String arch = osArch.toLowerCase(Locale.ROOT);
        switch (arch) {
            case "amd64", "x86_64", "x64" -> arch = "x86_64";
            case "aarch64", "arm64" -> arch = "aarch64";
            case "x86", "i386", "i486", "i586", "i686" -> arch = "x86";
            default -> arch = arch.replaceAll("[^a-z0-9_]", "");
        }
        return os + "-" + arch;
    }

    /**
     * Where the library was loaded from: its absolute path, or {@code java.library.path} with the
     * library name; null before {@link #load} succeeded.
     */
    public static synchronized String loadedLibrary() {
        return loadedFrom;
    }

    /** Loads the library unless it is loaded already; a failure is an {@link UnsatisfiedLinkError}. */
    public static synchronized void load() {
        if (loadedFrom != null) {
            return;
        }
        String platform = platform();
        String explicit = System.getProperty(LIBRARY_PATH_PROPERTY);
        if (explicit != null && !explicit.isEmpty()) {
            loadedFrom = loadFile(Paths.get(explicit), platform, "-D" + LIBRARY_PATH_PROPERTY);
            return;
        }
        String folder = System.getProperty(NATIVE_DIR_PROPERTY);
        if (folder != null && !folder.isEmpty()) {
            loadedFrom = loadFile(Paths.get(folder, libraryFileName()), platform, "-D" + NATIVE_DIR_PROPERTY);
            return;
        }
        byte[] carried = carriedLibrary(platform);
        if (carried != null) {
            Path root = cacheRoot();
            Path unpacked;
            try {
                unpacked = unpack(carried, root, libraryFileName());
            } catch (IOException e) {
                throw failure("cannot unpack the native library for " + platform + " into " + root + ": " + e,
                        "the folder cannot be written; name a writable one with -D" + CACHE_DIR_PROPERTY
                                + "=<folder>, or unpack " + RESOURCE_ROOT.substring(1) + platform + "/"
                                + libraryFileName() + " from the jar yourself and name its folder with -D"
                                + NATIVE_DIR_PROPERTY + "=<folder>",
                        e);
            }
            loadedFrom = loadFile(unpacked, platform, "unpacked from the jar");
            return;
        }
        try {
            System.loadLibrary(libraryName());
        } catch (UnsatisfiedLinkError e) {
            throw failure("cannot load the native library " + libraryFileName() + " for " + platform
                    + " from java.library.path (" + System.getProperty("java.library.path", "") + "): "
                    + e.getMessage(),
                    carriedPlatforms().isEmpty()
                            ? "this jar carries no native library; put " + libraryFileName()
                                    + " on java.library.path or name it with -D" + LIBRARY_PATH_PROPERTY
                                    + "=<file>"
                            : "this platform is not supported: the jar carries libraries for "
                                    + String.join(", ", carriedPlatforms()) + " only",
                    e);
        }
        loadedFrom = "java.library.path: " + libraryName();
    }

    private static String loadFile(Path file, String platform, String how) {
        Path path = file.toAbsolutePath();
        if (!Files.isRegularFile(path)) {
            throw failure("no native library at " + path + " (" + how + ") for " + platform,
                    "the file does not exist" + (how.contains(NATIVE_DIR_PROPERTY)
                            ? "; the folder must hold " + libraryFileName() + " for this platform" : ""),
                    null);
        }
        try {
            System.load(path.toString());
        } catch (UnsatisfiedLinkError e) {
            throw failure("cannot load the native library " + path + " (" + how + ") on " + platform + " ("
                    + System.getProperty("os.name") + " " + System.getProperty("os.arch") + ", Java "
                    + System.getProperty("java.version") + "): " + e.getMessage(),
                    likelyCause(e.getMessage()), e);
        }
        return path.toString();
    }

    private static UnsatisfiedLinkError failure(String what, String cause, Throwable origin) {
        UnsatisfiedLinkError error = new UnsatisfiedLinkError("tolo_backend: " + what + ". Likely cause: " + cause + ".");
        if (origin != null) {
            error.initCause(origin);
        }
        return error;
    }

    /** What most likely went wrong, from the system's own message about a failed load. */
    static String likelyCause(String message) {
        String m = message == null ? "" : message.toLowerCase(Locale.ROOT);
        if (m.contains("failed to map segment") || m.contains("operation not permitted")) {
            return "the folder is on a file system that does not allow running code (mounted noexec); "
                    + "unpack the library into another folder and name it with -D" + NATIVE_DIR_PROPERTY
                    + "=<folder>, or choose the unpacking folder with -D" + CACHE_DIR_PROPERTY + "=<folder>";
        }
        if (m.contains("wrong elf class") || m.contains("32-bit") || m.contains("64-bit")
                || m.contains("ia 32") || m.contains("amd 64")) {
            return "the library and the Java runtime differ in bitness or architecture; use a 64-bit x86 Java runtime";
        }
        if (m.contains("invalid elf header") || m.contains("file too short") || m.contains("not a valid win32")
                || m.contains("bad exe format")) {
            return "the file is not a library for this platform, or it is damaged";
        }
        if (m.contains("can't find dependent libraries")) {
            return "a DLL the library needs is missing on this system";
        }
        if (m.contains("libusb") || m.contains("libhidapi")) {
            return "a library it needs is not installed; on Debian and Ubuntu install libusb-1.0-0 and libhidapi-libusb0";
        }
        if (m.contains("cannot open shared object file")) {
            return "the file or a library it needs cannot be opened (missing, or no permission to read it)";
        }
        if (m.contains("already loaded in another classloader")) {
            return "another class loader of this JVM loaded the library first; load these classes through one class loader";
        }
        return "see the system's message above";
    }

    private static boolean isWindows() {
        return System.getProperty("os.name", "").toLowerCase(Locale.ROOT).startsWith("windows");
    }

    private static byte[] carriedLibrary(String platform) {
        try (InputStream in = NativeLoader.class.getResourceAsStream(RESOURCE_ROOT + platform + "/" + libraryFileName())) {
            return in == null ? null : in.readAllBytes();
        } catch (IOException e) {
            throw failure("cannot read the native library for " + platform + " from the jar: " + e,
                    "the jar is damaged", e);
        }
    }

    private static List<String> carriedPlatforms() {
        List<String> found = new ArrayList<>();
        for (String p : KNOWN_PLATFORMS) {
            String file = p.startsWith("windows") ? "tolo_backend-" + VERSION + ".dll" : "libtolo_backend.so";
            if (NativeLoader.class.getResource(RESOURCE_ROOT + p + "/" + file) != null) {
                found.add(p);
            }
        }
        return found;
    }

    /** The per-user folder the jar's library is unpacked into. */
    static Path cacheRoot() {
        String chosen = System.getProperty(CACHE_DIR_PROPERTY);
        if (chosen != null && !chosen.isEmpty()) {
            return Paths.get(chosen).toAbsolutePath();
        }
        Path base = null;
        if (isWindows()) {
            String local = System.getenv("LOCALAPPDATA");
            if (local != null && !local.isEmpty()) {
                base = Paths.get(local);
            }
        } else {
            String xdg = System.getenv("XDG_CACHE_HOME");
            if (xdg != null && Paths.get(xdg).isAbsolute()) {
                base = Paths.get(xdg);
            } else {
                String home = System.getProperty("user.home");
                if (home != null && !home.isEmpty() && !"?".equals(home)) {
                    base = Paths.get(home, ".cache");
                }
            }
        }
        if (base != null) {
            Path root = base.resolve("tolo_backend");
            try {
                createPrivateDirectories(root);
                if (Files.isWritable(root)) {
                    return root;
                }
            } catch (IOException e) {
                // Falls back to the temporary folder below.
            }
        }
        String user = System.getProperty("user.name", "user").replaceAll("[^A-Za-z0-9._-]", "_");
        return Paths.get(System.getProperty("java.io.tmpdir"), "tolo_backend-" + user).toAbsolutePath();
    }

    /**
     * Unpacks {@code library} into {@code root}/{@value #VERSION}-{hash}/{@code fileName}, or finds
     * it there already, and returns the file whose content equals {@code library}.
     */
    static Path unpack(byte[] library, Path root, String fileName) throws IOException {
        String hash = sha256(library);
        Path folder = root.resolve(VERSION + "-" + hash.substring(0, HASH_CHARS));
        createPrivateDirectories(folder);
        Path target = folder.resolve(fileName);
        if (holds(target, hash)) {
            return target;
        }
        Path temporary = Files.createTempFile(folder, "unpack-", "-" + fileName);
        boolean keepTemporary = false;
        try {
            Files.write(temporary, library);
            try {
                // A rename swaps in a new file; whoever mapped the old one keeps it intact.
                Files.move(temporary, target, StandardCopyOption.ATOMIC_MOVE);
                if (holds(target, hash)) {
                    return target;
                }
            } catch (AtomicMoveNotSupportedException | FileAlreadyExistsException e) {
                // Falls through to the checks below.
            } catch (IOException e) {
                // Windows refuses to replace a DLL that a process has loaded: another JVM may have
                // just put the same library there.
                if (holds(target, hash)) {
                    return target;
                }
            }
            // The place is taken by something else that cannot be replaced: load our own copy.
            keepTemporary = holds(temporary, hash);
            if (keepTemporary) {
                return temporary;
            }
            throw new IOException("the unpacked library at " + target + " does not match the jar's");
        } finally {
            if (!keepTemporary) {
                Files.deleteIfExists(temporary);
            }
        }
    }

    private static boolean holds(Path file, String hash) throws IOException {
        return Files.isRegularFile(file) && sha256(Files.readAllBytes(file)).equals(hash);
    }

    private static void createPrivateDirectories(Path folder) throws IOException {
        if (Files.isDirectory(folder)) {
            return;
        }
        if (folder.getFileSystem().supportedFileAttributeViews().contains("posix")) {
            FileAttribute<?> ownerOnly = PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));
            Files.createDirectories(folder, ownerOnly);
        } else {
            Files.createDirectories(folder);
        }
    }

    static String sha256(byte[] bytes) {
        try {
            return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bytes));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("SHA-256 is missing from this Java runtime", e);
        }
    }
}
