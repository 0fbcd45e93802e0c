// BGRA to RGB565 conversion (scalar reference, SSSE3 and AVX2 paths) and the
// process-wide CPU feature detection the vector paths rely on.
#pragma once

#include <cstdint>

// Converts count pixels; picks the AVX2 or SSSE3 path when the processor has
// it. No alignment demand; count <= 0 writes nothing.
void bgra_to_rgb565_simd16(const uint8_t* src, uint16_t* dst, int32_t count);
// Scalar reference; the vector paths must give identical output.
void bgra_to_rgb565_normal(const uint8_t* src, uint16_t* dst, int32_t count);

// 1 if CPUID reports the feature (for AVX2: with BMI1 and BMI2, and the operating system saving
// the 256-bit registers), else 0. They do not touch the cached flags.
int cpu_has_sse2();
int cpu_has_ssse3();
int cpu_has_avx2();
// Detects once (if not yet), then prints which conversion path this processor uses.
void print_simd_support_condition();

// The cached flags: detected on first use, then kept for the process's life
// (unless a test masks them). 1 present, 0 absent.
int cpu_flag_sse2();
int cpu_flag_ssse3();
int cpu_flag_avx2();

// Vector rows: each converts the largest multiple of 16 pixels not above count
// and returns that number. Built for their instruction sets alone; only for
// callers that have seen the matching flag set.
int32_t bgra_to_rgb565_ssse3_rows(const uint8_t* src, uint16_t* dst, int32_t count);
int32_t bgra_to_rgb565_avx2_rows(const uint8_t* src, uint16_t* dst, int32_t count);

// Test hooks: store value in a cached flag (-1 undetected, 0 absent, 1
// present) and return the previous value. Masking a flag to 0 forces the
// paths below it.
int exchange_cpu_supports_sse2_for_testing(int value);
int exchange_cpu_supports_ssse3_for_testing(int value);
int exchange_cpu_supports_avx2_for_testing(int value);
