package quorrel.tolofront.nativeinterface;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.Random;
import java.util.zip.CRC32;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import quorrel.tolofront.testsupport.VirtualUsb;

class SendFrameTest {
    private final VirtualUsb bench = VirtualUsb.shared();
    private ZELKUSBDeviceScreen screen;
    private int id;

    @AfterEach
    void tearDown() {
        if (screen != null) {
            ZELKUSBDeviceScreen.closeDevice(screen.usbInfoHandle);
        }
        bench.removeAll();
    }

    private void open(String settings) {
        id = bench.add("serial=SN-FRAME fw=1.9.0 " + settings);
        screen = ZELKUSBDeviceScreen.openDevice("SN-FRAME");
        assertNotNull(screen);
    }

    private int send(ByteBuffer buffer, int mode) {
        return ZELKUSBDeviceScreen.sendFrame(screen.usbInfoHandle, buffer, screen.screenWidth,
                screen.screenHeight, mode);
    }

    private static ByteBuffer bgraFrame(int width, int height, long seed) {
        ByteBuffer frame = ByteBuffer.allocateDirect(width * height * 4);
        Random random = new Random(seed);
        for (int i = 0; i < width * height; i++) {
            boolean flat = i < width * height / 3;
            frame.put((byte) (flat ? 0x40 : random.nextInt()));
            frame.put((byte) (flat ? 0x80 : random.nextInt()));
            frame.put((byte) (flat ? 0xC0 : random.nextInt()));
            frame.put((byte) random.nextInt()); // alpha never matters
        }
        return frame.clear();
    }

    /** CRC-32 of the RGB565 image the display should show for these BGRA pixels. */
    static long expectedCrc(ByteBuffer bgra, int pixels) {
        byte[] rgb565 = new byte[pixels * 2];
        for (int i = 0; i < pixels; i++) {
            int b = bgra.get(i * 4) & 0xFF;
            int g = bgra.get(i * 4 + 1) & 0xFF;
            int r = bgra.get(i * 4 + 2) & 0xFF;
            int value = ((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3);
            rgb565[i * 2] = (byte) value;
            rgb565[i * 2 + 1] = (byte) (value >> 8);
        }
        CRC32 crc = new CRC32();
        crc.update(rgb565);
        return crc.getValue();
    }

    @ParameterizedTest
    @CsvSource({"0, 0", "0, 1", "1, 0", "1, 1"})
    void bgraFramesArriveAsSent(int compress, int scramble) {
        open("width=96 height=40 compress=" + compress + " scramble=" + scramble);
        for (long seed = 1; seed <= 2; seed++) {
            ByteBuffer frame = bgraFrame(96, 40, seed);
            assertEquals(0, send(frame, 1));
            VirtualUsb.Frame shown = bench.frame(id);
            assertTrue(shown.ok(), shown.reason());
            assertEquals(compress == 1, shown.compressed());
            assertEquals(scramble == 1, shown.scrambled());
            assertEquals(expectedCrc(frame, 96 * 40), shown.crc32());
        }
    }

    @ParameterizedTest
    @CsvSource({"0, 0", "1, 1"})
    void rgb565FramesAreSentUnconverted(int compress, int scramble) {
        open("width=16 height=8 compress=" + compress + " scramble=" + scramble);
        ByteBuffer frame = ByteBuffer.allocateDirect(16 * 8 * 4).order(ByteOrder.LITTLE_ENDIAN);
        byte[] pixels = new byte[16 * 8 * 2];
        new Random(5).nextBytes(pixels);
        frame.put(pixels).clear();
        assertEquals(0, send(frame, 0));
        CRC32 crc = new CRC32();
        crc.update(pixels);
        assertEquals(crc.getValue(), bench.frame(id).crc32());
    }

    @Test
    void otherModesRepeatTheLastConvertedFrame() {
        open("width=32 height=8");
        ByteBuffer first = bgraFrame(32, 8, 11);
        assertEquals(0, send(first, 1));
        ByteBuffer garbage = bgraFrame(32, 8, 12);
        assertEquals(0, send(garbage, 2));
        assertEquals(expectedCrc(first, 32 * 8), bench.frame(id).crc32());
        assertEquals(0, send(garbage, -1));
        assertEquals(expectedCrc(first, 32 * 8), bench.frame(id).crc32());
        assertEquals(3, bench.frame(id).count());
    }

    @Test
    void argumentChecksComeBeforeUsb() {
        open("width=32 height=8");
        bench.clearRequests(id);
        ByteBuffer frame = bgraFrame(32, 8, 1);
        assertEquals(-4, ZELKUSBDeviceScreen.sendFrame(0, frame, 32, 8, 1));
        assertEquals(-1, send(null, 1));
        assertEquals(-2, send(ByteBuffer.allocate(32 * 8 * 4), 1));
        assertEquals(-5, ZELKUSBDeviceScreen.sendFrame(screen.usbInfoHandle, frame, 8, 32, 1));
        assertEquals(-5, ZELKUSBDeviceScreen.sendFrame(screen.usbInfoHandle, frame, 32, 9, 1));
        ByteBuffer short1 = ByteBuffer.allocateDirect(32 * 8 * 4 - 1);
        for (int mode = 0; mode <= 2; mode++) {
            assertEquals(-3, send(short1, mode), "mode " + mode);
        }
        assertTrue(bench.requests(id).isEmpty(), "nothing reached the display");
    }

    @Test
    void oddPixelCountIsRefused() {
        open("width=7 height=5");
        assertEquals(-206, send(ByteBuffer.allocateDirect(7 * 5 * 4), 1));
    }

    @Test
    void unsupportedCompressionIsRefused() {
        open("width=16 height=8 compress=2");
        assertTrue(screen.dataCompressed);
        assertEquals(-406, send(bgraFrame(16, 8, 1), 1));
    }

    @Test
    void unsupportedPixelFormatIsRefused() {
        open("width=16 height=8 pixel_format=2");
        assertEquals(-5, send(bgraFrame(16, 8, 1), 1));
    }

    @Test
    void failedOrShortTransfersAreErrors() {
        open("width=16 height=8");
        bench.set(id, "fail.bulk=io");
        assertEquals(-606, send(bgraFrame(16, 8, 1), 1));
        bench.set(id, "fail.bulk=none length.bulk=100");
        assertEquals(-606, send(bgraFrame(16, 8, 1), 1));
        bench.set(id, "length.bulk=full");
        assertEquals(0, send(bgraFrame(16, 8, 1), 1));
    }

    @Test
    void tinyCompressedFrameThatCannotFitIsRefused() {
        open("width=2 height=1 compress=1");
        assertEquals(-706, send(bgraFrame(2, 1, 1), 1));
        assertEquals(0, bench.frame(id).count(), "no empty frame was sent");
    }

    @Test
    void bufferSlicesAtAnyOffsetWork() {
        open("width=16 height=4 compress=1");
        ByteBuffer backing = ByteBuffer.allocateDirect(16 * 4 * 4 + 3);
        backing.position(3);
        ByteBuffer slice = backing.slice();
        ByteBuffer frame = bgraFrame(16, 4, 9);
        slice.put(frame.duplicate()).clear();
        assertEquals(0, send(slice, 1));
        assertEquals(expectedCrc(frame, 64), bench.frame(id).crc32());
        assertEquals(0, send(slice, 0), "an unaligned RGB565 source is read safely");
    }
}
