package quorrel.tolofront.demo;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.IntBuffer;
import java.nio.ShortBuffer;
import java.util.zip.CRC32;
import quorrel.tolofront.common.Rle32;

/**
 * What the display should receive for one BGRA frame, worked out on the Java side: the RGB565
 * image the library converts it to (its CRC-32, to compare with what a display decoded) and the
 * payload length of the frame on the wire (RLE32 when the display asks for compression).
 * All buffers are made once; measuring a frame allocates nothing.
 */
final class FrameFacts {
    private final int pixels;
    private final boolean compressed;
    private final ByteBuffer rgb565Bytes;
    private final ShortBuffer rgb565;
    private final int[] words;
    private final CRC32 crc = new CRC32();

    private long crc32;
    private int payloadBytes;

    FrameFacts(int width, int height, boolean compressed) {
        this.pixels = width * height;
        this.compressed = compressed;
        this.rgb565Bytes = ByteBuffer.allocateDirect(pixels * 2).order(ByteOrder.LITTLE_ENDIAN);
        this.rgb565 = rgb565Bytes.asShortBuffer();
        this.words = new int[pixels / 2];
    }

    /** Measures one frame; {@code bgra} is a little-endian int view, so each int reads 0xAARRGGBB. */
    void measure(IntBuffer bgra) {
        for (int i = 0; i < pixels; i++) {
            int p = bgra.get(i);
            // Truncating conversion, as the library does it.
            int value = ((p >> 8) & 0xF800) | ((p >> 5) & 0x07E0) | ((p >> 3) & 0x001F);
            rgb565.put(i, (short) value);
            if ((i & 1) == 1) {
                words[i >> 1] = (words[i >> 1] & 0xFFFF) | (value << 16);
            } else if (i >> 1 < words.length) {
                words[i >> 1] = value;
            }
        }
        crc.reset();
        rgb565Bytes.clear();
        crc.update(rgb565Bytes);
        crc32 = crc.getValue();
        payloadBytes = compressed ? Rle32.encodedWords(words, words.length) * 4 : pixels * 2;
    }

    /** CRC-32 of the RGB565 image of the last measured frame, little-endian pixels. */
    long crc32() {
        return crc32;
    }

    /** Bytes behind the 12-byte frame header for the last measured frame. */
    int payloadBytes() {
        return payloadBytes;
    }

    /** Bytes of the raw RGB565 image. */
    int rawBytes() {
        return pixels * 2;
    }
}
