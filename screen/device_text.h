// Text that comes from a device (serial numbers, model names, HID paths) on its
// way to Java or to the lines the library prints: anything but printable ASCII
// would reach NewStringUTF as bytes that are not modified UTF-8, or as a NUL
// that cuts the text short, and a terminal would act on escape sequences.
#pragma once

#include <cstddef>
#include <cstdio>

// Copies `text` (NUL-terminated, or at most `size - 1` bytes) into `out` of `size`
// bytes, every byte outside 0x20..0x7E replaced by '?'. Always NUL-terminates.
inline void copy_device_text(char* out, size_t size, const char* text) noexcept {
  if (out == nullptr || size == 0) {
    return;
  }
  size_t i = 0;
  for (; text != nullptr && i + 1 < size && text[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    out[i] = byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '?';
  }
  out[i] = '\0';
}

// Writes `text` (NUL-terminated) to `stream`, every byte outside 0x20..0x7E as '?'.
inline void put_device_text(FILE* stream, const char* text) noexcept {
  for (; text != nullptr && *text != '\0'; ++text) {
    const auto byte = static_cast<unsigned char>(*text);
    fputc(byte >= 0x20 && byte <= 0x7E ? byte : '?', stream);
  }
}
