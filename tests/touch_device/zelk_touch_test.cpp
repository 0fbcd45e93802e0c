// The touch panel through hidapi's libusb backend against the virtual panel.
#include "zelk_touch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "jnienv/output_capture.h"
#include "virtual_bus.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using tolo::vusb::DisplayConfig;
using tolo::vusb::Failure;
using tolo::vusb::Op;
using tolo::vusb::VirtualBus;

constexpr uint16_t kVid = 0x1FC9;
constexpr uint16_t kPid = 0x8335;

class TouchPanel : public ::testing::Test {
 protected:
  void SetUp() override { bus(); }
  void TearDown() override {
    close_touch_device(&info_);
    bus().remove_all();
  }
  static VirtualBus& bus() { return tolo::vusb::shared_bus(); }

  int add(
      const std::string& serial, void (*edit)(DisplayConfig&) = [](DisplayConfig&) {}) {
    DisplayConfig config;
    config.serial = serial;
    edit(config);
    return bus().add_display(config);
  }

  auto connect(const char* serial) {
    return jnitest::capture_output([&] { return connect_touch_device(&info_, kVid, kPid, serial); });
  }

  // The injected report reaches hidapi's reader thread a moment later.
  int read_within_a_second(TouchSample* sample) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int result = 1;
    while ((result = get_touch_input(&info_, sample)) == 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return result;
  }

  TouchDeviceInfo info_{};
};

TEST_F(TouchPanel, OpensInterfaceZeroAndReadsTheRange) {
  add("SN-T", [](DisplayConfig& c) {
    c.x_min = 0x1234;
    c.x_max = 800;
    c.y_min = 7;
    c.y_max = 600;
  });
  const auto c = connect("SN-T");
  ASSERT_EQ(c.result, 0);
  EXPECT_NE(info_.handle, nullptr);
  EXPECT_EQ(info_.x_min, 0x1234u);
  EXPECT_EQ(info_.x_max, 800u);
  EXPECT_EQ(info_.y_min, 7u);
  EXPECT_EQ(info_.y_max, 600u);
  EXPECT_THAT(std::string(info_.path), EndsWith(":1.0"));
  EXPECT_EQ(c.printed.out, "touch feature report_id=16 x_min=4660 x_max=800 y_min=7 y_max=600\n");
}

TEST_F(TouchPanel, OnlyInterfaceZeroOfASharedSerialIsTaken) {
  add("SN-TWO", [](DisplayConfig& c) { c.second_hid = true; });
  ASSERT_EQ(connect("SN-TWO").result, 0);
  EXPECT_THAT(std::string(info_.path), EndsWith(".0"));
}

TEST_F(TouchPanel, NoMatchingPanel) {
  add("SN-T");
  add("", [](DisplayConfig& c) { c.no_serial = true; });
  const std::string too_long(300, 'S');
  add(too_long);
  for (const char* serial : {"SN-OTHER", "sn-t", "SN-", "", too_long.c_str()}) {
    SCOPED_TRACE(std::string(serial).substr(0, 20));
    const auto c = connect(serial);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.printed.err, "");
    EXPECT_EQ(info_.handle, nullptr);
  }
  EXPECT_EQ(connect_touch_device(&info_, kVid, 0x1111, "SN-T"), -1) << "the ids filter the panels";
  EXPECT_EQ(connect_touch_device(&info_, kVid, kPid, nullptr), -1);
  EXPECT_EQ(connect_touch_device(nullptr, kVid, kPid, "SN-T"), -1);
}

TEST_F(TouchPanel, ZeroIdsMatchAnyDevice) {
  add("SN-ANY", [](DisplayConfig& c) {
    c.vid = 0x04D8;
    c.pid = 0xE43C;
  });
  EXPECT_EQ(jnitest::capture_output([&] { return connect_touch_device(&info_, 0, 0, "SN-ANY"); }).result, 0);
}

struct RangeFailure {
  const char* name;
  int length;
  Failure failure;
  const char* first_line;
};

class BrokenRangeReport : public TouchPanel, public ::testing::WithParamInterface<RangeFailure> {};

TEST_P(BrokenRangeReport, FailsAndLeavesThePanelClosed) {
  const RangeFailure& f = GetParam();
  const int id = add("SN-RANGE");
  bus().configure(id, [&](DisplayConfig& c) {
    c.answer(Op::range_report).length = f.length;
    c.answer(Op::range_report).failure = f.failure;
  });
  const auto c = connect("SN-RANGE");
  EXPECT_EQ(c.result, -2);
  EXPECT_EQ(c.printed.err, std::string(f.first_line) + "Failed to get touch feature report\n");
  EXPECT_EQ(info_.handle, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, BrokenRangeReport,
    ::testing::Values(RangeFailure{"eight_bytes", 8, Failure::none, "Unexpected feature report size: 8\n"},
                      RangeFailure{"ten_bytes", 10, Failure::none, "Unexpected feature report size: 10\n"},
                      RangeFailure{"stalled", -1, Failure::stall, "hid_get_feature_report failed\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TouchPanel, ReadsSamplesWithoutWaiting) {
  const int id = add("SN-READ");
  ASSERT_EQ(connect("SN-READ").result, 0);
  touch_set_nonblocking(&info_, 1);

  TouchSample sample{0xAA, 0xBB, 0xCCCC, 0xDDDD};
  EXPECT_EQ(get_touch_input(&info_, &sample), 1);
  EXPECT_EQ(sample.report_id, 0xAA) << "nothing pending leaves the sample untouched";
  EXPECT_EQ(sample.x, 0xCCCC);

  bus().inject_touch(id, {0x01, 0x01, 0x20, 0x03, 0x58, 0x02});
  ASSERT_EQ(read_within_a_second(&sample), 0);
  EXPECT_EQ(sample.report_id, 1);
  EXPECT_EQ(sample.down_up, 1);
  EXPECT_EQ(sample.x, 800);
  EXPECT_EQ(sample.y, 600);

  std::vector<uint8_t> long_report(64, 0xEE);
  long_report[0] = 2;
  long_report[1] = 0;
  bus().inject_touch(id, long_report);
  ASSERT_EQ(read_within_a_second(&sample), 0);
  EXPECT_EQ(sample.report_id, 2);
  EXPECT_EQ(sample.down_up, 0);
  EXPECT_EQ(sample.x, 0xEEEE);
  EXPECT_EQ(sample.y, 0xEEEE);
}

TEST_F(TouchPanel, ShortReportIsRefused) {
  const int id = add("SN-SHORT");
  ASSERT_EQ(connect("SN-SHORT").result, 0);
  touch_set_nonblocking(&info_, 1);
  bus().inject_touch(id, {0x01, 0x01, 0x20, 0x03, 0x58});
  TouchSample sample{9, 9, 9, 9};
  const auto c = jnitest::capture_output([&] { return read_within_a_second(&sample); });
  EXPECT_EQ(c.result, -3);
  EXPECT_EQ(c.printed.out, "short report: 5 bytes\n");
  EXPECT_EQ(sample.report_id, 9);
}

TEST_F(TouchPanel, ClosedOrNullRecordIsNotRead) {
  TouchSample sample{};
  EXPECT_EQ(get_touch_input(nullptr, &sample), -1);
  EXPECT_EQ(get_touch_input(&info_, &sample), -1);
  touch_set_nonblocking(nullptr, 1);
  touch_set_nonblocking(&info_, 1);
  close_touch_device(nullptr);

  add("SN-CLOSE");
  ASSERT_EQ(connect("SN-CLOSE").result, 0);
  close_touch_device(&info_);
  EXPECT_EQ(info_.handle, nullptr);
  close_touch_device(&info_);
  EXPECT_EQ(get_touch_input(&info_, &sample), -1);
}

TEST_F(TouchPanel, VanishedPanelFailsItsReads) {
  const int id = add("SN-GONE");
  ASSERT_EQ(connect("SN-GONE").result, 0);
  touch_set_nonblocking(&info_, 1);
  bus().remove(id);
  TouchSample sample{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto c = jnitest::capture_output([&] { return get_touch_input(&info_, &sample); });
  while (c.result == 1 && std::chrono::steady_clock::now() < deadline) {
    c = jnitest::capture_output([&] { return get_touch_input(&info_, &sample); });
  }
  EXPECT_EQ(c.result, -4);
  EXPECT_EQ(c.printed.err, "hid_read failed, the touch panel has left\n");
}

TEST_F(TouchPanel, ListsEveryHidDevice) {
  add("SN-LIST");
  const auto c = jnitest::capture_output([] {
    print_list_of_devices();
    return 0;
  });
  EXPECT_THAT(c.printed.out, HasSubstr("vid=1fc9 pid=8335\niface=0\nserial=SN-LIST\n\n"));
  EXPECT_THAT(c.printed.out, HasSubstr("path="));
}

}  // namespace

// hidapi's Windows back end keeps the system error of a failed read in its
// error text, "<operation>: (0x%08X) <message>", the message in the system's
// language; a removed HID device fails reads with ERROR_DEVICE_NOT_CONNECTED.
TEST(HidErrorText, SaysGoneOnlyForDeviceNotConnected) {
  struct Case {
    const wchar_t* text;
    bool gone;
  };
  const Case cases[] = {
      {L"hid_read_timeout/GetOverlappedResult: (0x0000048F) The device is not connected.", true},
      {L"ReadFile: (0x0000048F) Das Ger\u00e4t ist nicht angeschlossen.", true},
      {L"ReadFile: (0x00000005) Access is denied.", false},
      {L"hid_read_timeout/GetOverlappedResult: (0x000003E3) The I/O operation has been aborted", false},
      {L"hid_error is not implemented yet", false},
      {L"Success", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hid_error_says_gone(c.text), c.gone) << (c.text != nullptr ? "a text" : "null");
  }
}
