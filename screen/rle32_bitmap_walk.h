// The vector encoders' common walk, included by the SSE2 and AVX2 units only
// and compiled in each with that unit's flags. Everything here has internal
// linkage, so no copy built for one instruction set can stand in for another.
//
// The scan: one bit per word, set when the word equals its successor, for a
// span of words at a time (Isa::equal_mask64 gives 64 of them). A run of r
// words is r - 1 set bits in a row; a run of three starts where two set bits
// follow each other. Each block is then a few shifts and bit counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rle32_encoders.h"

namespace {

using rle32::kLookahead;
using rle32::kMaxLiteral;
using rle32::kMaxRun;
using rle32::kMinRun;
using rle32::kRunBias;

constexpr size_t kSpanWords = 4096;                   // words per bitmap
constexpr size_t kBitmapWords = kSpanWords / 64 + 4;  // zeros after the span for reads past it

inline size_t smaller(size_t a, size_t b) { return a < b ? a : b; }

inline uint32_t word_at(const unsigned char* src, size_t index) {
  uint32_t w;
  std::memcpy(&w, src + 4 * index, sizeof w);
  return w;
}

// 1 to 3 words through two overlapping 8-byte moves (or one 4-byte move),
// reading and writing nothing past them: the vector copies' short tail.
inline void copy_few_words(unsigned char* out, const unsigned char* src, size_t k) {
  if (k >= 2) {
    uint64_t first, last;
    std::memcpy(&first, src, 8);
    std::memcpy(&last, src + 4 * (k - 2), 8);
    std::memcpy(out, &first, 8);
    std::memcpy(out + 4 * (k - 2), &last, 8);
  } else {
    std::memcpy(out, src, 4);
  }
}

inline unsigned trailing_zeros(uint64_t v) { return static_cast<unsigned>(__builtin_ctzll(v)); }

// The 64 bits from bit p on (bits past the array's end are never asked for).
inline uint64_t bits_at(const uint64_t* bits, size_t p) {
  const size_t q = p / 64;
  const unsigned r = static_cast<unsigned>(p % 64);
  // Two shifts, so that r = 0 never shifts by 64.
  return (bits[q] >> r) | ((bits[q + 1] << 1) << (63 - r));
}

// Bit t: word base + t equals word base + t + 1, for base + t < end (and the
// successor inside the n words); every other bit up to kBitmapWords is 0.
template <class Isa>
void equal_neighbours(const unsigned char* src, size_t base, size_t end, size_t n, uint64_t* bits) {
  size_t j = base;
  size_t q = 0;
  // Whole groups of 64 whose successors all exist.
  for (; j + 64 <= end && j + 65 <= n; j += 64, ++q) {
    bits[q] = Isa::equal_mask64(src + 4 * j);
  }
  for (; q < kBitmapWords; ++q, j += 64) {
    uint64_t v = 0;
    for (size_t t = 0; t < 64 && j + t < end && j + t + 1 < n; ++t) {
      v |= uint64_t{word_at(src, j + t) == word_at(src, j + t + 1)} << t;
    }
    bits[q] = v;
  }
}

// Length of the run at bit p (word i): 1 + the set bits in a row from p, at most kMaxRun.
inline size_t run_length(const uint64_t* bits, size_t p) {
  uint64_t v = ~bits_at(bits, p);
  if (v != 0) {
    return 1 + trailing_zeros(v);
  }
  v = ~bits_at(bits, p + 64);
  if (v != 0) {
    return 65 + trailing_zeros(v);
  }
  return 129 + (bits_at(bits, p + 128) & 1u);
}

// Equal words from bit p on, where at least kMaxRun are known: the bitmap's
// set bits in a row, up to the first clear one (there is always one: the
// bitmap ends in zeros).
inline size_t long_run_words(const uint64_t* bits, size_t p) {
  size_t q = p + kMaxRun - 1;
  uint64_t v = bits_at(bits, q);
  while (v == ~uint64_t{0}) {
    q += 64;
    v = bits_at(bits, q);
  }
  return q + trailing_zeros(~v) - p + 1;
}

// Words of the literal at bit p: up to the first later word where a run of
// three starts, at most kMaxLiteral (the caller trims it to the input's end).
inline size_t literal_length(const uint64_t* bits, size_t p) {
  // starts bit t: a run of three at p + t; 63 valid bits per 64-bit read.
  constexpr uint64_t kValid = ~uint64_t{0} >> 1;
  uint64_t v = bits_at(bits, p);
  uint64_t starts = v & (v >> 1) & kValid & ~uint64_t{1};
  if (starts != 0) {
    return trailing_zeros(starts);
  }
  v = bits_at(bits, p + 63);
  starts = v & (v >> 1) & kValid;
  if (starts != 0) {
    return 63 + trailing_zeros(starts);
  }
  v = bits_at(bits, p + 126);
  starts = v & (v >> 1) & 3u;  // runs at p + 126 and p + 127; the next would not fit
  return starts != 0 ? 126 + trailing_zeros(starts) : kMaxLiteral;
}

template <class Isa>
bool encode_with_bitmaps(const unsigned char* src, size_t n, size_t stop, uint32_t* dst, size_t capacity,
                         Rle32Cursor* cursor) {
  uint64_t bits[kBitmapWords];
  size_t i = cursor->in;
  size_t o = cursor->out;
  bool fits = true;
  while (i < stop && fits) {
    const size_t base = i;
    const size_t end = smaller(n, base + kSpanWords);
    equal_neighbours<Isa>(src, base, end, n, bits);
    // A block reads bits up to kLookahead - 2 past its start; short of the
    // input's end those must lie in this span.
    const size_t limit = end == n ? stop : smaller(stop, end - kLookahead);
    while (i < limit) {
      const size_t p = i - base;
      const uint64_t head = bits_at(bits, p);
      if ((head & 3u) == 3u) {
        const size_t r = smaller(run_length(bits, p), n - i);
        if (capacity - o < 2) {
          fits = false;
          break;
        }
        if (r == kMaxRun) {
          // A flat area: every whole run of 130 at once. The rules cut a long
          // run into such runs and start afresh after them; equal words seen
          // in this span are final, so the count may pass `limit`.
          const size_t runs = smaller(long_run_words(bits, p) / kMaxRun, (capacity - o) / 2);
          const uint32_t w = word_at(src, i);
          for (size_t t = 0; t < runs; ++t) {
            dst[o + 2 * t] = kRunBias + static_cast<uint32_t>(kMaxRun);
            dst[o + 2 * t + 1] = w;
          }
          o += 2 * runs;
          i += kMaxRun * runs;
          continue;
        }
        dst[o] = kRunBias + static_cast<uint32_t>(r);
        dst[o + 1] = word_at(src, i);
        o += 2;
        i += r;
        continue;
      }
      const size_t k = smaller(literal_length(bits, p), n - i);
      if (capacity - o < 1 + k) {
        fits = false;
        break;
      }
      dst[o] = static_cast<uint32_t>(k - 1);
      Isa::copy_words(dst + o + 1, src + 4 * i, k);
      o += 1 + k;
      i += k;
    }
  }
  cursor->in = i;
  cursor->out = o;
  return fits;
}

}  // namespace
