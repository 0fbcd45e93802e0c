#include "fast_convert.h"

#include <atomic>
#include <cstdio>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// -1 until the first detection, then 1 (SSSE3 present) or 0 for the process's life.
// Concurrent first callers store the same value, so relaxed order is enough.
std::atomic<int> cpu_supports_ssse3{-1};

int detected_ssse3() {
  int flag = cpu_supports_ssse3.load(std::memory_order_relaxed);
  if (flag < 0) {
    flag = cpu_has_ssse3();
    cpu_supports_ssse3.store(flag, std::memory_order_relaxed);
  }
  return flag;
}

// Byte-wise store: dst carries no alignment promise.
inline void convert_pixel(const uint8_t* px, uint16_t* dst) {
  const unsigned b = px[0];
  const unsigned g = px[1];
  const unsigned r = px[2];
  auto* out = reinterpret_cast<uint8_t*>(dst);
  out[0] = static_cast<uint8_t>(((g & 0x1Cu) << 3) | (b >> 3));
  out[1] = static_cast<uint8_t>((r & 0xF8u) | (g >> 5));
}

}  // namespace

int cpu_has_ssse3() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  if (eax < 1) {
    return 0;
  }
  __cpuid(1, eax, ebx, ecx, edx);
  return (ecx >> 9) & 1u ? 1 : 0;
#else
  return 0;
#endif
}

void print_simd_support_condition() {
  if (detected_ssse3() != 0) {
    std::fputs("SSSE3 supported (detected at runtime)\n", stdout);
  } else {
    std::fputs("SSSE3 not supported\n", stdout);
  }
}

int exchange_cpu_supports_ssse3_for_testing(int value) {
  return cpu_supports_ssse3.exchange(value, std::memory_order_relaxed);
}

void bgra_to_rgb565_normal(const uint8_t* src, uint16_t* dst, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    convert_pixel(src + 4 * static_cast<size_t>(i), dst + i);
  }
}

void bgra_to_rgb565_simd16(const uint8_t* src, uint16_t* dst, int32_t count) {
  // The flag decides before any SSSE3 instruction can run.
  if (detected_ssse3() == 0) {
    bgra_to_rgb565_normal(src, dst, count);
    return;
  }
  if (count <= 0) {
    return;
  }
  const int32_t done = bgra_to_rgb565_ssse3_rows(src, dst, count);
  bgra_to_rgb565_normal(src + 4 * static_cast<size_t>(done), dst + done, count - done);
}
