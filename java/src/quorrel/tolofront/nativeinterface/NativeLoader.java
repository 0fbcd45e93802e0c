package quorrel.tolofront.nativeinterface;

import com.sun.nio.file.ExtendedOpenOption;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.file.AtomicMoveNotSupportedException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NotDirectoryException;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.HashSet;
import java.util.HexFormat;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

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
 *       ~/.cache/tolo_backend} elsewhere, and a fresh private folder in the temporary folder when
 *       those cannot be used. An unpacked file is used again only when its content matches; it is
 *       written under a temporary name and renamed into place, so no process ever sees it half
 *       written, and a file that may be loaded is never written into.
 *       <p>Every folder the library is unpacked into, or found in, is owned by the current user,
 *       writable by no one else and no symbolic link; a folder that is not is never used. On
 *       POSIX systems the library is loaded by path, so every folder above it must also be
 *       safe from other users ({@link #requireSafePath}); that is what makes the loaded bytes
 *       the checked bytes there. The file is hashed again through a handle that stays open while
 *       it is loaded; on Windows that handle shares neither writing nor deleting.
 *   <li>{@code java.library.path}: the first of its folders that holds {@link #libraryFileName()},
 *       loaded by that path.
 * </ol>
 *
 * <p>Before it is loaded, from wherever it comes, the library must carry the version and build
 * identity these classes were built with ({@link #classesIdentity()}); another is refused, with
 * both named.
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
     * Where the library was loaded from: its absolute path, after {@code "java.library.path: "}
     * when found there; null before {@link #load} succeeded.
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
            loadedFrom = loadFile(Paths.get(explicit), platform, "-D" + LIBRARY_PATH_PROPERTY, null);
            return;
        }
        String folder = System.getProperty(NATIVE_DIR_PROPERTY);
        if (folder != null && !folder.isEmpty()) {
            loadedFrom = loadFile(Paths.get(folder, libraryFileName()), platform, "-D" + NATIVE_DIR_PROPERTY, null);
            return;
        }
        byte[] carried = carriedLibrary(platform);
        if (carried != null) {
            loadedFrom = loadCarried(carried, platform);
            return;
        }
        Path found = onLibraryPath();
        if (found == null) {
            throw failure("cannot load the native library " + libraryFileName() + " for " + platform
                    + " from java.library.path (" + System.getProperty("java.library.path", "") + "): no "
                    + libraryFileName() + " in any of its folders",
                    carriedPlatforms().isEmpty()
                            ? "this jar carries no native library; put " + libraryFileName()
                                    + " on java.library.path or name it with -D" + LIBRARY_PATH_PROPERTY
                                    + "=<file>"
                            : "this platform is not supported: the jar carries libraries for "
                                    + String.join(", ", carriedPlatforms()) + " only",
                    null);
        }
        // Loaded by the path found, as System.loadLibrary would, so that the file checked is the one loaded.
        loadedFrom = "java.library.path: " + loadFile(found, platform, "found on java.library.path", null);
    }

    /** The first folder of {@code java.library.path} holding {@link #libraryFileName()}: that file, or null. */
    private static Path onLibraryPath() {
        for (String folder : System.getProperty("java.library.path", "").split(java.io.File.pathSeparator)) {
            if (folder.isEmpty()) {
                continue;
            }
            try {
                Path file = Paths.get(folder, libraryFileName()).toAbsolutePath();
                if (Files.isRegularFile(file)) {
                    return file;
                }
            } catch (java.nio.file.InvalidPathException e) {
                // Not a folder name on this system: System.loadLibrary skips it too.
            }
        }
        return null;
    }

    /**
     * Unpacks the jar's library into the chosen cache folder, which must be safe, or else into the
     * default one, or else into a fresh private folder in the temporary folder; then loads it.
     */
    private static String loadCarried(byte[] carried, String platform) {
        String hash = sha256(carried);
        String chosen = System.getProperty(CACHE_DIR_PROPERTY);
        Path root;
        Path unpacked;
        if (chosen != null && !chosen.isEmpty()) {
            root = Paths.get(chosen).toAbsolutePath();
            try {
                unpacked = unpack(carried, root, libraryFileName());
            } catch (IOException e) {
                throw unpackFailure(platform, root, e);
            }
        } else {
            root = defaultCacheRoot();
            unpacked = null;
            if (root != null) {
                try {
                    unpacked = unpack(carried, root, libraryFileName());
                } catch (UnsafeFolderException e) {
                    System.err.println("tolo_backend: not using " + root + ": " + e.getMessage()
                            + "; unpacking into a private temporary folder instead");
                } catch (IOException e) {
                    // Not writable: the temporary folder below.
                }
            }
            if (unpacked == null) {
                root = Paths.get(System.getProperty("java.io.tmpdir")).toAbsolutePath();
                try {
                    root = privateTemporaryFolder();
                    unpacked = unpack(carried, root, libraryFileName());
                    removeOnExit(root, unpacked);
                } catch (IOException e) {
                    throw unpackFailure(platform, root, e);
                }
            }
        }
        return loadVerified(unpacked, hash, platform);
    }

    private static UnsatisfiedLinkError unpackFailure(String platform, Path root, IOException e) {
        String advice = "name a writable folder of your own with -D" + CACHE_DIR_PROPERTY + "=<folder>, or unpack "
                + RESOURCE_ROOT.substring(1) + platform + "/" + libraryFileName()
                + " from the jar yourself and name its folder with -D" + NATIVE_DIR_PROPERTY + "=<folder>";
        return failure("cannot unpack the native library for " + platform + " into " + root + ": "
                + (e instanceof UnsafeFolderException ? e.getMessage() : e.toString()),
                (e instanceof UnsafeFolderException
                        ? "the folder is not safe to load code from (" + e.getMessage() + "); "
                        : "the folder cannot be written; ") + advice,
                e);
    }

    /**
     * Loads {@code file} after hashing it once more through a handle held open until the load is
     * done; on Windows the handle lets no one write or delete the file meanwhile.
     */
    private static String loadVerified(Path file, String hash, String platform) {
        Set<OpenOption> options = new HashSet<>(List.of(StandardOpenOption.READ, LinkOption.NOFOLLOW_LINKS));
        if (isWindows()) {
            options.add(ExtendedOpenOption.NOSHARE_WRITE);
            options.add(ExtendedOpenOption.NOSHARE_DELETE);
        }
        try (SeekableByteChannel channel = Files.newByteChannel(file, options)) {
            byte[] bytes = readAll(channel);
            if (!sha256(bytes).equals(hash)) {
                throw failure("the unpacked native library " + file + " for " + platform
                        + " changed after it was written", "something else writes into the folder; name another one with -D"
                        + CACHE_DIR_PROPERTY + "=<folder>", null);
            }
            return loadFile(file, platform, "unpacked from the jar", bytes);
        } catch (IOException e) {
            throw failure("cannot read the unpacked native library " + file + " for " + platform + ": " + e,
                    "the file cannot be opened; name another folder with -D" + CACHE_DIR_PROPERTY + "=<folder>", e);
        }
    }

    private static byte[] readAll(SeekableByteChannel channel) throws IOException {
        ByteArrayOutputStream out = new ByteArrayOutputStream((int) Math.min(channel.size(), Integer.MAX_VALUE - 8));
        ByteBuffer buffer = ByteBuffer.allocate(1 << 16);
        while (channel.read(buffer) >= 0) {
            out.write(buffer.array(), 0, buffer.position());
            buffer.clear();
        }
        return out.toByteArray();
    }

    /**
     * Loads {@code file} once its build identity matches these classes'; {@code bytes} is its
     * content when already read, else it is read here.
     */
    private static String loadFile(Path file, String platform, String how, byte[] bytes) {
        Path path = file.toAbsolutePath();
        if (!Files.isRegularFile(path)) {
            throw failure("no native library at " + path + " (" + how + ") for " + platform,
                    "the file does not exist" + (how.contains(NATIVE_DIR_PROPERTY)
                            ? "; the folder must hold " + libraryFileName() + " for this platform" : ""),
                    null);
        }
        try {
            requireSameBuild(bytes != null ? bytes : Files.readAllBytes(path), path, how);
        } catch (IOException e) {
            throw failure("cannot read the native library " + path + " (" + how + ") for " + platform + ": " + e,
                    "the file cannot be read (no permission?)", e);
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

    /** Marks the build identity in the library's file: {@code TOLO_BACKEND_BUILD=<version>+<build>}. */
    static final String IDENTITY_MARK = "TOLO_BACKEND_BUILD=";

    /** The version and build these classes were built with, {@code <version>+<build>}; null when unknown. */
    static String classesIdentity() {
        try (InputStream in = NativeLoader.class.getResourceAsStream("build-identity")) {
            return in == null ? null : new String(in.readAllBytes(), java.nio.charset.StandardCharsets.US_ASCII).trim();
        } catch (IOException e) {
            return null;
        }
    }

    /** The build identity marked in a library file's content; null when it carries none. */
    static String libraryIdentity(byte[] library) {
        byte[] mark = IDENTITY_MARK.getBytes(java.nio.charset.StandardCharsets.US_ASCII);
        outer:
        for (int i = 0; i + mark.length <= library.length; i++) {
            for (int k = 0; k < mark.length; k++) {
                if (library[i + k] != mark[k]) {
                    continue outer;
                }
            }
            int start = i + mark.length;
            int end = start;
            while (end < library.length && end - start < 80 && library[end] > ' ' && library[end] < 127) {
                end++;
            }
            return new String(library, start, end - start, java.nio.charset.StandardCharsets.US_ASCII);
        }
        return null;
    }

    /** "version 0.1.0, build 3f2a..." for an identity, or what a missing one means. */
    static String describeIdentity(String identity) {
        if (identity == null) {
            return "of no known version (it carries no build identity)";
        }
        int plus = identity.indexOf('+');
        return plus < 0 ? "version " + identity
                : "version " + identity.substring(0, plus) + ", build " + identity.substring(plus + 1);
    }

    /** Refuses a library whose build identity is not the one these classes were built with. */
    private static void requireSameBuild(byte[] library, Path path, String how) {
        boolean elf = library.length > 4 && library[0] == 0x7F && library[1] == 'E' && library[2] == 'L' && library[3] == 'F';
        boolean pe = library.length > 2 && library[0] == 'M' && library[1] == 'Z';
        if (!elf && !pe) {
            return;  // No library at all: the system's loader refuses it with its own words.
        }
        String expected = classesIdentity();
        String found = libraryIdentity(library);
        if (expected != null && expected.equals(found)) {
            return;
        }
        throw failure("the native library " + path + " (" + how + ") is " + describeIdentity(found)
                + ", but these classes are " + describeIdentity(expected),
                "a library from another build; use the " + libraryFileName() + " that came with these classes"
                        + " (the dist jar carries it), or remove the other one from where it was found",
                null);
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
        if (m.contains("application control policy") || m.contains("blocked by group policy")) {
            return "Windows' application control (App Control for Business or AppLocker) does not allow this "
                    + "library to run from this folder; ask your administrator to allow "
                    + libraryFileName() + ", or put it into a folder the policy allows and name that folder with -D"
                    + NATIVE_DIR_PROPERTY + "=<folder>";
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

    /**
     * The per-user cache folder: {@code %LOCALAPPDATA%\tolo_backend} on Windows, {@code
     * $XDG_CACHE_HOME/tolo_backend} or {@code ~/.cache/tolo_backend} elsewhere; null when the
     * environment names none.
     */
    static Path defaultCacheRoot() {
        Path base = null;
        if (isWindows()) {
            String local = System.getenv("LOCALAPPDATA");
            if (local != null && Paths.get(local).isAbsolute()) {
                base = Paths.get(local);
            }
        } else {
            String xdg = System.getenv("XDG_CACHE_HOME");
            if (xdg != null && Paths.get(xdg).isAbsolute()) {
                base = Paths.get(xdg);
            } else {
                String home = System.getProperty("user.home");
                if (home != null && Paths.get(home).isAbsolute()) {
                    base = Paths.get(home, ".cache");
                }
            }
        }
        return base == null ? null : base.resolve("tolo_backend").toAbsolutePath();
    }

    /** A new folder of the temporary folder that only the current user can enter, under a name no one can guess. */
    static Path privateTemporaryFolder() throws IOException {
        Path temporary = Paths.get(System.getProperty("java.io.tmpdir")).toAbsolutePath();
        if (posix(temporary)) {
            requireSafePath(temporary.toRealPath(), true);
        }
        Path folder = posix(temporary)
                ? Files.createTempDirectory(temporary.toRealPath(), "tolo_backend-", ownerOnly())
                : Files.createTempDirectory(temporary, "tolo_backend-");
        requirePrivate(folder);
        requireSafePath(folder, false);
        return folder.toAbsolutePath();
    }

    /**
     * {@code top} with its parent replaced by the parent's real path, after every existing folder
     * above it passed {@link #requireSafePath}; missing folders between are made, private to the
     * current user. {@code top} itself is left for {@link #privateFolder}, which refuses a link.
     */
    private static Path safeParent(Path top) throws IOException {
        Path parent = top.getParent();
        if (parent == null || !posix(parent)) {
            if (parent != null) {
                Files.createDirectories(parent);
            }
            return top;
        }
        Path existing = parent;
        while (existing != null && !Files.exists(existing)) {
            existing = existing.getParent();
        }
        if (existing == null) {
            throw new NotDirectoryException(parent.toString());
        }
        Path real = existing.toRealPath();
        // What is still missing is made below by this user, so a sticky folder here is passable.
        requireSafePath(real, true);
        Path made = real.resolve(existing.relativize(parent));
        Files.createDirectories(made, ownerOnly());
        return made.toRealPath().resolve(top.getFileName());
    }

    /**
     * Throws unless no other user can change what {@code folder}'s path leads to: every folder
     * from the file system root down to {@code folder} is owned by root or the current user and
     * writable by no one else, unless it is sticky and the next folder down is the current user's
     * own ({@code nextIsOurs} stands for that below {@code folder}). The library is loaded by path,
     * so this is what makes the loaded bytes the checked bytes. POSIX only: Windows folders are
     * judged by their access lists ({@link #requirePrivate}) and the file is held open while it loads.
     */
    static void requireSafePath(Path folder, boolean nextIsOurs) throws IOException {
        Identity me = currentUser();
        List<Path> chain = new ArrayList<>();
        for (Path p = folder.toAbsolutePath(); p != null; p = p.getParent()) {
            chain.add(0, p);
        }
        for (int i = 0; i < chain.size(); i++) {
            Path p = chain.get(i);
            Map<String, Object> unix = Files.readAttributes(p, "unix:uid,mode,isDirectory,isSymbolicLink",
                    LinkOption.NOFOLLOW_LINKS);
            if ((Boolean) unix.get("isSymbolicLink")) {
                throw new UnsafeFolderException(p, "is a symbolic link");
            }
            if (!(Boolean) unix.get("isDirectory")) {
                throw new NotDirectoryException(p.toString());
            }
            int uid = (Integer) unix.get("uid");
            if (uid != 0 && uid != me.uid()) {
                throw new UnsafeFolderException(p, "is owned by " + Files.getOwner(p, LinkOption.NOFOLLOW_LINKS).getName()
                        + ", not by root" + (me.uid() == 0 ? "" : " or " + me.owner().getName()));
            }
            int mode = (Integer) unix.get("mode");
            if ((mode & 022) == 0) {
                continue;
            }
            boolean sticky = (mode & 01000) != 0;
            boolean nextOurs = i + 1 < chain.size()
                    ? ((Integer) Files.getAttribute(chain.get(i + 1), "unix:uid", LinkOption.NOFOLLOW_LINKS)) == me.uid()
                    : nextIsOurs;
            if (!sticky || !nextOurs) {
                throw new UnsafeFolderException(p, "is writable by others ("
                        + PosixFilePermissions.toString(Files.getPosixFilePermissions(p, LinkOption.NOFOLLOW_LINKS))
                        + (sticky ? ", sticky, but " + (i + 1 < chain.size() ? chain.get(i + 1) : "the folder in it")
                                + " is not " + me.owner().getName() + "'s own)" : ")"));
            }
        }
    }

    private static void removeOnExit(Path root, Path unpacked) {
        // Deleted in reverse order of registration, the file first. Windows keeps a loaded DLL.
        root.toFile().deleteOnExit();
        for (Path p = unpacked.getParent(); p != null && !p.equals(root); p = p.getParent()) {
            p.toFile().deleteOnExit();
        }
        unpacked.toFile().deleteOnExit();
    }

    /**
     * Unpacks {@code library} into {@code root}/{@value #VERSION}-{hash}/{@code fileName}, or finds
     * it there already, and returns the file whose content equals {@code library}. Both folders are
     * made when missing; either one that is not private to the current user ({@link
     * #requirePrivate}), or a folder above them that another user could change ({@link
     * #requireSafePath}), is an {@link UnsafeFolderException} and is not used.
     */
    static Path unpack(byte[] library, Path root, String fileName) throws IOException {
        String hash = sha256(library);
        Path top = safeParent(root.toAbsolutePath().normalize());
        top = privateFolder(top);
        Path folder = privateFolder(top.resolve(VERSION + "-" + hash.substring(0, HASH_CHARS)));
        // The library is loaded by this path: it must be one no other user can change.
        requireSafePath(folder, false);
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
        return Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS) && sha256(Files.readAllBytes(file)).equals(hash);
    }

    /** {@code folder}, made private to the current user when missing, after {@link #requirePrivate}. */
    private static Path privateFolder(Path folder) throws IOException {
        try {
            if (posix(folder.getParent())) {
                Files.createDirectory(folder, ownerOnly());
            } else {
                Files.createDirectory(folder);
            }
        } catch (FileAlreadyExistsException e) {
            // Found, not made: the checks below decide whether it may be used.
        }
        requirePrivate(folder);
        return folder;
    }

    /** A folder that fails {@link #requirePrivate}: another user could put a library into it. */
    static final class UnsafeFolderException extends IOException {
        private static final long serialVersionUID = 1L;

        UnsafeFolderException(Path folder, String why) {
            super(folder + " " + why);
        }
    }

    /**
     * Throws unless {@code folder} is a folder itself (no symbolic link or junction), owned by the
     * current user, and writable by no one else: no write bits for group or others, or on Windows
     * no access control entry that lets another principal change it than those the system gives
     * the current user's own new files.
     */
    static void requirePrivate(Path folder) throws IOException {
        BasicFileAttributes attributes = Files.readAttributes(folder, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
        if (attributes.isSymbolicLink() || attributes.isOther()) {
            throw new UnsafeFolderException(folder, "is a symbolic link");
        }
        if (!attributes.isDirectory()) {
            throw new NotDirectoryException(folder.toString());
        }
        Path real = folder.toRealPath();
        Path parent = folder.toAbsolutePath().getParent();
        if (parent != null && !real.equals(parent.toRealPath().resolve(folder.getFileName()))) {
            throw new UnsafeFolderException(folder, "leads elsewhere (" + real + ")");
        }
        UserPrincipal owner = Files.getOwner(folder, LinkOption.NOFOLLOW_LINKS);
        Identity me = currentUser();
        if (!owner.equals(me.owner())) {
            throw new UnsafeFolderException(folder, "is owned by " + owner.getName() + ", not by " + me.owner().getName());
        }
        if (posix(folder)) {
            Set<PosixFilePermission> permissions = Files.readAttributes(folder, PosixFileAttributes.class,
                    LinkOption.NOFOLLOW_LINKS).permissions();
            if (permissions.contains(PosixFilePermission.GROUP_WRITE) || permissions.contains(PosixFilePermission.OTHERS_WRITE)) {
                throw new UnsafeFolderException(folder, "is writable by others ("
                        + PosixFilePermissions.toString(permissions) + ")");
            }
        } else {
            AclFileAttributeView acl = Files.getFileAttributeView(folder, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
            if (acl != null) {
                for (AclEntry entry : acl.getAcl()) {
                    if (entry.type() == AclEntryType.ALLOW && grantsChange(entry)
                            && !me.writers().contains(entry.principal())) {
                        throw new UnsafeFolderException(folder, "is writable by " + entry.principal().getName());
                    }
                }
            }
        }
    }

    private static final Set<AclEntryPermission> CHANGES = EnumSet.of(AclEntryPermission.WRITE_DATA,
            AclEntryPermission.APPEND_DATA, AclEntryPermission.DELETE, AclEntryPermission.DELETE_CHILD,
            AclEntryPermission.WRITE_ACL, AclEntryPermission.WRITE_OWNER);

    private static boolean grantsChange(AclEntry entry) {
        return entry.permissions().stream().anyMatch(CHANGES::contains);
    }

    /** The owner of the current user's new files, and on Windows who else may change them. */
    private record Identity(UserPrincipal owner, Set<UserPrincipal> writers, int uid) {}

    private static Identity currentUser;

    /**
     * Learnt from a file this process makes in the temporary folder, so that it names whoever the
     * system makes the owner of new files (on Windows an elevated administrator's files belong to the
     * Administrators group) without asking for the user's name.
     */
    private static synchronized Identity currentUser() throws IOException {
        if (currentUser == null) {
            Path probe = Files.createTempFile("tolo_backend-owner-", ".probe");
            try {
                Set<UserPrincipal> writers = new HashSet<>();
                UserPrincipal owner = Files.getOwner(probe);
                writers.add(owner);
                AclFileAttributeView acl = Files.getFileAttributeView(probe, AclFileAttributeView.class);
                if (acl != null && !posix(probe)) {
                    for (AclEntry entry : acl.getAcl()) {
                        if (entry.type() == AclEntryType.ALLOW && grantsChange(entry)) {
                            writers.add(entry.principal());
                        }
                    }
                }
                int uid = posix(probe) ? (Integer) Files.getAttribute(probe, "unix:uid") : -1;
                currentUser = new Identity(owner, Set.copyOf(writers), uid);
            } finally {
                Files.deleteIfExists(probe);
            }
        }
        return currentUser;
    }

    private static boolean posix(Path path) {
        return path != null && path.getFileSystem().supportedFileAttributeViews().contains("posix");
    }

    private static FileAttribute<?> ownerOnly() {
        return PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------"));
    }

    static String sha256(byte[] bytes) {
        try {
            return HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(bytes));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("SHA-256 is missing from this Java runtime", e);
        }
    }
}
