// Encode then decode: any words, at any source alignment, come back exactly;
// the encoder keeps its size bound and its block rules, and a capacity below
// its output's length gives 0 without writing past it. Every CPU path (flags
// masked) writes the same stream, and the one-pass frame build from BGRA, at
// any tile size and in every mode, writes the bytes of the reference passes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fast_convert.h"
#include "frame_decoder.h"
#include "fast_rle_compress.h"
#include "fuzz_check.h"
#include "host_scramble.h"
#include "zelk_screen.h"

namespace {

// Checks the stream against the encoder's rules: literals of 1 to 128 words,
// runs of 3 to 130 words, and no run of three equal words left inside a literal.
void check_blocks(const uint32_t* stream, size_t length) {
  size_t p = 0;
  while (p < length) {
    const uint32_t control = stream[p];
    FUZZ_CHECK(control <= 255);
    if (control >= 128) {
      FUZZ_CHECK(p + 2 <= length);
      p += 2;
      continue;
    }
    const size_t k = size_t{control} + 1;
    FUZZ_CHECK(p + 1 + k <= length);
    for (size_t i = p + 1; i + 2 < p + 1 + k; ++i) {
      FUZZ_CHECK(!(stream[i] == stream[i + 1] && stream[i + 1] == stream[i + 2]));
    }
    p += 1 + k;
  }
}

// Masks the cached CPU flags for one path: 0 scalar, 1 SSE2, 2 SSSE3, 3 AVX2
// (each only where the processor has it); puts back what it found.
class CpuPath {
 public:
  explicit CpuPath(int path)
      : sse2_(exchange_cpu_supports_sse2_for_testing(path >= 1 ? cpu_has_sse2() : 0)),
        ssse3_(exchange_cpu_supports_ssse3_for_testing(path >= 2 ? cpu_has_ssse3() : 0)),
        avx2_(exchange_cpu_supports_avx2_for_testing(path >= 3 ? cpu_has_avx2() : 0)) {}
  ~CpuPath() {
    exchange_cpu_supports_sse2_for_testing(sse2_);
    exchange_cpu_supports_ssse3_for_testing(ssse3_);
    exchange_cpu_supports_avx2_for_testing(avx2_);
  }
  CpuPath(const CpuPath&) = delete;
  CpuPath& operator=(const CpuPath&) = delete;

 private:
  int sse2_, ssse3_, avx2_;
};

// The words as BGRA pixels that convert back to them; `extra` fills the bits
// the conversion drops and the alpha byte.
std::vector<uint8_t> bgra_for(const std::vector<uint32_t>& words, uint8_t extra) {
  std::vector<uint8_t> out;
  out.reserve(8 * words.size());
  for (uint32_t w : words) {
    for (uint32_t v : {w & 0xFFFFu, w >> 16}) {
      out.push_back(static_cast<uint8_t>(((v & 0x1Fu) << 3) | (extra & 7u)));
      out.push_back(static_cast<uint8_t>((((v >> 5) & 0x3Fu) << 2) | ((extra >> 3) & 3u)));
      out.push_back(static_cast<uint8_t>(((v >> 11) << 3) | ((extra >> 5) & 7u)));
      out.push_back(extra);
    }
  }
  return out;
}

// The one-pass frame build against the reference passes (scalar conversion,
// the stream already checked, byte-wise scrambling), on a record without a device.
void check_frame_build(const std::vector<uint32_t>& words, const std::vector<uint32_t>& encoded,
                       uint8_t extra, int tile_pixels, uint32_t seed) {
  const size_t n = words.size();
  const std::vector<uint8_t> bgra = bgra_for(words, extra);
  for (uint8_t compress = 0; compress < 2; ++compress) {
    for (uint8_t scramble = 0; scramble < 2; ++scramble) {
      DeviceInfo info{};
      info.width = static_cast<uint16_t>(2 * n);
      info.height = 1;
      info.pixel_format = 1;
      info.compress_type = compress;
      info.scramble_enabled = scramble;
      host_scrambler_init(&info.scrambler, seed);
      FUZZ_CHECK(alloc_buffers(&info) == 0);
      info.rgb565_buf = static_cast<uint16_t*>(calloc(2 * n + 1, sizeof(uint16_t)));
      FUZZ_CHECK(info.rgb565_buf != nullptr);
      const int64_t payload = build_frame_bgra(&info, bgra.data(), static_cast<int>(4 * n), tile_pixels);
      FUZZ_CHECK(std::memcmp(info.rgb565_buf, words.data(), 4 * n) == 0);

      std::vector<uint8_t> expected(4 * n);
      std::memcpy(expected.data(), words.data(), 4 * n);
      if (compress != 0) {
        // The stream fits the 5 % margin unless the frame is tiny.
        if (4 * encoded.size() > info.compressed_cap) {
          FUZZ_CHECK(payload == -1);
          close_device(&info);
          continue;
        }
        expected.assign(4 * encoded.size(), 0);
        std::memcpy(expected.data(), encoded.data(), expected.size());
      }
      FUZZ_CHECK(payload == static_cast<int64_t>(expected.size()));
      if (scramble != 0) {
        HostScrambler reference = info.scrambler;
        host_scrambler_reset_offset(&reference);
        host_scramble_any_bytes_to(&reference, expected.data(), expected.data(), expected.size());
      }
      uint32_t header_length = 0;
      std::memcpy(&header_length, info.send_buf + 8, 4);
      FUZZ_CHECK(header_length == expected.size());
      FUZZ_CHECK(std::memcmp(info.send_buf + 12, expected.data(), expected.size()) == 0);
      close_device(&info);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const size_t offset = input.ConsumeIntegralInRange<size_t>(0, 3);
  const bool palette = input.ConsumeBool();
  const size_t cut = input.ConsumeIntegral<uint16_t>();
  const int path = input.ConsumeIntegralInRange<int>(0, 3);
  const int tile_pixels = 2 * input.ConsumeIntegralInRange<int>(1, 4200);
  const uint8_t extra = input.ConsumeIntegral<uint8_t>();
  const uint32_t seed = input.ConsumeIntegral<uint32_t>();
  const std::vector<uint8_t> rest = input.ConsumeRemainingBytes<uint8_t>();

  // Either raw words, or one word per byte from a palette of three so runs abound.
  std::vector<uint32_t> words;
  if (palette) {
    static constexpr uint32_t kPalette[3] = {0x00000000u, 0xF800001Fu, 0x12345678u};
    for (uint8_t b : rest) {
      words.push_back(kPalette[b % 3]);
    }
  } else {
    words.resize(rest.size() / 4);
    if (!words.empty()) {
      std::memcpy(words.data(), rest.data(), words.size() * 4);
    }
  }
  const size_t n = words.size();

  // The source at `offset` bytes into its buffer, ending exactly at the buffer's end.
  std::vector<uint8_t> source(offset + 4 * n);
  if (n != 0) {
    std::memcpy(source.data() + offset, words.data(), 4 * n);
  }
  const uint8_t* src = source.data() + offset;

  const size_t bound = n + (n + 127) / 128;
  std::vector<uint32_t> encoded(bound);
  const size_t length = fast_rle32_compress(src, n, encoded.data(), bound);
  if (n == 0) {
    FUZZ_CHECK(length == 0);
    return 0;
  }
  {
    // The path the input picked writes the same stream as the scalar reference.
    std::vector<uint32_t> reference(bound);
    const CpuPath scalar(0);
    FUZZ_CHECK(fast_rle32_compress(src, n, reference.data(), bound) == length);
    FUZZ_CHECK(std::memcmp(reference.data(), encoded.data(), 4 * length) == 0);
  }
  const CpuPath chosen(path);
  {
    std::vector<uint32_t> on_path(bound);
    FUZZ_CHECK(fast_rle32_compress(src, n, on_path.data(), bound) == length);
    FUZZ_CHECK(std::memcmp(on_path.data(), encoded.data(), 4 * length) == 0);
  }
  FUZZ_CHECK(length != 0 && length <= bound);
  check_blocks(encoded.data(), length);

  std::vector<uint32_t> decoded(n);
  FUZZ_CHECK(fast_rle32_decompress(encoded.data(), length, decoded.data(), n) == n);
  FUZZ_CHECK(decoded == words);
  std::vector<uint32_t> device(n);
  FUZZ_CHECK(tolo::vusb::rle32_expand(encoded.data(), length, device.data(), n) == n);
  FUZZ_CHECK(device == words);

  // A frame of the words (two pixels each, at most a 65535-pixel row), built in one pass.
  if (2 * n <= 65535) {
    encoded.resize(length);
    check_frame_build(words, encoded, extra, tile_pixels, seed);
  }

  // Any capacity: the same stream when it fits, else 0.
  const size_t capacity = cut % (bound + 2);
  std::vector<uint32_t> bounded(capacity);
  const size_t bounded_length = fast_rle32_compress(src, n, bounded.data(), capacity);
  if (capacity >= length) {
    FUZZ_CHECK(bounded_length == length);
    FUZZ_CHECK(std::memcmp(bounded.data(), encoded.data(), 4 * length) == 0);
  } else {
    FUZZ_CHECK(bounded_length == 0);
  }
  return 0;
}
