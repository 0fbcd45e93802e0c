package quorrel.tolofront.demo;

import java.awt.BasicStroke;
import java.awt.Color;
import java.awt.Font;
import java.awt.GradientPaint;
import java.awt.Graphics2D;
import java.awt.RenderingHints;
import java.awt.image.BufferedImage;
import java.awt.image.DataBufferInt;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.IntBuffer;
import java.util.TimeZone;
import quorrel.tolofront.nativeinterface.TouchReport;
import quorrel.tolofront.nativeinterface.ZELKUSBDeviceTouch;

/**
 * A live scene drawn with Java2D: a title, the display's facts, a scrolling wave, a bouncing ball,
 * an analogue and a digital clock, the frame number, and a mark where each touch landed. Everything
 * is made once; a frame reuses the image, the graphics, the text buffers and the output buffer.
 */
final class Scene implements FrameSource {
    private static final int MARKS = 12;
    private static final int TRAIL = 64;
    private static final Color BACKGROUND = new Color(0x0E1A2E);
    private static final Color PANEL = new Color(0x17294A);
    private static final Color TEXT = new Color(0xF2F5FA);
    private static final Color DIM_TEXT = new Color(0x9FB3D1);
    private static final Color WAVE = new Color(0x4FD1C5);
    private static final Color BALL = new Color(0xF6AD55);
    private static final Color HAND = new Color(0xE2E8F0);
    private static final Color SECOND_HAND = new Color(0xFC8181);
    private static final Color MARK = new Color(0xF56565);
    private static final Color MARK_UP = new Color(0x68D391);
    private static final Color PRESSED = new Color(255, 80, 80, 90);

    private final int width;
    private final int height;
    private final float scale;
    private final String title;
    private String facts;
    private final BufferedImage image;
    private final int[] pixels;
    private final Graphics2D g;
    private final ByteBuffer bgra;
    private final IntBuffer bgraInts;
    private final Font titleFont;
    private final Font textFont;
    private final Font clockFont;
    private final Font markFont;
    private final BasicStroke thin;
    private final BasicStroke thick;
    private final GradientPaint header;
    private final TimeZone zone = TimeZone.getDefault();
    private final char[] text = new char[64];
    private final int[] waveX;
    private final int[] waveY;

    // Touch range of the panel; no scaling when it is empty.
    private int xMin;
    private int xMax;
    private int yMin;
    private int yMax;

    private final int[] markX = new int[MARKS];
    private final int[] markY = new int[MARKS];
    private final int[] markNumber = new int[MARKS];
    private final boolean[] markDown = new boolean[MARKS];
    private int marks;
    // The path of the latest touch, so a drag shows where the finger went.
    private final int[] trailX = new int[TRAIL];
    private final int[] trailY = new int[TRAIL];
    private int trail;
    private boolean pressed;
    private int touches;
    private long frame;

    Scene(int width, int height, String title, String facts, int xMin, int xMax, int yMin, int yMax) {
        this.width = width;
        this.height = height;
        this.scale = Math.min(width / 800f, height / 480f);
        this.title = title;
        this.facts = facts;
        this.xMin = xMin;
        this.xMax = xMax;
        this.yMin = yMin;
        this.yMax = yMax;
        image = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
        pixels = ((DataBufferInt) image.getRaster().getDataBuffer()).getData();
        g = image.createGraphics();
        g.setRenderingHint(RenderingHints.KEY_ANTIALIASING, RenderingHints.VALUE_ANTIALIAS_ON);
        g.setRenderingHint(RenderingHints.KEY_TEXT_ANTIALIASING, RenderingHints.VALUE_TEXT_ANTIALIAS_ON);
        g.setRenderingHint(RenderingHints.KEY_STROKE_CONTROL, RenderingHints.VALUE_STROKE_PURE);
        // Little-endian ints of 0x00RRGGBB lie in memory as B, G, R, 0: the BGRA that sendFrame takes.
        bgra = ByteBuffer.allocateDirect(width * height * 4).order(ByteOrder.LITTLE_ENDIAN);
        bgraInts = bgra.asIntBuffer();
        titleFont = new Font(Font.SANS_SERIF, Font.BOLD, px(30));
        textFont = new Font(Font.SANS_SERIF, Font.PLAIN, px(17));
        clockFont = new Font(Font.MONOSPACED, Font.BOLD, px(40));
        markFont = new Font(Font.SANS_SERIF, Font.BOLD, px(14));
        thin = new BasicStroke(Math.max(1f, 2f * scale));
        thick = new BasicStroke(Math.max(2f, 5f * scale), BasicStroke.CAP_ROUND, BasicStroke.JOIN_ROUND);
        header = new GradientPaint(0, 0, new Color(0x2B6CB0), width, 0, new Color(0x553C9A));
        int points = Math.max(2, width / 4);
        waveX = new int[points];
        waveY = new int[points];
    }

    /** The same for a panel, or no panel (null). */
    Scene(int width, int height, String title, String facts, ZELKUSBDeviceTouch touch) {
        this(width, height, title, facts, touch == null ? 0 : touch.xMin, touch == null ? 0 : touch.xMax,
                touch == null ? 0 : touch.yMin, touch == null ? 0 : touch.yMax);
    }

    @Override
    public FrameSource adapt(int newWidth, int newHeight, String newFacts, ZELKUSBDeviceTouch touch) {
        pressed = false;
        if (newWidth == width && newHeight == height) {
            facts = newFacts;
            xMin = touch == null ? 0 : touch.xMin;
            xMax = touch == null ? 0 : touch.xMax;
            yMin = touch == null ? 0 : touch.yMin;
            yMax = touch == null ? 0 : touch.yMax;
            return this;
        }
        // Another size: the frame count, the touches and the marks go on, scaled to the new size.
        Scene next = new Scene(newWidth, newHeight, title, newFacts, touch);
        next.frame = frame;
        next.touches = touches;
        next.marks = marks;
        for (int i = 0; i < MARKS; i++) {
            next.markX[i] = (int) ((long) markX[i] * newWidth / width);
            next.markY[i] = (int) ((long) markY[i] * newHeight / height);
            next.markNumber[i] = markNumber[i];
            next.markDown[i] = false;
        }
        close();
        return next;
    }

    private int px(float v) {
        return Math.max(1, Math.round(v * scale));
    }

    @Override
    public String describe() {
        return "a live Java2D scene, " + width + "x" + height;
    }

    @Override
    public IntBuffer pixels() {
        return bgraInts;
    }

    int touches() {
        return touches;
    }

    @Override
    public ByteBuffer nextFrame(long nowMillis) {
        frame++;
        double t = nowMillis / 1000.0;
        g.setColor(BACKGROUND);
        g.fillRect(0, 0, width, height);
        drawHeader();
        drawWave(t);
        drawBall(t);
        drawClock(nowMillis);
        drawCounters();
        drawMarks();
        bgraInts.clear();
        bgraInts.put(pixels);
        bgra.clear();
        return bgra;
    }

    private void drawHeader() {
        int band = px(78);
        g.setPaint(header);
        g.fillRect(0, 0, width, band);
        g.setColor(TEXT);
        g.setFont(titleFont);
        g.drawString(title, px(20), px(38));
        g.setFont(textFont);
        g.setColor(DIM_TEXT);
        g.drawString(facts, px(20), px(64));
    }

    private void drawWave(double t) {
        int top = px(100);
        int h = px(150);
        int right = width - px(300);
        g.setColor(PANEL);
        g.fillRoundRect(px(20), top, right - px(20), h, px(16), px(16));
        int n = 0;
        int left = px(30);
        int span = right - px(10) - left;
        for (int i = 0; i < waveX.length && n < waveX.length; i++) {
            int x = left + (int) ((long) span * i / (waveX.length - 1));
            double phase = x / (40.0 * scale) - t * 3.0;
            waveX[n] = x;
            waveY[n] = top + h / 2 + (int) (Math.sin(phase) * Math.cos(phase * 0.31 + t) * (h / 2 - px(12)));
            n++;
        }
        g.setColor(WAVE);
        g.setStroke(thick);
        g.drawPolyline(waveX, waveY, n);
        g.setStroke(thin);
    }

    private void drawBall(double t) {
        int r = px(22);
        int left = px(20);
        int top = px(270);
        int w = width - px(300) - left - 2 * r;
        int h = height - top - px(20) - 2 * r;
        g.setColor(PANEL);
        g.fillRoundRect(left, top, w + 2 * r, h + 2 * r, px(16), px(16));
        double fx = (t * 0.37) % 2.0;
        double fy = (t * 0.61) % 2.0;
        int x = left + (int) ((fx < 1 ? fx : 2 - fx) * w);
        int y = top + (int) ((fy < 1 ? fy : 2 - fy) * h);
        g.setColor(BALL);
        g.fillOval(x, y, 2 * r, 2 * r);
    }

    private void drawClock(long nowMillis) {
        long local = nowMillis + zone.getOffset(nowMillis);
        long dayMillis = Math.floorMod(local, 86_400_000L);
        int hours = (int) (dayMillis / 3_600_000L);
        int minutes = (int) (dayMillis / 60_000L % 60);
        int seconds = (int) (dayMillis / 1000L % 60);
        int millis = (int) (dayMillis % 1000L);

        int r = px(95);
        int cx = width - px(150);
        int cy = px(100) + r + px(10);
        g.setColor(PANEL);
        g.fillOval(cx - r, cy - r, 2 * r, 2 * r);
        g.setColor(DIM_TEXT);
        g.setStroke(thin);
        for (int i = 0; i < 12; i++) {
            double a = Math.PI * i / 6;
            g.drawLine(cx + (int) (Math.sin(a) * r * 0.82), cy - (int) (Math.cos(a) * r * 0.82),
                    cx + (int) (Math.sin(a) * r * 0.94), cy - (int) (Math.cos(a) * r * 0.94));
        }
        double sec = seconds + millis / 1000.0;
        double min = minutes + sec / 60.0;
        double hour = hours % 12 + min / 60.0;
        g.setStroke(thick);
        g.setColor(HAND);
        hand(cx, cy, hour / 12.0, r * 0.5);
        hand(cx, cy, min / 60.0, r * 0.75);
        g.setStroke(thin);
        g.setColor(SECOND_HAND);
        hand(cx, cy, sec / 60.0, r * 0.85);

        int n = 0;
        n = two(hours, n);
        text[n++] = ':';
        n = two(minutes, n);
        text[n++] = ':';
        n = two(seconds, n);
        g.setFont(clockFont);
        g.setColor(TEXT);
        g.drawChars(text, 0, n, cx - px(92), cy + r + px(52));
    }

    private void hand(int cx, int cy, double turn, double length) {
        double a = turn * 2 * Math.PI;
        g.drawLine(cx, cy, cx + (int) (Math.sin(a) * length), cy - (int) (Math.cos(a) * length));
    }

    private int two(int value, int at) {
        text[at] = (char) ('0' + value / 10);
        text[at + 1] = (char) ('0' + value % 10);
        return at + 2;
    }

    private void drawCounters() {
        g.setFont(textFont);
        g.setColor(DIM_TEXT);
        int n = put("frame ", 0);
        n = putNumber(frame, n);
        n = put("   touches ", n);
        n = putNumber(touches, n);
        g.drawChars(text, 0, n, width - px(280), height - px(22));
    }

    private int put(String s, int at) {
        s.getChars(0, s.length(), text, at);
        return at + s.length();
    }

    private int putNumber(long value, int at) {
        int digits = 1;
        for (long v = value; v >= 10; v /= 10) {
            digits++;
        }
        for (int i = digits - 1; i >= 0; i--) {
            text[at + i] = (char) ('0' + value % 10);
            value /= 10;
        }
        return at + digits;
    }

    private void drawMarks() {
        int r = px(18);
        g.setFont(markFont);
        if (trail > 1) {
            g.setColor(pressed ? MARK : MARK_UP);
            g.setStroke(thick);
            g.drawPolyline(trailX, trailY, trail);
        }
        for (int k = 0; k < Math.min(marks, MARKS); k++) {
            int i = (marks - 1 - k) % MARKS;
            int x = markX[i];
            int y = markY[i];
            boolean current = k == 0 && pressed;
            if (current) {
                g.setColor(PRESSED);
                g.fillOval(x - 2 * r, y - 2 * r, 4 * r, 4 * r);
            }
            g.setColor(markDown[i] ? MARK : MARK_UP);
            g.setStroke(thin);
            g.drawOval(x - r, y - r, 2 * r, 2 * r);
            g.drawLine(x - r - px(6), y, x + r + px(6), y);
            g.drawLine(x, y - r - px(6), x, y + r + px(6));
            int n = putNumber(markNumber[i], 0);
            g.drawChars(text, 0, n, x + r, y - r);
        }
    }

    @Override
    public void touch(TouchReport report) {
        int x = toPixel(report.x, xMin, xMax, width);
        int y = toPixel(report.y, yMin, yMax, height);
        boolean down = report.downUp != 0;
        if (down && !pressed) {
            touches++;
            int i = marks % MARKS;
            marks++;
            markNumber[i] = touches;
            place(i, x, y, true);
            trail = 0;
            follow(x, y);
        } else if (marks > 0) {
            place((marks - 1) % MARKS, x, y, down);
            follow(x, y);
        }
        pressed = down;
    }

    private void follow(int x, int y) {
        if (trail > 0 && trailX[trail - 1] == x && trailY[trail - 1] == y) {
            return;
        }
        int i = Math.min(trail, TRAIL - 1);
        trailX[i] = x;
        trailY[i] = y;
        trail = i + 1;
    }

    private void place(int i, int x, int y, boolean down) {
        markX[i] = x;
        markY[i] = y;
        markDown[i] = down;
    }

    /** Panel coordinate to pixel, rounded to the nearest; the panel's range spans the screen. */
    static int toPixel(int value, int min, int max, int size) {
        if (max <= min) {
            return Math.max(0, Math.min(size - 1, value));
        }
        long v = Math.max(min, Math.min(max, value)) - (long) min;
        return (int) ((v * (size - 1) * 2 + (max - min)) / (2L * (max - min)));
    }

    @Override
    public void close() {
        g.dispose();
    }
}
