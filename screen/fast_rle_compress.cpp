#include "fast_rle_compress.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr size_t kMaxLiteral = 128;  // control 0..127
constexpr size_t kMinRun = 3;
constexpr size_t kMaxRun = 130;  // control 128..255
constexpr uint32_t kRunBias = 125;
constexpr uint32_t kLiteralControlMax = 127;

inline uint32_t load_word(const unsigned char* src, size_t index) {
  uint32_t w;
  std::memcpy(&w, src + 4 * index, sizeof w);
  return w;
}

#if defined(__SSE2__)
inline __m128i load4(const unsigned char* src, size_t index) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * index));
}

// One bit per word lane, lane 0 in bit 0.
inline unsigned lane_mask(__m128i v) { return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(v))); }
#endif

// Equal words starting at i, w[i] included, capped at kMaxRun and the input end.
inline size_t run_length(const unsigned char* src, size_t n, size_t i) {
  const uint32_t w = load_word(src, i);
  const size_t end = std::min(n, i + kMaxRun);
  size_t j = i + 1;
#if defined(__SSE2__)
  const __m128i splat = _mm_set1_epi32(static_cast<int>(w));
  for (; end - j >= 4; j += 4) {
    const unsigned differ = ~lane_mask(_mm_cmpeq_epi32(load4(src, j), splat)) & 0xFu;
    if (differ != 0) {
      return j + static_cast<size_t>(__builtin_ctz(differ)) - i;
    }
  }
#endif
  while (j < end && load_word(src, j) == w) {
    ++j;
  }
  return j - i;
}

// Whether at least kMinRun equal words start at j.
inline bool run_starts_at(const unsigned char* src, size_t n, size_t j) {
  if (n - j < kMinRun) {
    return false;
  }
  const uint32_t w = load_word(src, j);
  return load_word(src, j + 1) == w && load_word(src, j + 2) == w;
}

// End (exclusive) of the literal that starts at i, where no run starts: the
// first later position where a run of kMinRun starts, else the input end or
// i + kMaxLiteral, whichever comes first.
inline size_t literal_end(const unsigned char* src, size_t n, size_t i) {
  const size_t cap = std::min(n, i + kMaxLiteral);
  // A run of three needs j + 2 < n; at i + kMaxLiteral the literal is full anyway.
  const size_t last = n >= kMinRun ? std::min(n - kMinRun, i + kMaxLiteral - 1) : 0;
  size_t j = i + 1;
#if defined(__SSE2__)
  // Four candidate positions at a time: w[j] == w[j+1] == w[j+2].
  for (; j + 3 <= last; j += 4) {
    const __m128i a = load4(src, j);
    const __m128i b = load4(src, j + 1);
    const __m128i c = load4(src, j + 2);
    const unsigned starts = lane_mask(_mm_and_si128(_mm_cmpeq_epi32(a, b), _mm_cmpeq_epi32(b, c)));
    if (starts != 0) {
      return j + static_cast<size_t>(__builtin_ctz(starts));
    }
  }
#endif
  for (; j <= last; ++j) {
    if (run_starts_at(src, n, j)) {
      return j;
    }
  }
  return cap;
}

}  // namespace

size_t fast_rle32_compress(const void* src, size_t src_words, uint32_t* dst, size_t dst_capacity) {
  if (src_words == 0) {
    return 0;
  }
  const auto* in = static_cast<const unsigned char*>(src);
  const size_t n = src_words;
  size_t i = 0;
  size_t o = 0;
  while (i < n) {
    const size_t r = run_length(in, n, i);
    if (r >= kMinRun) {
      if (dst_capacity - o < 2) {
        return 0;
      }
      dst[o] = kRunBias + static_cast<uint32_t>(r);
      dst[o + 1] = load_word(in, i);
      o += 2;
      i += r;
      continue;
    }
    // Literal: words up to the next run of three, the input end or 128 words.
    const size_t k = literal_end(in, n, i) - i;
    if (dst_capacity - o < 1 + k) {
      return 0;
    }
    dst[o] = static_cast<uint32_t>(k - 1);
    std::memcpy(dst + o + 1, in + 4 * i, 4 * k);
    o += 1 + k;
    i += k;
  }
  return o;
}

size_t fast_rle32_decompress(const uint32_t* encoded, size_t encoded_words, uint32_t* dst,
                             size_t dst_capacity) {
  if (encoded_words == 0) {
    return 0;
  }
  const size_t m = encoded_words;
  size_t p = 0;
  size_t o = 0;
  while (p < m) {
    const uint32_t c = encoded[p];
    if (c > kLiteralControlMax) {
      if (p + 1 >= m) {
        return 0;
      }
      const size_t r = size_t{c} - kRunBias;
      if (dst_capacity - o < r) {
        return 0;
      }
      std::fill_n(dst + o, r, encoded[p + 1]);
      o += r;
      p += 2;
    } else {
      const size_t k = size_t{c} + 1;
      if (m - p - 1 < k) {
        return 0;
      }
      if (dst_capacity - o < k) {
        return 0;
      }
      std::memcpy(dst + o, encoded + p + 1, 4 * k);
      o += k;
      p += 1 + k;
    }
  }
  return o;
}
