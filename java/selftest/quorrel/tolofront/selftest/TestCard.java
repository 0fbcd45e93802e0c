package quorrel.tolofront.selftest;

import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Font;
import java.awt.FontMetrics;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.awt.image.DataBufferInt;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.List;
import java.util.zip.CRC32;
import quorrel.tolofront.common.Rle32;

/**
 * The picture the self-test leaves on a display: colour bars, a grid, the words "tolo_backend
 * self-test", a few lines of facts, and where the last touch landed. Drawn with Java2D into a
 * direct buffer as BGRA, the form {@code sendFrame} takes in mode 1.
 */
final class TestCard {
    private static final Color[] BARS = {Color.WHITE, Color.YELLOW, Color.CYAN, Color.GREEN, Color.MAGENTA,
        Color.RED, Color.BLUE, Color.BLACK};
    private static final Color BACKGROUND = new Color(0x10223F);
    private static final Color GRID = new Color(0x2B4A7A);
    private static final Color TEXT = new Color(0xF2F5FA);
    private static final Color MARK = new Color(0xFF5050);

    private final int width;
    private final int height;
    private final BufferedImage image;
    private final int[] pixels;
    private final ByteBuffer bgra;

    TestCard(int width, int height) {
        this.width = width;
        this.height = height;
        this.image = new BufferedImage(width, height, BufferedImage.TYPE_INT_ARGB);
        this.pixels = ((DataBufferInt) image.getRaster().getDataBuffer()).getData();
        this.bgra = ByteBuffer.allocateDirect(width * height * 4).order(ByteOrder.LITTLE_ENDIAN);
    }

    /** Draws the card; {@code markX} below 0 draws no touch mark. Returns the BGRA buffer. */
    ByteBuffer draw(List<String> lines, int markX, int markY) {
        Graphics2D g = image.createGraphics();
        try {
            g.setRenderingHint(RenderingHints.KEY_TEXT_ANTIALIASING, RenderingHints.VALUE_TEXT_ANTIALIAS_OFF);
            g.setColor(BACKGROUND);
            g.fillRect(0, 0, width, height);
            g.setColor(GRID);
            int step = Math.max(8, Math.min(width, height) / 12);
            for (int x = 0; x < width; x += step) {
                g.drawLine(x, 0, x, height - 1);
            }
            for (int y = 0; y < height; y += step) {
                g.drawLine(0, y, width - 1, y);
            }
            g.setColor(TEXT);
            g.drawRect(0, 0, width - 1, height - 1);
            int barHeight = Math.max(4, height / 6);
            for (int i = 0; i < BARS.length; i++) {
                int x0 = i * width / BARS.length;
                int x1 = (i + 1) * width / BARS.length;
                g.setColor(BARS[i]);
                g.fillRect(x0, 1, x1 - x0, barHeight);
            }
            int titleSize = Math.max(8, Math.min(height / 8, width / 14));
            g.setFont(new Font(Font.SANS_SERIF, Font.BOLD, titleSize));
            g.setColor(TEXT);
            FontMetrics title = g.getFontMetrics();
            int y = barHeight + title.getAscent() + titleSize / 2;
            g.drawString("tolo_backend self-test", Math.max(2, (width - title.stringWidth("tolo_backend self-test")) / 2), y);
            int textSize = Math.max(7, titleSize / 2);
            g.setFont(new Font(Font.SANS_SERIF, Font.PLAIN, textSize));
            FontMetrics text = g.getFontMetrics();
            for (String line : lines) {
                y += text.getHeight() + textSize / 3;
                g.drawString(line, Math.max(2, (width - text.stringWidth(line)) / 2), y);
            }
            if (markX >= 0) {
                int r = Math.max(4, Math.min(width, height) / 30);
                g.setColor(MARK);
                g.setStroke(new BasicStroke(Math.max(1, r / 3f)));
                g.drawOval(markX - r, markY - r, 2 * r, 2 * r);
                g.drawLine(markX - 2 * r, markY, markX + 2 * r, markY);
                g.drawLine(markX, markY - 2 * r, markX, markY + 2 * r);
            }
        } finally {
            g.dispose();
        }
        bgra.clear();
        bgra.asIntBuffer().put(pixels);
        return bgra;
    }

    /** CRC-32 of the RGB565 picture the display shows for the last card (little-endian pixels). */
    long rgb565Crc32() {
        ByteBuffer rgb565 = ByteBuffer.allocate(pixels.length * 2).order(ByteOrder.LITTLE_ENDIAN);
        for (int p : pixels) {
            rgb565.putShort((short) rgb565(p));
        }
        CRC32 crc = new CRC32();
        crc.update(rgb565.array());
        return crc.getValue();
    }

    /**
     * Bytes of the last card's frame after its header, as the display receives them: the RGB565
     * picture, or its RLE32 form when the display asks for compression.
     */
    int payloadBytes(boolean compressed) {
        if (!compressed) {
            return pixels.length * 2;
        }
        int[] words = new int[pixels.length / 2];
        for (int i = 0; i < words.length; i++) {
            words[i] = rgb565(pixels[2 * i]) | rgb565(pixels[2 * i + 1]) << 16;
        }
        return Rle32.encodedWords(words, words.length) * 4;
    }

    // The library truncates each channel.
    private static int rgb565(int argb) {
        return ((argb >> 8) & 0xF800) | ((argb >> 5) & 0x07E0) | ((argb >> 3) & 0x001F);
    }
}
