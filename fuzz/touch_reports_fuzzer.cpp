// The touch panel's range feature report and input reports, arbitrary in
// content and length, through the virtual panel, hidapi and the real libusb.
// Connecting succeeds exactly for a 9-byte range report and stores its four
// values; each input report gives -3 below 6 bytes and otherwise a sample of
// its first 6 bytes, however long it is.
//
// Run under umockdev's preload (scripts/fuzz.sh sets it).
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "virtual_bus.h"
#include "zelk_touch.h"

namespace {

using tolo::vusb::DisplayConfig;
using tolo::vusb::Failure;
using tolo::vusb::Op;

constexpr const char* kSerial = "FUZZ-PANEL";
constexpr uint16_t kVid = 0x1FC9;
constexpr uint16_t kPid = 0x8335;

int panel_id = 0;

// A report injected into the bus reaches hidapi's reader thread a moment later.
int read_report(TouchDeviceInfo& info, TouchSample& sample) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int result = 1;
  while ((result = get_touch_input(&info, &sample)) == 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  DisplayConfig config;
  config.serial = kSerial;
  panel_id = tolo::vusb::shared_bus().add_display(config);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  tolo::vusb::VirtualBus& bus = tolo::vusb::shared_bus();

  DisplayConfig c;
  c.serial = kSerial;
  c.x_min = input.ConsumeIntegral<uint16_t>();
  c.x_max = input.ConsumeIntegral<uint16_t>();
  c.y_min = input.ConsumeIntegral<uint16_t>();
  c.y_max = input.ConsumeIntegral<uint16_t>();
  const uint8_t length = input.ConsumeIntegral<uint8_t>();
  c.answer(Op::range_report).length = length < 192 ? -1 : (length - 192) % 65;
  if (input.ConsumeIntegral<uint8_t>() >= 248) {
    c.answer(Op::range_report).failure = input.ConsumeBool() ? Failure::stall : Failure::io;
  }
  bus.configure(panel_id, [&](DisplayConfig& live) { live = c; });

  static TouchDeviceInfo info;
  const int connected = connect_touch_device(&info, kVid, kPid, kSerial);
  const int range_length = c.answer(Op::range_report).length;
  const bool whole =
      c.answer(Op::range_report).failure == Failure::none && (range_length < 0 || range_length == 9);
  FUZZ_CHECK(connected == (whole ? 0 : -2));
  if (connected != 0) {
    FUZZ_CHECK(info.handle == nullptr);
    return 0;
  }
  FUZZ_CHECK(info.x_min == c.x_min && info.x_max == c.x_max && info.y_min == c.y_min &&
             info.y_max == c.y_max);
  touch_set_nonblocking(&info, 1);

  for (int report = 0; report < 4 && input.remaining_bytes() > 0; ++report) {
    const size_t report_length = input.ConsumeIntegralInRange<size_t>(1, 100);
    std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(report_length);
    bytes.resize(report_length);
    bus.inject_touch(panel_id, bytes);
    TouchSample sample{0xA5, 0xA5, 0xA5A5, 0xA5A5};
    const int result = read_report(info, sample);
    if (report_length < 6) {
      FUZZ_CHECK(result == -3);
      FUZZ_CHECK(sample.report_id == 0xA5 && sample.x == 0xA5A5);
    } else {
      FUZZ_CHECK(result == 0);
      FUZZ_CHECK(sample.report_id == bytes[0] && sample.down_up == bytes[1]);
      FUZZ_CHECK(sample.x == (bytes[2] | bytes[3] << 8) && sample.y == (bytes[4] | bytes[5] << 8));
    }
  }
  close_touch_device(&info);
  FUZZ_CHECK(info.handle == nullptr);
  return 0;
}
