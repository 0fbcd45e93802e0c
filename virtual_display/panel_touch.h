// Touches in display terms: where a display pixel lands in the panel's own
// coordinate range, and the input report that says so.
#pragma once

#include <cstdint>

namespace tolo::vusb {

// The panel coordinate for pixel p of a screen n pixels wide whose panel
// reports min..max: the panel's range spans the screen, rounded to the nearest.
uint16_t pixel_to_panel(int p, int n, uint16_t min, uint16_t max);

// The input report of one touch sample: report id 1, down/up, x, y little-endian.
void touch_report(bool down, uint16_t x, uint16_t y, uint8_t (&report)[6]);

}  // namespace tolo::vusb
