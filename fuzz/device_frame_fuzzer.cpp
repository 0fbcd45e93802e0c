// The virtual display's own frame decoding. Arbitrary transfers must be
// refused with a reason or decoded into exactly width x height pixels; and a
// frame the host builds (build_frame, the first half of send_sync) for any
// screen shape, compression, scrambling code and pixels must decode back into
// those pixels.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame_decoder.h"
#include "fuzz_check.h"
#include "zelk_screen.h"

namespace {

using tolo::vusb::DecodeResult;
using tolo::vusb::DecodeSettings;
using tolo::vusb::DecodeWork;

DecodeSettings settings_from(FuzzedDataProvider& input) {
  DecodeSettings settings;
  settings.width = input.ConsumeIntegralInRange<uint16_t>(0, 96);
  settings.height = input.ConsumeIntegralInRange<uint16_t>(0, 96);
  const uint8_t format = input.ConsumeIntegral<uint8_t>();
  settings.pixel_format = format < 224 ? 1 : format;  // mostly the one format that shows
  settings.scramble = input.ConsumeIntegral<uint8_t>() % 3 == 0 ? 0 : 1;
  settings.compress = input.ConsumeIntegralInRange<uint8_t>(0, 3) % 3;  // 0, 1, 2
  settings.seed = input.ConsumeIntegral<uint32_t>();
  return settings;
}

void decode_arbitrary(FuzzedDataProvider& input, const DecodeSettings& settings) {
  std::vector<uint8_t> transfer = input.ConsumeRemainingBytes<uint8_t>();
  // Now and then a header that passes, so the payload's decoding is reached.
  if (transfer.size() >= 12 && (transfer[0] & 1) != 0) {
    std::memcpy(transfer.data(), tolo::vusb::frame_magic.data(), 8);
    const auto payload = static_cast<uint32_t>(transfer.size() - 12);
    std::memcpy(transfer.data() + 8, &payload, 4);
  }
  std::vector<uint16_t> image;
  DecodeWork work;
  const DecodeResult result =
      tolo::vusb::decode_frame(transfer.data(), transfer.size(), settings, image, work);
  const size_t pixels = size_t{settings.width} * settings.height;
  if (result.ok) {
    FUZZ_CHECK(result.reason.empty());
    FUZZ_CHECK(image.size() == pixels);
    FUZZ_CHECK(result.payload_length == transfer.size() - 12);
    if (settings.scramble == 0 && settings.compress == 0) {
      const auto* shown = reinterpret_cast<const uint8_t*>(image.data());
      FUZZ_CHECK(std::equal(shown, shown + pixels * 2, transfer.begin() + 12));
    }
  } else {
    FUZZ_CHECK(!result.reason.empty());
    FUZZ_CHECK(image.empty());
  }
}

void decode_host_frame(FuzzedDataProvider& input, const DecodeSettings& settings) {
  const size_t pixels = size_t{settings.width} * settings.height;
  const size_t length = pixels * 2;
  if (settings.pixel_format != 1 || settings.compress > 1 || length == 0 || length % 4 != 0) {
    return;  // send_sync refuses these before building anything
  }
  DeviceInfo info{};
  info.width = settings.width;
  info.height = settings.height;
  info.pixel_format = 1;
  info.compress_type = settings.compress;
  info.scramble_enabled = settings.scramble;
  host_scrambler_init(&info.scrambler, settings.seed);
  FUZZ_CHECK(alloc_buffers(&info) == 0);

  const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
  std::vector<uint16_t> frame(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    // Short input repeats, which gives runs; none leaves a flat frame.
    frame[i] = bytes.empty() ? 0 : static_cast<uint16_t>(bytes[i % bytes.size()] * 0x0101u);
    if (bytes.size() >= 2 * pixels) {
      std::memcpy(&frame[i], bytes.data() + 2 * i, 2);
    }
  }
  const int64_t payload =
      build_frame(&info, reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int>(length));
  if (payload < 0) {
    FUZZ_CHECK(settings.compress == 1 && length <= 16);  // only frames of 1 to 4 words
  } else {
    std::vector<uint16_t> image;
    DecodeWork work;
    const DecodeResult result =
        tolo::vusb::decode_frame(info.send_buf, static_cast<size_t>(payload) + 12, settings, image, work);
    FUZZ_CHECK(result.ok);
    FUZZ_CHECK(image == frame);
  }
  close_device(&info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool host_frame = input.ConsumeBool();
  const DecodeSettings settings = settings_from(input);
  if (host_frame) {
    decode_host_frame(input, settings);
  } else {
    decode_arbitrary(input, settings);
  }
  return 0;
}
