// The one-pass frame build (BGRA to the bytes behind the header, a tile at a
// time) against the passes it replaces: convert the whole frame, encode it,
// scramble the payload.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "cpu_paths.h"
#include "fast_convert.h"
#include "fast_rle_compress.h"
#include "host_scramble.h"
#include "rle_inputs.h"
#include "zelk_screen.h"

namespace {

using Words = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;

struct Mode {
  uint8_t compress;
  uint8_t scramble;
};
constexpr Mode kModes[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};

std::string mode_name(Mode m) {
  return std::string(m.compress ? "rle" : "raw") + (m.scramble ? "_scrambled" : "_plain");
}

// BGRA pixels that convert to the given RGB565 words (two pixels each), with
// the bits the conversion drops and the alpha byte set at random.
Bytes bgra_for(const Words& words, std::mt19937& rng) {
  Bytes out;
  out.reserve(words.size() * 8);
  for (uint32_t w : words) {
    for (uint32_t v : {w & 0xFFFFu, w >> 16}) {
      const auto noise = static_cast<uint32_t>(rng());
      out.push_back(static_cast<uint8_t>(((v & 0x1Fu) << 3) | (noise & 7u)));
      out.push_back(static_cast<uint8_t>((((v >> 5) & 0x3Fu) << 2) | ((noise >> 3) & 3u)));
      out.push_back(static_cast<uint8_t>(((v >> 11) << 3) | ((noise >> 5) & 7u)));
      out.push_back(static_cast<uint8_t>(noise >> 8));
    }
  }
  return out;
}

// A record as alloc_buffers and the first sendFrame leave it, without a device.
struct Record {
  DeviceInfo info{};
  Record(size_t pixels, Mode mode, uint32_t seed) {
    info.width = static_cast<uint16_t>(pixels);
    info.height = 1;
    info.pixel_format = 1;
    info.compress_type = mode.compress;
    info.scramble_enabled = mode.scramble;
    host_scrambler_init(&info.scrambler, seed);
    EXPECT_EQ(alloc_buffers(&info), 0);
    info.rgb565_buf = static_cast<uint16_t*>(calloc(pixels + 1, sizeof(uint16_t)));
  }
  ~Record() { close_device(&info); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
};

struct Built {
  int64_t payload;
  Bytes frame;  // header and payload
  Bytes image;  // the RGB565 image the record keeps
};

// The passes the one-pass build replaces, on the scalar paths: convert, encode
// into the compression buffer, scramble byte by byte behind the header.
Built three_passes(const Bytes& bgra, size_t pixels, Mode mode, uint32_t seed) {
  CpuPathGuard scalar(CpuPath::Scalar);
  Record r(pixels, mode, seed);
  auto* image = r.info.rgb565_buf;
  bgra_to_rgb565_normal(bgra.data(), image, static_cast<int32_t>(pixels));
  const auto* data = reinterpret_cast<const uint8_t*>(image);
  size_t length = 2 * pixels;
  if (mode.compress) {
    const size_t words = fast_rle32_compress(
        data, length / 4, reinterpret_cast<uint32_t*>(r.info.compressed_buf), r.info.compressed_cap / 4);
    data = r.info.compressed_buf;
    length = 4 * words;
  }
  Built out{mode.compress && length == 0 ? -1 : static_cast<int64_t>(length), {}, {}};
  out.image.assign(reinterpret_cast<const uint8_t*>(image),
                   reinterpret_cast<const uint8_t*>(image) + 2 * pixels);
  if (out.payload < 0) {
    return out;
  }
  Bytes frame(12 + length);
  const uint8_t magic[8] = {0xEF, 0xBE, 0xAD, 0xDE, 0xEE, 0xDA, 0xEB, 0xFE};
  std::memcpy(frame.data(), magic, 8);
  const auto len32 = static_cast<uint32_t>(length);
  std::memcpy(frame.data() + 8, &len32, 4);
  if (mode.scramble) {
    host_scrambler_reset_offset(&r.info.scrambler);
    host_scramble_any_bytes_to(&r.info.scrambler, data, frame.data() + 12, length);
  } else if (length != 0) {
    std::memcpy(frame.data() + 12, data, length);
  }
  out.frame = std::move(frame);
  return out;
}

Built one_pass(const Bytes& bgra, size_t pixels, Mode mode, uint32_t seed, int tile_pixels) {
  Record r(pixels, mode, seed);
  Built out{build_frame_bgra(&r.info, bgra.data(), static_cast<int>(2 * pixels), tile_pixels), {}, {}};
  const auto* image = reinterpret_cast<const uint8_t*>(r.info.rgb565_buf);
  out.image.assign(image, image + 2 * pixels);
  if (out.payload >= 0) {
    out.frame.assign(r.info.send_buf, r.info.send_buf + 12 + out.payload);
  }
  return out;
}

Words distinct(size_t n, uint32_t first) {
  Words out(n);
  for (size_t i = 0; i < n; ++i) out[i] = first + static_cast<uint32_t>(i) * 0x10001u;
  return out;
}

void append(Words* out, const Words& part) { out->insert(out->end(), part.begin(), part.end()); }

struct EdgeCase {
  std::string name;
  Words words;
};

// Blocks placed against the edges of tiles of t words: runs and literals that
// end exactly on an edge or cross one.
std::vector<EdgeCase> edge_cases(size_t t) {
  std::vector<EdgeCase> cases;
  auto ending_at_edge = [&](const std::string& name, const Words& block, size_t edge) {
    Words w = distinct(edge > block.size() ? edge - block.size() : 0, 1000);
    append(&w, block);
    append(&w, distinct(t + 5, 900000));
    cases.push_back({name, w});
  };
  for (size_t r : {size_t{3}, size_t{130}, size_t{131}, size_t{132}, size_t{133}, size_t{260}}) {
    const size_t edge = ((r + 2) / t + 1) * t;
    ending_at_edge("run_of_" + std::to_string(r) + "_ending_at_an_edge", Words(r, 0x5A5A5A5Au), edge);
  }
  ending_at_edge("literal_of_128_ending_at_an_edge", distinct(128, 70000), ((130 / t) + 1) * t);
  {
    // A literal ends exactly at the edge: a run starts on it.
    Words w = distinct(2 * t, 1000);
    append(&w, Words(5, 7));
    append(&w, distinct(3, 50));
    cases.push_back({"literal_ending_at_an_edge_then_run", w});
  }
  {
    // A run spans several tiles.
    Words w = distinct(t - 1, 1000);
    append(&w, Words(3 * t + 7, 9));
    append(&w, distinct(4, 50));
    cases.push_back({"run_spanning_tiles", w});
  }
  {
    // Pairs at the edge stay in the literal; a run of three starts one before it.
    Words w = distinct(t - 1, 1000);
    append(&w, {8, 8});
    append(&w, distinct(t, 3000));
    append(&w, {6, 6, 6});
    append(&w, distinct(t, 5000));
    cases.push_back({"pair_across_an_edge_and_run_before_one", w});
  }
  return cases;
}

class FrameBuildPathTest : public ::testing::TestWithParam<CpuPath> {
 protected:
  void SetUp() override {
    if (!cpu_path_available(GetParam())) {
      GTEST_SKIP() << "processor lacks " << name_of(GetParam());
    }
  }

  // Every mode and the given tile sizes: the same frame bytes and image as the three passes.
  void expect_same(const Words& words, const std::vector<int>& tiles, uint32_t seed, std::mt19937& rng) {
    const Bytes bgra = bgra_for(words, rng);
    const size_t pixels = 2 * words.size();
    for (Mode mode : kModes) {
      const Built expected = three_passes(bgra, pixels, mode, seed);
      CpuPathGuard path(GetParam());
      for (int tile : tiles) {
        SCOPED_TRACE(mode_name(mode) + " tile " + std::to_string(tile) + " pixels, " +
                     std::to_string(words.size()) + " words");
        const Built got = one_pass(bgra, pixels, mode, seed, tile);
        ASSERT_EQ(got.payload, expected.payload);
        ASSERT_EQ(got.frame, expected.frame);
        ASSERT_EQ(got.image, expected.image);
      }
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, FrameBuildPathTest, ::testing::ValuesIn(kCpuPaths),
                         [](const auto& param_info) { return std::string(name_of(param_info.param)); });

// Tiles of odd word counts put every tile's scrambling at a key position that
// is not a multiple of 8 bytes; 2 pixels is one word per tile.
const std::vector<int> kSmallTiles = {2, 6, 64, 98, 262};

TEST_P(FrameBuildPathTest, RoundTripInputsGiveTheThreePassBytes) {
  std::mt19937 rng(2718);
  for (int round = 0; round < 60; ++round) {
    Words words = random_input(rng);
    if (round % 10 == 0) {
      // Beyond one default tile and one bitmap span.
      while (words.size() < 6000) append(&words, random_input(rng));
    }
    expect_same(words, {kSmallTiles[static_cast<size_t>(round) % kSmallTiles.size()], kFrameTilePixels},
                0x2468ACE1u, rng);
  }
}

TEST_P(FrameBuildPathTest, BlocksAgainstTileEdges) {
  std::mt19937 rng(161);
  for (int tile : {64, 98, 262, kFrameTilePixels}) {
    for (const EdgeCase& c : edge_cases(static_cast<size_t>(tile) / 2)) {
      SCOPED_TRACE(c.name);
      expect_same(c.words, {tile}, 0x13579BDFu, rng);
    }
  }
}

// Frames of one to four words can outgrow the compression buffer: refused as
// before, with the image still converted in full.
TEST_P(FrameBuildPathTest, TinyFramesThatDoNotFit) {
  std::mt19937 rng(5);
  for (const Words& words : {Words{1}, Words{1, 2}, Words{1, 2, 3, 4}, Words{7, 7}, Words{3, 3, 3}}) {
    expect_same(words, {2, kFrameTilePixels}, 1, rng);
  }
}

TEST(FrameBuild, AllocatesNothing) {
  std::mt19937 rng(8);
  Words words;
  while (words.size() < 20000) append(&words, random_input(rng));
  const Bytes bgra = bgra_for(words, rng);
  for (Mode mode : kModes) {
    Record r(2 * words.size(), mode, 3);
    const long before = allocation_count();
    EXPECT_GT(build_frame_bgra(&r.info, bgra.data(), static_cast<int>(4 * words.size())), 0);
    EXPECT_GT(build_frame(&r.info, reinterpret_cast<const uint8_t*>(r.info.rgb565_buf),
                          static_cast<int>(4 * words.size())),
              0);
    EXPECT_EQ(allocation_count(), before) << mode_name(mode);
  }
}

}  // namespace
