// The RLE32 encoder scanning eight words at a time with AVX2. Built with
// -mavx2; keep it to intrinsics and the walk's internal functions, and call it
// only after the AVX2 flag said yes.
#include <immintrin.h>

#include "rle32_bitmap_walk.h"

namespace {

struct Avx2 {
  static __m256i load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static __m128i load16(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }

  // Bit t: word t equals word t + 1, for t = 0..63 (reads 65 words).
  static uint64_t equal_mask64(const unsigned char* src) {
    uint64_t mask = 0;
    for (unsigned t = 0; t < 64; t += 8) {
      const __m256i eq = _mm256_cmpeq_epi32(load(src + 4 * t), load(src + 4 * t + 4));
      mask |= uint64_t{static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(eq)))} << t;
    }
    return mask;
  }

  // Exactly k words, k >= 1, reading and writing nothing past them.
  static void copy_words(uint32_t* dst, const unsigned char* src, size_t k) {
    auto* out = reinterpret_cast<unsigned char*>(dst);
    if (k >= 8) {
      size_t t = 0;
      for (; t + 8 < k; t += 8) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * t), load(src + 4 * t));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * (k - 8)), load(src + 4 * (k - 8)));
    } else if (k >= 4) {
      const __m128i first = load16(src);
      const __m128i last = load16(src + 4 * (k - 4));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), first);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * (k - 4)), last);
    } else {
      copy_few_words(out, src, k);
    }
  }
};

}  // namespace

namespace rle32 {

bool encode_avx2(const unsigned char* src, size_t n, size_t stop, uint32_t* dst, size_t capacity,
                 Rle32Cursor* cursor) {
  return encode_with_bitmaps<Avx2>(src, n, stop, dst, capacity, cursor);
}

}  // namespace rle32
