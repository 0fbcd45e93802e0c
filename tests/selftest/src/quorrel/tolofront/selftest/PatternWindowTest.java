package quorrel.tolofront.selftest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;

import java.awt.Graphics2D;
import java.awt.GraphicsEnvironment;
import java.awt.Point;
import java.awt.Rectangle;
import java.awt.Robot;
import java.awt.event.InputEvent;
import java.awt.event.KeyEvent;
import java.awt.image.BufferedImage;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * The self-test's window on a real X server, read back and driven the way the capture and input
 * steps expect: a picture of the whole window, frame included, scaled to the capture size shows the
 * pattern; a click and a key land where the window says they did.
 */
class PatternWindowTest {
    private PatternWindow window;
    private Robot robot;

    @BeforeEach
    void open() throws Exception {
        assumeFalse(GraphicsEnvironment.isHeadless(), "needs an X server");
        window = new PatternWindow("pattern window test");
        window.show(Worker.CAPTURE_WIDTH, Worker.CAPTURE_HEIGHT);
        robot = new Robot();
        robot.setAutoDelay(20);
    }

    @AfterEach
    void close() {
        if (window != null) {
            window.close();
        }
    }

    private static ByteBuffer bgra(BufferedImage picture, int width, int height) {
        BufferedImage scaled = new BufferedImage(width, height, BufferedImage.TYPE_INT_ARGB);
        Graphics2D g = scaled.createGraphics();
        g.drawImage(picture, 0, 0, width, height, null);
        g.dispose();
        ByteBuffer buffer = ByteBuffer.allocateDirect(width * height * 4).order(ByteOrder.LITTLE_ENDIAN);
        buffer.asIntBuffer().put(scaled.getRGB(0, 0, width, height, null, 0, width));
        return buffer;
    }

    @Test
    void aPictureOfTheWindowShowsThePatternAndOthersDoNot() throws Exception {
        Rectangle bounds = window.bounds();
        BufferedImage picture = robot.createScreenCapture(bounds);
        assertNull(PatternWindow.checkPattern(bgra(picture, Worker.CAPTURE_WIDTH, Worker.CAPTURE_HEIGHT),
                Worker.CAPTURE_WIDTH, Worker.CAPTURE_HEIGHT), "the window at " + bounds);

        // Upside down: the colours are there, in the wrong places.
        BufferedImage flipped = new BufferedImage(picture.getWidth(), picture.getHeight(), BufferedImage.TYPE_INT_ARGB);
        Graphics2D g = flipped.createGraphics();
        g.drawImage(picture, 0, picture.getHeight(), picture.getWidth(), -picture.getHeight(), null);
        g.dispose();
        assertEquals("the pattern's colours are there but not in their places",
                PatternWindow.checkPattern(bgra(flipped, 160, 120), 160, 120));

        // The top left of the pattern: only red.
        Rectangle content = window.contentOnScreen();
        BufferedImage corner = robot.createScreenCapture(
                new Rectangle(content.x, content.y, content.width / 4, content.height / 4));
        assertEquals("too little of the pattern's colours: green 0%, blue 0%, yellow 0%",
                PatternWindow.checkPattern(bgra(corner, 64, 48), 64, 48));
    }

    @Test
    void aClickAndAKeyArriveWhereTheWindowSaysTheyDid() throws Exception {
        Rectangle content = window.contentOnScreen();
        Point at = new Point(content.x + content.width * 3 / 10, content.y + content.height * 7 / 10);
        robot.mouseMove(at.x, at.y);
        robot.mousePress(InputEvent.BUTTON1_DOWN_MASK);
        robot.mouseRelease(InputEvent.BUTTON1_DOWN_MASK);
        PatternWindow.Click click = window.awaitClick(3000);
        assertNotNull(click, "no click arrived");
        assertEquals(0.3, click.fx(), 0.02);
        assertEquals(0.7, click.fy(), 0.02);

        assertTrue(window.focus(3000), "the window did not take the focus");
        robot.keyPress(KeyEvent.VK_SHIFT);
        robot.keyPress(KeyEvent.VK_K);
        robot.keyRelease(KeyEvent.VK_K);
        robot.keyRelease(KeyEvent.VK_SHIFT);
        PatternWindow.Key key = window.awaitKey(3000);
        assertNotNull(key, "no key arrived");
        assertEquals(KeyEvent.VK_K, key.code());
        assertTrue(key.shift());
    }
}
