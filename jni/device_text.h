// Text that comes from a device (serial numbers, model names, HID paths) on its
// way to Java: anything but printable ASCII would reach NewStringUTF as bytes
// that are not modified UTF-8, or as a NUL that cuts the text short.
#pragma once

#include <cstddef>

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
