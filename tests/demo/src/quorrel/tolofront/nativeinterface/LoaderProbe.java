package quorrel.tolofront.nativeinterface;

/** Loads the library the way an application does, by first use of a class, and says from where. */
public final class LoaderProbe {
    private LoaderProbe() {}

    public static void main(String[] args) {
        try {
            ZELKUSBDeviceScreen.getSerialNumbers();
        } catch (UnsatisfiedLinkError e) {
            System.out.println("failed: " + e.getMessage());
            System.exit(3);
        }
        System.out.println("loaded " + NativeLoader.loadedLibrary());
    }
}
