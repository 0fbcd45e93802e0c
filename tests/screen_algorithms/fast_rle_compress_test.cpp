#include "fast_rle_compress.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "cpu_paths.h"
#include "guarded_buffer.h"
#include "rle_inputs.h"

namespace {

using Words = std::vector<uint32_t>;

constexpr uint32_t kW = 0xDEADBEEFu;
constexpr uint32_t kSentinel = 0xA5A5A5A5u;

Words repeat(uint32_t w, size_t n) { return Words(n, w); }

Words distinct(size_t n, uint32_t first = 1000) {
  Words out(n);
  for (size_t i = 0; i < n; ++i) out[i] = first + static_cast<uint32_t>(i);
  return out;
}

Words concat(std::initializer_list<Words> parts) {
  Words out;
  for (const Words& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

size_t size_bound(size_t n) { return n + (n + 127) / 128; }

// Encodes with the given capacity; words past the capacity must stay untouched.
size_t encode(const Words& in, size_t capacity, Words* out) {
  out->assign(capacity + 4, kSentinel);
  const size_t n = fast_rle32_compress(in.data(), in.size(), out->data(), capacity);
  for (size_t k = capacity; k < out->size(); ++k) {
    EXPECT_EQ((*out)[k], kSentinel) << "write past the capacity at word " << k;
  }
  return n;
}

Words encode_all(const Words& in) {
  Words out;
  const size_t n = encode(in, size_bound(in.size()), &out);
  out.resize(n);
  return out;
}

Words decode_all(const Words& encoded, size_t capacity) {
  Words out(capacity + 4, kSentinel);
  const size_t n = fast_rle32_decompress(encoded.data(), encoded.size(), out.data(), capacity);
  for (size_t k = capacity; k < out.size(); ++k) {
    EXPECT_EQ(out[k], kSentinel) << "write past the capacity at word " << k;
  }
  out.resize(n);
  return out;
}

struct EncodeCase {
  std::string name;
  Words input;
  Words encoded;
};

std::vector<EncodeCase> encode_cases() {
  const Words d130 = distinct(130);
  return {
      {"three_fives", {5, 5, 5}, {128, 5}},
      {"single", {kW}, {0, kW}},
      {"equal_pair_is_a_literal", {kW, kW}, {1, kW, kW}},
      {"three_equal", {kW, kW, kW}, {128, kW}},
      {"run_of_130", repeat(kW, 130), {255, kW}},
      {"run_of_131_leaves_one", repeat(kW, 131), {255, kW, 0, kW}},
      {"run_of_132_leaves_two", repeat(kW, 132), {255, kW, 1, kW, kW}},
      {"run_of_133_leaves_a_run", repeat(kW, 133), {255, kW, 128, kW}},
      {"run_of_260", repeat(kW, 260), {255, kW, 255, kW}},
      {"pair_stays_in_literal", {1, 2, 2, 3, 3, 3}, {2, 1, 2, 2, 128, 3}},
      {"literal_run_literal", {1, 2, 2, 2, 2, 9}, {0, 1, 129, 2, 0, 9}},
      {"literal_then_run_at_end", {1, 2, 3, 3, 3}, {1, 1, 2, 128, 3}},
      {"literal_ends_at_128", d130,
       concat({{127}, Words(d130.begin(), d130.begin() + 128), {1}, Words(d130.end() - 2, d130.end())})},
      {"full_literal_then_run", concat({distinct(128), repeat(7, 4)}),
       concat({{127}, distinct(128), {129, 7}})},
      {"run_interrupts_literal_at_127", concat({distinct(127), repeat(7, 3), {8}}),
       concat({{126}, distinct(127), {128, 7, 0, 8}})},
  };
}

TEST(Rle32Encode, WorkedExamples) {
  for (const EncodeCase& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_all(c.input), c.encoded);
    EXPECT_EQ(decode_all(c.encoded, c.input.size()), c.input);
    EXPECT_LE(c.encoded.size(), size_bound(c.input.size()));
  }
}

TEST(Rle32Encode, WorkedExampleBytes) {
  const Words in = {5, 5, 5};
  uint8_t bytes[8] = {};
  uint32_t out[2] = {};
  ASSERT_EQ(fast_rle32_compress(in.data(), 3, out, 2), 2u);
  std::memcpy(bytes, out, sizeof bytes);
  const uint8_t expected[8] = {0x80, 0, 0, 0, 0x05, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
}

// The capacity is tested before each block: exactly the encoded length fits,
// one word less fails without writing past the capacity.
TEST(Rle32Encode, CapacityExactAndOneShort) {
  for (const EncodeCase& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    Words out;
    EXPECT_EQ(encode(c.input, c.encoded.size(), &out), c.encoded.size());
    EXPECT_EQ(encode(c.input, c.encoded.size() - 1, &out), 0u);
  }
  Words out;
  EXPECT_EQ(encode({kW}, 0, &out), 0u);
}

TEST(Rle32Encode, EmptyInputGivesZero) {
  uint32_t out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
  EXPECT_EQ(fast_rle32_compress(out, 0, out, 4), 0u);
  EXPECT_EQ(out[0], kSentinel);
}

// Any source alignment encodes the same words.
TEST(Rle32Encode, UnalignedSource) {
  const Words in = concat({distinct(50), repeat(3, 40), {1, 1, 2}, distinct(9)});
  const Words expected = encode_all(in);
  std::vector<uint8_t> raw(in.size() * 4 + 8);
  for (size_t off = 1; off < 4; ++off) {
    std::memcpy(raw.data() + off, in.data(), in.size() * 4);
    Words out(size_bound(in.size()));
    const size_t n = fast_rle32_compress(raw.data() + off, in.size(), out.data(), out.size());
    out.resize(n);
    EXPECT_EQ(out, expected) << "offset " << off;
  }
}

// Source and destination end right before a no-access page.
TEST(Rle32Encode, StaysInsideBuffersEndingAtAPage) {
  for (const EncodeCase& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    GuardedBuffer src(c.input.size() * 4), dst(c.encoded.size() * 4);
    std::memcpy(src.data(), c.input.data(), src.size());
    auto* out = reinterpret_cast<uint32_t*>(dst.data());
    ASSERT_EQ(fast_rle32_compress(src.data(), c.input.size(), out, c.encoded.size()), c.encoded.size());
    EXPECT_EQ(0, std::memcmp(out, c.encoded.data(), dst.size()));
    GuardedBuffer back(c.input.size() * 4);
    EXPECT_EQ(fast_rle32_decompress(out, c.encoded.size(), reinterpret_cast<uint32_t*>(back.data()),
                                    c.input.size()),
              c.input.size());
    EXPECT_EQ(0, std::memcmp(back.data(), c.input.data(), back.size()));
  }
}

struct DecodeRefusal {
  std::string name;
  Words encoded;
  size_t capacity;
};

TEST(Rle32Decode, Refusals) {
  const std::vector<DecodeRefusal> cases = {
      {"empty", {}, 10},
      {"run_control_is_last_word", {128}, 10},
      {"run_control_last_after_a_block", {0, 7, 130}, 10},
      {"literal_past_the_end", {2, 1, 2}, 10},
      {"literal_past_the_end_after_a_run", {128, 4, 0}, 10},
      {"run_one_word_short", {128, 4}, 2},
      {"literal_one_word_short", {2, 1, 2, 3}, 2},
      {"second_block_one_word_short", {128, 4, 1, 5, 6}, 4},
      {"huge_run_control", {0xFFFFFFFFu, 4}, 1000},
  };
  for (const DecodeRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    Words out(c.capacity + 4, kSentinel);
    EXPECT_EQ(fast_rle32_decompress(c.encoded.data(), c.encoded.size(), out.data(), c.capacity), 0u);
    for (size_t k = c.capacity; k < out.size(); ++k) {
      EXPECT_EQ(out[k], kSentinel) << "write past the capacity at word " << k;
    }
  }
}

TEST(Rle32Decode, ExactCapacitySucceeds) {
  EXPECT_EQ(decode_all({128, 4}, 3), Words({4, 4, 4}));
  EXPECT_EQ(decode_all({2, 1, 2, 3}, 3), Words({1, 2, 3}));
}

// Controls above 255 are accepted on decode even though the encoder never writes them.
TEST(Rle32Decode, LargeRunControls) {
  EXPECT_EQ(decode_all({256, kW}, 131), repeat(kW, 131));
  EXPECT_EQ(decode_all({256, kW, 0, 1}, 132), concat({repeat(kW, 131), {1}}));
  EXPECT_EQ(decode_all({1125, 9}, 1000), repeat(9, 1000));
}

// The encoding rules one step at a time, as plainly as they can be written:
// the optimised encoder must give exactly these words.
size_t reference_encode(const Words& w, size_t capacity, Words* out) {
  out->clear();
  const size_t n = w.size();
  auto run_at = [&](size_t i) {
    size_t r = 1;
    while (i + r < n && w[i + r] == w[i] && r < 130) ++r;
    return r;
  };
  size_t i = 0;
  while (i < n) {
    const size_t r = run_at(i);
    if (r >= 3) {
      if (out->size() + 2 > capacity) return 0;
      out->push_back(static_cast<uint32_t>(125 + r));
      out->push_back(w[i]);
      i += r;
      continue;
    }
    size_t k = 0;
    for (size_t j = i;;) {
      if (j == n - 1) {
        ++k;
        break;
      }
      if (run_at(j) >= 3) break;
      ++k;
      ++j;
      if (k == 128) break;
    }
    if (out->size() + 1 + k > capacity) return 0;
    out->push_back(static_cast<uint32_t>(k - 1));
    out->insert(out->end(), w.begin() + static_cast<std::ptrdiff_t>(i),
                w.begin() + static_cast<std::ptrdiff_t>(i + k));
    i += k;
  }
  return out->size();
}

TEST(Rle32Encode, MatchesTheRulesWordForWord) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 3000; ++round) {
    const Words in = random_input(rng);
    Words expected;
    reference_encode(in, SIZE_MAX, &expected);
    ASSERT_EQ(encode_all(in), expected) << "round " << round;
    // A capacity somewhere below the need fails exactly when the rules do.
    const size_t capacity = rng() % (expected.size() + 1);
    Words ours, theirs;
    ASSERT_EQ(encode(in, capacity, &ours), reference_encode(in, capacity, &theirs))
        << "round " << round << " capacity " << capacity;
  }
}

TEST(Rle32RoundTrip, DecodeOfEncodeIsIdentityWithinTheBound) {
  std::mt19937 rng(77);
  for (int round = 0; round < 3000; ++round) {
    const Words in = random_input(rng);
    Words encoded;
    const size_t n = encode(in, size_bound(in.size()), &encoded);
    ASSERT_GT(n, 0u) << "round " << round;
    ASSERT_LE(n, size_bound(in.size())) << "round " << round;
    encoded.resize(n);
    ASSERT_EQ(decode_all(encoded, in.size()), in) << "round " << round;
  }
}

// Pairwise-different words reach the bound exactly.
TEST(Rle32RoundTrip, NoEqualNeighboursReachTheBound) {
  for (size_t n : {size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{256}, size_t{1000}}) {
    EXPECT_EQ(encode_all(distinct(n)).size(), size_bound(n)) << n;
  }
}

// ---- the encoder's paths: scalar reference, SSE2 and AVX2 scanning ----

class Rle32PathTest : public ::testing::TestWithParam<CpuPath> {
 protected:
  void SetUp() override {
    if (!cpu_path_available(GetParam())) {
      GTEST_SKIP() << "processor lacks " << name_of(GetParam());
    }
    guard_.emplace(GetParam());
  }
  void TearDown() override { guard_.reset(); }

  std::optional<CpuPathGuard> guard_;
};

INSTANTIATE_TEST_SUITE_P(Paths, Rle32PathTest, ::testing::ValuesIn(kCpuPaths),
                         [](const auto& param_info) { return std::string(name_of(param_info.param)); });

// Several generator inputs joined: long enough to cross the vector scans'
// spans of a few thousand words at every kind of block.
Words long_input(std::mt19937& rng) {
  Words out;
  while (out.size() < 9000) {
    const Words piece = random_input(rng);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

TEST_P(Rle32PathTest, MatchesTheRulesWordForWord) {
  for (const EncodeCase& c : encode_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_all(c.input), c.encoded);
    Words out;
    EXPECT_EQ(encode(c.input, c.encoded.size() - 1, &out), 0u);
  }
  std::mt19937 rng(9191);
  for (int round = 0; round < 1500; ++round) {
    const Words in = round % 50 == 0 ? long_input(rng) : random_input(rng);
    Words expected;
    reference_encode(in, SIZE_MAX, &expected);
    ASSERT_EQ(encode_all(in), expected) << "round " << round;
    const size_t capacity = rng() % (expected.size() + 1);
    Words ours, theirs;
    ASSERT_EQ(encode(in, capacity, &ours), reference_encode(in, capacity, &theirs))
        << "round " << round << " capacity " << capacity;
  }
}

// The vector scans look at 4096 words at a time: blocks of every kind placed
// at each distance before the edge of the first scan.
TEST_P(Rle32PathTest, BlocksAroundTheScanEdge) {
  constexpr size_t kScanWords = 4096;
  for (size_t before = 1; before <= 140; ++before) {
    for (const Words& block : {repeat(kW, 130), repeat(kW, 131), repeat(kW, 3), distinct(128, 50000)}) {
      const Words in = concat({distinct(kScanWords - before), block, {1, 1}, distinct(20, 90000)});
      Words expected;
      reference_encode(in, SIZE_MAX, &expected);
      ASSERT_EQ(encode_all(in), expected) << before << " words before the edge, block of " << block.size();
    }
  }
}

// Fed in pieces of any size, the encoder writes the whole stream's words; a
// piece that does not fit fails and leaves the cursor before the block.
TEST_P(Rle32PathTest, PiecesJoinIntoTheWholeStream) {
  std::mt19937 rng(5150);
  for (int round = 0; round < 400; ++round) {
    const Words in = round % 20 == 0 ? long_input(rng) : random_input(rng);
    const Words expected = encode_all(in);
    Words out(expected.size() + 4, kSentinel);
    Rle32Cursor cursor{0, 0};
    size_t available = 0;
    while (available < in.size()) {
      available = std::min(in.size(), available + 1 + rng() % (round % 2 == 0 ? 40 : 700));
      ASSERT_TRUE(fast_rle32_compress_some(in.data(), available, available == in.size(), out.data(),
                                           expected.size(), &cursor));
      ASSERT_LE(cursor.out, expected.size());
      // Only settled blocks: the words written so far are the stream's own.
      ASSERT_TRUE(
          std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(cursor.out), expected.begin()))
          << "round " << round << " available " << available;
    }
    EXPECT_EQ(cursor.in, in.size());
    EXPECT_EQ(cursor.out, expected.size());
    EXPECT_EQ(out[expected.size()], kSentinel);

    // One word short of the stream: the last piece fails.
    Rle32Cursor short_cursor{0, 0};
    const size_t half = in.size() / 2;
    bool fits =
        fast_rle32_compress_some(in.data(), half, false, out.data(), expected.size() - 1, &short_cursor);
    fits = fits && fast_rle32_compress_some(in.data(), in.size(), true, out.data(), expected.size() - 1,
                                            &short_cursor);
    EXPECT_FALSE(fits) << "round " << round;
    EXPECT_LT(short_cursor.out, expected.size());
  }
}

// Reads and writes stay inside buffers that end right before a no-access page.
TEST_P(Rle32PathTest, StaysInsideBuffersEndingAtAPage) {
  std::mt19937 rng(31);
  for (int round = 0; round < 60; ++round) {
    const Words in = round % 10 == 0 ? long_input(rng) : random_input(rng);
    const Words expected = encode_all(in);
    GuardedBuffer src(in.size() * 4), dst(expected.size() * 4);
    std::memcpy(src.data(), in.data(), src.size());
    ASSERT_EQ(
        fast_rle32_compress(src.data(), in.size(), reinterpret_cast<uint32_t*>(dst.data()), expected.size()),
        expected.size());
    EXPECT_EQ(0, std::memcmp(dst.data(), expected.data(), dst.size())) << "round " << round;
  }
}

TEST(Rle32, CodecAllocatesNothing) {
  const Words in = concat({distinct(300), repeat(1, 500)});
  Words enc(size_bound(in.size())), dec(in.size());
  const long before = allocation_count();
  const size_t n = fast_rle32_compress(in.data(), in.size(), enc.data(), enc.size());
  fast_rle32_decompress(enc.data(), n, dec.data(), dec.size());
  EXPECT_EQ(allocation_count(), before);
  EXPECT_EQ(dec, in);
}

}  // namespace
