package quorrel.tolofront.nativeinterface;

/** Presses named keys with modifiers into the focused window (Windows only). */
public final class KeySender {
    static {
        NativeLoader.load();
    }

    private KeySender() {}

    /**
     * Presses and releases a key by name ("A", "7", "F5", "ENTER", "PAGE_UP", "COMMA", ...),
     * inside a chord of the modifiers whose flags are non-zero. An unknown name sends nothing.
     */
    public static native void sendKey(String keyName, int shift, int ctrl, int alt, int win);
}
