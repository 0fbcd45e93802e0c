// Real X11 windows for the desktop backend tests, made on a connection of the
// test's own (the backends use the library's shared connection, as a separate
// client would see them). Works with and without a window manager.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct WindowTraits {
  std::string title = "Plain window";  // _NET_WM_NAME (UTF-8); empty: none
  std::string latin1_name;             // WM_NAME as STRING; empty: none
  std::string class_name = "ToloProbe";
  long pid = -1;        // _NET_WM_PID; -1: this process, 0: none
  std::string machine;  // WM_CLIENT_MACHINE; empty: this host
  Window transient_for = None;
  std::string type;                 // _NET_WM_WINDOW_TYPE_<type>; empty: none
  std::vector<unsigned long> icon;  // _NET_WM_ICON items; empty: none
  bool map = true;
  int width = 320;
  int height = 240;
  long events = 0;  // event mask selected on the window
};

// Polls until done() holds or the time is up; false on time-out.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

class TestDesktop {
 public:
  TestDesktop();
  ~TestDesktop();
  TestDesktop(const TestDesktop&) = delete;
  TestDesktop& operator=(const TestDesktop&) = delete;

  Display* display() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }
  bool window_manager() const;

  // Created and, when mapped, viewable (and managed, under a window manager)
  // before it returns. Destroyed with the desktop.
  Window create(const WindowTraits& traits);
  void destroy(Window window);
  // Gives the window the input focus: through the window manager when one
  // runs, else directly. Waits until the change is visible.
  void activate(Window window);
  void raise(Window window);
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }
  // The next event of type on window within the limit; false when none came.
  bool next_event(Window window, int type, XEvent& event,
                  std::chrono::milliseconds limit = std::chrono::seconds(3));
  // Drops pending events of window.
  void drain(Window window);
  // The window's position on the screen (its frame may add to it).
  void screen_position(Window window, int& x, int& y) const;
  std::vector<Window> stacking() const;

 private:
  bool managed(Window window) const;
  Display* display_;
  std::vector<Window> windows_;
};

// ARGB icon items: width, height, then the pixels.
std::vector<unsigned long> icon_items(unsigned long width, unsigned long height, unsigned long argb);
