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
