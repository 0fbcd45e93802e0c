#include "fast_convert.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "allocation_counter.h"
#include "cpu_paths.h"
#include "guarded_buffer.h"

namespace {

// The other form of the mapping: value = (R & F8) << 8 | (G & FC) << 3 | B >> 3.
uint16_t expected_value(uint8_t b, uint8_t g, uint8_t r) {
  return static_cast<uint16_t>(((r & 0xF8u) << 8) | ((g & 0xFCu) << 3) | (b >> 3));
}

// Output pixels are little-endian byte pairs, read as such whatever the address.
uint16_t read_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint16_t* as_dst(uint8_t* p) { return reinterpret_cast<uint16_t*>(p); }

// Keeps the process-wide flag as the test found it.
class FlagGuard {
 public:
  explicit FlagGuard(int value) : saved_(exchange_cpu_supports_ssse3_for_testing(value)) {}
  ~FlagGuard() { exchange_cpu_supports_ssse3_for_testing(saved_); }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  int saved_;
};

enum class Path { Scalar, DispatchWithoutSimd, DispatchWithSsse3, DispatchWithAvx2 };

const char* name_of(Path path) {
  switch (path) {
    case Path::Scalar:
      return "Scalar";
    case Path::DispatchWithoutSimd:
      return "DispatchWithoutSimd";
    case Path::DispatchWithSsse3:
      return "DispatchWithSsse3";
    case Path::DispatchWithAvx2:
      return "DispatchWithAvx2";
  }
  return "Unknown";
}

void PrintTo(Path path, std::ostream* os) { *os << name_of(path); }

std::string path_name(const ::testing::TestParamInfo<Path>& info) { return name_of(info.param); }

CpuPath cpu_path_of(Path path) {
  switch (path) {
    case Path::DispatchWithSsse3:
      return CpuPath::Ssse3;
    case Path::DispatchWithAvx2:
      return CpuPath::Avx2;
    default:
      return CpuPath::Scalar;
  }
}

// Every case runs through the scalar routine, and through the entry point with
// the flags masked for no vector path, for SSSE3 and for AVX2.
class ConvertPathTest : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    if (!cpu_path_available(cpu_path_of(GetParam()))) {
      GTEST_SKIP() << "processor lacks " << name_of(GetParam());
    }
    guard_.emplace(cpu_path_of(GetParam()));
  }
  void TearDown() override {
    if (GetParam() != Path::Scalar && !IsSkipped()) {
      // Whatever ran, the flags keep the values the test gave them.
      const CpuPath path = cpu_path_of(GetParam());
      EXPECT_EQ(cpu_flag_ssse3(), path == CpuPath::Scalar ? 0 : 1);
      EXPECT_EQ(cpu_flag_avx2(), path == CpuPath::Avx2 ? 1 : 0);
    }
    guard_.reset();
  }

  void convert(const uint8_t* src, uint16_t* dst, int32_t count) {
    if (GetParam() == Path::Scalar) {
      bgra_to_rgb565_normal(src, dst, count);
    } else {
      bgra_to_rgb565_simd16(src, dst, count);
    }
  }

  std::optional<CpuPathGuard> guard_;
};

INSTANTIATE_TEST_SUITE_P(Paths, ConvertPathTest,
                         ::testing::Values(Path::Scalar, Path::DispatchWithoutSimd, Path::DispatchWithSsse3,
                                           Path::DispatchWithAvx2),
                         path_name);

struct WorkedValue {
  std::array<uint8_t, 4> bgra;
  std::array<uint8_t, 2> out;
};

TEST_P(ConvertPathTest, WorkedValues) {
  const std::vector<WorkedValue> cases = {
      {{0x12, 0x34, 0x56, 0x78}, {0xA2, 0x51}}, {{0xFF, 0xFF, 0xFF, 0x00}, {0xFF, 0xFF}},
      {{0x00, 0x00, 0xFF, 0x00}, {0x00, 0xF8}}, {{0x00, 0xFF, 0x00, 0x00}, {0xE0, 0x07}},
      {{0xFF, 0x00, 0x00, 0x00}, {0x1F, 0x00}}, {{0x07, 0x03, 0x07, 0x00}, {0x00, 0x00}},
      {{0x00, 0x00, 0x00, 0xFF}, {0x00, 0x00}},
  };
  // Once alone (tail loop) and once in every lane of full vector blocks.
  for (const WorkedValue& c : cases) {
    for (int32_t count : {1, 16, 33}) {
      std::vector<uint8_t> src, dst(2 * static_cast<size_t>(count), 0xEE);
      for (int32_t i = 0; i < count; ++i) src.insert(src.end(), c.bgra.begin(), c.bgra.end());
      convert(src.data(), as_dst(dst.data()), count);
      for (int32_t i = 0; i < count; ++i) {
        EXPECT_EQ(dst[2 * i], c.out[0]) << "pixel " << i << " of " << count;
        EXPECT_EQ(dst[2 * i + 1], c.out[1]) << "pixel " << i << " of " << count;
      }
    }
  }
}

// All 2^24 blue, green, red combinations, alpha cycling through 0..255, in chunks.
TEST_P(ConvertPathTest, EveryColour) {
  constexpr uint32_t kChunk = 1u << 16;
  std::vector<uint8_t> src(4 * kChunk);
  std::vector<uint8_t> dst(2 * kChunk);
  for (uint32_t base = 0; base < (1u << 24); base += kChunk) {
    for (uint32_t i = 0; i < kChunk; ++i) {
      const uint32_t c = base + i;
      src[4 * i] = static_cast<uint8_t>(c);
      src[4 * i + 1] = static_cast<uint8_t>(c >> 8);
      src[4 * i + 2] = static_cast<uint8_t>(c >> 16);
      src[4 * i + 3] = static_cast<uint8_t>(i * 37);
    }
    convert(src.data(), as_dst(dst.data()), static_cast<int32_t>(kChunk));
    for (uint32_t i = 0; i < kChunk; ++i) {
      const uint32_t c = base + i;
      ASSERT_EQ(read_le16(&dst[2 * i]), expected_value(static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                                                       static_cast<uint8_t>(c >> 16)))
          << "B G R = " << (c & 0xFF) << " " << ((c >> 8) & 0xFF) << " " << (c >> 16);
    }
  }
}

TEST_P(ConvertPathTest, ZeroOrNegativeCountWritesNothing) {
  std::array<uint8_t, 64> src{};
  src.fill(0xFF);
  for (int32_t count : {0, -1, -16, -17, INT32_MIN}) {
    std::array<uint8_t, 32> dst{};
    convert(src.data(), as_dst(dst.data()), count);
    EXPECT_EQ(dst, (std::array<uint8_t, 32>{})) << "count " << count;
  }
  // Not even a read: both buffers may be empty and sit at a no-access page.
  GuardedBuffer none(0);
  convert(none.data(), as_dst(none.data()), 0);
  convert(none.data(), as_dst(none.data()), -5);
}

// Counts 1..15 are tail only, 16 one block, 17 a block and a tail pixel, and so
// on. Both buffers end right before a no-access page, so touching one pixel too
// many faults.
TEST_P(ConvertPathTest, CountsUpToFiftyAtAPageEnd) {
  std::mt19937 rng(5);
  GuardedBuffer src_mem(4 * 50), dst_mem(2 * 50);
  for (int32_t count = 1; count <= 50; ++count) {
    uint8_t* src = src_mem.tail(4 * static_cast<size_t>(count));
    uint8_t* dst = dst_mem.tail(2 * static_cast<size_t>(count));
    for (int32_t k = 0; k < 4 * count; ++k) src[k] = static_cast<uint8_t>(rng());
    std::memset(dst_mem.data(), 0xEE, dst_mem.size());
    convert(src, as_dst(dst), count);
    for (int32_t i = 0; i < count; ++i) {
      ASSERT_EQ(read_le16(dst + 2 * i), expected_value(src[4 * i], src[4 * i + 1], src[4 * i + 2]))
          << "count " << count << " pixel " << i;
    }
    for (uint8_t* p = dst_mem.data(); p < dst; ++p) {
      ASSERT_EQ(*p, 0xEE) << "write before the destination, count " << count;
    }
  }
}

// Source and destination at every offset 0..3 from 4-byte alignment, odd ones included.
TEST_P(ConvertPathTest, OddAddresses) {
  constexpr int32_t kCount = 16 * 5 + 7;
  std::mt19937 rng(9);
  std::vector<uint8_t> pixels(4 * kCount);
  for (auto& b : pixels) b = static_cast<uint8_t>(rng());
  GuardedBuffer src_mem(4 * kCount + 3), dst_mem(2 * kCount + 3);
  for (size_t so = 0; so < 4; ++so) {
    for (size_t d_o = 0; d_o < 4; ++d_o) {
      uint8_t* src = src_mem.data() + so;
      uint8_t* dst = dst_mem.data() + d_o;
      std::memcpy(src, pixels.data(), pixels.size());
      std::memset(dst_mem.data(), 0xEE, dst_mem.size());
      convert(src, as_dst(dst), kCount);
      for (int32_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(read_le16(dst + 2 * i), expected_value(pixels[4 * i], pixels[4 * i + 1], pixels[4 * i + 2]))
            << "src+" << so << " dst+" << d_o << " pixel " << i;
      }
      for (size_t k = 0; k < dst_mem.size(); ++k) {
        if (k < d_o || k >= d_o + 2 * kCount) {
          ASSERT_EQ(dst_mem.data()[k], 0xEE) << "stray write at " << k;
        }
      }
    }
  }
}

TEST_P(ConvertPathTest, AlphaNeverMatters) {
  constexpr int32_t kCount = 16 * 4 + 9;
  std::mt19937 rng(21);
  std::vector<uint8_t> base(4 * kCount);
  for (auto& b : base) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> reference(2 * kCount);
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<uint8_t> src = base;
    for (int32_t i = 0; i < kCount; ++i) {
      src[4 * i + 3] = pass == 0 ? 0x00 : pass == 1 ? 0xFF : pass == 2 ? 0x80 : static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t> dst(2 * kCount);
    convert(src.data(), as_dst(dst.data()), kCount);
    if (pass == 0) {
      reference = dst;
    } else {
      EXPECT_EQ(dst, reference) << "alpha pass " << pass;
    }
  }
}

TEST_P(ConvertPathTest, AllocatesNothing) {
  std::vector<uint8_t> src(4 * 1000, 0x42), dst(2 * 1000);
  const long before = allocation_count();
  convert(src.data(), as_dst(dst.data()), 1000);
  EXPECT_EQ(allocation_count(), before);
}

// The entry point fills an undetected flag from CPUID before converting.
TEST(ConvertDispatch, FirstConversionDetects) {
  FlagGuard guard(-1);
  uint8_t src[4 * 20] = {};
  uint16_t dst[20];
  bgra_to_rgb565_simd16(src, dst, 20);
  EXPECT_EQ(exchange_cpu_supports_ssse3_for_testing(-1), cpu_has_ssse3());
}

// ---- CPU feature detection ----

#if defined(__linux__)
// The kernel's view: the "flags" line of /proc/cpuinfo lists "ssse3".
int kernel_reports_ssse3() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) == 0) {
      std::istringstream words(line.substr(line.find(':') + 1));
      std::string word;
      while (words >> word) {
        if (word == "ssse3") return 1;
      }
      return 0;
    }
  }
  return -1;
}
#endif

TEST(CpuDetection, AgreesWithTheCompilerRuntime) {
  EXPECT_EQ(cpu_has_ssse3(), __builtin_cpu_supports("ssse3") ? 1 : 0);
  EXPECT_EQ(cpu_has_sse2(), __builtin_cpu_supports("sse2") ? 1 : 0);
  // The AVX2 flag stands for the BMI1 and BMI2 the AVX2 units are built with too.
  EXPECT_EQ(cpu_has_avx2(),
            __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")
                ? 1
                : 0);
}

TEST(CpuDetection, AgreesWithTheOperatingSystem) {
#if defined(__linux__)
  const int reported = kernel_reports_ssse3();
  if (reported < 0) {
    GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  }
  EXPECT_EQ(cpu_has_ssse3(), reported);
#elif defined(_WIN32) && defined(PF_SSSE3_INSTRUCTIONS_AVAILABLE)
  EXPECT_EQ(cpu_has_ssse3(), IsProcessorFeaturePresent(PF_SSSE3_INSTRUCTIONS_AVAILABLE) ? 1 : 0);
#else
  GTEST_SKIP() << "no operating system view of the SSSE3 flag here";
#endif
}

TEST(CpuDetection, DetectionLeavesTheFlagAlone) {
  FlagGuard guard(-1);
  cpu_has_ssse3();
  EXPECT_EQ(exchange_cpu_supports_ssse3_for_testing(-1), -1);
}

std::string printed_condition() {
  ::testing::internal::CaptureStdout();
  print_simd_support_condition();
  return ::testing::internal::GetCapturedStdout();
}

std::string line_for(int flag) {
  return flag != 0 ? "SSSE3 supported (detected at runtime)\n" : "SSSE3 not supported\n";
}

TEST(CpuDetection, PrintDetectsOnceAndRepeatsTheSameLine) {
  FlagGuard guard(-1);
  const std::string first = printed_condition();
  EXPECT_EQ(first, line_for(cpu_has_ssse3()));
  const int stored = exchange_cpu_supports_ssse3_for_testing(-1);
  EXPECT_EQ(stored, cpu_has_ssse3());

  // Once stored, the flag is what counts: a value contrary to the processor
  // shows that the second call does not run detection again.
  exchange_cpu_supports_ssse3_for_testing(stored);
  EXPECT_EQ(printed_condition(), first);
  exchange_cpu_supports_ssse3_for_testing(1 - stored);
  EXPECT_EQ(printed_condition(), line_for(1 - stored));
  EXPECT_EQ(printed_condition(), line_for(1 - stored));
  EXPECT_EQ(exchange_cpu_supports_ssse3_for_testing(-1), 1 - stored);
}

TEST(CpuDetection, NotSupportedLine) {
  FlagGuard guard(0);
  EXPECT_EQ(printed_condition(), "SSSE3 not supported\n");
}

}  // namespace
