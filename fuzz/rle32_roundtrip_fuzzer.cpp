// Encode then decode: any words, at any source alignment, come back exactly;
// the encoder keeps its size bound and its block rules, and a capacity below
// its output's length gives 0 without writing past it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "frame_decoder.h"
#include "fast_rle_compress.h"
#include "fuzz_check.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const size_t offset = input.ConsumeIntegralInRange<size_t>(0, 3);
  const bool palette = input.ConsumeBool();
  const size_t cut = input.ConsumeIntegral<uint16_t>();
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
  FUZZ_CHECK(length != 0 && length <= bound);
  check_blocks(encoded.data(), length);

  std::vector<uint32_t> decoded(n);
  FUZZ_CHECK(fast_rle32_decompress(encoded.data(), length, decoded.data(), n) == n);
  FUZZ_CHECK(decoded == words);
  std::vector<uint32_t> device(n);
  FUZZ_CHECK(tolo::vusb::rle32_expand(encoded.data(), length, device.data(), n) == n);
  FUZZ_CHECK(device == words);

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
