// Built with -mssse3. Keep this unit to intrinsics: an inline library function
// instantiated here could be picked by the linker for baseline callers too.
#include "fast_convert.h"

#include <tmmintrin.h>

int32_t bgra_to_rgb565_ssse3_rows(const uint8_t* src, uint16_t* dst, int32_t count) {
    // Each selector takes one channel of four pixels into 16-bit lanes 0..3;
    // 0xFF control bytes write zero.
    const __m128i blue_sel = _mm_setr_epi8(0, -1, 4, -1, 8, -1, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i green_sel = _mm_setr_epi8(1, -1, 5, -1, 9, -1, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i red_sel = _mm_setr_epi8(2, -1, 6, -1, 10, -1, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i red_mask = _mm_set1_epi16(0x00F8);
    const __m128i green_mask = _mm_set1_epi16(0x00FC);

    auto* out = reinterpret_cast<uint8_t*>(dst);
    int32_t i = 0;
    for (; count - i >= 16; i += 16) {
        const uint8_t* in = src + 4 * static_cast<size_t>(i);
        uint8_t* o = out + 2 * static_cast<size_t>(i);
        for (int q = 0; q < 4; ++q) {
            const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * q));
            const __m128i b = _mm_srli_epi16(_mm_shuffle_epi8(px, blue_sel), 3);
            const __m128i g = _mm_slli_epi16(_mm_and_si128(_mm_shuffle_epi8(px, green_sel), green_mask), 3);
            const __m128i r = _mm_slli_epi16(_mm_and_si128(_mm_shuffle_epi8(px, red_sel), red_mask), 8);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 8 * q), _mm_or_si128(_mm_or_si128(r, g), b));
        }
    }
    return i;
}
