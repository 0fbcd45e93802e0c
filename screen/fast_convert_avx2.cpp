// Built with -mavx2. Keep this unit to intrinsics: an inline library function
// instantiated here could be picked by the linker for baseline callers too.
#include <immintrin.h>

#include "fast_convert.h"

int32_t bgra_to_rgb565_avx2_rows(const uint8_t* src, uint16_t* dst, int32_t count) {
  // Per 128-bit lane, as the SSSE3 rows: four pixels split into G<<8|B lanes
  // (low half) and R<<8 lanes (high half); a control byte with its top bit set writes zero.
  const __m256i sel = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, 2, -1, 6, -1, 10, -1, 14,  //
                                       0, 1, 4, 5, 8, 9, 12, 13, -1, 2, -1, 6, -1, 10, -1, 14);
  const __m256i red_mask = _mm256_set1_epi16(static_cast<short>(0xF800));
  const __m256i green_mask = _mm256_set1_epi16(0x07E0);
  const __m256i blue_mask = _mm256_set1_epi16(0x001F);

  auto* out = reinterpret_cast<uint8_t*>(dst);
  int32_t i = 0;
  for (; count - i >= 16; i += 16) {
    const uint8_t* in = src + 4 * static_cast<size_t>(i);
    // a: pixels 0-3 | 4-7, b: pixels 8-11 | 12-15 (low lane | high lane).
    const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), sel);
    const __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32)), sel);
    const __m256i gb = _mm256_unpacklo_epi64(a, b);
    const __m256i rr = _mm256_unpackhi_epi64(a, b);
    const __m256i r = _mm256_and_si256(rr, red_mask);
    const __m256i g = _mm256_and_si256(_mm256_srli_epi16(gb, 5), green_mask);
    const __m256i bl = _mm256_and_si256(_mm256_srli_epi16(gb, 3), blue_mask);
    // Quarters hold pixels 0-3, 8-11, 4-7, 12-15: put them in order.
    const __m256i v = _mm256_permute4x64_epi64(_mm256_or_si256(_mm256_or_si256(r, g), bl), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * static_cast<size_t>(i)), v);
  }
  return i;
}
