#include "fast_convert.h"

#include <atomic>
#include <cstdio>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

// -1 until the first detection, then 1 (present) or 0 for the process's life.
// Concurrent first callers store the same value, so relaxed order is enough.
std::atomic<int> cpu_supports_sse2{-1};
std::atomic<int> cpu_supports_ssse3{-1};
std::atomic<int> cpu_supports_avx2{-1};

int detected(std::atomic<int>& cached, int (*detect)()) {
  int flag = cached.load(std::memory_order_relaxed);
  if (flag < 0) {
    flag = detect();
    cached.store(flag, std::memory_order_relaxed);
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

#if defined(__x86_64__) || defined(__i386__)
// ECX of CPUID leaf 1, or 0 when the leaf is missing.
unsigned leaf1_ecx_edx(unsigned* edx_out) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  if (eax < 1) {
    *edx_out = 0;
    return 0;
  }
  __cpuid(1, eax, ebx, ecx, edx);
  *edx_out = edx;
  return ecx;
}
#endif

}  // namespace

int cpu_has_sse2() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned edx = 0;
  leaf1_ecx_edx(&edx);
  return (edx >> 26) & 1u ? 1 : 0;
#else
  return 0;
#endif
}

int cpu_has_ssse3() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned edx = 0;
  return (leaf1_ecx_edx(&edx) >> 9) & 1u ? 1 : 0;
#else
  return 0;
#endif
}

int cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  if (eax < 7) {
    return 0;
  }
  __cpuid(1, eax, ebx, ecx, edx);
  // AVX and OSXSAVE: the instruction exists and XGETBV may be asked.
  constexpr unsigned kAvxOsxsave = (1u << 28) | (1u << 27);
  if ((ecx & kAvxOsxsave) != kAvxOsxsave) {
    return 0;
  }
  // The operating system must save the SSE and AVX register state (XCR0 bits 1 and 2).
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 6u) != 6u) {
    return 0;
  }
  // AVX2 (bit 5), with BMI1 (bit 3) and BMI2 (bit 8) that the AVX2 units are built for too.
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  constexpr unsigned kAvx2Bmi = (1u << 5) | (1u << 3) | (1u << 8);
  return (ebx & kAvx2Bmi) == kAvx2Bmi ? 1 : 0;
#else
  return 0;
#endif
}

int cpu_flag_sse2() { return detected(cpu_supports_sse2, cpu_has_sse2); }
int cpu_flag_ssse3() { return detected(cpu_supports_ssse3, cpu_has_ssse3); }
int cpu_flag_avx2() { return detected(cpu_supports_avx2, cpu_has_avx2); }

void print_simd_support_condition() {
  if (cpu_flag_ssse3() != 0) {
    std::fputs("SSSE3 supported (detected at runtime)\n", stdout);
  } else {
    std::fputs("SSSE3 not supported\n", stdout);
  }
}

int exchange_cpu_supports_sse2_for_testing(int value) {
  return cpu_supports_sse2.exchange(value, std::memory_order_relaxed);
}

int exchange_cpu_supports_ssse3_for_testing(int value) {
  return cpu_supports_ssse3.exchange(value, std::memory_order_relaxed);
}

int exchange_cpu_supports_avx2_for_testing(int value) {
  return cpu_supports_avx2.exchange(value, std::memory_order_relaxed);
}

void bgra_to_rgb565_normal(const uint8_t* src, uint16_t* dst, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    convert_pixel(src + 4 * static_cast<size_t>(i), dst + i);
  }
}

void bgra_to_rgb565_simd16(const uint8_t* src, uint16_t* dst, int32_t count) {
  // The flags decide before any vector instruction can run. The SSSE3 flag is
  // filled first in any case: the first conversion detects it.
  const int ssse3 = cpu_flag_ssse3();
  const int avx2 = cpu_flag_avx2();
  if (ssse3 == 0 && avx2 == 0) {
    bgra_to_rgb565_normal(src, dst, count);
    return;
  }
  if (count <= 0) {
    return;
  }
  const int32_t done =
      avx2 != 0 ? bgra_to_rgb565_avx2_rows(src, dst, count) : bgra_to_rgb565_ssse3_rows(src, dst, count);
  bgra_to_rgb565_normal(src + 4 * static_cast<size_t>(done), dst + done, count - done);
}
