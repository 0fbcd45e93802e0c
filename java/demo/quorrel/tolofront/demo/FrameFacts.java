package quorrel.tolofront.demo;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.IntBuffer;
import java.nio.ShortBuffer;
import java.util.zip.CRC32;

/**
 * What the display should receive for one BGRA frame, worked out on the Java side: the RGB565
 * image the library converts it to (its CRC-32, to compare with what a display decoded) and the
 * payload length of the frame on the wire (RLE32 when the display asks for compression).
 * All buffers are made once; measuring a frame allocates nothing.
 */
final class FrameFacts {
    private static final int MAX_LITERAL = 128;
    private static final int MAX_RUN = 130;
    private static final int MIN_RUN = 3;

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
        payloadBytes = compressed ? rle32Words(words, words.length) * 4 : pixels * 2;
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

    /**
     * Length in words of the RLE32 encoding of {@code w[0..n)}: runs of 3 to 130 equal words take
     * 2 words, literals of 1 to 128 words take one more than their length, and a literal ends
     * before the first place where 3 equal words begin.
     */
    static int rle32Words(int[] w, int n) {
        int out = 0;
        int i = 0;
        while (i < n) {
            int run = runAt(w, n, i);
            if (run >= MIN_RUN) {
                out += 2;
                i += run;
                continue;
            }
            int k = 0;
            int j = i;
            while (true) {
                if (j == n - 1) {
                    k++;
                    break;
                }
                if (j + 2 < n && w[j + 1] == w[j] && w[j + 2] == w[j]) {
                    break;
                }
                k++;
                j++;
                if (k == MAX_LITERAL) {
                    break;
                }
            }
            out += 1 + k;
            i += k;
        }
        return out;
    }

    private static int runAt(int[] w, int n, int i) {
        int r = 1;
        while (i + r < n && r < MAX_RUN && w[i + r] == w[i]) {
            r++;
        }
        return r;
    }
}
