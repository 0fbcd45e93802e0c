// RLE32: run-length coding over 32-bit words, the display's compression type 1.
#pragma once

#include <cstddef>
#include <cstdint>

// Encodes src_words little-endian words read from src (any alignment).
// Returns the words written, or 0 for empty input or when the next block
// would not fit dst_capacity (dst then holds a partial stream to ignore).
// Scans with AVX2 or SSE2 where the processor has it (cached flags of
// fast_convert); with both flags masked it runs the scalar reference.
size_t fast_rle32_compress(const void* src, size_t src_words, uint32_t* dst, size_t dst_capacity);
// Exact inverse. Returns the words written, or 0 for empty, truncated input or
// output that would exceed dst_capacity.
size_t fast_rle32_decompress(const uint32_t* encoded, size_t encoded_words, uint32_t* dst,
                             size_t dst_capacity);

// Where a piecewise encoding stands: words read and words written so far.
struct Rle32Cursor {
  size_t in;
  size_t out;
};

// Piecewise encoding of a source that grows: the first `available` words of
// src are final. Encodes every block from cursor->in whose extent no later
// word can change (it starts at least 130 words before `available`), or all
// the rest when `last`. Fed the same words, the pieces join into exactly the
// stream fast_rle32_compress writes. Returns false when a block does not fit
// dst_capacity (the cursor then stays before it).
bool fast_rle32_compress_some(const void* src, size_t available, bool last, uint32_t* dst,
                              size_t dst_capacity, Rle32Cursor* cursor);
