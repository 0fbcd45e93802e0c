package quorrel.tolofront.nativeinterface;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.stream.Collectors;
import java.util.stream.IntStream;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import quorrel.tolofront.testsupport.VirtualUsb;

class ZELKUSBDeviceScreenTest {
    private final VirtualUsb bench = VirtualUsb.shared();
    private ZELKUSBDeviceScreen open;

    @AfterEach
    void tearDown() {
        if (open != null) {
            ZELKUSBDeviceScreen.closeDevice(open.usbInfoHandle);
        }
        bench.removeAll();
    }

    private ZELKUSBDeviceScreen openDisplay(String serial) {
        open = ZELKUSBDeviceScreen.openDevice(serial);
        assertNotNull(open, "openDevice(" + serial + ")");
        return open;
    }

    private int lastControlValue(int id, int request) {
        List<VirtualUsb.Request> requests = bench.requests(id);
        for (int i = requests.size() - 1; i >= 0; i--) {
            if (requests.get(i).isControl(0xA1, request)) {
                return requests.get(i).wValue();
            }
        }
        throw new AssertionError("request " + request + " never reached the display");
    }

    @Test
    void noDisplayGivesAnEmptyArray() {
        assertArrayEquals(new String[0], ZELKUSBDeviceScreen.getSerialNumbers());
    }

    @Test
    void listsEveryAttachedDisplay() {
        bench.add("serial=SN-A");
        bench.add("serial=SN-B vid=0x04D8 pid=0xE43C");
        bench.add("serial=SN-C");
        bench.add("serial=SN-FOREIGN vid=0x1234 pid=0x5678");
        bench.add("no_serial=1");
        String[] serials = ZELKUSBDeviceScreen.getSerialNumbers();
        assertEquals(Set.of("SN-A", "SN-B", "SN-C"), new HashSet<>(Arrays.asList(serials)));
        assertEquals(3, serials.length);
    }

    @Test
    void listsAtMostOneHundred() {
        for (int i = 0; i < 103; i++) {
            bench.add("serial=SN-" + i);
        }
        String[] serials = ZELKUSBDeviceScreen.getSerialNumbers();
        assertEquals(100, serials.length);
        Set<String> all = IntStream.range(0, 103).mapToObj(i -> "SN-" + i).collect(Collectors.toSet());
        assertTrue(all.containsAll(Arrays.asList(serials)));
        assertEquals(100, new HashSet<>(Arrays.asList(serials)).size());
    }

    @Test
    void openFillsEveryField() {
        bench.add("serial=SN-FULL vid=0x04D8 pid=0xE43C fw=2.11.5 hw_major=7 hw_minor=200"
                + " model=ABCDEFGHIJKLMNOP width=320 height=240 pixel_format=1 scramble=1 compress=1"
                + " scrambling_code=0x89ABCDEF");
        ZELKUSBDeviceScreen screen = openDisplay("SN-FULL");
        assertEquals(2, screen.firmwareMajorVersion);
        assertEquals(11, screen.firmwareMinorVersion);
        assertEquals(5, screen.firmwarePatchVersion);
        assertEquals(0x89ABCDEF, screen.scramblingCode);
        assertTrue(screen.scramblingCode < 0, "the top bit reads negative in Java");
        assertTrue(screen.scrambleEnabled);
        assertTrue(screen.dataCompressed);
        assertEquals(320, screen.screenWidth);
        assertEquals(240, screen.screenHeight);
        assertEquals(1, screen.screenPixelFormat);
        assertEquals(0x04D8, screen.vid);
        assertEquals(0xE43C, screen.pid);
        assertEquals(7, screen.hwMajorVersion);
        assertEquals(200, screen.hwMinorVersion);
        assertNotEquals(0L, screen.usbHandle);
        assertNotEquals(0L, screen.usbInfoHandle);
        assertEquals("SN-FULL", screen.serialNumber);
        assertEquals("ABCDEFGHIJKLMNOP", screen.deviceName);
    }

    @Test
    void oldFirmwareNeitherScramblesNorCompresses() {
        bench.add("serial=SN-OLD fw=1.8.5 scramble=1 compress=1 model=SHORT");
        ZELKUSBDeviceScreen screen = openDisplay("SN-OLD");
        assertFalse(screen.scrambleEnabled);
        assertFalse(screen.dataCompressed);
        assertEquals("SHORT", screen.deviceName);
    }

    @Test
    void unknownOrNullSerialGivesNull() {
        bench.add("serial=SN-1");
        assertNull(ZELKUSBDeviceScreen.openDevice("SN-2"));
        assertNull(ZELKUSBDeviceScreen.openDevice(null));
    }

    @Test
    void failedHandshakeGivesNull() {
        int id = bench.add("serial=SN-HS code.reset_screen_offset=0x0102");
        assertNull(ZELKUSBDeviceScreen.openDevice("SN-HS"));
        bench.set(id, "code.reset_screen_offset=0");
        openDisplay("SN-HS");
    }

    @ParameterizedTest
    @CsvSource({"250, 100", "-5, 0", "0, 0", "100, 100", "37, 37"})
    void backlightIsLimitedToAPercentage(int asked, int sent) {
        int id = bench.add("serial=SN-BL");
        ZELKUSBDeviceScreen screen = openDisplay("SN-BL");
        assertEquals(0, ZELKUSBDeviceScreen.setBacklightBrightness(screen.usbInfoHandle, asked));
        assertEquals(sent, lastControlValue(id, 4));
    }

    @Test
    void backlightCodes() {
        int id = bench.add("serial=SN-BLC");
        ZELKUSBDeviceScreen screen = openDisplay("SN-BLC");
        assertEquals(-1, ZELKUSBDeviceScreen.setBacklightBrightness(0, 50));
        bench.set(id, "code.set_backlight_brightness=0x0102");
        assertEquals(-2, ZELKUSBDeviceScreen.setBacklightBrightness(screen.usbInfoHandle, 50));
    }

    @Test
    void defaultScreenCodes() {
        int id = bench.add("serial=SN-DS");
        ZELKUSBDeviceScreen screen = openDisplay("SN-DS");
        assertEquals(0, ZELKUSBDeviceScreen.setDefaultScreen(screen.usbInfoHandle));
        assertEquals(-1, ZELKUSBDeviceScreen.setDefaultScreen(0));
        bench.set(id, "code.set_default_screen=0x0102");
        assertEquals(-102, ZELKUSBDeviceScreen.setDefaultScreen(screen.usbInfoHandle));
        bench.set(id, "code.set_default_screen=0 fail.set_default_screen=stall");
        assertEquals(-102, ZELKUSBDeviceScreen.setDefaultScreen(screen.usbInfoHandle));
    }

    @Test
    void closeWithZeroDoesNothing() {
        ZELKUSBDeviceScreen.closeDevice(0);
    }

    @Test
    void closedDisplayCanBeOpenedAgain() {
        bench.add("serial=SN-AGAIN");
        ZELKUSBDeviceScreen first = ZELKUSBDeviceScreen.openDevice("SN-AGAIN");
        assertNotNull(first);
        ZELKUSBDeviceScreen.closeDevice(first.usbInfoHandle);
        openDisplay("SN-AGAIN");
    }
}
