#include "fast_rle_compress.h"

#include <algorithm>
#include <cstring>

#include "fast_convert.h"
#include "rle32_encoders.h"

namespace rle32 {
namespace {

constexpr uint32_t kLiteralControlMax = 127;

inline uint32_t load_word(const unsigned char* src, size_t index) {
  uint32_t w;
  std::memcpy(&w, src + 4 * index, sizeof w);
  return w;
}

// Equal words starting at i, w[i] included, capped at kMaxRun and the input end.
size_t run_length(const unsigned char* src, size_t n, size_t i) {
  const uint32_t w = load_word(src, i);
  const size_t end = std::min(n, i + kMaxRun);
  size_t j = i + 1;
  while (j < end && load_word(src, j) == w) {
    ++j;
  }
  return j - i;
}

}  // namespace

// The reference: the encoding rules a word at a time.
bool encode_scalar(const unsigned char* src, size_t n, size_t stop, uint32_t* dst, size_t capacity,
                   Rle32Cursor* cursor) {
  size_t i = cursor->in;
  size_t o = cursor->out;
  bool fits = true;
  while (i < stop) {
    const size_t r = run_length(src, n, i);
    if (r >= kMinRun) {
      if (capacity - o < 2) {
        fits = false;
        break;
      }
      dst[o] = kRunBias + static_cast<uint32_t>(r);
      dst[o + 1] = load_word(src, i);
      o += 2;
      i += r;
      continue;
    }
    // Literal: words up to the next run of three, the input end or 128 words.
    size_t k = 0;
    for (size_t j = i;;) {
      if (j == n - 1) {
        ++k;
        break;
      }
      if (run_length(src, n, j) >= kMinRun) {
        break;
      }
      ++k;
      ++j;
      if (k == kMaxLiteral) {
        break;
      }
    }
    if (capacity - o < 1 + k) {
      fits = false;
      break;
    }
    dst[o] = static_cast<uint32_t>(k - 1);
    std::memcpy(dst + o + 1, src + 4 * i, 4 * k);
    o += 1 + k;
    i += k;
  }
  cursor->in = i;
  cursor->out = o;
  return fits;
}

}  // namespace rle32

bool fast_rle32_compress_some(const void* src, size_t available, bool last, uint32_t* dst,
                              size_t dst_capacity, Rle32Cursor* cursor) {
  // Short of the end, a block is settled once all the words it may look at are in.
  size_t stop = available;
  if (!last) {
    stop = available >= rle32::kLookahead ? available - rle32::kLookahead + 1 : 0;
  }
  if (cursor->in >= stop) {
    return true;
  }
  const auto* in = static_cast<const unsigned char*>(src);
  // The flags decide before any vector instruction can run.
  if (cpu_flag_avx2() != 0) {
    return rle32::encode_avx2(in, available, stop, dst, dst_capacity, cursor);
  }
  if (cpu_flag_sse2() != 0) {
    return rle32::encode_sse2(in, available, stop, dst, dst_capacity, cursor);
  }
  return rle32::encode_scalar(in, available, stop, dst, dst_capacity, cursor);
}

size_t fast_rle32_compress(const void* src, size_t src_words, uint32_t* dst, size_t dst_capacity) {
  if (src_words == 0) {
    return 0;
  }
  Rle32Cursor cursor{0, 0};
  return fast_rle32_compress_some(src, src_words, true, dst, dst_capacity, &cursor) ? cursor.out : 0;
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
    if (c > rle32::kLiteralControlMax) {
      if (p + 1 >= m) {
        return 0;
      }
      const size_t r = size_t{c} - rle32::kRunBias;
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
