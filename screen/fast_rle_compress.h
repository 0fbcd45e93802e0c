// RLE32: run-length coding over 32-bit words, the display's compression type 1.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodes src_words little-endian words read from src (any alignment).
// Returns the words written, or 0 for empty input or when the next block
// would not fit dst_capacity (dst then holds a partial stream to ignore).
size_t fast_rle32_compress(const void* src, size_t src_words, uint32_t* dst, size_t dst_capacity);
// Exact inverse. Returns the words written, or 0 for empty, truncated input or
// output that would exceed dst_capacity.
size_t fast_rle32_decompress(const uint32_t* encoded, size_t encoded_words, uint32_t* dst,
                             size_t dst_capacity);
