// The RLE32 encoder scanning four words at a time with SSE2 (every x86-64).
// Built with -msse2; keep it to intrinsics and the walk's internal functions.
#include <emmintrin.h>

#include "rle32_bitmap_walk.h"

namespace {

struct Sse2 {
  static __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

  // Bit t: word t equals word t + 1, for t = 0..63 (reads 65 words).
  static uint64_t equal_mask64(const unsigned char* src) {
    uint64_t mask = 0;
    for (unsigned t = 0; t < 64; t += 4) {
      const __m128i eq = _mm_cmpeq_epi32(load(src + 4 * t), load(src + 4 * t + 4));
      mask |= uint64_t{static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(eq)))} << t;
    }
    return mask;
  }

  // Exactly k words, k >= 1, reading and writing nothing past them.
  static void copy_words(uint32_t* dst, const unsigned char* src, size_t k) {
    auto* out = reinterpret_cast<unsigned char*>(dst);
    if (k >= 4) {
      size_t t = 0;
      for (; t + 4 < k; t += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * t), load(src + 4 * t));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * (k - 4)), load(src + 4 * (k - 4)));
    } else {
      copy_few_words(out, src, k);
    }
  }
};

}  // namespace

namespace rle32 {

bool encode_sse2(const unsigned char* src, size_t n, size_t stop, uint32_t* dst, size_t capacity,
                 Rle32Cursor* cursor) {
  return encode_with_bitmaps<Sse2>(src, n, stop, dst, capacity, cursor);
}

}  // namespace rle32
