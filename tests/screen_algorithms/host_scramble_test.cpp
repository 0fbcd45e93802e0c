#include "host_scramble.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "allocation_counter.h"
#include "guarded_buffer.h"

namespace {

constexpr size_t kWindow = 1024;
constexpr size_t kPeriod = 257 * kWindow;  // 263,168 bytes

uint8_t table_byte(const HostScrambler& s, size_t index) {
  return reinterpret_cast<const uint8_t*>(s.table)[index];
}

// What the keystream must be, straight from the table: byte k is table byte
// 4 * ((k / 1024) mod 257) + k mod 1024.
uint8_t expected_key(const HostScrambler& s, size_t k) {
  return table_byte(s, 4 * ((k / kWindow) % 257) + k % kWindow);
}

struct Position {
  uint32_t word_index;
  uint64_t byte_offset;
  bool operator==(const Position&) const = default;
};

Position position(const HostScrambler& s) { return {s.word_index, s.byte_offset}; }

class ScramblerTest : public ::testing::Test {
 protected:
  void SetUp() override { host_scrambler_init(&scrambler_, 1); }

  // Keystream bytes from the current position, through the fast path.
  std::vector<uint8_t> keystream(size_t len) {
    std::vector<uint8_t> zeros(len, 0), out(len, 0);
    host_scramble_any_to(&scrambler_, zeros.data(), out.data(), len);
    return out;
  }

  HostScrambler scrambler_{};
};

TEST_F(ScramblerTest, WorkedExampleTableWords) {
  EXPECT_EQ(scrambler_.table[0], 0xD8AD7483u);
  EXPECT_EQ(scrambler_.table[1], 0xB6C0D8A2u);
  EXPECT_EQ(scrambler_.table[2], 0x68C00782u);
  EXPECT_EQ(scrambler_.table[3], 0xDB6DB451u);
  EXPECT_EQ(position(scrambler_), (Position{0, 0}));
}

TEST_F(ScramblerTest, WorkedExampleKeystream) {
  const std::vector<uint8_t> first16 = {0x83, 0x74, 0xAD, 0xD8, 0xA2, 0xD8, 0xC0, 0xB6,
                                        0x82, 0x07, 0xC0, 0x68, 0x51, 0xB4, 0x6D, 0xDB};
  const std::vector<uint8_t> second_window = {0xA2, 0xD8, 0xC0, 0xB6};

  const std::vector<uint8_t> fast = keystream(1028);
  EXPECT_EQ(std::vector<uint8_t>(fast.begin(), fast.begin() + 16), first16);
  EXPECT_EQ(std::vector<uint8_t>(fast.begin() + 1024, fast.end()), second_window);

  host_scrambler_reset_offset(&scrambler_);
  std::vector<uint8_t> zeros(1028, 0), bytes(1028, 0);
  host_scramble_any_bytes_to(&scrambler_, zeros.data(), bytes.data(), bytes.size());
  EXPECT_EQ(bytes, fast);
}

TEST_F(ScramblerTest, SeedZeroIsSeedOne) {
  HostScrambler zero{};
  host_scrambler_init(&zero, 0);
  EXPECT_EQ(0, std::memcmp(zero.table, scrambler_.table, sizeof zero.table));
}

TEST_F(ScramblerTest, DifferentSeedsGiveDifferentTables) {
  HostScrambler other{};
  host_scrambler_init(&other, 0x9E3779B9u);
  EXPECT_NE(0, std::memcmp(other.table, scrambler_.table, sizeof other.table));
}

TEST_F(ScramblerTest, ReinitResetsThePosition) {
  keystream(1500);
  host_scrambler_init(&scrambler_, 7);
  EXPECT_EQ(position(scrambler_), (Position{0, 0}));
}

// Every window 0..256 once, then window 0 at offset 0 again.
TEST_F(ScramblerTest, KeystreamWrapsAfter257Windows) {
  const std::vector<uint8_t> ks = keystream(kPeriod + kWindow + 5);
  for (size_t k = 0; k < ks.size(); ++k) {
    ASSERT_EQ(ks[k], expected_key(scrambler_, k)) << "byte " << k;
  }
  EXPECT_TRUE(std::equal(ks.begin(), ks.begin() + kWindow + 5, ks.begin() + kPeriod));

  host_scrambler_reset_offset(&scrambler_);
  keystream(kPeriod - kWindow);
  EXPECT_EQ(position(scrambler_), (Position{256, 0}));
  keystream(kWindow);
  EXPECT_EQ(position(scrambler_), (Position{0, 0}));
}

TEST_F(ScramblerTest, ScramblingTwiceRestores) {
  std::vector<uint8_t> data(5000), copy;
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  copy = data;
  host_scramble_any_inplace(&scrambler_, data.data(), data.size());
  EXPECT_NE(data, copy);
  host_scrambler_reset_offset(&scrambler_);
  host_scramble_any_inplace(&scrambler_, data.data(), data.size());
  EXPECT_EQ(data, copy);
}

TEST_F(ScramblerTest, OnePlusThirtyOneEqualsThirtyTwo) {
  const std::vector<uint8_t> whole = keystream(32);
  const Position after_whole = position(scrambler_);
  host_scrambler_reset_offset(&scrambler_);
  std::vector<uint8_t> split = keystream(1);
  const std::vector<uint8_t> rest = keystream(31);
  split.insert(split.end(), rest.begin(), rest.end());
  EXPECT_EQ(split, whole);
  EXPECT_EQ(position(scrambler_), after_whole);
}

// From a reset, every pairing of source and destination alignment (which sends
// the misaligned ones down the byte path) gives the aligned result.
TEST_F(ScramblerTest, MisalignedBuffersMatchAligned) {
  constexpr size_t kLen = 3 * kWindow + 77;
  std::vector<uint8_t> plain(kLen);
  std::mt19937 rng(11);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());

  alignas(16) static uint8_t src_store[kLen + 16];
  alignas(16) static uint8_t dst_store[kLen + 16];
  std::memcpy(src_store, plain.data(), kLen);
  host_scramble_any_to(&scrambler_, src_store, dst_store, kLen);
  const std::vector<uint8_t> aligned(dst_store, dst_store + kLen);
  const Position aligned_end = position(scrambler_);

  for (size_t src_off = 0; src_off < 4; ++src_off) {
    for (size_t dst_off = 0; dst_off < 4; ++dst_off) {
      std::memset(dst_store, 0, sizeof dst_store);
      std::memcpy(src_store + src_off, plain.data(), kLen);
      host_scrambler_reset_offset(&scrambler_);
      host_scramble_any_to(&scrambler_, src_store + src_off, dst_store + dst_off, kLen);
      EXPECT_TRUE(std::equal(aligned.begin(), aligned.end(), dst_store + dst_off))
          << "src+" << src_off << " dst+" << dst_off;
      EXPECT_EQ(position(scrambler_), aligned_end);
    }
    std::memcpy(src_store + src_off, plain.data(), kLen);
    host_scrambler_reset_offset(&scrambler_);
    host_scramble_any_inplace(&scrambler_, src_store + src_off, kLen);
    EXPECT_TRUE(std::equal(aligned.begin(), aligned.end(), src_store + src_off)) << "in place +" << src_off;
  }
}

TEST_F(ScramblerTest, NullAndZeroLengthChangeNothing) {
  keystream(37);  // a position that is not the start
  const Position before = position(scrambler_);
  const HostScrambler snapshot = scrambler_;
  std::array<uint8_t, 8> src{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<uint8_t, 8> dst{};

  host_scramble_any_to(&scrambler_, src.data(), dst.data(), 0);
  host_scramble_any_to(&scrambler_, nullptr, dst.data(), dst.size());
  host_scramble_any_to(&scrambler_, src.data(), nullptr, dst.size());
  host_scramble_any_to(nullptr, src.data(), dst.data(), dst.size());
  host_scramble_any_bytes_to(&scrambler_, src.data(), dst.data(), 0);
  host_scramble_any_bytes_to(&scrambler_, nullptr, dst.data(), dst.size());
  host_scramble_any_bytes_to(&scrambler_, src.data(), nullptr, dst.size());
  host_scramble_any_bytes_to(nullptr, src.data(), dst.data(), dst.size());
  host_scramble_any_inplace(&scrambler_, src.data(), 0);
  host_scramble_any_inplace(&scrambler_, nullptr, 8);
  host_scramble_any_inplace(nullptr, src.data(), src.size());
  host_scrambler_init(nullptr, 5);
  host_scrambler_reset_offset(nullptr);

  EXPECT_EQ(position(scrambler_), before);
  EXPECT_EQ(0, std::memcmp(snapshot.table, scrambler_.table, sizeof snapshot.table));
  EXPECT_EQ(dst, (std::array<uint8_t, 8>{}));
  EXPECT_EQ(src, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ScramblerTest, ResetAfterPartialFrameStartsAtTableByteZero) {
  const std::vector<uint8_t> start = keystream(64);
  keystream(kWindow + 333);
  host_scrambler_reset_offset(&scrambler_);
  EXPECT_EQ(position(scrambler_), (Position{0, 0}));
  EXPECT_EQ(keystream(64), start);
  EXPECT_EQ(start[0], table_byte(scrambler_, 0));
}

// Two scramblers follow the same random sequence of calls, one through the
// fast path and one byte by byte. Odd lengths leave positions that are not a
// multiple of 4, so the 32-byte blocks are exercised at every offset.
TEST_F(ScramblerTest, FastPathEqualsBytePathAtAnyPosition) {
  HostScrambler fast{};
  HostScrambler bytes{};
  host_scrambler_init(&fast, 0xC0FFEE01u);
  host_scrambler_init(&bytes, 0xC0FFEE01u);

  std::mt19937 rng(2024);
  constexpr size_t kMax = 3 * kWindow;
  alignas(16) static uint8_t src[kMax + 16];
  alignas(16) static uint8_t out_fast[kMax + 16];
  alignas(16) static uint8_t out_bytes[kMax + 16];
  for (auto& b : src) b = static_cast<uint8_t>(rng());

  for (int call = 0; call < 5000; ++call) {
    size_t len = 0;
    switch (rng() % 4) {
      case 0:
        len = rng() % 8;
        break;
      case 1:
        len = rng() % 100;
        break;
      case 2:
        len = kWindow - static_cast<size_t>(fast.byte_offset) + rng() % 40;
        break;
      default:
        len = rng() % (kMax + 1);
        break;
    }
    len = std::min(len, kMax);
    // Mostly 4-aligned pairs at every 16-byte phase (the fast path
    // proper), sometimes misaligned (the byte path).
    const size_t so = rng() % 3 == 0 ? rng() % 16 : 4 * (rng() % 4);
    const size_t d_o = rng() % 3 == 0 ? rng() % 16 : 4 * (rng() % 4);
    if (rng() % 8 == 0) {
      host_scrambler_reset_offset(&fast);
      host_scrambler_reset_offset(&bytes);
    }
    const Position start = position(fast);
    if (rng() % 5 == 0) {
      std::memcpy(out_fast + d_o, src + so, len);
      host_scramble_any_inplace(&fast, out_fast + d_o, len);
    } else {
      host_scramble_any_to(&fast, src + so, out_fast + d_o, len);
    }
    host_scramble_any_bytes_to(&bytes, src + so, out_bytes + d_o, len);
    ASSERT_EQ(0, std::memcmp(out_fast + d_o, out_bytes + d_o, len))
        << "call " << call << " len " << len << " from " << start.word_index << "/" << start.byte_offset
        << " src+" << so << " dst+" << d_o;
    ASSERT_EQ(position(fast), position(bytes)) << "call " << call;
    ASSERT_LE(fast.word_index, 256u);
    ASSERT_LT(fast.byte_offset, kWindow);
  }
}

// Source and destination end right before a no-access page: the 16-byte
// operations must not touch a byte past the end.
TEST_F(ScramblerTest, StaysInsideBuffersEndingAtAPage) {
  GuardedBuffer src(2 * kWindow + 64), dst(2 * kWindow + 64);
  std::memset(src.data(), 0, src.size());
  for (size_t len : {size_t{1}, size_t{16}, size_t{31}, size_t{32}, size_t{33}, size_t{100}, kWindow,
                     kWindow + 48, 2 * kWindow + 64}) {
    host_scrambler_reset_offset(&scrambler_);
    host_scramble_any_to(&scrambler_, src.tail(len), dst.tail(len), len);
    for (size_t k = 0; k < len; ++k) {
      ASSERT_EQ(dst.tail(len)[k], expected_key(scrambler_, k)) << "len " << len;
    }
    host_scrambler_reset_offset(&scrambler_);
    host_scramble_any_inplace(&scrambler_, dst.tail(len), len);
  }
}

TEST_F(ScramblerTest, ScramblingAllocatesNothing) {
  std::vector<uint8_t> buf(4 * kWindow + 12, 0x5A);
  const long before = allocation_count();
  host_scrambler_init(&scrambler_, 42);
  host_scrambler_reset_offset(&scrambler_);
  host_scramble_any_to(&scrambler_, buf.data(), buf.data(), buf.size());
  host_scramble_any_inplace(&scrambler_, buf.data(), buf.size());
  EXPECT_EQ(allocation_count(), before);
}

}  // namespace
