// Texts read from X11 properties, turned into what NewStringUTF takes.
#pragma once

#include <cstddef>
#include <cstdint>

// UTF-8 (or, with latin1 set, ISO 8859-1) bytes to Java's modified UTF-8: each
// UTF-16 unit on its own in 1, 2 or 3 bytes (a character beyond the Basic
// Multilingual Plane as a surrogate pair of 6 bytes, a NUL byte as C0 80).
// Ill-formed UTF-8 becomes U+FFFD. At most max_units UTF-16 units are taken,
// never splitting a pair. Never truncates to the output: text that does not fit
// with its terminator gives "" and -1. Null output or a size below 1 gives -1
// without writing; null text is "".
int32_t x11_text_to_java(const char* text, size_t length, bool latin1, int32_t max_units, char* out,
                         int32_t out_size);
