package quorrel.tolofront.selftest;

import java.awt.Color;
import java.awt.Dimension;
import java.awt.EventQueue;
import java.awt.Graphics;
import java.awt.event.KeyAdapter;
import java.awt.event.KeyEvent;
import java.awt.event.MouseAdapter;
import java.awt.event.MouseEvent;
import java.lang.reflect.InvocationTargetException;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReference;
import javax.swing.JFrame;
import javax.swing.JPanel;
import javax.swing.WindowConstants;

/**
 * The self-test's own window: four coloured quadrants (red, green / blue, yellow) that a capture
 * must show, and a record of the first click and key press it receives.
 */
final class PatternWindow {
    static final Color TOP_LEFT = new Color(255, 0, 0);
    static final Color TOP_RIGHT = new Color(0, 255, 0);
    static final Color BOTTOM_LEFT = new Color(0, 0, 255);
    static final Color BOTTOM_RIGHT = new Color(255, 255, 0);

    /** A click, in fractions of the pattern's width and height. */
    record Click(double fx, double fy, int x, int y) {}

    /** A key press as Java saw it. */
    record Key(int code, boolean shift) {}

    private final String title;
    private JFrame frame;
    private JPanel pattern;
    private final AtomicReference<Click> click = new AtomicReference<>();
    private final AtomicReference<Key> key = new AtomicReference<>();
    private volatile CountDownLatch clicked = new CountDownLatch(1);
    private volatile CountDownLatch pressed = new CountDownLatch(1);

    PatternWindow(String title) {
        this.title = title;
    }

    String title() {
        return title;
    }

    /** Shows the window and waits until it is on the screen. */
    void show(int width, int height) throws InterruptedException {
        onEventThread(() -> {
            frame = new JFrame(title);
            frame.setDefaultCloseOperation(WindowConstants.DISPOSE_ON_CLOSE);
            pattern = new JPanel() {
                private static final long serialVersionUID = 1L;

                @Override
                protected void paintComponent(Graphics g) {
                    int w = getWidth();
                    int h = getHeight();
                    g.setColor(TOP_LEFT);
                    g.fillRect(0, 0, w / 2, h / 2);
                    g.setColor(TOP_RIGHT);
                    g.fillRect(w / 2, 0, w - w / 2, h / 2);
                    g.setColor(BOTTOM_LEFT);
                    g.fillRect(0, h / 2, w / 2, h - h / 2);
                    g.setColor(BOTTOM_RIGHT);
                    g.fillRect(w / 2, h / 2, w - w / 2, h - h / 2);
                }
            };
            pattern.setPreferredSize(new Dimension(width, height));
            pattern.setFocusable(true);
            pattern.addMouseListener(new MouseAdapter() {
                @Override
                public void mousePressed(MouseEvent e) {
                    if (e.getButton() == MouseEvent.BUTTON1 && click.compareAndSet(null, new Click(
                            e.getX() / (double) pattern.getWidth(), e.getY() / (double) pattern.getHeight(), e.getX(), e.getY()))) {
                        clicked.countDown();
                    }
                }
            });
            pattern.addKeyListener(new KeyAdapter() {
                @Override
                public void keyPressed(KeyEvent e) {
                    if (e.getKeyCode() != KeyEvent.VK_SHIFT && key.compareAndSet(null, new Key(e.getKeyCode(), e.isShiftDown()))) {
                        pressed.countDown();
                    }
                }
            });
            frame.setContentPane(pattern);
            frame.pack();
            frame.setLocation(80, 80);
            frame.setAlwaysOnTop(true);
            frame.setVisible(true);
        });
        // Painted and mapped: wait until the pattern shows on the screen.
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(5);
        while (System.nanoTime() < end && !onEventThreadGet(() -> pattern.isShowing())) {
            Thread.sleep(20);
        }
        Thread.sleep(300);
    }

    /** Brings the window to the front and gives the pattern the focus; true when it has it. */
    boolean focus(long millis) throws InterruptedException {
        onEventThread(() -> {
            frame.toFront();
            frame.requestFocus();
            pattern.requestFocusInWindow();
        });
        long end = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(millis);
        while (System.nanoTime() < end) {
            if (onEventThreadGet(() -> pattern.isFocusOwner())) {
                return true;
            }
            Thread.sleep(20);
        }
        return false;
    }

    /** The whole window on the screen, frame included. */
    java.awt.Rectangle bounds() throws InterruptedException {
        java.awt.Rectangle[] r = new java.awt.Rectangle[1];
        onEventThread(() -> r[0] = frame.getBounds());
        return r[0];
    }

    /** The pattern on the screen. */
    java.awt.Rectangle contentOnScreen() throws InterruptedException {
        java.awt.Rectangle[] r = new java.awt.Rectangle[1];
        onEventThread(() -> r[0] = new java.awt.Rectangle(pattern.getLocationOnScreen(), pattern.getSize()));
        return r[0];
    }

    Click awaitClick(long millis) throws InterruptedException {
        clicked.await(millis, TimeUnit.MILLISECONDS);
        return click.get();
    }

    Key awaitKey(long millis) throws InterruptedException {
        pressed.await(millis, TimeUnit.MILLISECONDS);
        return key.get();
    }

    void close() {
        try {
            onEventThread(() -> {
                if (frame != null) {
                    frame.dispose();
                }
            });
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    private static void onEventThread(Runnable action) throws InterruptedException {
        try {
            EventQueue.invokeAndWait(action);
        } catch (InvocationTargetException e) {
            throw new IllegalStateException(e.getCause());
        }
    }

    private static boolean onEventThreadGet(java.util.function.BooleanSupplier value) throws InterruptedException {
        boolean[] result = new boolean[1];
        onEventThread(() -> result[0] = value.getAsBoolean());
        return result[0];
    }

    /**
     * Finds the four quadrants in a captured BGRA picture: each colour must cover a tenth of it, and
     * their centres must sit in the pattern's arrangement. Returns null when they do, otherwise what
     * was found instead.
     */
    static String checkPattern(java.nio.ByteBuffer bgra, int width, int height) {
        Color[] colours = {TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT, BOTTOM_RIGHT};
        long[] count = new long[4];
        long[] sumX = new long[4];
        long[] sumY = new long[4];
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                int i = (y * width + x) * 4;
                int b = bgra.get(i) & 0xFF;
                int g = bgra.get(i + 1) & 0xFF;
                int r = bgra.get(i + 2) & 0xFF;
                for (int c = 0; c < 4; c++) {
                    if (near(r, colours[c].getRed()) && near(g, colours[c].getGreen()) && near(b, colours[c].getBlue())) {
                        count[c]++;
                        sumX[c] += x;
                        sumY[c] += y;
                    }
                }
            }
        }
        String[] names = {"red", "green", "blue", "yellow"};
        long total = (long) width * height;
        StringBuilder missing = new StringBuilder();
        double[] cx = new double[4];
        double[] cy = new double[4];
        for (int c = 0; c < 4; c++) {
            if (count[c] * 10 < total) {
                missing.append(missing.length() == 0 ? "" : ", ").append(names[c]).append(' ')
                        .append(100 * count[c] / Math.max(1, total)).append('%');
                continue;
            }
            cx[c] = sumX[c] / (double) count[c];
            cy[c] = sumY[c] / (double) count[c];
        }
        if (missing.length() > 0) {
            return "too little of the pattern's colours: " + missing;
        }
        boolean arranged = cx[0] < cx[1] && cx[2] < cx[3] && cy[0] < cy[2] && cy[1] < cy[3];
        return arranged ? null : "the pattern's colours are there but not in their places";
    }

    private static boolean near(int value, int wanted) {
        return Math.abs(value - wanted) <= 24;
    }
}
