// The display's answers to each control request, arbitrary in content and
// length and now and then failing, through the virtual display and the real
// libusb: connect, the handshake, buffers, default screen, backlight and one
// frame. Every call must return what the bytes the host actually received
// call for (bytes not sent read as zero), and a frame reported as sent must
// reach a display that sees the settings the host read as exactly its pixels.
//
// Run under umockdev's preload (scripts/fuzz.sh sets it).
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fast_rle_compress.h"
#include "fuzz_check.h"
#include "virtual_bus.h"
#include "zelk_screen.h"

namespace {

using tolo::vusb::Answer;
using tolo::vusb::DisplayConfig;
using tolo::vusb::Failure;
using tolo::vusb::Op;

constexpr const char* kSerial = "FUZZ-DISPLAY";
constexpr size_t kResponseSize = 48;
constexpr size_t kLargestFrame = 1 << 20;  // bytes; larger screens are left to the hostile-device tests

using Response = std::array<uint8_t, kResponseSize>;

uint32_t le(const uint8_t* p, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) {
    value |= uint32_t{p[i]} << (8 * i);
  }
  return value;
}

int display_id = 0;
libusb_context* warm_context = nullptr;

Answer answer_from(FuzzedDataProvider& input) {
  Answer answer;
  const uint8_t length = input.ConsumeIntegral<uint8_t>();
  answer.length = length < 160 ? -1 : (length - 160) % 49;
  const uint8_t failure = input.ConsumeIntegral<uint8_t>();
  if (failure >= 244) {
    static constexpr Failure kFailures[] = {Failure::stall, Failure::io, Failure::no_device};
    answer.failure = kFailures[failure % 3];
  }
  return answer;
}

// What the host receives for `op`: the whole layout cut to the answer's length.
Response received(const DisplayConfig& c, Op op) {
  Response r{};
  const Answer& a = c.answer(op);
  r[0] = static_cast<uint8_t>(a.code);
  r[1] = static_cast<uint8_t>(a.code >> 8);
  const auto put = [&](size_t at, uint32_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) r[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  if (op == Op::get_version) {
    put(3, c.fw_major, 4);
    put(7, c.fw_minor, 4);
    put(11, c.fw_patch, 4);
    r[15] = c.hw_major;
    r[16] = c.hw_minor;
    std::memcpy(r.data() + 17, c.model.data(), std::min<size_t>(c.model.size(), 16));
  } else if (op == Op::get_screen_info) {
    put(3, c.width, 2);
    put(5, c.height, 2);
    r[7] = c.pixel_format;
    r[8] = c.scramble;
    r[9] = c.compress;
  } else if (op == Op::reset_screen_offset) {
    put(3, c.scrambling_code, 4);
  }
  if (a.length >= 0) {
    std::fill(r.begin() + a.length, r.end(), 0);
  }
  return r;
}

// The handshake's requests in the order they are made.
constexpr Op kRequestOrder[] = {Op::get_version, Op::get_screen_info, Op::reset_screen_offset,
                                Op::set_default_screen, Op::set_backlight_brightness};

// Whether the display left at `op` or before it: every request from then on is answered as gone.
bool gone_by(const DisplayConfig& c, Op op) {
  for (const Op earlier : kRequestOrder) {
    if (c.answer(earlier).failure == Failure::no_device) {
      return true;
    }
    if (earlier == op) {
      break;
    }
  }
  return false;
}

int expected_result(const DisplayConfig& c, Op op) {
  if (gone_by(c, op)) {
    return -3;
  }
  if (c.answer(op).failure != Failure::none) {
    return -2;
  }
  return le(received(c, op).data(), 2) == 0 ? 0 : -2;
}

DisplayConfig config_from(FuzzedDataProvider& input) {
  DisplayConfig c;
  c.serial = kSerial;
  for (size_t op = 0; op < 5; ++op) {
    c.answers[op] = answer_from(input);
    // Mostly success codes, so the later requests are reached.
    const uint16_t code = input.ConsumeIntegral<uint16_t>();
    c.answers[op].code = input.ConsumeIntegral<uint8_t>() < 200 ? 0 : code;
  }
  c.bulk = answer_from(input);
  if (c.bulk.length >= 0) {
    c.bulk.length = input.ConsumeIntegralInRange<int>(0, 1 << 16);
  }
  const std::vector<uint8_t> version = input.ConsumeBytes<uint8_t>(30);
  Response v{};
  std::copy(version.begin(), version.end(), v.begin() + 3);
  c.fw_major = le(&v[3], 4);
  c.fw_minor = input.ConsumeBool() ? le(&v[7], 4) : v[7] % 12;
  c.fw_patch = le(&v[11], 4);
  c.hw_major = v[15];
  c.hw_minor = v[16];
  c.model.assign(reinterpret_cast<const char*>(&v[17]), 16);
  const bool small = input.ConsumeIntegral<uint8_t>() < 240;
  c.width = input.ConsumeIntegral<uint16_t>();
  c.height = input.ConsumeIntegral<uint16_t>();
  if (small) {
    c.width %= 97;
    c.height %= 97;
  }
  const uint8_t format = input.ConsumeIntegral<uint8_t>();
  c.pixel_format = format < 200 ? 1 : format;
  c.scramble = input.ConsumeIntegral<uint8_t>();
  const uint8_t compress = input.ConsumeIntegral<uint8_t>();
  c.compress = compress < 250 ? compress % 2 : compress;
  c.scrambling_code = input.ConsumeIntegral<uint32_t>();
  return c;
}

void check_frame(DeviceInfo& info, const DisplayConfig& c, FuzzedDataProvider& input) {
  const int length = int{info.width} * info.height * 2;
  const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
  std::vector<uint8_t> pixels(static_cast<size_t>(length));
  for (size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = bytes.empty() ? 0 : bytes[i % bytes.size()];
  }

  int expected = 0;
  if (length == 0 || length % 4 != 0) {
    expected = -2;
  } else if (info.pixel_format != 1) {
    expected = -3;
  } else if (info.compress_type > 1) {
    expected = -4;
  }
  int64_t total = length + 12;
  if (expected == 0 && info.compress_type == 1) {
    const size_t words = static_cast<size_t>(length) / 4;
    std::vector<uint32_t> encoded(words + (words + 127) / 128);
    const size_t encoded_words = fast_rle32_compress(pixels.data(), words, encoded.data(), encoded.size());
    if (encoded_words > info.compressed_cap / 4) {
      expected = -7;
    }
    total = static_cast<int64_t>(encoded_words) * 4 + 12;
  }
  if (expected == 0 && (c.bulk.failure != Failure::none || (c.bulk.length >= 0 && c.bulk.length < total))) {
    expected = c.bulk.failure == Failure::no_device ? -8 : -6;
  }

  const uint64_t frames_before = tolo::vusb::shared_bus().last_frame(display_id).count;
  uint32_t sent = 0;
  const int result = send_sync(&info, pixels.data(), length, &sent);
  FUZZ_CHECK(result == expected);
  if (result != 0) {
    return;
  }
  FUZZ_CHECK(sent == total);
  const tolo::vusb::FrameInfo frame = tolo::vusb::shared_bus().last_frame(display_id);
  FUZZ_CHECK(frame.count == frames_before + 1);
  // The display applies its settings as it sent them; the host read them, maybe cut short.
  const bool extended = c.fw_minor > 8;
  const bool same_view = info.width == c.width && info.height == c.height &&
                         info.pixel_format == c.pixel_format && (info.fw_minor > 8) == extended &&
                         info.scramble_enabled == (extended ? c.scramble : 0) &&
                         info.compress_type == (extended ? c.compress : 0);
  if (same_view) {
    FUZZ_CHECK(frame.ok);
    const tolo::vusb::Image image = tolo::vusb::shared_bus().last_image(display_id);
    FUZZ_CHECK(image.pixels.size() * 2 == pixels.size());
    FUZZ_CHECK(std::memcmp(image.pixels.data(), pixels.data(), pixels.size()) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolo::vusb::VirtualBus& bus = tolo::vusb::shared_bus();
  DisplayConfig config;
  config.serial = kSerial;
  display_id = bus.add_display(config);
  // Keeps libusb's device monitor running between the inputs' own contexts.
  libusb_init(&warm_context);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const DisplayConfig c = config_from(input);
  const uint16_t brightness = input.ConsumeIntegral<uint16_t>();
  tolo::vusb::shared_bus().configure(display_id, [&](DisplayConfig& live) { live = c; });

  static DeviceInfo info;
  FUZZ_CHECK(connect_device(&info, kSerial, 0, 0) == 0);

  const int version = get_version(&info, nullptr);
  FUZZ_CHECK(version == expected_result(c, Op::get_version));
  const Response v = received(c, Op::get_version);
  const uint32_t fw_minor = version == 0 ? le(&v[7], 4) : 0;
  if (version == 0) {
    FUZZ_CHECK(info.fw_major == le(&v[3], 4) && info.fw_minor == fw_minor && info.fw_patch == le(&v[11], 4));
  }

  const int screen = get_screen_info(&info, nullptr);
  FUZZ_CHECK(screen == expected_result(c, Op::get_screen_info));
  if (screen == 0) {
    const Response s = received(c, Op::get_screen_info);
    FUZZ_CHECK(info.width == le(&s[3], 2) && info.height == le(&s[5], 2) && info.pixel_format == s[7]);
    FUZZ_CHECK(info.scramble_enabled == (fw_minor > 8 ? s[8] : 0));
    FUZZ_CHECK(info.compress_type == (fw_minor > 8 ? s[9] : 0));
  }

  const int reset = reset_screen_offset(&info, nullptr);
  FUZZ_CHECK(reset == expected_result(c, Op::reset_screen_offset));
  if (reset == 0) {
    FUZZ_CHECK(info.scrambling_code == le(&received(c, Op::reset_screen_offset)[3], 4));
  }

  FUZZ_CHECK(set_default_screen(&info) == expected_result(c, Op::set_default_screen));
  FUZZ_CHECK(set_backlight_brightness(&info, brightness) == expected_result(c, Op::set_backlight_brightness));

  const size_t frame_bytes = size_t{info.width} * info.height * 2;
  if (version == 0 && screen == 0 && reset == 0 && frame_bytes <= kLargestFrame &&
      !gone_by(c, Op::set_backlight_brightness)) {
    FUZZ_CHECK(alloc_buffers(&info) == 0);
    check_frame(info, c, input);
  }
  close_device(&info);
  FUZZ_CHECK(info.handle == nullptr && info.ctx == nullptr && info.send_buf == nullptr);
  return 0;
}
