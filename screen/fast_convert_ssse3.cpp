// Built with -mssse3. Keep this unit to intrinsics: an inline library function
// instantiated here could be picked by the linker for baseline callers too.
#include "fast_convert.h"

#include <tmmintrin.h>

namespace {

// One shuffle splits four pixels into G<<8|B lanes (low half) and R<<8 lanes
// (high half); a control byte with its top bit set writes zero.
inline __m128i split_channels(const uint8_t* px, __m128i sel) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px)), sel);
}

// Eight pixels from two split loads: R & F8 << 8 | G & FC << 3 | B >> 3.
inline __m128i pack8(__m128i lo, __m128i hi, __m128i red_mask, __m128i green_mask, __m128i blue_mask) {
  const __m128i gb = _mm_unpacklo_epi64(lo, hi);
  const __m128i rr = _mm_unpackhi_epi64(lo, hi);
  const __m128i r = _mm_and_si128(rr, red_mask);
  const __m128i g = _mm_and_si128(_mm_srli_epi16(gb, 5), green_mask);
  const __m128i b = _mm_and_si128(_mm_srli_epi16(gb, 3), blue_mask);
  return _mm_or_si128(_mm_or_si128(r, g), b);
}

}  // namespace

int32_t bgra_to_rgb565_ssse3_rows(const uint8_t* src, uint16_t* dst, int32_t count) {
  const __m128i sel = _mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, 2, -1, 6, -1, 10, -1, 14);
  const __m128i red_mask = _mm_set1_epi16(static_cast<short>(0xF800));
  const __m128i green_mask = _mm_set1_epi16(0x07E0);
  const __m128i blue_mask = _mm_set1_epi16(0x001F);

  auto* out = reinterpret_cast<uint8_t*>(dst);
  int32_t i = 0;
  for (; count - i >= 16; i += 16) {
    const uint8_t* in = src + 4 * static_cast<size_t>(i);
    const __m128i p0 = split_channels(in, sel);
    const __m128i p1 = split_channels(in + 16, sel);
    const __m128i p2 = split_channels(in + 32, sel);
    const __m128i p3 = split_channels(in + 48, sel);
    uint8_t* o = out + 2 * static_cast<size_t>(i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), pack8(p0, p1, red_mask, green_mask, blue_mask));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), pack8(p2, p3, red_mask, green_mask, blue_mask));
  }
  return i;
}
