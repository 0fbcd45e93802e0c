// The line protocol through which a process started by virtual-usb-run (a JVM
// running tests) drives the bus: one command per line, one answer each.
//
//   add <settings>                  -> ok <id>
//   set <id> <settings>             -> ok
//   remove <id>, unplug <id>        -> ok   the display leaves the bus
//   replug <id> [<settings>]        -> ok bus=<n> devnum=<n>   an unplugged display comes
//                                      back: same id and serial, a new address, nothing
//                                      received yet; settings change it on the way
//   reset <id>                      -> ok bus=<n> devnum=<n>   leaves and comes back at
//                                      once with a new scrambling code
//   remove-all                      -> ok
//   ids                             -> ok <id> <id> ...      (devices on the bus)
//   address <id>                    -> ok bus=<n> devnum=<n>
//   requests <id>                   -> ok <count>, then one line per transfer:
//        control bmRequestType=<n> bRequest=<n> wValue=<n> wIndex=<n> wLength=<n>
//        bulk endpoint=<n> length=<n>
//   clear-requests <id>             -> ok
//   touch <id> <hex bytes> [interface=<n>]   -> ok
//   tap <id> <x> <y>                -> ok   touch down and up at display pixel (x, y)
//   drag <id> <x1> <y1> <x2> <y2> [<steps>]  -> ok   down at (x1, y1), <steps> moves
//                                      (default 8, at most 24) to (x2, y2), up there
//                                      (pixels map to the panel's own range; outside
//                                      the screen counts as its nearest edge)
//   pending-touch <id> [interface=<n>]       -> ok <count>
//   frame <id>                      -> ok count=<n> width=<n> height=<n> transfer=<n> payload=<n>
//                                      scrambled=<0|1> compressed=<0|1> ratio=<x> status=<ok|error>
//                                      crc32=<8 hex digits> reason=<%-escaped text>
//   colour <id> <rgb565 in hex>     -> ok <count>   pixels of that value in the last decoded image
//   png <id> <path>                 -> ok
//
// Settings are those of apply_settings(); numbers in answers are decimal.
// Failures answer "error <text>". Paths and texts are %XX-escaped.
#pragma once

#include <string>
#include <string_view>

namespace tolo::vusb {

class VirtualBus;

// Runs one command line against the bus; returns the answer, one or more
// lines, each ending in '\n'.
std::string run_control_command(VirtualBus& bus, std::string_view line);

}  // namespace tolo::vusb
