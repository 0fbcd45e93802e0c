// The round-trip generator of RLE32 inputs, shared by the codec's and the
// frame build's tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

// 1 to 1500 words of one of several shapes: noise, short alphabets (pairs and
// short runs everywhere), long runs, and runs just around the 3, 128 and 130 limits.
std::vector<uint32_t> random_input(std::mt19937& rng);
