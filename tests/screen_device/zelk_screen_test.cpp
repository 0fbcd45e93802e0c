// The display's control protocol and frame transfer against the virtual display.
#include "zelk_screen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "jnienv/output_capture.h"
#include "virtual_bus.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tolo::vusb::DisplayConfig;
using tolo::vusb::Failure;
using tolo::vusb::Op;
using tolo::vusb::Transfer;
using tolo::vusb::VirtualBus;

DisplayConfig display(const std::string& serial) {
  DisplayConfig config;
  config.serial = serial;
  return config;
}

class DisplayDevice : public ::testing::Test {
 protected:
  void SetUp() override { bus(); }
  void TearDown() override {
    close_device(&info_);
    bus().remove_all();
  }

  static VirtualBus& bus() { return tolo::vusb::shared_bus(); }

  // The bus id of the display that info_ has open.
  int open_id() {
    libusb_device* device = libusb_get_device(info_.handle);
    return bus().find(libusb_get_bus_number(device), libusb_get_device_address(device));
  }

  // Connects and runs the whole handshake, as the Java binding does.
  void open_ready(const std::string& serial) {
    ASSERT_EQ(connect_device(&info_, serial.c_str(), 0, 0), 0);
    ASSERT_EQ(get_version(&info_, nullptr), 0);
    ASSERT_EQ(get_screen_info(&info_, nullptr), 0);
    ASSERT_EQ(reset_screen_offset(&info_, nullptr), 0);
    ASSERT_EQ(alloc_buffers(&info_), 0);
  }

  std::vector<Transfer> control_requests(int id) {
    std::vector<Transfer> control;
    for (const Transfer& t : bus().requests(id)) {
      if (t.kind == Transfer::Kind::control && (t.bmRequestType & 0x60) != 0) {
        control.push_back(t);  // vendor and class requests, not descriptors
      }
    }
    return control;
  }

  DeviceInfo info_{};
};

// --- Finding and connecting -------------------------------------------------

TEST_F(DisplayDevice, ConnectsBySerialOnEitherMatchEntry) {
  for (const auto& entry : kDeviceMatchTable) {
    DisplayConfig config = display("SN-ENTRY");
    config.vid = entry[0];
    config.pid = entry[1];
    bus().add_display(config);
    bus().add_display(display("SN-OTHER"));

    const auto c = jnitest::capture_output([&] { return connect_device(&info_, "SN-ENTRY", 0, 0); });
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(info_.vid, entry[0]);
    EXPECT_EQ(info_.pid, entry[1]);
    EXPECT_STREQ(info_.serial, "SN-ENTRY");
    EXPECT_EQ(c.printed.out, "Device Serial Number: SN-ENTRY\n");
    close_device(&info_);
    bus().remove_all();
  }
}

TEST_F(DisplayDevice, NonMatchingDevicesAreNeitherListedNorOpened) {
  DisplayConfig foreign = display("SN-FOREIGN");
  foreign.vid = 0x1FC9;
  foreign.pid = 0x8336;
  bus().add_display(foreign);

  const auto c = jnitest::capture_output([&] { return connect_device(&info_, "SN-FOREIGN", 0, 0); });
  EXPECT_EQ(c.result, -3);
  EXPECT_EQ(c.printed.err, "Device with serial SN-FOREIGN not found\n");
  EXPECT_EQ(info_.ctx, nullptr);
  EXPECT_EQ(info_.handle, nullptr);

  char serials[4][kSerialSlotSize];
  int count = -1;
  EXPECT_EQ(get_matching_usb_serials(serials, 4, &count), 0);
  EXPECT_EQ(count, 0);
}

TEST_F(DisplayDevice, UnknownSerialFailsWithItsLine) {
  bus().add_display(display("SN-1"));
  const auto c = jnitest::capture_output([&] { return connect_device(&info_, "SN-2", 0, 0); });
  EXPECT_EQ(c.result, -3);
  EXPECT_EQ(c.printed.err, "Device with serial SN-2 not found\n");
  EXPECT_EQ(info_.ctx, nullptr);
}

TEST_F(DisplayDevice, OpensByVendorAndProductWithoutSerial) {
  DisplayConfig config = display("SN-VP");
  config.vid = 0x04D8;
  config.pid = 0xE43C;
  bus().add_display(config);

  auto c = jnitest::capture_output([&] { return connect_device(&info_, nullptr, 0x04D8, 0xE43C); });
  ASSERT_EQ(c.result, 0);
  EXPECT_EQ(info_.vid, 0x04D8u);
  EXPECT_STREQ(info_.serial, "SN-VP");
  close_device(&info_);

  c = jnitest::capture_output([&] { return connect_device(&info_, nullptr, 0x1FC9, 0x8335); });
  EXPECT_EQ(c.result, -3);
  EXPECT_EQ(c.printed.err, "Device not found\n");
}

TEST_F(DisplayDevice, OpensTheFirstDisplayWhenNothingIsNamed) {
  const int id = bus().add_display(display("SN-FIRST"));
  const auto c = jnitest::capture_output([&] { return connect_device(&info_, nullptr, 0, 0); });
  ASSERT_EQ(c.result, 0);
  EXPECT_EQ(open_id(), id);
  const auto at = bus().address(id);
  EXPECT_THAT(c.printed.out,
              HasSubstr("Device: VID=0x1FC9 PID=0x8335 Bus=" + std::to_string(at.bus) + ", depth="));
  EXPECT_THAT(c.printed.out, HasSubstr("Opened device!\nDevice Serial Number: SN-FIRST\n"));
}

TEST_F(DisplayDevice, NoDisplayAtAllWhenNothingIsNamed) {
  const auto c = jnitest::capture_output([&] { return connect_device(&info_, nullptr, 0, 0); });
  EXPECT_EQ(c.result, -3);
  EXPECT_EQ(c.printed.err, "Target device not found\n");
  EXPECT_EQ(info_.ctx, nullptr);
}

TEST_F(DisplayDevice, DisplayWithoutSerialIndex) {
  DisplayConfig config;
  config.no_serial = true;
  bus().add_display(config);

  char serials[4][kSerialSlotSize];
  int count = -1;
  EXPECT_EQ(get_matching_usb_serials(serials, 4, &count), 0);
  EXPECT_EQ(count, 0);

  const auto c = jnitest::capture_output([&] { return connect_device(&info_, nullptr, 0, 0); });
  EXPECT_EQ(c.result, -4);
  EXPECT_THAT(c.printed.err,
              HasSubstr("Device does not have a serial number\nFailed to get serial number\n"));
  EXPECT_EQ(info_.handle, nullptr);
  EXPECT_EQ(info_.ctx, nullptr);
}

TEST_F(DisplayDevice, LongSerialIsListedCutAndMatchedOnlyInFull) {
  const std::string serial(60, 'L');
  bus().add_display(display(serial));

  char serials[4][kSerialSlotSize];
  int count = 0;
  ASSERT_EQ(get_matching_usb_serials(serials, 4, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::string(serials[0]), serial.substr(0, 47));

  EXPECT_EQ(jnitest::capture_output([&] { return connect_device(&info_, serials[0], 0, 0); }).result, -3);
  ASSERT_EQ(jnitest::capture_output([&] { return connect_device(&info_, serial.c_str(), 0, 0); }).result, 0);
  EXPECT_EQ(std::string(info_.serial), serial.substr(0, 47));
}

TEST_F(DisplayDevice, ListingStopsAtMax) {
  for (int i = 0; i < 5; ++i) {
    bus().add_display(display("SN-" + std::to_string(i)));
  }
  char serials[3][kSerialSlotSize];
  int count = 0;
  ASSERT_EQ(get_matching_usb_serials(serials, 3, &count), 0);
  EXPECT_EQ(count, 3);

  EXPECT_EQ(get_matching_usb_serials(serials, 0, &count), -100);
  EXPECT_EQ(get_matching_usb_serials(nullptr, 3, &count), -100);
  EXPECT_EQ(get_matching_usb_serials(serials, 3, nullptr), -100);
}

TEST_F(DisplayDevice, DuplicateSerialOpensTheFirstInListOrder) {
  bus().add_display(display("SN-TWIN"));
  bus().add_display(display("SN-TWIN"));
  bus().add_display(display("SN-TWIN"));

  // libusb's own order decides, not the order the devices were added in.
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  int first = 0;
  for (ssize_t i = 0; i < n && first == 0; ++i) {
    first = bus().find(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
  }
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);

  ASSERT_EQ(jnitest::capture_output([&] { return connect_device(&info_, "SN-TWIN", 0, 0); }).result, 0);
  EXPECT_EQ(open_id(), first);
}

TEST_F(DisplayDevice, NullArguments) {
  auto c = jnitest::capture_output([] { return connect_device(nullptr, "SN", 0, 0); });
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.printed.err, "Invalid argument: info is NULL\n");
  EXPECT_EQ(open_device_by_serial(nullptr, &info_), -1);
  EXPECT_EQ(open_device_by_serial("SN", nullptr), -1);
  EXPECT_EQ(open_device_by_serial("SN", &info_), -1);  // no context
  c = jnitest::capture_output([] { return alloc_buffers(nullptr); });
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.printed.err, "Invalid argument: info is NULL\n");
  close_device(nullptr);
}

// --- The control requests ---------------------------------------------------

struct ControlCase {
  const char* name;
  Op op;
  int (*run)(DeviceInfo*);
  Transfer wire;
  const char* failure_line;
};

const ControlCase kControlCases[] = {
    {"get_version",
     Op::get_version,
     [](DeviceInfo* d) { return get_version(d, nullptr); },
     {Transfer::Kind::control, 0xC0, 1, 0, 0, 48, 0, 0},
     "Failed to get version, response code: 258\n"},
    {"get_screen_info",
     Op::get_screen_info,
     [](DeviceInfo* d) { return get_screen_info(d, nullptr); },
     {Transfer::Kind::control, 0xA1, 2, 0, 1, 48, 0, 0},
     "Failed to get screen info, response code: 258\n"},
    {"reset_screen_offset",
     Op::reset_screen_offset,
     [](DeviceInfo* d) { return reset_screen_offset(d, nullptr); },
     {Transfer::Kind::control, 0xA1, 1, 0, 1, 48, 0, 0},
     "Failed to reset screen offset, response code: 258\n"},
    {"set_default_screen",
     Op::set_default_screen,
     [](DeviceInfo* d) { return set_default_screen(d); },
     {Transfer::Kind::control, 0xA1, 3, 0, 1, 48, 0, 0},
     "Failed to set default screen, response code: 258\n"},
    {"set_backlight_brightness",
     Op::set_backlight_brightness,
     [](DeviceInfo* d) { return set_backlight_brightness(d, 0x1234); },
     {Transfer::Kind::control, 0xA1, 4, 0x1234, 1, 48, 0, 0},
     "Failed to set back light brightness response code: 258\n"},
};

class ControlRequests : public DisplayDevice, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlRequests, GoOnTheWireAsSpecified) {
  const ControlCase& c = GetParam();
  const int id = bus().add_display(display("SN-CTL"));
  ASSERT_EQ(jnitest::capture_output([&] { return connect_device(&info_, "SN-CTL", 0, 0); }).result, 0);
  bus().clear_requests(id);
  ASSERT_EQ(jnitest::capture_output([&] { return c.run(&info_); }).result, 0);
  const auto wire = control_requests(id);
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].bmRequestType, c.wire.bmRequestType);
  EXPECT_EQ(wire[0].bRequest, c.wire.bRequest);
  EXPECT_EQ(wire[0].wValue, c.wire.wValue);
  EXPECT_EQ(wire[0].wIndex, c.wire.wIndex);
  EXPECT_EQ(wire[0].wLength, c.wire.wLength);
}

TEST_P(ControlRequests, ResponseCodeFailsOnStandardOutput) {
  const ControlCase& c = GetParam();
  const int id = bus().add_display(display("SN-CODE"));
  bus().configure(id, [&](DisplayConfig& config) { config.answer(c.op).code = 0x0102; });
  ASSERT_EQ(jnitest::capture_output([&] { return connect_device(&info_, "SN-CODE", 0, 0); }).result, 0);
  const DeviceInfo before = info_;
  const auto result = jnitest::capture_output([&] { return c.run(&info_); });
  EXPECT_EQ(result.result, -2);
  EXPECT_EQ(result.printed.out, c.failure_line);
  EXPECT_EQ(result.printed.err, "");
  // The display's own fields; the failure-run bookkeeping behind them may change.
  EXPECT_EQ(memcmp(&before, &info_, offsetof(DeviceInfo, gone)), 0) << "a failed request writes no field";
}

TEST_P(ControlRequests, TransferFailureFailsOnStandardError) {
  const ControlCase& c = GetParam();
  const int id = bus().add_display(display("SN-STALL"));
  bus().configure(id, [&](DisplayConfig& config) { config.answer(c.op).failure = Failure::stall; });
  ASSERT_EQ(jnitest::capture_output([&] { return connect_device(&info_, "SN-STALL", 0, 0); }).result, 0);
  const auto result = jnitest::capture_output([&] { return c.run(&info_); });
  EXPECT_EQ(result.result, -2);
  EXPECT_EQ(result.printed.err,
            std::string("Control IN transfer failed: ") + libusb_strerror(LIBUSB_ERROR_PIPE) + "\n");
}

TEST_P(ControlRequests, NeedAnOpenHandle) {
  const ControlCase& c = GetParam();
  auto result = jnitest::capture_output([&] { return c.run(&info_); });
  EXPECT_EQ(result.result, -1);
  EXPECT_EQ(result.printed.err, "Invalid argument: info or handle is NULL\n");
  result = jnitest::capture_output([&] { return c.run(nullptr); });
  EXPECT_EQ(result.result, -1);
}

INSTANTIATE_TEST_SUITE_P(Each, ControlRequests, ::testing::ValuesIn(kControlCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(DisplayDevice, HandshakeReadsEveryField) {
  DisplayConfig config = display("SN-HS");
  config.fw_major = 1;
  config.fw_minor = 10;
  config.fw_patch = 7;
  config.hw_major = 3;
  config.hw_minor = 4;
  config.model = "ABCDEFGHIJKLMNOP";  // fills all 16 bytes, no NUL
  config.width = 320;
  config.height = 240;
  config.scramble = 1;
  config.compress = 1;
  config.scrambling_code = 0x89ABCDEF;
  bus().add_display(config);
  ASSERT_EQ(jnitest::capture_output([&] { return connect_device(&info_, "SN-HS", 0, 0); }).result, 0);

  VersionResponse version{};
  auto c = jnitest::capture_output([&] { return get_version(&info_, &version); });
  ASSERT_EQ(c.result, 0);
  EXPECT_EQ(c.printed.out,
            "Get version is successful.\nDevice version: 1.10.7\n"
            "device_model:ABCDEFGHIJKLMNOP hw_major:3 hw_minor:4\n");
  EXPECT_EQ(version.bytes[15], 3);
  EXPECT_EQ(version.bytes[16], 4);
  EXPECT_EQ(memcmp(version.bytes + 17, "ABCDEFGHIJKLMNOP", 16), 0);

  ScreenInfoResponse screen{};
  c = jnitest::capture_output([&] { return get_screen_info(&info_, &screen); });
  ASSERT_EQ(c.result, 0);
  EXPECT_EQ(c.printed.out,
            "Sent get screen info control request, got response: 0, w:320 h:240 "
            "scramble_enabled:1 compress_type:1\n");
  EXPECT_EQ(info_.width, 320);
  EXPECT_EQ(info_.height, 240);
  EXPECT_EQ(info_.pixel_format, 1);
  EXPECT_EQ(info_.scramble_enabled, 1);
  EXPECT_EQ(info_.compress_type, 1);

  ResetOffsetResponse reset{};
  c = jnitest::capture_output([&] { return reset_screen_offset(&info_, &reset); });
  ASSERT_EQ(c.result, 0);
  EXPECT_EQ(c.printed.out, "Screen offset reset successfully.\nReceived scrambling code: 0x89abcdef\n");
  EXPECT_EQ(info_.scrambling_code, 0x89ABCDEFu);
  HostScrambler expected{};
  host_scrambler_init(&expected, 0x89ABCDEF);
  EXPECT_EQ(memcmp(expected.table, info_.scrambler.table, sizeof expected.table), 0);
}

struct FirmwareCase {
  uint32_t major, minor, patch;
  bool carries_bytes;
};

class FirmwareRule : public DisplayDevice, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareRule, OnlyTheMinorNumberDecides) {
  const FirmwareCase& f = GetParam();
  DisplayConfig config = display("SN-FW");
  config.fw_major = f.major;
  config.fw_minor = f.minor;
  config.fw_patch = f.patch;
  config.scramble = 1;
  config.compress = 1;
  bus().add_display(config);
  ASSERT_EQ(jnitest::capture_output([&] { return connect_device(&info_, "SN-FW", 0, 0); }).result, 0);
  ASSERT_EQ(jnitest::capture_output([&] { return get_version(&info_, nullptr); }).result, 0);
  const auto c = jnitest::capture_output([&] { return get_screen_info(&info_, nullptr); });
  ASSERT_EQ(c.result, 0);
  if (f.carries_bytes) {
    EXPECT_EQ(info_.scramble_enabled, 1);
    EXPECT_EQ(info_.compress_type, 1);
    EXPECT_THAT(c.printed.out, HasSubstr("scramble_enabled:1 compress_type:1\n"));
  } else {
    EXPECT_EQ(info_.scramble_enabled, 0);
    EXPECT_EQ(info_.compress_type, 0);
    EXPECT_EQ(c.printed.out,
              "Sent get screen info control request, got response: 0, w:800 h:480 "
              "scramble_enabled,compress_type not supported version\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, FirmwareRule,
                         ::testing::Values(FirmwareCase{1, 8, 5, false}, FirmwareCase{2, 0, 0, false},
                                           FirmwareCase{1, 9, 0, true}, FirmwareCase{0, 12, 3, true}));

TEST_F(DisplayDevice, ShortVersionResponseReadsAsZero) {
  const int id = bus().add_display(display("SN-SHORT"));
  bus().configure(id, [](DisplayConfig& config) {
    config.fw_major = 4;
    config.fw_minor = 5;
    config.answer(Op::get_version).length = 3;
  });
  ASSERT_EQ(jnitest::capture_output([&] { return connect_device(&info_, "SN-SHORT", 0, 0); }).result, 0);
  const auto c = jnitest::capture_output([&] { return get_version(&info_, nullptr); });
  ASSERT_EQ(c.result, 0);
  EXPECT_EQ(c.printed.out, "Get version is successful.\nDevice version: 0.0.0\n");
  EXPECT_EQ(info_.fw_major, 0u);
}

TEST_F(DisplayDevice, BacklightValueGoesInWValue) {
  const int id = bus().add_display(display("SN-BL"));
  ASSERT_EQ(jnitest::capture_output([&] { return connect_device(&info_, "SN-BL", 0, 0); }).result, 0);
  bus().clear_requests(id);
  const auto c = jnitest::capture_output([&] { return set_backlight_brightness(&info_, 100); });
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.printed.out, "") << "a successful backlight request prints nothing";
  EXPECT_EQ(control_requests(id).at(0).wValue, 100);
}

TEST_F(DisplayDevice, VanishedDisplayFailsItsRequests) {
  const int id = bus().add_display(display("SN-GONE"));
  ASSERT_EQ(jnitest::capture_output([&] { return connect_device(&info_, "SN-GONE", 0, 0); }).result, 0);
  bus().remove(id);
  const auto c = jnitest::capture_output([&] { return set_default_screen(&info_); });
  EXPECT_EQ(c.result, -3);
  EXPECT_EQ(c.printed.err,
            std::string("Control IN transfer failed: ") + libusb_strerror(LIBUSB_ERROR_NO_DEVICE) + "\n");
  EXPECT_TRUE(display_gone(&info_));
  close_device(&info_);
  close_device(&info_);
}

// --- Buffers ----------------------------------------------------------------

struct BufferCase {
  uint16_t width, height;
  uint8_t compress;
  uint32_t compressed_cap, send_size;
};

class FrameBuffers : public ::testing::TestWithParam<BufferCase> {};

TEST_P(FrameBuffers, AreSizedFromTheScreen) {
  const BufferCase& b = GetParam();
  DeviceInfo info{};
  info.width = b.width;
  info.height = b.height;
  info.compress_type = b.compress;
  ASSERT_EQ(alloc_buffers(&info), 0);
  EXPECT_EQ(info.compressed_cap, b.compressed_cap);
  EXPECT_EQ(info.send_buf_size, b.send_size);
  EXPECT_NE(info.compressed_buf, nullptr);
  EXPECT_NE(info.send_buf, nullptr);
  close_device(&info);
  EXPECT_EQ(info.compressed_buf, nullptr);
  EXPECT_EQ(info.send_buf, nullptr);
  close_device(&info);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameBuffers,
                         ::testing::Values(BufferCase{7, 5, 1, 76, 88}, BufferCase{7, 5, 0, 0, 82},
                                           BufferCase{3, 3, 1, 20, 32}, BufferCase{3, 3, 0, 0, 30},
                                           BufferCase{800, 480, 1, 806400, 806412},
                                           BufferCase{7, 5, 2, 0, 82}));

TEST(FrameBuffersHostile, ScreenTooLargeForAFrameIsRefused) {
  DeviceInfo info{};
  info.width = 65535;
  info.height = 65535;
  info.compress_type = 1;
  const auto c = jnitest::capture_output([&] { return alloc_buffers(&info); });
  EXPECT_EQ(c.result, -2);
  EXPECT_EQ(c.printed.err, "Screen 65535x65535 is too large for frame buffers\n");
  EXPECT_EQ(info.compressed_buf, nullptr);
  EXPECT_EQ(info.send_buf, nullptr);
  EXPECT_EQ(info.compressed_cap, 0u);
}

}  // namespace
