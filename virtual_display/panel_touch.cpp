#include "panel_touch.h"

#include <algorithm>

namespace tolo::vusb {

uint16_t pixel_to_panel(int p, int n, uint16_t min, uint16_t max) {
  if (n <= 1 || max <= min) return min;
  p = std::clamp(p, 0, n - 1);
  const long span = long(max) - long(min);
  return uint16_t(min + (long(p) * span * 2 + (n - 1)) / (2L * (n - 1)));
}

void touch_report(bool down, uint16_t x, uint16_t y, uint8_t (&report)[6]) {
  report[0] = 0x01;
  report[1] = down ? 1 : 0;
  report[2] = uint8_t(x);
  report[3] = uint8_t(x >> 8);
  report[4] = uint8_t(y);
  report[5] = uint8_t(y >> 8);
}

}  // namespace tolo::vusb
