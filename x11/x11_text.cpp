#include "x11_text.h"

#include "modified_utf8.h"

namespace {

constexpr uint32_t replacement = 0xFFFD;

// One code point from UTF-8 at text[i], advancing i; U+FFFD for ill-formed
// input (overlong forms, surrogates, beyond U+10FFFF, cut sequences).
uint32_t next_code_point(const unsigned char* text, size_t length, size_t& i) {
  const unsigned char lead = text[i++];
  if (lead < 0x80) return lead;
  int extra = 0;
  uint32_t value = 0;
  uint32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    value = lead & 0x1Fu;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    value = lead & 0x0Fu;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    value = lead & 0x07u;
    minimum = 0x10000;
  } else {
    return replacement;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= length || (text[i] & 0xC0) != 0x80) return replacement;
    value = (value << 6) | (text[i++] & 0x3Fu);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return replacement;
  return value;
}

// Walks the text as UTF-16 units within the unit limit; write=false only measures.
int64_t convert(const unsigned char* text, size_t length, bool latin1, int32_t max_units,
                unsigned char* out) {
  int64_t bytes = 0;
  int32_t units = 0;
  size_t i = 0;
  while (i < length) {
    const uint32_t code = latin1 ? text[i++] : next_code_point(text, length, i);
    if (code >= 0x10000) {
      if (units + 2 > max_units) break;
      const uint32_t v = code - 0x10000;
      const uint32_t pair[2] = {0xD800 | (v >> 10), 0xDC00 | (v & 0x3FF)};
      for (uint32_t unit : pair) {
        bytes += modified_utf8_bytes(unit);
        if (out != nullptr) put_modified_utf8(out, unit);
      }
      units += 2;
    } else {
      if (units + 1 > max_units) break;
      bytes += modified_utf8_bytes(code);
      if (out != nullptr) put_modified_utf8(out, code);
      units += 1;
    }
  }
  if (out != nullptr) *out = '\0';
  return bytes + 1;
}

}  // namespace

int32_t x11_text_to_java(const char* text, size_t length, bool latin1, int32_t max_units, char* out,
                         int32_t out_size) {
  if (out == nullptr || out_size <= 0) return -1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
  if (text == nullptr) length = 0;
  if (convert(bytes, length, latin1, max_units, nullptr) > out_size) {
    out[0] = '\0';
    return -1;
  }
  convert(bytes, length, latin1, max_units, reinterpret_cast<unsigned char*>(out));
  return 0;
}
