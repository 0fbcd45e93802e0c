// A window on the desktop that shows what a virtual display shows and turns
// mouse presses in it into touch reports on that display's panel, for working
// against the virtual display by hand (virtual-usb-run --live-view). SDL2.
#pragma once

#include <cstdint>
#include <functional>

namespace tolo::vusb {

class Bench;

struct LiveViewOptions {
  int display_id = 0;  // 0: the first display on the bus, whichever it is now
};

// Runs on the calling thread (the main one: SDL wants its video there) until
// finished() is true. Closing the window runs on_close once; the view then
// waits for finished() without a window. Returns false, having said why on
// standard error, when no window can be opened (no desktop to open it on).
bool run_live_view(Bench& bench, const LiveViewOptions& options, const std::function<bool()>& finished,
                   const std::function<void()>& on_close);

// The panel coordinate for pixel p of a screen n pixels wide whose panel
// reports min..max: the panel's range spans the screen, rounded to the nearest.
uint16_t pixel_to_panel(int p, int n, uint16_t min, uint16_t max);

// The input report of one touch sample: report id 1, down/up, x, y little-endian.
void touch_report(bool down, uint16_t x, uint16_t y, uint8_t (&report)[6]);

}  // namespace tolo::vusb
