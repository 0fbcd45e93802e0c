// Input injection on X11: clicks and wheel notches through XTest at the screen
// point of a client point (the pointer is put back afterwards), or as
// synthetic events where another window covers that point; keys through XTest
// for the window with the input focus.
#include "input_injection.h"
#include "x11_display.h"
#include "x11_properties.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr unsigned int left_button = 1;
constexpr unsigned int wheel_up_button = 4;
constexpr unsigned int wheel_down_button = 5;

// How long a click waits for another client's pointer grab before the pointer goes back.
constexpr std::chrono::milliseconds pointer_grab_wait{250};

std::atomic<bool> missing_xtest_reported{false};

// The shared connection when XTest is there; says once when it is not.
Display* xtest_connection(const X11SharedConnection& connection) {
  Display* display = connection.display();
  if (display == nullptr) return nullptr;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor) == False) {
    if (!missing_xtest_reported.exchange(true)) {
      std::fputs("X11: the XTEST extension is missing, no input can be injected\n", stdout);
      std::fflush(stdout);
    }
    return nullptr;
  }
  return display;
}

bool attributes_of(Display* display, Window window, XWindowAttributes& attributes) {
  return window != None && XGetWindowAttributes(display, window, &attributes) != 0;
}

// The screen number whose root this is; -1 (the pointer's screen) when none is.
int screen_of_root(Display* display, Window root) {
  for (int i = 0; i < ScreenCount(display); ++i) {
    if (RootWindow(display, i) == root) return i;
  }
  return -1;
}

// Waits (bounded) until no other client holds the pointer. A window manager
// that clicks to focus grabs the button synchronously and replays the press
// later: replayed after the pointer went back, it would land at the old point.
// A grab of our own succeeds only once that grab has ended (XGrabPointer gives
// AlreadyGrabbed or GrabFrozen before).
void wait_for_pointer_grabs(Display* display, Window root) {
  const auto end = std::chrono::steady_clock::now() + pointer_grab_wait;
  for (;;) {
    const int status =
        XGrabPointer(display, root, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (status == GrabSuccess) {
      XUngrabPointer(display, CurrentTime);
      return;
    }
    if (std::chrono::steady_clock::now() > end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The child of the root that holds window (its window manager frame, or itself).
Window top_level_of(Display* display, Window window) {
  for (int steps = 0; steps < 64; ++steps) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return None;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == None) return window;
    window = parent;
  }
  return None;
}

// Whether the screen point shows window (no other top-level window covers it there).
bool shows_window_at(Display* display, Window window, Window root, int screen_x, int screen_y) {
  int x = 0;
  int y = 0;
  Window child = None;
  if (XTranslateCoordinates(display, root, root, screen_x, screen_y, &x, &y, &child) == False) return false;
  return child != None && child == top_level_of(display, window);
}

// Synthetic presses and releases (XSendEvent) to the deepest window of target
// at the client point. Toolkits on core events take them (plain Xlib, Xt and
// Athena); GTK 3, on XInput 2, ignores them.
void send_synthetic_buttons(Display* display, Window target, Window root, int32_t x, int32_t y, int screen_x,
                            int screen_y, unsigned int button, int count) {
  Window deepest = target;
  for (int depth = 0; depth < 32; ++depth) {
    int child_x = 0;
    int child_y = 0;
    Window child = None;
    if (XTranslateCoordinates(display, target, deepest, x, y, &child_x, &child_y, &child) == False ||
        child == None) {
      break;
    }
    deepest = child;
  }
  int event_x = x;
  int event_y = y;
  Window unused = None;
  XTranslateCoordinates(display, target, deepest, x, y, &event_x, &event_y, &unused);
  for (int i = 0; i < count; ++i) {
    for (const bool press : {true, false}) {
      XEvent event{};
      event.xbutton.type = press ? ButtonPress : ButtonRelease;
      event.xbutton.window = deepest;
      event.xbutton.root = root;
      event.xbutton.subwindow = None;
      event.xbutton.time = CurrentTime;
      event.xbutton.x = event_x;
      event.xbutton.y = event_y;
      event.xbutton.x_root = screen_x;
      event.xbutton.y_root = screen_y;
      event.xbutton.state = press ? 0u : (Button1Mask << (button - 1));
      event.xbutton.button = button;
      event.xbutton.same_screen = True;
      XSendEvent(display, deepest, True, press ? ButtonPressMask : ButtonReleaseMask, &event);
    }
  }
  XSync(display, False);
}

// Presses and releases each button at the client point. Where the point shows
// the window, through XTest at its screen point, with the pointer put back
// afterwards; where another window covers it, XTest would click that window,
// so the window gets synthetic events instead.
void click_buttons_at(NativeWindow window, int32_t x, int32_t y, unsigned int button, int count) {
  if (count <= 0) return;
  const X11SharedConnection connection;
  Display* display = xtest_connection(connection);
  if (display == nullptr) return;
  X11DisplayLock lock(display);
  XWindowAttributes attributes{};
  if (!attributes_of(display, window, attributes)) return;
  const int screen = XScreenNumberOfScreen(attributes.screen);
  int screen_x = 0;
  int screen_y = 0;
  Window child = None;
  if (XTranslateCoordinates(display, window, attributes.root, x, y, &screen_x, &screen_y, &child) == False) {
    return;
  }
  if (!shows_window_at(display, window, attributes.root, screen_x, screen_y)) {
    send_synthetic_buttons(display, window, attributes.root, x, y, screen_x, screen_y, button, count);
    return;
  }
  Window pointer_root = None;
  Window pointer_child = None;
  int pointer_x = 0;
  int pointer_y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int mask = 0;
  const bool restore = XQueryPointer(display, attributes.root, &pointer_root, &pointer_child, &pointer_x,
                                     &pointer_y, &window_x, &window_y, &mask) != False;
  XTestFakeMotionEvent(display, screen, screen_x, screen_y, CurrentTime);
  for (int i = 0; i < count; ++i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
  XSync(display, False);
  if (!restore) return;
  wait_for_pointer_grabs(display, attributes.root);
  XTestFakeMotionEvent(display, screen_of_root(display, pointer_root), pointer_x, pointer_y, CurrentTime);
  XSync(display, False);
}

struct KeyMapping {
  uint16_t vk;
  KeySym keysym;
};

// The named keys of the shared rules; letters, digits and F1 to F24 are ranges.
constexpr std::array<KeyMapping, 28> named_keysyms{{
    {0x0D, XK_Return},     {0x1B, XK_Escape},      {0x09, XK_Tab},          {0x20, XK_space},
    {0x08, XK_BackSpace},  {0x2E, XK_Delete},      {0x2D, XK_Insert},       {0x24, XK_Home},
    {0x23, XK_End},        {0x21, XK_Prior},       {0x22, XK_Next},         {0x25, XK_Left},
    {0x27, XK_Right},      {0x26, XK_Up},          {0x28, XK_Down},         {0x2C, XK_Print},
    {0x13, XK_Pause},      {0xBB, XK_equal},       {0xBD, XK_minus},        {0xBC, XK_comma},
    {0xBE, XK_period},     {0xBF, XK_slash},       {0xDC, XK_backslash},    {0xBA, XK_semicolon},
    {0xDE, XK_apostrophe}, {0xDB, XK_bracketleft}, {0xDD, XK_bracketright}, {0xC0, XK_grave},
}};

// Shift, Control, Alt (Mod1) and Super, in the order they are pressed.
constexpr std::array<KeySym, 4> modifier_keysyms{XK_Shift_L, XK_Control_L, XK_Alt_L, XK_Super_L};

}  // namespace

// The key's keysym; NoSymbol for codes the shared rules never give.
KeySym vk_to_keysym(uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  for (const KeyMapping& key : named_keysyms) {
    if (key.vk == vk) return key.keysym;
  }
  return NoSymbol;
}

TouchTarget check_touch_target(NativeWindow window) {
  const X11SharedConnection connection;
  Display* display = connection.display();
  if (display == nullptr) return TouchTarget::no_desktop;
  X11DisplayLock lock(display);
  XWindowAttributes attributes{};
  return attributes_of(display, window, attributes) ? TouchTarget::ok : TouchTarget::not_a_window;
}

bool touch_target_exists(NativeWindow window) { return check_touch_target(window) == TouchTarget::ok; }

// Iconified X11 windows are not told apart yet: they keep their geometry.
bool touch_target_minimised(NativeWindow) { return false; }

bool read_client_size(NativeWindow window, int32_t& width, int32_t& height) {
  const X11SharedConnection connection;
  Display* display = connection.display();
  if (display == nullptr) return false;
  X11DisplayLock lock(display);
  XWindowAttributes attributes{};
  if (!attributes_of(display, window, attributes)) return false;
  width = attributes.width;
  height = attributes.height;
  return true;
}

void send_click(NativeWindow window, int32_t x, int32_t y) { click_buttons_at(window, x, y, left_button, 1); }

void send_wheel_step(TouchWindowState& state, int32_t x, int32_t y, int32_t delta) {
  // X11 knows whole notches only: the steps add up to one button click per 120.
  state.wheel_pending += delta;
  int notches = 0;
  while (state.wheel_pending >= wheel_notch) {
    state.wheel_pending -= wheel_notch;
    ++notches;
  }
  while (state.wheel_pending <= -wheel_notch) {
    state.wheel_pending += wheel_notch;
    --notches;
  }
  if (notches > 0) click_buttons_at(state.window, x, y, wheel_up_button, notches);
  if (notches < 0) click_buttons_at(state.window, x, y, wheel_down_button, -notches);
}

void send_key_chord(uint16_t vk, int32_t shift, int32_t ctrl, int32_t alt, int32_t win) {
  if (vk == 0) return;
  const KeySym keysym = vk_to_keysym(vk);
  if (keysym == NoSymbol) return;
  const X11SharedConnection connection;
  Display* display = xtest_connection(connection);
  if (display == nullptr) return;
  X11DisplayLock lock(display);
  const KeyCode key = XKeysymToKeycode(display, keysym);
  // A key the keyboard map lacks is not sent, and neither are its modifiers.
  if (key == 0) return;
  const std::array<bool, 4> wanted{shift != 0, ctrl != 0, alt != 0, win != 0};
  std::array<KeyCode, 4> held{};
  for (size_t i = 0; i < modifier_keysyms.size(); ++i) {
    if (!wanted[i]) continue;
    held[i] = XKeysymToKeycode(display, modifier_keysyms[i]);
    if (held[i] != 0) XTestFakeKeyEvent(display, held[i], True, CurrentTime);
  }
  XTestFakeKeyEvent(display, key, True, CurrentTime);
  XTestFakeKeyEvent(display, key, False, CurrentTime);
  for (size_t i = modifier_keysyms.size(); i-- > 0;) {
    if (held[i] != 0) XTestFakeKeyEvent(display, held[i], False, CurrentTime);
  }
  // The whole chord leaves in one flush, releases included.
  XSync(display, False);
}
