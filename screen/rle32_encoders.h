// The RLE32 encoder's variants, one per instruction set, each in its own unit
// built with its own flags. All share one contract: encode the blocks that
// start before `stop`, reading no word at or past n (n >= stop), from the
// cursor on; false when a block does not fit the capacity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fast_rle_compress.h"

namespace rle32 {

inline constexpr size_t kMaxLiteral = 128;  // control 0..127
inline constexpr size_t kMinRun = 3;
inline constexpr size_t kMaxRun = 130;  // control 128..255
inline constexpr uint32_t kRunBias = 125;
// Words a block may look at, its first included: a run of kMaxRun, or a
// literal of kMaxLiteral whose last candidate is tested for a run of kMinRun.
inline constexpr size_t kLookahead = kMaxRun;

bool encode_scalar(const unsigned char* src, size_t n, size_t stop, uint32_t* dst, size_t capacity,
                   Rle32Cursor* cursor);
bool encode_sse2(const unsigned char* src, size_t n, size_t stop, uint32_t* dst, size_t capacity,
                 Rle32Cursor* cursor);
bool encode_avx2(const unsigned char* src, size_t n, size_t stop, uint32_t* dst, size_t capacity,
                 Rle32Cursor* cursor);

}  // namespace rle32
