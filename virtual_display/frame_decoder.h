// The virtual display's own frame decoding: its keystream, its RLE32 decoder
// and the checks it makes on a frame. Written independently of the host's
// encoder so a test compares two implementations, not one with itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolo::vusb {

inline constexpr std::array<uint8_t, 8> frame_magic = {0xEF, 0xBE, 0xAD, 0xDE, 0xEE, 0xDA, 0xEB, 0xFE};
inline constexpr size_t frame_header_size = 12;

// 512 words generated from the scrambling code; byte k of a frame's keystream
// is table byte 4 * ((k / 1024) mod 257) + k mod 1024.
class Keystream {
 public:
  Keystream() : Keystream(1) {}
  explicit Keystream(uint32_t seed);
  uint32_t seed() const { return seed_; }
  const std::array<uint32_t, 512>& table() const { return table_; }
  uint8_t byte_at(uint64_t k) const;
  // XORs data with the keystream from its byte 0.
  void apply(uint8_t* data, size_t len) const;

 private:
  uint32_t seed_;
  std::array<uint32_t, 512> table_{};
  std::array<uint8_t, 2048> bytes_{};
};

// Expands an RLE32 stream into at most capacity words; returns the word
// count, or 0 when the stream is empty, truncated or would overflow.
size_t rle32_expand(const uint32_t* in, size_t in_words, uint32_t* out, size_t out_capacity);

// What the display makes of one bulk transfer.
struct DecodeSettings {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t pixel_format = 1;
  uint8_t scramble = 0;
  uint8_t compress = 0;
  uint32_t seed = 1;
};

struct DecodeResult {
  bool ok = false;
  std::string reason;           // why the frame was refused
  uint32_t payload_length = 0;  // from the header, when it could be read
};

// Buffers kept between frames so a frame allocates nothing once sizes settle.
struct DecodeWork {
  std::vector<uint32_t> payload;  // descrambled payload
  std::vector<uint32_t> words;    // RLE32 output
  Keystream keystream;            // rebuilt only when the seed changes
};

// Decodes transfer (header and payload) into image (width * height RGB565
// pixels). The image is written only when the frame decodes.
DecodeResult decode_frame(const uint8_t* transfer, size_t len, const DecodeSettings& settings,
                          std::vector<uint16_t>& image, DecodeWork& work);

uint32_t crc32_of(const void* data, size_t len);

}  // namespace tolo::vusb
