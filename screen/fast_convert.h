// BGRA to RGB565 conversion (scalar reference and SSSE3 path) and the
// process-wide SSSE3 detection it relies on.
#pragma once

#include <cstdint>

// Converts count pixels; picks the SSSE3 path when the processor has it.
// No alignment demand; count <= 0 writes nothing.
void bgra_to_rgb565_simd16(const uint8_t* src, uint16_t* dst, int32_t count);
// Scalar reference; the SSSE3 path must give identical output.
void bgra_to_rgb565_normal(const uint8_t* src, uint16_t* dst, int32_t count);

// 1 if CPUID reports SSSE3, else 0. Does not touch the cached flag.
int cpu_has_ssse3();
// Detects once (if not yet), then prints which conversion path this processor uses.
void print_simd_support_condition();

// Vector rows, built for SSSE3 alone: converts the largest multiple of 16
// pixels not above count and returns that number. Only for callers that have
// seen the SSSE3 flag set.
int32_t bgra_to_rgb565_ssse3_rows(const uint8_t* src, uint16_t* dst, int32_t count);

// Test hook: stores value in the cached SSSE3 flag (-1 undetected, 0 absent,
// 1 present) and returns the previous value.
int exchange_cpu_supports_ssse3_for_testing(int value);
