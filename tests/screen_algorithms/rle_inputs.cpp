#include "rle_inputs.h"

#include <iterator>

std::vector<uint32_t> random_input(std::mt19937& rng) {
  const size_t n = 1 + rng() % 1500;
  std::vector<uint32_t> out;
  out.reserve(n);
  const int style = static_cast<int>(rng() % 4);
  while (out.size() < n) {
    switch (style) {
      case 0:
        out.push_back(static_cast<uint32_t>(rng()));
        break;
      case 1:
        out.push_back(static_cast<uint32_t>(rng() % 3));
        break;
      case 2: {
        const uint32_t w = static_cast<uint32_t>(rng() % 5);
        out.insert(out.end(), 1 + rng() % 300, w);
        break;
      }
      default: {
        static const size_t lengths[] = {1, 2, 3, 4, 127, 128, 129, 130, 131, 132, 133, 258, 259, 260, 261};
        const uint32_t w = static_cast<uint32_t>(rng());
        out.insert(out.end(), lengths[rng() % std::size(lengths)], w);
        break;
      }
    }
  }
  out.resize(n);
  return out;
}
