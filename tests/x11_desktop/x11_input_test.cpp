// X11 touch and key injection against a real X server, observed as the
// events a client window receives, with and without a window manager.
// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "input_injection.h"
#include "test_desktop.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

class X11Input : public ::testing::Test {
 protected:
  Window target(long events) {
    WindowTraits traits;
    traits.title = "input target";
    traits.width = 400;
    traits.height = 300;
    traits.events = events;
    const Window window = desktop.create(traits);
    desktop.activate(window);
    desktop.drain(window);
    return window;
  }

  TouchWindowState open(Window window, int32_t touch_width, int32_t touch_height) {
    TouchWindowState state{};
    state.window = window;
    state.touch_width = touch_width;
    state.touch_height = touch_height;
    update_window_size(state);
    return state;
  }

  void pointer(int& x, int& y) {
    Window root = None;
    Window child = None;
    int wx = 0;
    int wy = 0;
    unsigned int mask = 0;
    XQueryPointer(desktop.display(), desktop.root(), &root, &child, &x, &y, &wx, &wy, &mask);
  }

  // Buttons of the presses that reached window within a short wait.
  std::vector<unsigned int> presses(Window window) {
    std::vector<unsigned int> buttons;
    XEvent event;
    while (desktop.next_event(window, ButtonPress, event, std::chrono::milliseconds(300))) {
      buttons.push_back(event.xbutton.button);
    }
    return buttons;
  }

  TestDesktop desktop;
};

TEST_F(X11Input, TapArrivesAsPressAndReleaseAtTheScaledPoint) {
  const Window window = target(ButtonPressMask | ButtonReleaseMask);
  TouchWindowState state = open(window, 800, 600);
  EXPECT_EQ(state.client_width, 400);
  EXPECT_EQ(state.client_height, 300);
  XWarpPointer(desktop.display(), None, desktop.root(), 0, 0, 0, 0, 700, 700);
  XSync(desktop.display(), False);

  struct Case {
    int32_t touch_x, touch_y, client_x, client_y;
  };
  for (const Case& c :
       {Case{200, 100, 100, 50}, Case{0, 0, 0, 0}, Case{799, 599, 399, 299}, Case{401, 301, 200, 150}}) {
    touch_event(state, true, c.touch_x, c.touch_y);
    touch_event(state, false, c.touch_x, c.touch_y);
    for (const int type : {ButtonPress, ButtonRelease}) {
      XEvent event;
      ASSERT_TRUE(desktop.next_event(window, type, event)) << c.touch_x << "," << c.touch_y;
      EXPECT_FALSE(event.xbutton.send_event) << "a visible window gets real input";
      EXPECT_EQ(event.xbutton.button, 1u);
      EXPECT_NEAR(event.xbutton.x, c.client_x, 1) << c.touch_x;
      EXPECT_NEAR(event.xbutton.y, c.client_y, 1) << c.touch_y;
    }
    int x = 0;
    int y = 0;
    pointer(x, y);
    EXPECT_EQ(x, 700) << "the pointer goes back";
    EXPECT_EQ(y, 700);
  }
  EXPECT_TRUE(presses(window).empty()) << "one press per tap";
}

TEST_F(X11Input, VerticalDragGivesWheelClicksHorizontalDragNothing) {
  const Window window = target(ButtonPressMask | ButtonReleaseMask);
  struct Case {
    const char* what;
    int32_t dx, dy;
    std::vector<unsigned int> expected;
  };
  // 120 events of movement give 120 steps of 12: twelve notches.
  const std::vector<Case> cases = {
      {"finger down scrolls up (button 4)", 0, 2, std::vector<unsigned int>(12, 4u)},
      {"finger up scrolls down (button 5)", 0, -2, std::vector<unsigned int>(12, 5u)},
      {"horizontal drag gives nothing", 2, 0, {}},
  };
  for (const Case& c : cases) {
    TouchWindowState state = open(window, 400, 300);
    int32_t x = 100;
    int32_t y = c.dy < 0 ? 280 : 20;
    touch_event(state, true, x, y);
    y += c.dy * 6;  // to the threshold of 12: the first step
    x += c.dx * 6;
    touch_event(state, true, x, y);
    for (int i = 1; i < 120; ++i) {
      x += c.dx;
      y += c.dy;
      touch_event(state, true, x, y);
    }
    touch_event(state, false, x, y);
    EXPECT_EQ(presses(window), c.expected) << c.what;
  }
}

TEST_F(X11Input, KeysArriveAsKeysymsWithTheModifierState) {
  const Window window = target(KeyPressMask | KeyReleaseMask);
  struct Case {
    const char* name;
    int32_t shift, ctrl, alt, win;
    KeySym key;
    std::vector<KeySym> modifiers;  // in press order
    unsigned int state;             // of the key's press
  };
  const std::vector<Case> cases = {
      {"a", 0, 0, 0, 0, XK_a, {}, 0},
      {"A", 1, 1, 0, 0, XK_a, {XK_Shift_L, XK_Control_L}, ShiftMask | ControlMask},
      {"f5", 0, 0, 1, 0, XK_F5, {XK_Alt_L}, Mod1Mask},
      {"enter", 0, 0, 0, 1, XK_Return, {XK_Super_L}, Mod4Mask},
      {"7",
       7,
       -1,
       1,
       1,
       XK_7,
       {XK_Shift_L, XK_Control_L, XK_Alt_L, XK_Super_L},
       ShiftMask | ControlMask | Mod1Mask | Mod4Mask},
      {"PLUS", 0, 0, 0, 0, XK_equal, {}, 0},
      {"PAGE_DOWN", 0, 0, 0, 0, XK_Next, {}, 0},
      {"BACK_QUOTE", 0, 0, 0, 0, XK_grave, {}, 0},
  };
  for (const Case& c : cases) {
    send_key_chord(keyname_to_vk(c.name), c.shift, c.ctrl, c.alt, c.win);
    std::vector<std::pair<int, KeySym>> expected;
    for (KeySym m : c.modifiers) expected.emplace_back(KeyPress, m);
    expected.emplace_back(KeyPress, c.key);
    expected.emplace_back(KeyRelease, c.key);
    for (auto m = c.modifiers.rbegin(); m != c.modifiers.rend(); ++m) expected.emplace_back(KeyRelease, *m);

    std::vector<std::pair<int, KeySym>> seen;
    unsigned int key_state = ~0u;
    XEvent event;
    while (seen.size() < expected.size() &&
           desktop.next_event(window, seen.size() < c.modifiers.size() + 1 ? KeyPress : KeyRelease, event)) {
      const KeySym keysym = XLookupKeysym(&event.xkey, 0);
      if (event.type == KeyPress && keysym == c.key) key_state = event.xkey.state;
      seen.emplace_back(event.type, keysym);
    }
    EXPECT_EQ(seen, expected) << c.name;
    EXPECT_EQ(key_state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask), c.state) << c.name;
  }
  // Nothing at all for a name no rule knows, whatever the modifiers.
  send_key_chord(keyname_to_vk("NO_SUCH_KEY"), 1, 1, 1, 1);
  XEvent event;
  EXPECT_FALSE(desktop.next_event(window, KeyPress, event, std::chrono::milliseconds(300)));
}

TEST_F(X11Input, CoveredWindowGetsSyntheticEventsAndTheCoverNothing) {
  const Window window = target(ButtonPressMask | ButtonReleaseMask);
  WindowTraits cover_spec;
  cover_spec.title = "cover";
  cover_spec.events = ButtonPressMask | ButtonReleaseMask;
  const Window cover = desktop.create(cover_spec);
  desktop.raise(cover);
  desktop.drain(cover);
  TouchWindowState state = open(window, 400, 300);
  touch_event(state, true, 100, 80);
  touch_event(state, false, 100, 80);
  for (const int type : {ButtonPress, ButtonRelease}) {
    XEvent event;
    ASSERT_TRUE(desktop.next_event(window, type, event));
    EXPECT_TRUE(event.xbutton.send_event);
    EXPECT_EQ(event.xbutton.button, 1u);
    EXPECT_EQ(event.xbutton.x, 100);
    EXPECT_EQ(event.xbutton.y, 80);
  }
  EXPECT_TRUE(presses(cover).empty()) << "the covering window is not clicked";
}

TEST_F(X11Input, EventsForAGoneWindowAreDropped) {
  const Window window = target(ButtonPressMask);
  TouchWindowState state = open(window, 400, 300);
  EXPECT_EQ(check_touch_target(window), TouchTarget::ok);
  desktop.destroy(window);
  EXPECT_EQ(check_touch_target(window), TouchTarget::not_a_window);
  touch_event(state, true, 10, 10);
  EXPECT_EQ(state.pressed, 0) << "the state is left as it was";
}

}  // namespace
