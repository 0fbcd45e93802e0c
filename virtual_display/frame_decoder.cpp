#include "device_codec.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace tolo::vusb {

namespace {

constexpr uint32_t lfsr_taps = 0x80200003u;
constexpr size_t window_bytes = 1024;
constexpr size_t window_count = 257;

uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string describe(const char* what, uint64_t a, uint64_t b) {
  return std::string(what) + " " + std::to_string(a) + ", expected " + std::to_string(b);
}

}  // namespace

Keystream::Keystream(uint32_t seed) : seed_(seed) {
  uint32_t s = seed != 0 ? seed : 1;
  for (size_t group = 0; group < 128; ++group) {
    uint32_t words[4] = {0, 0, 0, 0};
    for (int round = 0; round < 32; ++round) {
      for (uint32_t& word : words) {
        uint32_t bit = s & 1u;
        s = bit != 0 ? (s >> 1) ^ lfsr_taps : s >> 1;
        word = (word << 1) | bit;
      }
    }
    for (size_t i = 0; i < 4; ++i) table_[4 * group + i] = words[i];
  }
  for (size_t w = 0; w < table_.size(); ++w) {
    for (size_t b = 0; b < 4; ++b) bytes_[4 * w + b] = uint8_t(table_[w] >> (8 * b));
  }
}

uint8_t Keystream::byte_at(uint64_t k) const {
  uint64_t window = (k / window_bytes) % window_count;
  return bytes_[4 * window + k % window_bytes];
}

void Keystream::apply(uint8_t* data, size_t len) const {
  for (size_t start = 0, window = 0; start < len; start += window_bytes) {
    const uint8_t* key = bytes_.data() + 4 * window;
    size_t n = std::min(window_bytes, len - start);
    uint8_t* out = data + start;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, out + i, 8);
      std::memcpy(&b, key + i, 8);
      a ^= b;
      std::memcpy(out + i, &a, 8);
    }
    for (; i < n; ++i) out[i] ^= key[i];
    window = window + 1 == window_count ? 0 : window + 1;
  }
}

size_t rle32_expand(const uint32_t* in, size_t in_words, uint32_t* out, size_t out_capacity) {
  size_t p = 0;
  size_t o = 0;
  if (in_words == 0) return 0;
  while (p < in_words) {
    uint32_t control = in[p];
    if (control > 127) {
      if (p + 1 >= in_words) return 0;
      size_t run = size_t(control) - 125;
      if (run > out_capacity - o) return 0;
      std::fill_n(out + o, run, in[p + 1]);
      o += run;
      p += 2;
    } else {
      size_t count = size_t(control) + 1;
      if (count > in_words - p - 1) return 0;
      if (count > out_capacity - o) return 0;
      std::memcpy(out + o, in + p + 1, count * sizeof(uint32_t));
      o += count;
      p += 1 + count;
    }
  }
  return o;
}

DecodeResult decode_frame(const uint8_t* transfer, size_t len, const DecodeSettings& settings,
                          std::vector<uint16_t>& image, DecodeWork& work) {
  DecodeResult result;
  if (len < frame_header_size) {
    result.reason = describe("transfer of", len, frame_header_size) + " bytes at least";
    return result;
  }
  if (!std::equal(frame_magic.begin(), frame_magic.end(), transfer)) {
    result.reason = "bad magic";
    return result;
  }
  result.payload_length = load_le32(transfer + 8);
  size_t payload_len = len - frame_header_size;
  if (result.payload_length != payload_len) {
    result.reason = describe("length field", result.payload_length, payload_len);
    return result;
  }
  if (settings.pixel_format != 1) {
    result.reason = "pixel format " + std::to_string(settings.pixel_format) + " cannot be shown";
    return result;
  }
  if (settings.compress > 1) {
    result.reason = "unknown compression type " + std::to_string(settings.compress);
    return result;
  }
  size_t pixels = size_t(settings.width) * settings.height;
  size_t image_bytes = pixels * 2;

  work.payload.resize((payload_len + 3) / 4);
  auto* payload = reinterpret_cast<uint8_t*>(work.payload.data());
  if (payload_len != 0) std::memcpy(payload, transfer + frame_header_size, payload_len);
  if (settings.scramble != 0) {
    uint32_t seed = settings.seed != 0 ? settings.seed : 1;
    if (work.keystream.seed() != seed) work.keystream = Keystream(seed);
    work.keystream.apply(payload, payload_len);
  }

  const uint8_t* pixels_le = payload;
  if (settings.compress == 1) {
    if (payload_len % 4 != 0) {
      result.reason = "compressed payload of " + std::to_string(payload_len) + " bytes is not whole words";
      return result;
    }
    if (image_bytes % 4 != 0) {
      result.reason = "odd pixel count " + std::to_string(pixels) + " cannot be whole words";
      return result;
    }
    work.words.resize(image_bytes / 4 + 1);
    size_t words = rle32_expand(work.payload.data(), payload_len / 4, work.words.data(), work.words.size());
    if (words == 0) {
      result.reason = payload_len == 0 ? "empty payload" : "RLE32 stream is truncated or too long";
      return result;
    }
    if (words * 4 != image_bytes) {
      result.reason = describe("decoded bytes", words * 4, image_bytes);
      return result;
    }
    pixels_le = reinterpret_cast<const uint8_t*>(work.words.data());
  } else if (payload_len != image_bytes) {
    result.reason = describe("payload bytes", payload_len, image_bytes);
    return result;
  }

  static_assert(std::endian::native == std::endian::little, "pixels are kept in host order");
  image.resize(pixels);
  // A screen without pixels has no image storage to copy into (data() may be null).
  if (image_bytes != 0) std::memcpy(image.data(), pixels_le, image_bytes);
  result.ok = true;
  return result;
}

uint32_t crc32_of(const void* data, size_t len) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = static_cast<const Bytef*>(data);
  while (len > 0) {
    auto n = static_cast<uInt>(std::min<size_t>(len, 1u << 30));
    crc = crc32(crc, p, n);
    p += n;
    len -= n;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace tolo::vusb
