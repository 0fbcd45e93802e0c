// A touch panel that reports what no sane panel would: a defined result and a
// clear line for each, through zelk_touch and through the natives of the
// shipped library (JNIEnv stand-in).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "jnienv/device_natives.h"
#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/output_capture.h"
#include "jnienv/tolo_classes.h"
#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch.h"
#include "virtual_bus.h"
#include "zelk_touch.h"

namespace {

using tolo::vusb::DisplayConfig;
using tolo::vusb::Op;

#define TOUCH(name) Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch_##name

constexpr uint16_t kVid = 0x1FC9;
constexpr uint16_t kPid = 0x8335;

class HostilePanel : public jnitest::DeviceNativesTest {
 protected:
  void SetUp() override {
    DeviceNativesTest::SetUp();
    touch = vm.class_ref(jnitest::kTouchClass);
  }
  void TearDown() override {
    close_touch_device(&info_);
    DeviceNativesTest::TearDown();
  }

  int add(DisplayConfig config = {}) {
    config.serial = "SN-PANEL";
    return bus().add_display(config);
  }
  auto connect() {
    return jnitest::capture_output([&] { return connect_touch_device(&info_, kVid, kPid, "SN-PANEL"); });
  }

  // A report reaches hidapi's reader thread a moment after the panel sends it;
  // a vanished panel is noticed a moment after it goes.
  template <class Read>
  static int first_answer(Read read) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int result = 1;
    while ((result = read()) == 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return result;
  }

  jclass touch = nullptr;
  TouchDeviceInfo info_{};
};

// The range is the panel's to state; the host keeps what it said, even upside
// down, and passes it on to Java unchanged.
TEST_F(HostilePanel, RangeWithMinimaAboveMaximaIsKeptAsReported) {
  DisplayConfig config;
  config.x_min = 4000;
  config.x_max = 10;
  config.y_min = 65535;
  config.y_max = 0;
  add(config);
  const auto c = connect();
  ASSERT_EQ(c.result, 0);
  EXPECT_EQ(c.printed.out, "touch feature report_id=16 x_min=4000 x_max=10 y_min=65535 y_max=0\n");
  EXPECT_EQ(info_.x_min, 4000u);
  EXPECT_EQ(info_.x_max, 10u);
  EXPECT_EQ(info_.y_min, 65535u);
  EXPECT_EQ(info_.y_max, 0u);
  close_touch_device(&info_);

  jnitest::OutputCapture quiet;
  jobject panel = vm.call(TOLO_NATIVE(*lib, TOUCH(openDevice)), touch, vm.new_string("SN-PANEL"), kVid, kPid);
  quiet.finish();
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(vm.int_field(panel, "xMin"), 4000);
  EXPECT_EQ(vm.int_field(panel, "xMax"), 10);
  EXPECT_EQ(vm.int_field(panel, "yMin"), 65535);
  EXPECT_EQ(vm.int_field(panel, "yMax"), 0);
  vm.call(TOLO_NATIVE(*lib, TOUCH(closeDevice)), touch, vm.long_field(panel, "hidDeviceHandle"));
}

TEST_F(HostilePanel, EveryRangeReportLengthButNineFails) {
  const int id = add();
  for (int length = 0; length <= 64; ++length) {
    SCOPED_TRACE("range report of " + std::to_string(length) + " bytes");
    bus().configure(id, [&](DisplayConfig& c) { c.answer(Op::range_report).length = length; });
    const auto c = connect();
    if (length == 9) {
      EXPECT_EQ(c.result, 0);
      EXPECT_NE(info_.handle, nullptr);
      close_touch_device(&info_);
      continue;
    }
    EXPECT_EQ(c.result, -2);
    const std::string first = length == 0
                                  ? "hid_get_feature_report failed\n"
                                  : "Unexpected feature report size: " + std::to_string(length) + "\n";
    EXPECT_EQ(c.printed.err, first + "Failed to get touch feature report\n");
    EXPECT_EQ(info_.handle, nullptr);
  }
}

struct InputReport {
  const char* name;
  size_t length;  // as the panel sends it
  int result;     // get_touch_input
  const char* out;
};

const InputReport kInputReports[] = {
    {"one_byte", 1, -3, "short report: 1 bytes\n"},
    {"five_bytes", 5, -3, "short report: 5 bytes\n"},
    {"six_bytes", 6, 0, ""},
    {"seven_bytes", 7, 0, ""},
    {"sixty_three_bytes", 63, 0, ""},
    {"sixty_four_bytes", 64, 0, ""},
    // Longer than the interrupt endpoint's packet: what arrives is its head.
    {"sixty_five_bytes", 65, 0, ""},
    {"two_hundred_bytes", 200, 0, ""},
};

class InputReports : public HostilePanel, public ::testing::WithParamInterface<InputReport> {};

TEST_P(InputReports, GiveTheirFirstSixBytesOrAShortReport) {
  const InputReport& r = GetParam();
  const int id = add();
  ASSERT_EQ(connect().result, 0);
  touch_set_nonblocking(&info_, 1);

  std::vector<uint8_t> report(r.length);
  for (size_t i = 0; i < report.size(); ++i) {
    report[i] = static_cast<uint8_t>(0xF0 - i);
  }
  bus().inject_touch(id, report);
  TouchSample sample{0xA5, 0xA5, 0xA5A5, 0xA5A5};
  const auto c =
      jnitest::capture_output([&] { return first_answer([&] { return get_touch_input(&info_, &sample); }); });
  EXPECT_EQ(c.result, r.result);
  EXPECT_EQ(c.printed.out, r.out);
  EXPECT_EQ(c.printed.err, "");
  if (r.result == 0) {
    EXPECT_EQ(sample.report_id, 0xF0);
    EXPECT_EQ(sample.down_up, 0xEF);
    EXPECT_EQ(sample.x, 0xEDEE);
    EXPECT_EQ(sample.y, 0xEBEC);
  } else {
    EXPECT_EQ(sample.report_id, 0xA5) << "a refused report leaves the sample alone";
  }
  EXPECT_EQ(get_touch_input(&info_, &sample), 1) << "one report, one sample";
}

// The same through getTouchReport.
TEST_P(InputReports, NativeGivesTheSameResult) {
  const InputReport& r = GetParam();
  const int id = add();
  jnitest::OutputCapture quiet;
  jobject panel = vm.call(TOLO_NATIVE(*lib, TOUCH(openDevice)), touch, vm.new_string("SN-PANEL"), kVid, kPid);
  quiet.finish();
  ASSERT_NE(panel, nullptr);
  const jlong handle = vm.long_field(panel, "hidDeviceHandle");

  std::vector<uint8_t> report(r.length, 0x42);
  bus().inject_touch(id, report);
  jobject sample = vm.new_object(jnitest::kTouchReportClass);
  const auto c = jnitest::capture_output([&] {
    return first_answer(
        [&] { return vm.call(TOLO_NATIVE(*lib, TOUCH(getTouchReport)), touch, handle, sample); });
  });
  EXPECT_EQ(c.result, r.result);
  EXPECT_EQ(c.printed.out, r.out);
  EXPECT_EQ(vm.int_field(sample, "x"), r.result == 0 ? 0x4242 : 0);
  vm.call(TOLO_NATIVE(*lib, TOUCH(closeDevice)), touch, handle);
}

INSTANTIATE_TEST_SUITE_P(Table, InputReports, ::testing::ValuesIn(kInputReports),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A panel unplugged while open: the read says it has left, closing is clean.
TEST_F(HostilePanel, UnpluggedWhileOpenReadsFail) {
  const int id = add();
  ASSERT_EQ(connect().result, 0);
  touch_set_nonblocking(&info_, 1);
  bus().remove(id);

  TouchSample sample{};
  const auto c =
      jnitest::capture_output([&] { return first_answer([&] { return get_touch_input(&info_, &sample); }); });
  EXPECT_EQ(c.result, -4);
  EXPECT_EQ(c.printed.err, "hid_read failed, the touch panel has left\n");
  close_touch_device(&info_);
  EXPECT_EQ(info_.handle, nullptr);
  EXPECT_EQ(connect().result, -1) << "a panel that is gone is not found again";
}

TEST_F(HostilePanel, UnpluggedWhileOpenNativeReadsFail) {
  const int id = add();
  jnitest::OutputCapture quiet;
  jobject panel = vm.call(TOLO_NATIVE(*lib, TOUCH(openDevice)), touch, vm.new_string("SN-PANEL"), kVid, kPid);
  quiet.finish();
  ASSERT_NE(panel, nullptr);
  const jlong handle = vm.long_field(panel, "hidDeviceHandle");
  bus().remove(id);

  jobject sample = vm.new_object(jnitest::kTouchReportClass);
  const auto c = jnitest::capture_output([&] {
    return first_answer(
        [&] { return vm.call(TOLO_NATIVE(*lib, TOUCH(getTouchReport)), touch, handle, sample); });
  });
  EXPECT_EQ(c.result, -4);
  EXPECT_EQ(c.printed.err, "hid_read failed, the touch panel has left\n");
  vm.call(TOLO_NATIVE(*lib, TOUCH(closeDevice)), touch, handle);
}

// A panel that opens but refuses every read (on Windows, a collection that the
// system's touch input holds): no object, the reason on standard error, and
// nothing left open. hidapi's libusb backend cannot tell a refused read from a
// panel that has left: either stops its reader for good.
TEST_F(HostilePanel, PanelThatCannotBeReadIsNotOpened) {
  const int id = add();
  bus().configure(id, "fail.touch=no_device");
  jnitest::OutputCapture opening;
  jobject panel = vm.call(TOLO_NATIVE(*lib, TOUCH(openDevice)), touch, vm.new_string("SN-PANEL"), kVid, kPid);
  const auto printed = opening.finish();
  EXPECT_EQ(panel, nullptr);
  EXPECT_THAT(printed.err,
              ::testing::MatchesRegex("hid_read failed, the touch panel has left\n"
                                      "Touch panel [^ ]+ cannot be read: another driver may hold it\n"));

  bus().configure(id, "fail.touch=none");
  jnitest::OutputCapture reopening;
  panel = vm.call(TOLO_NATIVE(*lib, TOUCH(openDevice)), touch, vm.new_string("SN-PANEL"), kVid, kPid);
  reopening.finish();
  ASSERT_NE(panel, nullptr) << "the refused open closed the panel";
  vm.call(TOLO_NATIVE(*lib, TOUCH(closeDevice)), touch, vm.long_field(panel, "hidDeviceHandle"));
}

// A panel whose serial number is empty matches no serial, not even an empty one.
TEST_F(HostilePanel, EmptySerialMatchesNothing) {
  DisplayConfig config;
  config.serial = "";
  bus().add_display(config);
  EXPECT_EQ(connect_touch_device(&info_, kVid, kPid, ""), -1);
  EXPECT_EQ(info_.handle, nullptr);
  jobject panel = vm.call(TOLO_NATIVE(*lib, TOUCH(openDevice)), touch, vm.new_string(""), kVid, kPid);
  EXPECT_EQ(panel, nullptr);
}

}  // namespace
