package quorrel.tolofront.demo;

import java.nio.ByteBuffer;
import java.nio.IntBuffer;
import quorrel.tolofront.nativeinterface.TouchReport;
import quorrel.tolofront.nativeinterface.ZELKUSBDeviceTouch;

/** Where the demo's frames come from, and where the touches go. */
interface FrameSource extends AutoCloseable {
    /**
     * The next frame, BGRA at the display's size, rows packed, top row first; null when there is
     * nothing new to send. The buffer stays valid until the next call.
     */
    ByteBuffer nextFrame(long nowMillis);

    /** The frame last returned, as little-endian ints (each reads 0xAARRGGBB). */
    IntBuffer pixels();

    /** One touch sample from the panel, in the panel's own coordinates. */
    void touch(TouchReport report);

    /**
     * The source for a display that has come back, perhaps at another size, with other facts or
     * another panel (null: none): this one changed to fit, or a new one that goes on where this one
     * was (this one is then closed).
     */
    FrameSource adapt(int width, int height, String facts, ZELKUSBDeviceTouch touch);

    /** A line saying what is shown. */
    String describe();

    @Override
    void close();
}
