// The scrambler's fast path against its byte path, call after call, at any
// keystream position and any source and destination alignment, in place or
// not: the same bytes and the same position. Both against the virtual
// display's keystream, generated bit by bit from the LFSR rather than from the
// host's word table.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame_decoder.h"
#include "fuzz_check.h"
#include "host_scramble.h"

namespace {

// A buffer of `length` bytes at `align` bytes past a 16-byte boundary that
// ends exactly where its allocation ends, so any overrun faults.
struct Placed {
  Placed(size_t align, size_t length) : storage(align + length) {}
  uint8_t* at(size_t align) { return storage.data() + align; }
  std::vector<uint8_t> storage;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint32_t seed = input.ConsumeIntegral<uint32_t>();
  static HostScrambler fast;
  static HostScrambler bytes;
  host_scrambler_init(&fast, seed);
  host_scrambler_init(&bytes, seed);
  FUZZ_CHECK(std::memcmp(fast.table, bytes.table, sizeof fast.table) == 0);
  const tolo::vusb::Keystream keystream(seed);
  uint64_t position = 0;  // keystream bytes used since the last init or reset

  for (int call = 0; call < 16 && input.remaining_bytes() > 0; ++call) {
    const uint8_t shape = input.ConsumeIntegral<uint8_t>();
    if (shape == 0xFF) {
      host_scrambler_reset_offset(&fast);
      host_scrambler_reset_offset(&bytes);
      position = 0;
      continue;
    }
    const size_t src_align = shape % 16;
    const size_t dst_align = (shape / 16) % 16;
    const bool in_place = (shape & 0x80) != 0 && (shape & 0x08) != 0;
    // Mostly short calls; now and then several windows' worth.
    size_t length = input.ConsumeIntegralInRange<size_t>(0, 1100);
    if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
      length += input.ConsumeIntegralInRange<size_t>(0, 8) * 1024;
    }
    const std::vector<uint8_t> pattern = input.ConsumeBytes<uint8_t>(64);

    Placed source(src_align, length);
    for (size_t i = 0; i < length; ++i) {
      source.at(src_align)[i] = pattern.empty() ? static_cast<uint8_t>(i) : pattern[i % pattern.size()];
    }
    Placed by_bytes(dst_align, length);
    host_scramble_any_bytes_to(&bytes, source.at(src_align), by_bytes.at(dst_align), length);

    Placed by_fast(in_place ? src_align : dst_align, length);
    uint8_t* out = by_fast.at(in_place ? src_align : dst_align);
    if (in_place) {
      if (length != 0) {
        std::memcpy(out, source.at(src_align), length);
      }
      host_scramble_any_inplace(&fast, out, length);
    } else {
      host_scramble_any_to(&fast, source.at(src_align), out, length);
    }

    FUZZ_CHECK(std::equal(out, out + length, by_bytes.at(dst_align)));
    FUZZ_CHECK(fast.word_index == bytes.word_index);
    FUZZ_CHECK(fast.byte_offset == bytes.byte_offset);
    FUZZ_CHECK(fast.word_index <= 256 && fast.byte_offset < 1024);
    for (size_t i = 0; i < length; ++i) {
      FUZZ_CHECK((source.at(src_align)[i] ^ keystream.byte_at(position + i)) == out[i]);
    }
    position += length;
  }
  return 0;
}
