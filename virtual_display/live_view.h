// A window on the desktop that shows what a virtual display shows and turns
// mouse presses in it into touch reports on that display's panel, for working
// against the virtual display by hand (virtual-usb-run --live-view). SDL2.
#pragma once

#include <cstdint>
#include <functional>

namespace tolo::vusb {

class VirtualBus;

struct LiveViewOptions {
  int display_id = 0;  // 0: the first display on the bus, whichever it is now
};

// Runs on the calling thread (the main one: SDL wants its video there) until
// finished() is true. Closing the window runs on_close once; the view then
// waits for finished() without a window. Returns false, having said why on
// standard error, when no window can be opened (no desktop to open it on).
bool run_live_view(VirtualBus& bus, const LiveViewOptions& options, const std::function<bool()>& finished,
                   const std::function<void()>& on_close);

}  // namespace tolo::vusb
