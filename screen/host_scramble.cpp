#include "host_scramble.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The table is read as bytes in little-endian word order, which is the memory
// order on the only targets we build for.
static_assert(std::endian::native == std::endian::little);

namespace {

// Right-shifting Galois step; this mask reproduces the display's keystream.
constexpr uint32_t kLfsrFeedback = 0x80200003u;
constexpr size_t kTableWords = 512;
constexpr size_t kGroupWords = 4;
constexpr uint64_t kWindowBytes = kScrambleWindowBytes;
constexpr uint32_t kLastWindow = 256;  // the window slides over words 0..256

inline const uint8_t* table_bytes(const HostScrambler* s) {
  return reinterpret_cast<const uint8_t*>(s->table);
}

inline void advance(HostScrambler* s, uint64_t step) {
  s->byte_offset += step;
  if (s->byte_offset == kWindowBytes) {
    s->byte_offset = 0;
    s->word_index = s->word_index == kLastWindow ? 0 : s->word_index + 1;
  }
}

// 16 bytes of dst = src ^ key, every pointer unaligned.
inline void xor16(const uint8_t* src, const uint8_t* key, uint8_t* dst) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_xor_si128(v, k));
#else
  uint64_t v[2], k[2];
  std::memcpy(v, src, 16);
  std::memcpy(k, key, 16);
  v[0] ^= k[0];
  v[1] ^= k[1];
  std::memcpy(dst, v, 16);
#endif
}

void scramble_bytes(HostScrambler* s, const uint8_t* src, uint8_t* dst, size_t len) {
  const uint8_t* table = table_bytes(s);
  for (size_t k = 0; k < len; ++k) {
    dst[k] = static_cast<uint8_t>(src[k] ^ table[4 * size_t{s->word_index} + s->byte_offset]);
    advance(s, 1);
  }
}

inline void xor4(const uint8_t* src, const uint8_t* key, uint8_t* dst) {
  uint32_t v, k;
  std::memcpy(&v, src, 4);
  std::memcpy(&k, key, 4);
  v ^= k;
  std::memcpy(dst, &v, 4);
}

// dst = src ^ key over len bytes of one window. The 16-byte stores start at a
// 16-byte boundary of dst: the send buffer puts the payload behind a 12-byte
// header, and stores split across cache lines cost more than the short head.
void xor_with_key(const uint8_t* src, const uint8_t* key, uint8_t* dst, size_t len) {
  const size_t to_boundary = (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16;
  const size_t head = len < to_boundary ? len : to_boundary;
  size_t k = 0;
  for (; head - k >= 4; k += 4) {
    xor4(src + k, key + k, dst + k);
  }
  for (; k < head; ++k) {
    dst[k] = static_cast<uint8_t>(src[k] ^ key[k]);
  }
  for (; len - k >= 64; k += 64) {
    xor16(src + k, key + k, dst + k);
    xor16(src + k + 16, key + k + 16, dst + k + 16);
    xor16(src + k + 32, key + k + 32, dst + k + 32);
    xor16(src + k + 48, key + k + 48, dst + k + 48);
  }
  for (; len - k >= 16; k += 16) {
    xor16(src + k, key + k, dst + k);
  }
  for (; len - k >= 4; k += 4) {
    xor4(src + k, key + k, dst + k);
  }
  for (; k < len; ++k) {
    dst[k] = static_cast<uint8_t>(src[k] ^ key[k]);
  }
}

// Whole windows from offset 0, the bulk of a frame, without per-window
// bookkeeping. The 16-byte stores start at a 16-byte boundary of dst (Head
// bytes in, 0..12 as dst is 4-aligned); a window being a multiple of 16 bytes
// long, the short head and tail of 4-byte steps are the same in every window.
template <size_t Head>
void xor_whole_windows(HostScrambler* s, const uint8_t*& src, uint8_t*& dst, size_t& len) {
  constexpr size_t kBodyEnd = Head + (kWindowBytes - Head) / 16 * 16;
  const uint8_t* table = table_bytes(s);
  uint32_t window = s->word_index;
  while (len >= kWindowBytes) {
    const uint8_t* key = table + 4 * size_t{window};
    size_t k = 0;
    for (; k < Head; k += 4) {
      xor4(src + k, key + k, dst + k);
    }
    for (; kBodyEnd - k >= 64; k += 64) {
      xor16(src + k, key + k, dst + k);
      xor16(src + k + 16, key + k + 16, dst + k + 16);
      xor16(src + k + 32, key + k + 32, dst + k + 32);
      xor16(src + k + 48, key + k + 48, dst + k + 48);
    }
    for (; k < kBodyEnd; k += 16) {
      xor16(src + k, key + k, dst + k);
    }
    for (; k < kWindowBytes; k += 4) {
      xor4(src + k, key + k, dst + k);
    }
    window = window == kLastWindow ? 0 : window + 1;
    src += kWindowBytes;
    dst += kWindowBytes;
    len -= kWindowBytes;
  }
  s->word_index = window;
}

void xor_whole_windows(HostScrambler* s, const uint8_t*& src, uint8_t*& dst, size_t& len) {
  switch ((16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16) {
    case 0:
      xor_whole_windows<0>(s, src, dst, len);
      break;
    case 4:
      xor_whole_windows<4>(s, src, dst, len);
      break;
    case 8:
      xor_whole_windows<8>(s, src, dst, len);
      break;
    default:
      xor_whole_windows<12>(s, src, dst, len);
      break;
  }
}

// The key of a chunk is the table run from the exact byte position, so the
// result equals the byte path at any offset, and one position update per
// chunk ends where per-byte updates would.
void scramble_fast(HostScrambler* s, const uint8_t* src, uint8_t* dst, size_t len) {
  if (reinterpret_cast<uintptr_t>(src) % 4 != 0 || reinterpret_cast<uintptr_t>(dst) % 4 != 0) {
    scramble_bytes(s, src, dst, len);
    return;
  }
  const uint8_t* table = table_bytes(s);
  while (len > 0) {
    if (s->byte_offset == 0 && len >= kWindowBytes) {
      xor_whole_windows(s, src, dst, len);
      continue;
    }
    const size_t room = static_cast<size_t>(kWindowBytes - s->byte_offset);
    const size_t chunk = len < room ? len : room;
    xor_with_key(src, table + 4 * size_t{s->word_index} + s->byte_offset, dst, chunk);
    advance(s, chunk);
    src += chunk;
    dst += chunk;
    len -= chunk;
  }
}

}  // namespace

void host_scrambler_init(HostScrambler* scrambler, uint32_t seed) {
  if (scrambler == nullptr) {
    return;
  }
  uint32_t state = seed == 0 ? 1u : seed;
  for (size_t group = 0; group < kTableWords; group += kGroupWords) {
    uint32_t words[kGroupWords] = {};
    for (int round = 0; round < 32; ++round) {
      for (uint32_t& word : words) {
        const uint32_t bit = state & 1u;
        state = (state >> 1) ^ (bit != 0 ? kLfsrFeedback : 0u);
        word = (word << 1) | bit;
      }
    }
    std::memcpy(&scrambler->table[group], words, sizeof words);
  }
  scrambler->word_index = 0;
  scrambler->byte_offset = 0;
}

void host_scrambler_reset_offset(HostScrambler* scrambler) {
  if (scrambler == nullptr) {
    return;
  }
  scrambler->word_index = 0;
  scrambler->byte_offset = 0;
}

void host_scramble_any_to(HostScrambler* scrambler, const uint8_t* src, uint8_t* dst, size_t len) {
  if (scrambler == nullptr || src == nullptr || dst == nullptr || len == 0) {
    return;
  }
  scramble_fast(scrambler, src, dst, len);
}

void host_scramble_any_inplace(HostScrambler* scrambler, uint8_t* buf, size_t len) {
  if (scrambler == nullptr || buf == nullptr || len == 0) {
    return;
  }
  scramble_fast(scrambler, buf, buf, len);
}

void host_scramble_any_bytes_to(HostScrambler* scrambler, const uint8_t* src, uint8_t* dst, size_t len) {
  if (scrambler == nullptr || src == nullptr || dst == nullptr || len == 0) {
    return;
  }
  scramble_bytes(scrambler, src, dst, len);
}
