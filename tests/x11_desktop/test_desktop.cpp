// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "test_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <thread>
#include <unistd.h>

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<unsigned long> icon_items(unsigned long width, unsigned long height, unsigned long argb) {
  std::vector<unsigned long> items{width, height};
  items.resize(2 + width * height, argb);
  return items;
}

TestDesktop::TestDesktop() : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) throw std::runtime_error("no X server for the test");
}

TestDesktop::~TestDesktop() {
  for (Window window : windows_) XDestroyWindow(display_, window);
  XCloseDisplay(display_);
}

bool TestDesktop::window_manager() const {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display_, DefaultRootWindow(display_),
                                        XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False), 0, 1, False,
                                        XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
                     items == 1;
  if (data != nullptr) XFree(data);
  return found;
}

std::vector<Window> TestDesktop::stacking() const {
  std::vector<Window> windows;
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, DefaultRootWindow(display_),
                         XInternAtom(display_, "_NET_CLIENT_LIST_STACKING", False), 0, 4096, False, XA_WINDOW,
                         &type, &format, &items, &after, &data) == Success &&
      data != nullptr) {
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    windows.assign(ids, ids + items);
  }
  if (data != nullptr) XFree(data);
  return windows;
}

bool TestDesktop::managed(Window window) const {
  const std::vector<Window> list = stacking();
  return std::find(list.begin(), list.end(), window) != list.end();
}

Window TestDesktop::create(const WindowTraits& traits) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = WhitePixel(display_, DefaultScreen(display_));
  attributes.event_mask = traits.events | StructureNotifyMask;
  const Window window = XCreateWindow(display_, root(), 10, 10, static_cast<unsigned>(traits.width),
                                      static_cast<unsigned>(traits.height), 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  windows_.push_back(window);
  if (!traits.title.empty()) {
    XChangeProperty(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(traits.title.data()),
                    static_cast<int>(traits.title.size()));
  }
  if (!traits.latin1_name.empty()) {
    XChangeProperty(display_, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(traits.latin1_name.data()),
                    static_cast<int>(traits.latin1_name.size()));
  }
  std::string name = "probe";
  std::string class_name = traits.class_name;
  XClassHint hint{name.data(), class_name.data()};
  XSetClassHint(display_, window, &hint);
  if (traits.pid != 0) {
    const unsigned long pid =
        traits.pid < 0 ? static_cast<unsigned long>(getpid()) : static_cast<unsigned long>(traits.pid);
    XChangeProperty(display_, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string machine = traits.machine.empty() ? std::string(host) : traits.machine;
  XChangeProperty(display_, window, XA_WM_CLIENT_MACHINE, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(machine.data()), static_cast<int>(machine.size()));
  if (traits.transient_for != None) XSetTransientForHint(display_, window, traits.transient_for);
  if (!traits.type.empty()) {
    const Atom type = atom(("_NET_WM_WINDOW_TYPE_" + traits.type).c_str());
    XChangeProperty(display_, window, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
  }
  if (!traits.icon.empty()) {
    XChangeProperty(display_, window, atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(traits.icon.data()),
                    static_cast<int>(traits.icon.size()));
  }
  // Placed where asked, also under a window manager.
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = 10;
  hints.y = 10;
  hints.width = traits.width;
  hints.height = traits.height;
  XSetWMNormalHints(display_, window, &hints);
  if (traits.map) {
    XMapRaised(display_, window);
    XSync(display_, False);
    const bool wm = window_manager();
    EXPECT_TRUE(wait_until([&] {
      XWindowAttributes now{};
      return XGetWindowAttributes(display_, window, &now) != 0 && now.map_state == IsViewable &&
             (!wm || managed(window));
    })) << "window never became viewable";
  }
  XSync(display_, False);
  return window;
}

void TestDesktop::destroy(Window window) {
  XDestroyWindow(display_, window);
  XSync(display_, False);
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  if (window_manager()) wait_until([&] { return !managed(window); });
}

void TestDesktop::activate(Window window) {
  if (window_manager()) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager, so the window manager obeys
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XSync(display_, False);
    EXPECT_TRUE(wait_until([&] {
      Atom type = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      bool active = false;
      if (XGetWindowProperty(display_, root(), atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type,
                             &format, &items, &after, &data) == Success &&
          data != nullptr && items == 1) {
        active = *reinterpret_cast<const unsigned long*>(data) == window;
      }
      if (data != nullptr) XFree(data);
      return active;
    })) << "the window manager did not activate the window";
  } else {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  XRaiseWindow(display_, window);
  XSync(display_, False);
}

void TestDesktop::raise(Window window) {
  XRaiseWindow(display_, window);
  XSync(display_, False);
  if (window_manager()) {
    EXPECT_TRUE(wait_until([&] {
      const std::vector<Window> list = stacking();
      return !list.empty() && list.back() == window;
    })) << "the window manager did not raise the window";
  }
}

bool TestDesktop::next_event(Window window, int type, XEvent& event, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        XSync(display_, False);
        return XCheckTypedWindowEvent(display_, window, type, &event) == True;
      },
      limit);
}

void TestDesktop::drain(Window window) {
  XSync(display_, False);
  XEvent event;
  while (XCheckWindowEvent(display_, window, ~0L, &event) == True) {
  }
}

void TestDesktop::screen_position(Window window, int& x, int& y) const {
  Window child = None;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
}
