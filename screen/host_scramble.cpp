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
constexpr uint64_t kWindowBytes = 1024;
constexpr uint32_t kLastWindow = 256;  // the window slides over words 0..256
constexpr size_t kBlockBytes = 32;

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

void scramble_fast(HostScrambler* s, const uint8_t* src, uint8_t* dst, size_t len) {
    if (reinterpret_cast<uintptr_t>(src) % 4 != 0 || reinterpret_cast<uintptr_t>(dst) % 4 != 0) {
        scramble_bytes(s, src, dst, len);
        return;
    }
    const uint8_t* table = table_bytes(s);
    while (len > 0) {
        const size_t room = static_cast<size_t>(kWindowBytes - s->byte_offset);
        const size_t chunk = len < room ? len : room;
        if (chunk == kWindowBytes) {
            const uint8_t* key = table + 4 * size_t{s->word_index};
            for (size_t k = 0; k < kWindowBytes; k += 16) {
                xor16(src + k, key + k, dst + k);
            }
            advance(s, kWindowBytes);
        } else {
            const size_t blocks = chunk / kBlockBytes;
            for (size_t b = 0; b < blocks; ++b) {
                // Keyed at the exact byte position, so any offset matches the byte path.
                const uint8_t* key = table + 4 * size_t{s->word_index} + s->byte_offset;
                const size_t at = b * kBlockBytes;
                xor16(src + at, key, dst + at);
                xor16(src + at + 16, key + 16, dst + at + 16);
                advance(s, kBlockBytes);
            }
            const size_t done = blocks * kBlockBytes;
            scramble_bytes(s, src + done, dst + done, chunk - done);
        }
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

void host_scramble_any_bytes_to(HostScrambler* scrambler, const uint8_t* src, uint8_t* dst,
                                size_t len) {
    if (scrambler == nullptr || src == nullptr || dst == nullptr || len == 0) {
        return;
    }
    scramble_bytes(scrambler, src, dst, len);
}
