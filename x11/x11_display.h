// The X11 connections of the library. Every native that needs the X server
// comes through here, so the "no display" and "server gone" lines are printed
// in one place, and neither X protocol errors nor a lost server on these
// connections end the process (Xlib's default handlers exit).
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>

// A new connection owned by the caller (closed with XCloseDisplay), or null
// after the one-time "no X11 display" line.
Display* x11_open_connection() noexcept;

struct X11SharedRecord;

// A hold on the process-wide connection of the catalogue and input natives;
// any thread. The connection is opened on first use, and anew once its server
// has gone; it is closed when the last hold on a lost one ends, so a display
// taken from a hold stays valid while the hold lives. Sequences of requests
// that must not interleave with another thread's hold XLockDisplay (it nests).
// display() is null when no server is reachable (said once, as above).
class X11SharedConnection {
 public:
  X11SharedConnection() noexcept;
  Display* display() const noexcept;
  // Differs between two connections of the process (atoms are per server).
  uint64_t generation() const noexcept;

 private:
  std::shared_ptr<X11SharedRecord> record_;
};

// Whether the server of a connection of this module has gone. Every request
// on such a connection fails at once; the connection is only good for closing.
bool x11_connection_lost(Display* display) noexcept;

// Protocol errors on a connection of this module are recorded on that
// connection, never handed to the process-wide handler (which another library
// such as AWT may own). Errors of requests made between push and pop are
// collected: pop syncs and returns the first error code seen (Success when
// none; BadImplementation when the server has gone). Hold XLockDisplay around
// push..pop on a connection that other threads use. Not nested.
void x11_error_trap_push(Display* display) noexcept;
int x11_error_trap_pop(Display* display) noexcept;

// Prints the one-time "no X11 display" line (also used where a native finds
// no connection by other means).
void x11_report_no_display() noexcept;
