// The line protocol through which a process started by virtual-usb-run (a JVM
// running tests) drives the bench: one command per line, one answer each.
//
//   add <settings>                  -> ok <id>
//   set <id> <settings>             -> ok
//   remove <id>                     -> ok
//   remove-all                      -> ok
//   ids                             -> ok <id> <id> ...      (devices on the bus)
//   address <id>                    -> ok bus=<n> devnum=<n>
//   requests <id>                   -> ok <count>, then one line per transfer:
//        control bmRequestType=<n> bRequest=<n> wValue=<n> wIndex=<n> wLength=<n>
//        bulk endpoint=<n> length=<n>
//   clear-requests <id>             -> ok
//   touch <id> <hex bytes> [interface=<n>]   -> ok
//   pending-touch <id> [interface=<n>]       -> ok <count>
//   frame <id>                      -> ok count=<n> width=<n> height=<n> transfer=<n> payload=<n>
//                                      scrambled=<0|1> compressed=<0|1> ratio=<x> status=<ok|error>
//                                      crc32=<8 hex digits> reason=<%-escaped text>
//   png <id> <path>                 -> ok
//
// Settings are those of apply_settings(); numbers in answers are decimal.
// Failures answer "error <text>". Paths and texts are %XX-escaped.
#pragma once

#include <string>
#include <string_view>

namespace tolo::vusb {

class Bench;

// Runs one command line against the bench; returns the answer, one or more
// lines, each ending in '\n'.
std::string run_control_command(Bench& bench, std::string_view line);

}  // namespace tolo::vusb
