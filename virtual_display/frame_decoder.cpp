#include "frame_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstring>

namespace tolo::vusb {

namespace {

constexpr uint32_t lfsr_taps = 0x80200003u;
constexpr size_t lfsr_bits = 2048 * 8;
constexpr size_t window_bytes = 1024;
constexpr size_t window_count = 257;

// RLE32 control words: 0..127 start a literal of control + 1 words; above
// that, a run of control - 125 copies (3 or more) of the word that follows.
constexpr uint32_t literal_max = 127;
constexpr uint32_t run_bias = 125;

uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string describe(const char* what, uint64_t a, uint64_t b) {
  return std::string(what) + " " + std::to_string(a) + ", expected " + std::to_string(b);
}

// The stream's words in order; a block takes what it needs or nothing.
class WordSource {
 public:
  WordSource(const uint32_t* words, size_t count) : next_(words), end_(words + count) {}
  bool exhausted() const { return next_ == end_; }
  // The next n words, or nullptr when fewer are left.
  const uint32_t* take(size_t n) {
    if (size_t(end_ - next_) < n) return nullptr;
    const uint32_t* block = next_;
    next_ += n;
    return block;
  }

 private:
  const uint32_t* next_;
  const uint32_t* end_;
};

// The output: a block goes in whole when it fits the room left, else not at all.
class WordSink {
 public:
  WordSink(uint32_t* begin, size_t capacity) : begin_(begin), next_(begin), end_(begin + capacity) {}
  size_t written() const { return size_t(next_ - begin_); }
  bool fill(uint32_t value, size_t n) {
    if (n > room()) return false;
    next_ = std::fill_n(next_, n, value);
    return true;
  }
  bool copy(const uint32_t* from, size_t n) {
    if (n > room()) return false;
    next_ = std::copy_n(from, n, next_);
    return true;
  }

 private:
  size_t room() const { return size_t(end_ - next_); }
  uint32_t* begin_;
  uint32_t* next_;
  uint32_t* end_;
};

enum class Expansion { complete, truncated, overflow };

Expansion expand(WordSource& source, WordSink& sink) {
  while (!source.exhausted()) {
    const uint32_t control = *source.take(1);
    if (control > literal_max) {
      const uint32_t* value = source.take(1);
      if (value == nullptr) return Expansion::truncated;
      if (!sink.fill(*value, size_t(control - run_bias))) return Expansion::overflow;
    } else {
      const size_t count = size_t(control) + 1;
      const uint32_t* literal = source.take(count);
      if (literal == nullptr) return Expansion::truncated;
      if (!sink.copy(literal, count)) return Expansion::overflow;
    }
  }
  return Expansion::complete;
}

}  // namespace

Keystream::Keystream(uint32_t seed) : seed_(seed) {
  std::bitset<lfsr_bits> drawn;
  uint32_t state = seed != 0 ? seed : 1;
  for (size_t t = 0; t < lfsr_bits; ++t) {
    const uint32_t bit = state & 1u;
    drawn[t] = bit != 0;
    state = (state >> 1) ^ (bit != 0 ? lfsr_taps : 0u);
  }
  // Table byte q is bits 8 * (q mod 4) .. + 7 of word q / 4. Word w is lane
  // w mod 4 of group w / 4, and its bit n came out of the LFSR in round 31 - n
  // of that group: draw 128 * group + 4 * round + lane.
  for (size_t q = 0; q < table_.size(); ++q) {
    const size_t word = q / 4, group = word / 4, lane = word % 4;
    uint8_t byte = 0;
    for (size_t m = 0; m < 8; ++m) {
      const size_t n = 8 * (q % 4) + m;
      if (drawn[128 * group + 4 * (31 - n) + lane]) byte = uint8_t(byte | 1u << m);
    }
    table_[q] = byte;
  }
}

uint8_t Keystream::byte_at(uint64_t k) const {
  return table_[4 * ((k / window_bytes) % window_count) + k % window_bytes];
}

void Keystream::apply(uint8_t* data, size_t len) const {
  size_t window_start = 0, offset = 0;
  for (size_t k = 0; k < len; ++k) {
    data[k] ^= table_[window_start + offset];
    if (++offset == window_bytes) {
      offset = 0;
      window_start = window_start + 4 == 4 * window_count ? 0 : window_start + 4;
    }
  }
}

size_t rle32_expand(const uint32_t* in, size_t in_words, uint32_t* out, size_t out_capacity) {
  WordSource source(in, in_words);
  WordSink sink(out, out_capacity);
  if (in_words == 0 || expand(source, sink) != Expansion::complete) return 0;
  return sink.written();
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
    if (payload_len == 0) {
      result.reason = "empty payload";
      return result;
    }
    if (payload_len % 4 != 0) {
      result.reason = "compressed payload of " + std::to_string(payload_len) + " bytes is not whole words";
      return result;
    }
    if (image_bytes % 4 != 0) {
      result.reason = "odd pixel count " + std::to_string(pixels) + " cannot be whole words";
      return result;
    }
    work.words.resize(image_bytes / 4);
    WordSource source(work.payload.data(), payload_len / 4);
    WordSink sink(work.words.data(), work.words.size());
    switch (expand(source, sink)) {
      case Expansion::truncated:
        result.reason = "RLE32 stream is truncated";
        return result;
      case Expansion::overflow:
        result.reason = "RLE32 stream runs past the image";
        return result;
      case Expansion::complete:
        break;
    }
    if (sink.written() != work.words.size()) {
      result.reason = describe("decoded bytes", sink.written() * 4, image_bytes);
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
