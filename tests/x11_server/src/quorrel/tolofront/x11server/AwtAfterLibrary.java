package quorrel.tolofront.x11server;

import java.awt.Color;
import java.awt.Frame;
import java.nio.ByteBuffer;
import java.util.concurrent.TimeUnit;
import quorrel.tolofront.nativeinterface.AppWindow;
import quorrel.tolofront.nativeinterface.CaptureWindow;

/**
 * The library reaches the X server first, then AWT starts (and installs its own X error handler);
 * a capture of an AWT window must still deliver frames where the server cannot attach the
 * library's shared memory. Exits 0 when a frame with the window's colour arrived.
 */
public final class AwtAfterLibrary {
    private static final String TITLE = "tolo AWT probe";
    // Blue, green, red in the buffer's byte order.
    private static final Color COLOUR = new Color(0x30, 0x60, 0x90);

    // Shrinking averages whatever the frame drew near the centre too.
    private static boolean near(byte value, int expected) {
        return Math.abs((value & 0xFF) - expected) <= 8;
    }

    public static void main(String[] args) throws Exception {
        if (AppWindow.getCurrentAppWindows() == null) {
            System.out.println("FAIL: no listing before AWT starts");
            System.exit(1);
        }
        Frame frame = new Frame(TITLE);
        frame.setBackground(COLOUR);
        frame.setSize(160, 120);
        frame.setVisible(true);

        long handle = 0;
        final long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (handle == 0 && System.nanoTime() < end) {
            AppWindow[] windows = AppWindow.getCurrentAppWindows();
            for (AppWindow window : windows == null ? new AppWindow[0] : windows) {
                if (TITLE.equals(window.windowTitle)) {
                    handle = window.windowHandle;
                }
            }
            Thread.sleep(20);
        }
        if (handle == 0) {
            System.out.println("FAIL: the AWT window is not listed");
            System.exit(1);
        }
        CaptureWindow capture = CaptureWindow.initCaptureWindow(16, 12, handle);
        if (capture == null) {
            System.out.println("FAIL: no capture of the AWT window");
            System.exit(1);
        }
        final int centre = (6 * 16 + 8) * 4;
        boolean coloured = false;
        int frames = 0;
        int last = 0;
        while (!coloured && System.nanoTime() < end + TimeUnit.SECONDS.toNanos(5)) {
            last = CaptureWindow.captureWindow(capture);
            if (last == 0) {
                frames++;
                ByteBuffer pixels = capture.captureBuffer;
                coloured = near(pixels.get(centre), COLOUR.getBlue())
                    && near(pixels.get(centre + 1), COLOUR.getGreen())
                    && near(pixels.get(centre + 2), COLOUR.getRed());
            }
            Thread.sleep(10);
        }
        ByteBuffer seen = capture.captureBuffer;
        System.out.printf("%d frames, last answer %d, centre pixel %02x %02x %02x%n", frames, last,
            seen.get(centre) & 0xFF, seen.get(centre + 1) & 0xFF, seen.get(centre + 2) & 0xFF);
        CaptureWindow.closeCaptureWindow(capture);
        frame.dispose();
        if (!coloured) {
            System.out.println("FAIL: no frame with the window's colour arrived");
            System.exit(1);
        }
        System.out.println("a frame with the window's colour arrived");
        System.exit(0);
    }
}
