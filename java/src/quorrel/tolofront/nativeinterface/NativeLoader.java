package quorrel.tolofront.nativeinterface;

import java.io.File;

/**
 * Loads the native back end once per class loader.
 *
 * <p>The system property {@value #LIBRARY_PATH_PROPERTY} names the library file to load by its
 * absolute path. Without it the library is looked up on {@code java.library.path} under its
 * platform name: {@code tolo_backend-0.1.0} on Windows, {@code tolo_backend} elsewhere.
 */
public final class NativeLoader {
    /** System property holding an explicit path to the native library file. */
    public static final String LIBRARY_PATH_PROPERTY = "tolo.backend.library";

    private static boolean loaded;

    private NativeLoader() {}

    /** The library name for {@link System#loadLibrary} on this platform. */
    public static String libraryName() {
        String os = System.getProperty("os.name", "").toLowerCase(java.util.Locale.ROOT);
        return os.startsWith("windows") ? "tolo_backend-0.1.0" : "tolo_backend";
    }

    /** Loads the library unless it is loaded already; errors propagate as {@link UnsatisfiedLinkError}. */
    public static synchronized void load() {
        if (loaded) {
            return;
        }
        String explicit = System.getProperty(LIBRARY_PATH_PROPERTY);
        if (explicit != null && !explicit.isEmpty()) {
            System.load(new File(explicit).getAbsolutePath());
        } else {
            System.loadLibrary(libraryName());
        }
        loaded = true;
    }
}
