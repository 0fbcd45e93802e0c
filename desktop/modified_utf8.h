// Java's modified UTF-8, the 8-bit form NewStringUTF takes, shared by the desktop
// backends: each UTF-16 unit on its own in 1, 2 or 3 bytes, so a character beyond
// the Basic Multilingual Plane is a surrogate pair of 6 bytes and NUL is C0 80.
#pragma once

#include <cstdint>

// Bytes of one UTF-16 unit.
inline int modified_utf8_bytes(uint32_t unit) {
  if (unit != 0 && unit < 0x80) return 1;
  if (unit < 0x800) return 2;
  return 3;
}

// Writes one UTF-16 unit at out and moves out past it.
inline void put_modified_utf8(unsigned char*& out, uint32_t unit) {
  switch (modified_utf8_bytes(unit)) {
    case 1:
      *out++ = static_cast<unsigned char>(unit);
      break;
    case 2:
      *out++ = static_cast<unsigned char>(0xC0 | (unit >> 6));
      *out++ = static_cast<unsigned char>(0x80 | (unit & 0x3F));
      break;
    default:
      *out++ = static_cast<unsigned char>(0xE0 | (unit >> 12));
      *out++ = static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F));
      *out++ = static_cast<unsigned char>(0x80 | (unit & 0x3F));
      break;
  }
}
