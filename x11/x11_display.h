// The X11 connections of the library. Every native that needs the X server
// comes through here, so the "no display" message is printed in one place, at
// most once per process, and X protocol errors on these connections never end
// the process (Xlib's default handler exits).
#pragma once

#include <X11/Xlib.h>

// A new connection owned by the caller (closed with XCloseDisplay), or null
// after the one-time "no X11 display" line.
Display* x11_open_connection() noexcept;

// The process-wide connection of the catalogue and input natives, opened on
// first use; any thread. Sequences of requests that must not interleave with
// another thread's hold XLockDisplay (it nests). Null as above; a later call
// tries again, without printing again.
Display* x11_shared_connection() noexcept;

// Protocol errors on a connection of this module are recorded, not fatal.
// Errors of requests made between push and pop are collected: pop syncs and
// returns the first error code seen (Success when none). Hold XLockDisplay
// around push..pop on a connection that other threads use. Not nested.
void x11_error_trap_push(Display* display) noexcept;
int x11_error_trap_pop(Display* display) noexcept;

// Prints the one-time "no X11 display" line (also used where a native finds
// no connection by other means).
void x11_report_no_display() noexcept;
