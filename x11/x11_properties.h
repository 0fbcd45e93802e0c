// Window properties and window-manager facts shared by the X11 catalogue and
// input backends. Every function takes a connection the caller holds locked.
#pragma once

#include <X11/Xlib.h>

#include "x11_display.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct X11Atoms {
  Atom net_client_list_stacking;
  Atom net_supporting_wm_check;
  Atom net_active_window;
  Atom net_wm_name;
  Atom net_wm_pid;
  Atom net_wm_icon;
  Atom net_wm_window_type;
  Atom net_wm_window_type_dock;
  Atom net_wm_window_type_desktop;
  Atom net_wm_window_type_splash;
  Atom net_wm_window_type_menu;
  Atom net_wm_window_type_dropdown_menu;
  Atom net_wm_window_type_popup_menu;
  Atom net_wm_window_type_tooltip;
  Atom net_wm_window_type_notification;
  Atom utf8_string;
  Atom compound_text;
  Atom wm_state;
  Atom wm_client_machine;
};

// Interned once per shared connection (atoms are per server, and a new
// connection may reach a new server).
X11Atoms x11_atoms(const X11SharedConnection& connection);

// XLockDisplay for a scope; nests.
class X11DisplayLock {
 public:
  explicit X11DisplayLock(Display* display) : display_(display) { XLockDisplay(display_); }
  ~X11DisplayLock() { XUnlockDisplay(display_); }
  X11DisplayLock(const X11DisplayLock&) = delete;
  X11DisplayLock& operator=(const X11DisplayLock&) = delete;

 private:
  Display* display_;
};

// One XGetWindowProperty answer, freed with the object.
struct X11Property {
  unsigned char* data = nullptr;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;

  X11Property() = default;
  X11Property(const X11Property&) = delete;
  X11Property& operator=(const X11Property&) = delete;
  ~X11Property();
  // Format-32 items, which Xlib hands out as longs.
  const unsigned long* longs() const { return reinterpret_cast<const unsigned long*>(data); }
};

// At most max_items 32-bit units of the property. False when it is absent,
// of another type (unless type is AnyPropertyType) or unreadable.
bool read_property(Display* display, Window window, Atom property, Atom type, long max_items,
                   X11Property& out);
// The same from offset (in 32-bit units).
bool read_property_at(Display* display, Window window, Atom property, Atom type, long offset, long max_items,
                      X11Property& out);

struct X11Text {
  std::string bytes;
  bool latin1 = false;  // ISO 8859-1 (STRING) rather than UTF-8
};

// _NET_WM_NAME (UTF-8), else WM_NAME. False when the window has neither.
bool read_window_title(Display* display, Window window, const X11Atoms& atoms, X11Text& title);

// _NET_WM_PID when the window's client runs on this machine (WM_CLIENT_MACHINE
// is this host's name, or absent), else 0.
pid_t local_process_of(Display* display, Window window, const X11Atoms& atoms);

// Whether an EWMH window manager is running (its check window is alive).
bool window_manager_running(Display* display, const X11Atoms& atoms);

// Top-level windows looked at, at most: the topmost of a stacking list any
// client can write (posing as the window manager), so a listing stays short.
inline constexpr size_t max_top_level_windows = 1024;

// Top-level client windows, topmost first, each once: the window manager's
// stacking list, or the root's children when no window manager runs.
std::vector<Window> top_level_windows(Display* display, const X11Atoms& atoms);
