// Arbitrary words through the host's RLE32 decoder and the virtual display's
// (a design of its own: source and output cursors, a block written whole or
// not at all): same result, same words, never a write past the capacity (the
// output buffers end exactly there).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame_decoder.h"
#include "fast_rle_compress.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  // The first two bytes pick the output capacity in words, the rest is the stream.
  const size_t capacity = (size_t{data[0]} | size_t{data[1]} << 8) % 4097;
  const size_t words = (size - 2) / 4;
  std::vector<uint32_t> encoded(words);
  if (words != 0) {
    std::memcpy(encoded.data(), data + 2, words * 4);
  }

  std::vector<uint32_t> host(capacity);
  std::vector<uint32_t> device(capacity);
  const size_t host_words = fast_rle32_decompress(encoded.data(), words, host.data(), capacity);
  const size_t device_words = tolo::vusb::rle32_expand(encoded.data(), words, device.data(), capacity);
  FUZZ_CHECK(host_words <= capacity);
  FUZZ_CHECK(host_words == device_words);
  FUZZ_CHECK(
      std::equal(host.begin(), host.begin() + static_cast<std::ptrdiff_t>(host_words), device.begin()));
  if (words == 0) {
    FUZZ_CHECK(host_words == 0);
  }

  // What decodes with room to spare decodes the same with exactly its own room.
  if (host_words != 0 && host_words < capacity) {
    std::vector<uint32_t> exact(host_words);
    FUZZ_CHECK(fast_rle32_decompress(encoded.data(), words, exact.data(), host_words) == host_words);
    FUZZ_CHECK(std::equal(exact.begin(), exact.end(), host.begin()));
    std::vector<uint32_t> short_by_one(host_words - 1);
    FUZZ_CHECK(fast_rle32_decompress(encoded.data(), words, short_by_one.data(), host_words - 1) == 0);
  }
  return 0;
}
