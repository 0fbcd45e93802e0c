// Frame payload scrambler: XOR with a keystream from a 512-word table that a
// 32-bit Galois LFSR fills from the display's scrambling code.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of keystream one table window covers; the window moves on after each.
inline constexpr size_t kScrambleWindowBytes = 1024;

struct HostScrambler {
  uint32_t table[512];   // read as bytes: byte 4m+b is bits 8b..8b+7 of word m
  uint32_t word_index;   // start of the 1024-byte window, in words, 0..256
  uint64_t byte_offset;  // position inside the window, 0..1023 between calls
};

// Fills the table from seed (0 is taken as 1) and resets the position.
void host_scrambler_init(HostScrambler* scrambler, uint32_t seed);
// Next byte uses the keystream's first byte; the table stays.
void host_scrambler_reset_offset(HostScrambler* scrambler);
// dst[k] = src[k] ^ next keystream byte. src may equal dst; other overlaps are not supported.
// Null pointers or a zero length do nothing.
void host_scramble_any_to(HostScrambler* scrambler, const uint8_t* src, uint8_t* dst, size_t len);
void host_scramble_any_inplace(HostScrambler* scrambler, uint8_t* buf, size_t len);
// Byte-at-a-time reference path; the fast path must equal it.
void host_scramble_any_bytes_to(HostScrambler* scrambler, const uint8_t* src, uint8_t* dst, size_t len);
