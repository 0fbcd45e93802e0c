// A display that answers what no sane display would: every case ends in a
// defined result and a clear line, through the library's functions and through
// the natives of the shipped library (JNIEnv stand-in, which fails the test on
// any JNI breach). Run under the sanitizer build too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame_decoder.h"
#include "jnienv/device_natives.h"
#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/output_capture.h"
#include "jnienv/tolo_classes.h"
#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen.h"
#include "virtual_bus.h"
#include "zelk_screen.h"

namespace {

using tolo::vusb::DisplayConfig;
using tolo::vusb::Failure;
using tolo::vusb::Op;

#define SCREEN(name) Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen_##name

constexpr const char* kLengthLine = "Invalid argument: length should be positive and multiple of 4\n";
constexpr const char* kNoDeviceControl =
    "Control IN transfer failed: No such device (it may have been disconnected)\n";

// The record's bytes, to show a failed request wrote none of its fields.
// The display's own fields, without the bookkeeping of failure runs behind them.
std::vector<uint8_t> bytes_of(const DeviceInfo& info) {
  std::vector<uint8_t> bytes(offsetof(DeviceInfo, gone));
  std::memcpy(bytes.data(), &info, bytes.size());
  return bytes;
}

class HostileDisplay : public jnitest::DeviceNativesTest {
 protected:
  void SetUp() override {
    DeviceNativesTest::SetUp();
    screen = vm.class_ref(jnitest::kScreenClass);
  }
  void TearDown() override {
    close_device(&info_);
    DeviceNativesTest::TearDown();
  }

  // Adds the display and connects to it: 0 on success.
  int connect(DisplayConfig config) {
    config.serial = "SN-HOSTILE";
    id_ = bus().add_display(config);
    jnitest::OutputCapture quiet;
    return connect_device(&info_, "SN-HOSTILE", 0, 0);
  }
  // The three handshake requests, as openDevice makes them; 0 when all succeed.
  int handshake() {
    jnitest::OutputCapture quiet;
    if (get_version(&info_, nullptr) != 0 || get_screen_info(&info_, nullptr) != 0) {
      return -1;
    }
    return reset_screen_offset(&info_, nullptr);
  }

  jobject open_native() {
    return vm.call(TOLO_NATIVE(*lib, SCREEN(openDevice)), screen, vm.new_string("SN-HOSTILE"));
  }
  jlong handle_of(jobject device) { return vm.long_field(device, "usbInfoHandle"); }
  void close_native(jobject device) {
    vm.call(TOLO_NATIVE(*lib, SCREEN(closeDevice)), screen, handle_of(device));
  }
  jint send_native(jobject device, std::vector<uint8_t>& bgra, int width, int height) {
    return vm.call(TOLO_NATIVE(*lib, SCREEN(sendFrame)), screen, handle_of(device),
                   vm.new_direct_buffer(bgra.data(), static_cast<jlong>(width) * height * 4), width, height,
                   1);
  }

  jclass screen = nullptr;
  DeviceInfo info_{};
  int id_ = 0;
};

// --- Screen shapes ----------------------------------------------------------

struct ScreenShape {
  const char* name;
  uint16_t width, height;
  uint8_t compress;
  int alloc;               // alloc_buffers
  const char* alloc_line;  // its standard error
  int frame;               // send_sync of a black frame of width x height x 2 bytes
  const char* frame_line;  // its standard error
};

const ScreenShape kShapes[] = {
    {"empty_0x0", 0, 0, 0, 0, "", -2, kLengthLine},
    {"empty_0x0_compressed", 0, 0, 1, 0, "", -2, kLengthLine},
    {"one_pixel_1x1", 1, 1, 0, 0, "", -2, kLengthLine},
    {"odd_7x5", 7, 5, 0, 0, "", -2, kLengthLine},
    {"odd_7x5_compressed", 7, 5, 1, 0, "", -2, kLengthLine},
    {"odd_65535x1", 65535, 1, 0, 0, "", -2, kLengthLine},
    {"one_word_compressed_2x1", 2, 1, 1, 0, "", -7,
     "Compressed frame does not fit the buffer (4 bytes raw)\n"},
    {"four_words_compressed_8x1", 8, 1, 1, 0, "", 0, ""},
    {"even_65535x2", 65535, 2, 1, 0, "", 0, ""},
    {"largest_65535x65535", 65535, 65535, 0, -2, "Screen 65535x65535 is too large for frame buffers\n", 0,
     ""},
    {"largest_65535x65535_compressed", 65535, 65535, 1, -2,
     "Screen 65535x65535 is too large for frame buffers\n", 0, ""},
    // Frames whose length fits an int but whose transfer (12 more bytes, or 5 %
    // more compressed) would not: send_sync and libusb carry it in an int.
    {"transfer_beyond_int_32770x32766", 32770, 32766, 0, -2,
     "Screen 32770x32766 is too large for frame buffers\n", 0, ""},
    {"transfer_beyond_int_32768x32767_compressed", 32768, 32767, 1, -2,
     "Screen 32768x32767 is too large for frame buffers\n", 0, ""},
};

class ScreenShapes : public HostileDisplay, public ::testing::WithParamInterface<ScreenShape> {};

TEST_P(ScreenShapes, FramesAreSentOrRefusedWithTheirLine) {
  const ScreenShape& s = GetParam();
  DisplayConfig config;
  config.width = s.width;
  config.height = s.height;
  config.compress = s.compress;
  ASSERT_EQ(connect(config), 0);
  ASSERT_EQ(handshake(), 0);
  EXPECT_EQ(info_.width, s.width);
  EXPECT_EQ(info_.height, s.height);

  const auto alloc = jnitest::capture_output([&] { return alloc_buffers(&info_); });
  EXPECT_EQ(alloc.result, s.alloc);
  EXPECT_EQ(alloc.printed.err, s.alloc_line);
  if (s.alloc != 0) {
    EXPECT_EQ(info_.compressed_buf, nullptr);
    EXPECT_EQ(info_.send_buf, nullptr);
    return;
  }
  const size_t length = size_t{s.width} * s.height * 2;
  std::vector<uint8_t> black(length + 1, 0);
  uint32_t sent = 0;
  const auto frame = jnitest::capture_output(
      [&] { return send_sync(&info_, black.data(), static_cast<int>(length), &sent); });
  EXPECT_EQ(frame.result, s.frame);
  EXPECT_EQ(frame.printed.err, s.frame_line);
  const tolo::vusb::FrameInfo shown = bus().last_frame(id_);
  if (s.frame == 0) {
    EXPECT_TRUE(shown.ok) << shown.reason;
    EXPECT_EQ(shown.crc32, tolo::vusb::crc32_of(black.data(), length));
  } else {
    EXPECT_EQ(shown.count, 0u) << "a refused frame never reaches the display";
  }
}

// The same displays through openDevice and sendFrame.
TEST_P(ScreenShapes, NativesOpenAndSendOrRefuse) {
  const ScreenShape& s = GetParam();
  DisplayConfig config;
  config.serial = "SN-HOSTILE";
  config.width = s.width;
  config.height = s.height;
  config.compress = s.compress;
  bus().add_display(config);

  jnitest::OutputCapture opening;
  jobject device = open_native();
  const auto opened = opening.finish();
  if (s.alloc != 0) {
    EXPECT_EQ(device, nullptr);
    EXPECT_THAT(opened.err, ::testing::HasSubstr(s.alloc_line));
    EXPECT_EQ(opened.err_unflushed, "");
    return;
  }
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(vm.int_field(device, "screenWidth"), s.width);
  EXPECT_EQ(vm.int_field(device, "screenHeight"), s.height);

  std::vector<uint8_t> bgra(size_t{s.width} * s.height * 4 + 4, 0);
  const auto frame = jnitest::capture_output([&] { return send_native(device, bgra, s.width, s.height); });
  EXPECT_EQ(frame.result, s.frame == 0 ? 0 : s.frame * 100 - 6);
  EXPECT_EQ(frame.printed.err, s.frame_line);
  close_native(device);
}

INSTANTIATE_TEST_SUITE_P(Table, ScreenShapes, ::testing::ValuesIn(kShapes),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- Pixel formats and compression types that cannot be sent ----------------

struct Settings {
  const char* name;
  uint8_t pixel_format;
  uint8_t compress;
  uint32_t fw_minor;
  int frame;         // send_sync
  const char* line;  // its standard error
  int native;        // sendFrame
};

const Settings kSettings[] = {
    {"pixel_format_0", 0, 0, 9, -3, "Unsupported pixel format: 0\n", -5},
    {"pixel_format_2", 2, 0, 9, -3, "Unsupported pixel format: 2\n", -5},
    {"pixel_format_255_compressed", 255, 1, 9, -3, "Unsupported pixel format: 255\n", -5},
    {"compression_2", 1, 2, 9, -4, "Unsupported compression type: 2\n", -406},
    {"compression_255", 1, 255, 9, -4, "Unsupported compression type: 255\n", -406},
    // Firmware 1.8 does not carry the byte: the host ignores it and sends plainly.
    {"compression_255_firmware_1_8", 1, 255, 8, 0, "", 0},
};

class UnsendableSettings : public HostileDisplay, public ::testing::WithParamInterface<Settings> {};

TEST_P(UnsendableSettings, RefuseEveryFrameWithTheirLine) {
  const Settings& s = GetParam();
  DisplayConfig config;
  config.width = 16;
  config.height = 8;
  config.pixel_format = s.pixel_format;
  config.compress = s.compress;
  config.fw_minor = s.fw_minor;
  ASSERT_EQ(connect(config), 0);
  ASSERT_EQ(handshake(), 0);
  ASSERT_EQ(alloc_buffers(&info_), 0) << "the display opens; its frames are refused";

  std::vector<uint8_t> pixels(16 * 8 * 2, 0x5A);
  const auto frame =
      jnitest::capture_output([&] { return send_sync(&info_, pixels.data(), 16 * 8 * 2, nullptr); });
  EXPECT_EQ(frame.result, s.frame);
  EXPECT_EQ(frame.printed.err, s.line);
  EXPECT_EQ(bus().last_frame(id_).count, s.frame == 0 ? 1u : 0u);
  close_device(&info_);

  jnitest::OutputCapture opening;
  jobject device = open_native();
  opening.finish();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(vm.int_field(device, "screenPixelFormat"), s.pixel_format);
  EXPECT_EQ(vm.bool_field(device, "dataCompressed"), s.fw_minor > 8 && s.compress != 0);
  std::vector<uint8_t> bgra(16 * 8 * 4, 0x33);
  const auto sent = jnitest::capture_output([&] { return send_native(device, bgra, 16, 8); });
  EXPECT_EQ(sent.result, s.native);
  EXPECT_EQ(sent.printed.err, s.native == -5 ? "" : s.line) << "sendFrame's early refusals print nothing";
  close_native(device);
}

INSTANTIATE_TEST_SUITE_P(Table, UnsendableSettings, ::testing::ValuesIn(kSettings),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- Response codes and lengths ---------------------------------------------

struct Request {
  const char* name;
  Op op;
  int (*call)(DeviceInfo*);
  const char* failure;  // printf pattern of the failure line on standard output
};

const Request kRequests[] = {
    {"get_version", Op::get_version, [](DeviceInfo* i) { return get_version(i, nullptr); },
     "Failed to get version, response code: %d\n"},
    {"get_screen_info", Op::get_screen_info, [](DeviceInfo* i) { return get_screen_info(i, nullptr); },
     "Failed to get screen info, response code: %d\n"},
    {"reset_screen_offset", Op::reset_screen_offset,
     [](DeviceInfo* i) { return reset_screen_offset(i, nullptr); },
     "Failed to reset screen offset, response code: %d\n"},
    {"set_default_screen", Op::set_default_screen, [](DeviceInfo* i) { return set_default_screen(i); },
     "Failed to set default screen, response code: %d\n"},
    {"set_backlight_brightness", Op::set_backlight_brightness,
     [](DeviceInfo* i) { return set_backlight_brightness(i, 40); },
     "Failed to set back light brightness response code: %d\n"},
};

std::string failure_line(const Request& r, unsigned code) {
  char line[128];
  std::snprintf(line, sizeof line, r.failure, code);
  return line;
}

class EachRequest : public HostileDisplay, public ::testing::WithParamInterface<Request> {};

TEST_P(EachRequest, ResponseCodeFFFFFailsWithItsLineAndWritesNothing) {
  const Request& r = GetParam();
  DisplayConfig config;
  config.answer(r.op).code = 0xFFFF;
  ASSERT_EQ(connect(config), 0);
  {
    jnitest::OutputCapture quiet;
    for (const Request& earlier : kRequests) {
      if (earlier.op == r.op) break;
      ASSERT_EQ(earlier.call(&info_), 0);
    }
  }
  const std::vector<uint8_t> before = bytes_of(info_);
  const auto c = jnitest::capture_output([&] { return r.call(&info_); });
  EXPECT_EQ(c.result, -2);
  EXPECT_EQ(c.printed.out, failure_line(r, 0xFFFF));
  EXPECT_EQ(c.printed.err, "");
  EXPECT_EQ(bytes_of(info_), before) << "a failed request writes no field";
}

// Bytes the display does not send read as zero: a response cut anywhere from
// 0 to 48 bytes is read as the whole layout with its tail zeroed, the response
// code included (code 0x0101 cut to one byte reads 1, cut to none reads 0).
TEST_P(EachRequest, EveryResponseLengthReadsTheBytesSentAndZeroesForTheRest) {
  const Request& r = GetParam();
  DisplayConfig config;
  config.fw_major = 0x04030201;
  config.fw_minor = 0x0000000B;
  config.fw_patch = 0x0C0B0A09;
  config.hw_major = 0x0D;
  config.hw_minor = 0x0E;
  config.model = "ABCDEFGHIJKLMNOP";
  config.width = 0x1234;
  config.height = 0x0567;
  config.pixel_format = 1;
  config.scramble = 3;
  config.compress = 1;
  config.scrambling_code = 0x44332211;
  ASSERT_EQ(connect(config), 0);
  {
    jnitest::OutputCapture quiet;
    ASSERT_EQ(get_version(&info_, nullptr), 0) << "firmware 0.11 carries the scramble and compression bytes";
  }

  // The whole response, as the display lays it out.
  std::array<uint8_t, 48> full{};
  full[0] = 0x01;
  full[1] = 0x01;
  if (r.op == Op::get_version) {
    const uint8_t head[] = {1, 2, 3, 4, 0x0B, 0, 0, 0, 9, 10, 11, 12, 0x0D, 0x0E};
    std::memcpy(&full[3], head, sizeof head);
    std::memcpy(&full[17], "ABCDEFGHIJKLMNOP", 16);
  } else if (r.op == Op::get_screen_info) {
    const uint8_t head[] = {0x34, 0x12, 0x67, 0x05, 1, 3, 1};
    std::memcpy(&full[3], head, sizeof head);
  } else if (r.op == Op::reset_screen_offset) {
    const uint8_t head[] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(&full[3], head, sizeof head);
  }
  const auto u32 = [](const std::array<uint8_t, 48>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
  };

  for (int length = 0; length <= 48; ++length) {
    for (uint16_t code : {uint16_t{0}, uint16_t{0x0101}}) {
      SCOPED_TRACE("length " + std::to_string(length) + ", code " + std::to_string(code));
      bus().configure(id_, [&](DisplayConfig& c) {
        c.answer(r.op).length = length;
        c.answer(r.op).code = code;
      });
      std::array<uint8_t, 48> seen = full;
      seen[0] = static_cast<uint8_t>(code);
      seen[1] = static_cast<uint8_t>(code >> 8);
      std::fill(seen.begin() + length, seen.end(), 0);
      const unsigned code_seen = seen[0] | seen[1] << 8;

      const std::vector<uint8_t> before = bytes_of(info_);
      const auto c = jnitest::capture_output([&] { return r.call(&info_); });
      EXPECT_EQ(c.printed.err, "");
      if (code_seen != 0) {
        EXPECT_EQ(c.result, -2);
        EXPECT_EQ(c.printed.out, failure_line(r, code_seen));
        EXPECT_EQ(bytes_of(info_), before);
        continue;
      }
      ASSERT_EQ(c.result, 0) << c.printed.out;
      if (r.op == Op::get_version) {
        EXPECT_EQ(info_.fw_major, u32(seen, 3));
        EXPECT_EQ(info_.fw_minor, u32(seen, 7));
        EXPECT_EQ(info_.fw_patch, u32(seen, 11));
      } else if (r.op == Op::get_screen_info) {
        EXPECT_EQ(info_.width, seen[3] | seen[4] << 8);
        EXPECT_EQ(info_.height, seen[5] | seen[6] << 8);
        EXPECT_EQ(info_.pixel_format, seen[7]);
        EXPECT_EQ(info_.scramble_enabled, seen[8]);
        EXPECT_EQ(info_.compress_type, seen[9]);
      } else if (r.op == Op::reset_screen_offset) {
        EXPECT_EQ(info_.scrambling_code, u32(seen, 3));
      }
      if (r.op == Op::get_version) {
        // The next request compares with the firmware read here: put it back.
        jnitest::OutputCapture quiet;
        bus().configure(id_, [&](DisplayConfig& d) { d.answer(r.op) = {}; });
        ASSERT_EQ(get_version(&info_, nullptr), 0);
      }
    }
  }
}

// openDevice gives up on the first failed request and releases the display;
// the two setters report the failure through their own codes.
TEST_P(EachRequest, NativesReportResponseCodeFFFF) {
  const Request& r = GetParam();
  DisplayConfig config;
  config.serial = "SN-HOSTILE";
  config.answer(r.op).code = 0xFFFF;
  bus().add_display(config);

  jnitest::OutputCapture opening;
  jobject device = open_native();
  const auto opened = opening.finish();
  const bool in_handshake =
      r.op == Op::get_version || r.op == Op::get_screen_info || r.op == Op::reset_screen_offset;
  if (in_handshake) {
    EXPECT_EQ(device, nullptr);
    EXPECT_THAT(opened.out, ::testing::HasSubstr(failure_line(r, 0xFFFF)));
    EXPECT_EQ(opened.out_unflushed, "");
    return;
  }
  ASSERT_NE(device, nullptr);
  const auto c = jnitest::capture_output([&] {
    return r.op == Op::set_default_screen
               ? vm.call(TOLO_NATIVE(*lib, SCREEN(setDefaultScreen)), screen, handle_of(device))
               : vm.call(TOLO_NATIVE(*lib, SCREEN(setBacklightBrightness)), screen, handle_of(device), 40);
  });
  EXPECT_EQ(c.result, r.op == Op::set_default_screen ? -102 : -2);
  EXPECT_EQ(c.printed.out, failure_line(r, 0xFFFF));
  close_native(device);
}

// A request the display fails with "no device" (it is going away): that
// request says so with libusb's text and -3, and from then on every request
// answers -3 at once, silently, without reaching the display.
TEST_P(EachRequest, NoDeviceAnswerMarksTheDisplayGone) {
  const Request& r = GetParam();
  DisplayConfig config;
  config.answer(r.op).failure = Failure::no_device;
  ASSERT_EQ(connect(config), 0);
  const auto c = jnitest::capture_output([&] { return r.call(&info_); });
  EXPECT_EQ(c.result, -3);
  EXPECT_EQ(c.printed.err, kNoDeviceControl);
  EXPECT_EQ(c.printed.out, "");
  EXPECT_TRUE(display_gone(&info_));

  bus().clear_requests(id_);
  for (const Request& other : kRequests) {
    const auto again = jnitest::capture_output([&] { return other.call(&info_); });
    EXPECT_EQ(again.result, -3) << other.name;
    EXPECT_EQ(again.printed.out + again.printed.err, "") << other.name;
  }
  EXPECT_THAT(bus().requests(id_), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, EachRequest, ::testing::ValuesIn(kRequests),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- Text the display gives -------------------------------------------------------

// Bytes that are not printable ASCII reach Java as '?', never as bytes that are
// not modified UTF-8 (the stand-in flags those) nor as a NUL that cuts the text.
struct DeviceText {
  const char* name;
  std::string model;   // the 16 bytes the display sends (NUL-padded)
  std::string serial;  // the serial string descriptor
  const char* device_name;
  const char* serial_number;
};

std::string bytes_from(int first, int count) {
  std::string text;
  for (int b = first; b < first + count; ++b) {
    text += static_cast<char>(b);
  }
  return text;
}

const DeviceText kDeviceTexts[] = {
    {"model_bytes_0x80_to_0x8f", bytes_from(0x80, 16), "SN-TEXT", "????????????????", "SN-TEXT"},
    {"model_bytes_0xf0_to_0xff", bytes_from(0xF0, 16), "SN-TEXT", "????????????????", "SN-TEXT"},
    {"model_utf8_letters", "caf\xC3\xA9 \xE2\x82\xAC", "SN-TEXT", "caf?? ???", "SN-TEXT"},
    {"model_control_bytes",
     "\x01\x1F\x7F"
     "AB",
     "SN-TEXT", "???AB", "SN-TEXT"},
    {"model_ends_at_nul", std::string("AB\0CD", 5), "SN-TEXT", "AB", "SN-TEXT"},
    {"serial_control_byte", "PLAIN", "SN\x01X", "PLAIN", "SN?X"},
    // Would retitle and clear a terminal showing the library's lines.
    {"model_terminal_escapes", "\x1B]0;pwned\x07\x1B[2J", "SN\x1B[2J", "?]0;pwned??[2J", "SN?[2J"},
};

// Only printable ASCII and line ends: what the library prints carries no device byte as it came.
bool printable_lines(const std::string& text) {
  for (const char c : text) {
    if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

class DeviceTexts : public HostileDisplay, public ::testing::WithParamInterface<DeviceText> {};

TEST_P(DeviceTexts, ReachJavaAsPrintableAscii) {
  const DeviceText& t = GetParam();
  DisplayConfig config;
  config.serial = t.serial;
  config.model = t.model;
  bus().add_display(config);

  jobject serials = vm.call(TOLO_NATIVE(*lib, SCREEN(getSerialNumbers)), screen);
  ASSERT_NE(serials, nullptr);
  EXPECT_THAT(vm.string_array(serials), ::testing::ElementsAre(std::optional<std::string>(t.serial_number)));

  jnitest::OutputCapture opening;
  jobject device = vm.call(TOLO_NATIVE(*lib, SCREEN(openDevice)), screen, vm.new_string(t.serial));
  const jnitest::CapturedOutput printed = opening.finish();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(vm.string_field(device, "deviceName"), t.device_name);
  EXPECT_EQ(vm.string_field(device, "serialNumber"), t.serial_number);
  EXPECT_TRUE(printable_lines(printed.out)) << printed.out;
  EXPECT_TRUE(printable_lines(printed.err)) << printed.err;
  EXPECT_THAT(printed.out, ::testing::HasSubstr(std::string("device_model:") + t.device_name + " hw_major:"));
  EXPECT_THAT(printed.out,
              ::testing::HasSubstr(std::string("Device Serial Number: ") + t.serial_number + "\n"));
  close_native(device);

  // The name Java asked for, echoed when nothing has it.
  jnitest::OutputCapture missing;
  EXPECT_EQ(vm.call(TOLO_NATIVE(*lib, SCREEN(openDevice)), screen, vm.new_string("NO\x1B[2J")), nullptr);
  const jnitest::CapturedOutput refused = missing.finish();
  EXPECT_THAT(refused.err, ::testing::HasSubstr("Device with serial NO?[2J not found\n"));
}

INSTANTIATE_TEST_SUITE_P(Table, DeviceTexts, ::testing::ValuesIn(kDeviceTexts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- A display that vanishes --------------------------------------------------

// The first call after the unplug says so; the rest answer at once, silently,
// and closing tells how many were left out.
TEST_F(HostileDisplay, UnpluggedBetweenCallsTheFirstCallSaysSoTheRestAnswerAtOnce) {
  DisplayConfig config;
  config.width = 32;
  config.height = 16;
  ASSERT_EQ(connect(config), 0);
  ASSERT_EQ(handshake(), 0);
  ASSERT_EQ(alloc_buffers(&info_), 0);
  bus().remove(id_);

  for (const Request& r : kRequests) {
    SCOPED_TRACE(r.name);
    const auto c = jnitest::capture_output([&] { return r.call(&info_); });
    EXPECT_EQ(c.result, -3);
    EXPECT_EQ(c.printed.err, &r == &kRequests[0] ? kNoDeviceControl : "");
  }
  std::vector<uint8_t> pixels(32 * 16 * 2, 0x11);
  const auto frame =
      jnitest::capture_output([&] { return send_sync(&info_, pixels.data(), 32 * 16 * 2, nullptr); });
  EXPECT_EQ(frame.result, -8);
  EXPECT_EQ(frame.printed.err, "");

  const auto closing = jnitest::capture_output([&] {
    close_device(&info_);
    return 0;
  });
  EXPECT_EQ(
      closing.printed.err,
      "Control IN transfer failed (get_version): LIBUSB_ERROR_NO_DEVICE: 5 more of the same left out\n");
  EXPECT_EQ(info_.handle, nullptr);
  EXPECT_EQ(info_.ctx, nullptr);
  EXPECT_EQ(info_.send_buf, nullptr);
  close_device(&info_);
}

TEST_F(HostileDisplay, UnpluggedBetweenNativeCalls) {
  DisplayConfig config;
  config.serial = "SN-HOSTILE";
  config.width = 32;
  config.height = 16;
  const int id = bus().add_display(config);
  jnitest::OutputCapture opening;
  jobject device = open_native();
  opening.finish();
  ASSERT_NE(device, nullptr);
  bus().remove(id);

  std::vector<uint8_t> bgra(32 * 16 * 4, 0x7F);
  const auto frame = jnitest::capture_output([&] { return send_native(device, bgra, 32, 16); });
  EXPECT_EQ(frame.result, -806);
  EXPECT_EQ(frame.printed.err,
            "Transfer error: LIBUSB_ERROR_NO_DEVICE(0xfffffffc) (transferred: 0 / 1036)\n");
  const auto screen_default = jnitest::capture_output(
      [&] { return vm.call(TOLO_NATIVE(*lib, SCREEN(setDefaultScreen)), screen, handle_of(device)); });
  EXPECT_EQ(screen_default.result, -103);
  EXPECT_EQ(screen_default.printed.err, "");
  const auto backlight = jnitest::capture_output([&] {
    return vm.call(TOLO_NATIVE(*lib, SCREEN(setBacklightBrightness)), screen, handle_of(device), 100);
  });
  EXPECT_EQ(backlight.result, -3);
  EXPECT_EQ(backlight.printed.err, "");

  jobject serials = vm.call(TOLO_NATIVE(*lib, SCREEN(getSerialNumbers)), screen);
  ASSERT_NE(serials, nullptr);
  EXPECT_EQ(vm.array_length(serials), 0);
  const auto closing = jnitest::capture_output([&] {
    close_native(device);
    return 0;
  });
  EXPECT_EQ(closing.printed.err, "Transfer error: LIBUSB_ERROR_NO_DEVICE: 2 more of the same left out\n");
}

// Gone in the middle of openDevice: no object, the record released, and the
// display (back again) opens normally.
TEST_F(HostileDisplay, VanishingDuringOpenReleasesEverything) {
  for (Op op : {Op::get_version, Op::get_screen_info, Op::reset_screen_offset}) {
    DisplayConfig config;
    config.serial = "SN-HOSTILE";
    config.answer(op).failure = Failure::no_device;
    const int id = bus().add_display(config);
    jnitest::OutputCapture opening;
    EXPECT_EQ(open_native(), nullptr);
    const auto printed = opening.finish();
    EXPECT_THAT(printed.err, ::testing::HasSubstr(kNoDeviceControl));

    bus().configure(id, [](DisplayConfig& c) { c.answers = {}; });
    jnitest::OutputCapture reopening;
    jobject device = open_native();
    reopening.finish();
    ASSERT_NE(device, nullptr) << "the failed open released the interface";
    close_native(device);
    bus().remove_all();
  }
}

}  // namespace
