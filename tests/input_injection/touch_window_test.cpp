// The touch state machine and its posted messages, read back from a real window.
#include "zelk_touch_window.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "input_probe.h"

namespace {

using input_probe::click_at;
using input_probe::Posted;
using input_probe::TargetWindow;
using input_probe::wheel_at;

constexpr int client_width = 960;
constexpr int client_height = 540;

struct Sample {
  bool pressed;
  int32_t x;
  int32_t y;
};

class TouchWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(target.handle(), nullptr);
    target.take_mouse_messages();
  }

  // What open does, on a record of the test's own.
  TouchWindowState open_state(int32_t touch_width, int32_t touch_height) {
    TouchWindowState state{};
    state.window = target.handle();
    state.touch_width = touch_width;
    state.touch_height = touch_height;
    update_window_size(state);
    return state;
  }

  std::vector<Posted> feed(TouchWindowState& state, const std::vector<Sample>& samples) {
    for (const Sample& sample : samples) touch_event(state, sample.pressed, sample.x, sample.y);
    return target.take_mouse_messages();
  }

  TargetWindow target{200, 150, client_width, client_height};
};

TEST_F(TouchWindowTest, ClientSizeIsRead) {
  const TouchWindowState state = open_state(client_width, client_height);
  EXPECT_EQ(state.client_width, client_width);
  EXPECT_EQ(state.client_height, client_height);
}

struct TapCase {
  const char* name;
  Sample release;
  bool clicks;
};

TEST_F(TouchWindowTest, ReleaseWithinTenPixelsOfTheDownPointClicksAtTheReleasePoint) {
  const TapCase cases[] = {
      {"same point", {false, 100, 100}, true},
      {"10 right, 10 up", {false, 110, 90}, true},
      {"10 left, 10 down", {false, 90, 110}, true},
      {"11 right", {false, 111, 100}, false},
      {"11 left", {false, 89, 100}, false},
      {"11 down (below the scroll threshold)", {false, 100, 111}, false},
      {"11 up", {false, 100, 89}, false},
  };
  for (const TapCase& tap : cases) {
    SCOPED_TRACE(tap.name);
    TouchWindowState state = open_state(client_width, client_height);
    const std::vector<Posted> posted = feed(state, {{true, 100, 100}, tap.release});
    if (tap.clicks) {
      EXPECT_EQ(posted, click_at(tap.release.x, tap.release.y));
    } else {
      EXPECT_TRUE(posted.empty()) << ::testing::PrintToString(posted);
    }
    EXPECT_EQ(state.pressed, 0);
    EXPECT_EQ(state.dragging, 0);
  }
}

TEST_F(TouchWindowTest, PressedSamplesWithinTheTapAreaPostNothingAndStillClick) {
  TouchWindowState state = open_state(client_width, client_height);
  EXPECT_TRUE(feed(state, {{true, 100, 100}, {true, 105, 108}, {true, 95, 92}}).empty());
  EXPECT_EQ(feed(state, {{false, 104, 104}}), click_at(104, 104));
}

TEST_F(TouchWindowTest, VerticalDragPostsOneStepPerMovementFromTheThreshold) {
  TouchWindowState state = open_state(client_width, client_height);
  EXPECT_TRUE(feed(state, {{true, 100, 100}}).empty());
  EXPECT_TRUE(feed(state, {{true, 100, 111}}).empty()) << "11 pixels is not a drag";
  EXPECT_EQ(state.last_y, 100) << "the last point stays at the down point below the threshold";

  EXPECT_EQ(feed(state, {{true, 100, 112}}), std::vector<Posted>{wheel_at(12, target.screen_of(100, 112))});
  EXPECT_EQ(state.dragging, 1);
  EXPECT_TRUE(feed(state, {{true, 100, 113}}).empty()) << "a movement of 1 is below the step";
  EXPECT_EQ(feed(state, {{true, 100, 115}}), std::vector<Posted>{wheel_at(12, target.screen_of(100, 115))});
  EXPECT_TRUE(feed(state, {{false, 100, 115}}).empty()) << "a drag ends without a click";
  EXPECT_EQ(state.pressed, 0);
  EXPECT_EQ(state.dragging, 0);
}

TEST_F(TouchWindowTest, UpwardDragStepsAreNegative) {
  TouchWindowState state = open_state(client_width, client_height);
  const std::vector<Posted> posted =
      feed(state, {{true, 300, 300}, {true, 300, 288}, {true, 302, 250}, {false, 302, 250}});
  EXPECT_EQ(posted, (std::vector<Posted>{wheel_at(-12, target.screen_of(300, 288)),
                                         wheel_at(-12, target.screen_of(302, 250))}));
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].wparam, WPARAM{0xFFF40000}) << "delta -12 in the high word, no key flags";
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(posted[0].wparam), -12);
}

TEST_F(TouchWindowTest, AJumpOf200PixelsIsOneStep) {
  TouchWindowState state = open_state(client_width, client_height);
  EXPECT_EQ(feed(state, {{true, 100, 100}, {true, 100, 300}}),
            std::vector<Posted>{wheel_at(12, target.screen_of(100, 300))});
}

TEST_F(TouchWindowTest, HorizontalMovementNeverScrolls) {
  TouchWindowState state = open_state(client_width, client_height);
  EXPECT_TRUE(feed(state, {{true, 100, 100}, {true, 120, 100}, {true, 150, 100}, {false, 150, 100}}).empty())
      << "no wheel and no click";

  // Once scrolling, a purely sideways sample moves the last point but posts nothing.
  feed(state, {{true, 100, 100}, {true, 100, 120}});
  EXPECT_TRUE(feed(state, {{true, 160, 120}}).empty());
  EXPECT_EQ(state.last_x, 160);
}

TEST_F(TouchWindowTest, WheelPointIsPackedFromItsScreenPosition) {
  // Left of and above the primary screen: negative screen coordinates keep their low 16 bits.
  SetWindowPos(target.handle(), nullptr, -300, -200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  ASSERT_EQ(target.screen_of(100, 112).x, -200);
  TouchWindowState state = open_state(client_width, client_height);
  const std::vector<Posted> posted = feed(state, {{true, 100, 100}, {true, 100, 112}});
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].lparam, LPARAM{0xFFA8FF38});
}

TEST_F(TouchWindowTest, PointsScaleFromTouchSpaceToTheClientArea) {
  TouchWindowState state = open_state(1920, 1080);
  EXPECT_EQ(feed(state, {{true, 1000, 500}, {false, 1000, 500}}), click_at(500, 250));
  EXPECT_EQ(feed(state, {{true, 1001, 501}, {false, 1001, 501}}), click_at(500, 250)) << "truncated";

  // Thresholds count client pixels: 22 touch pixels are 11, 24 are 12.
  EXPECT_TRUE(feed(state, {{true, 200, 200}, {true, 200, 222}}).empty());
  EXPECT_EQ(feed(state, {{true, 200, 224}}), std::vector<Posted>{wheel_at(12, target.screen_of(100, 112))});
  feed(state, {{false, 200, 224}});
}

TEST_F(TouchWindowTest, MissingSizesPassPointsUnscaled) {
  struct Case {
    const char* name;
    int32_t touch_width;
    int32_t touch_height;
  };
  for (const Case& c : {Case{"touch size 0 x 0", 0, 0}, Case{"touch height 0", 1920, 0},
                        Case{"touch width negative", -1920, 1080}}) {
    SCOPED_TRACE(c.name);
    TouchWindowState state = open_state(c.touch_width, c.touch_height);
    EXPECT_EQ(feed(state, {{true, 1000, 500}, {false, 1000, 500}}), click_at(1000, 500));
  }
}

TEST_F(TouchWindowTest, MinimisedWindowPassesPointsUnscaled) {
  TouchWindowState state = open_state(1920, 1080);
  ShowWindow(target.handle(), SW_MINIMIZE);
  ASSERT_TRUE(IsIconic(target.handle()));
  target.take_mouse_messages();  // whatever showing it queued

  EXPECT_EQ(feed(state, {{true, 1000, 500}, {false, 1000, 500}}), click_at(1000, 500));
  EXPECT_EQ(state.client_width, 0);
  EXPECT_EQ(state.client_height, 0);
}

TEST_F(TouchWindowTest, EventsForADestroyedWindowPostNothingAndChangeNothing) {
  TouchWindowState state = open_state(client_width, client_height);
  feed(state, {{true, 100, 100}});
  target.destroy();

  for (const Sample& sample : {Sample{true, 100, 200}, Sample{false, 100, 100}, Sample{true, 500, 500}}) {
    const TouchWindowState before = state;
    touch_event(state, sample.pressed, sample.x, sample.y);
    EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0);
  }
  EXPECT_TRUE(target.take_mouse_messages().empty());
}

// A release with no touch down has nothing to click: neither in a fresh record
// (down point 0, 0) nor after a finished tap (its old down point).
TEST_F(TouchWindowTest, ReleaseWithoutATouchPostsNothing) {
  TouchWindowState state = open_state(client_width, client_height);
  EXPECT_TRUE(feed(state, {{false, 0, 0}, {false, 5, 5}}).empty());

  EXPECT_EQ(feed(state, {{true, 100, 100}, {false, 100, 100}}), click_at(100, 100));
  EXPECT_TRUE(feed(state, {{false, 100, 100}, {false, 102, 98}}).empty());
  EXPECT_EQ(state.pressed, 0);
}

// Any int may come from Java: no overflow in scaling or in distances.
TEST_F(TouchWindowTest, ExtremeCoordinatesDoNotOverflow) {
  TouchWindowState unscaled = open_state(0, 0);
  EXPECT_EQ(feed(unscaled, {{true, 0, INT_MIN}, {true, 0, INT_MAX}}),
            std::vector<Posted>{wheel_at(12, target.screen_of(0, INT_MAX))});
  EXPECT_TRUE(feed(unscaled, {{false, 0, INT_MAX}}).empty());

  TouchWindowState scaled = open_state(1, 1);
  EXPECT_EQ(feed(scaled, {{true, 3, 2}, {false, 3, 2}}), click_at(3 * client_width, 2 * client_height));
  feed(scaled, {{true, INT_MAX, INT_MIN}});
  EXPECT_EQ(scaled.down_x, INT_MAX) << "saturated";
  EXPECT_EQ(scaled.down_y, INT_MIN);
  feed(scaled, {{false, INT_MAX, INT_MIN}});
}

TEST(TouchPointPacking, LowSixteenBitsOfEachCoordinateZeroExtended) {
  struct Case {
    int32_t x;
    int32_t y;
    LPARAM expected;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{100, 250, 0x00FA0064}, Case{-1, -2, LPARAM{0xFFFEFFFF}},
                        Case{0x12345, 0x1FFFF, LPARAM{0xFFFF2345}}, Case{65535, 0, 0x0000FFFF}}) {
    EXPECT_EQ(make_client_lparam(c.x, c.y), c.expected) << c.x << ", " << c.y;
  }
}

// Thousands of events in one go: the queue holds them in the order they were made.
TEST_F(TouchWindowTest, BurstsKeepTheirOrder) {
  TouchWindowState state = open_state(client_width, client_height);
  std::vector<Posted> expected;
  for (int32_t i = 0; i < 2000; ++i) {
    const int32_t x = i % client_width;
    const int32_t y = i % client_height;
    touch_event(state, true, x, y);
    touch_event(state, false, x, y);
    const std::vector<Posted> click = click_at(x, y);
    expected.insert(expected.end(), click.begin(), click.end());
  }
  EXPECT_EQ(target.take_mouse_messages(), expected);

  expected.clear();
  touch_event(state, true, 100, 100);
  for (int32_t i = 1; i <= 3000; ++i) {
    const int32_t y = (i % 2 == 1) ? 120 : 100;
    touch_event(state, true, 100, y);
    expected.push_back(wheel_at(i % 2 == 1 ? 12 : -12, target.screen_of(100, y)));
  }
  touch_event(state, false, 100, 100);
  EXPECT_EQ(target.take_mouse_messages(), expected);
}

}  // namespace

namespace {

// A monitor at `scale` percent with a target that is not DPI aware, seen from a
// thread that is per-monitor aware, as java.exe's are. The target's real
// client area is its logical size; a per-monitor aware thread measures it in
// physical pixels, `scale` percent of that.
struct ScaledDesktop {
  static inline int scale = 100;
  static inline DPI_AWARENESS_CONTEXT thread_context = DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;

  static bool physical() { return thread_context != DPI_AWARENESS_CONTEXT_UNAWARE; }
  static LONG to_thread(LONG logical) { return physical() ? logical * scale / 100 : logical; }

  static DPI_AWARENESS_CONTEXT WINAPI window_context(HWND) { return DPI_AWARENESS_CONTEXT_UNAWARE; }
  static DPI_AWARENESS_CONTEXT WINAPI set_thread_context(DPI_AWARENESS_CONTEXT context) {
    const DPI_AWARENESS_CONTEXT previous = thread_context;
    thread_context = context;
    return previous;
  }
  static BOOL WINAPI client_rect(HWND window, LPRECT rect) {
    const BOOL ok = GetClientRect(window, rect);
    rect->right = to_thread(rect->right);
    rect->bottom = to_thread(rect->bottom);
    return ok;
  }
  static BOOL WINAPI client_to_screen(HWND window, LPPOINT point) {
    POINT origin{0, 0};
    const BOOL ok = ClientToScreen(window, &origin);
    point->x += to_thread(origin.x);
    point->y += to_thread(origin.y);
    return ok;
  }
};

class TouchWindowDpiTest : public TouchWindowTest {
 protected:
  void TearDown() override {
    touch_install_geometry_calls(nullptr);
    ScaledDesktop::thread_context = DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;
  }
};

// Points are posted in the pixels the target reads, at every scale; without the
// DPI calls (older Windows) the library measures as the thread sees it.
TEST_F(TouchWindowDpiTest, PointsAreInTheTargetsOwnPixelsAtEveryScale) {
  const WindowGeometryCalls with_dpi = {ScaledDesktop::window_context, ScaledDesktop::set_thread_context,
                                        ScaledDesktop::client_rect, ScaledDesktop::client_to_screen};
  const WindowGeometryCalls without_dpi = {nullptr, nullptr, ScaledDesktop::client_rect,
                                           ScaledDesktop::client_to_screen};
  for (const int scale : {100, 125, 150, 175, 200}) {
    for (const bool dpi_calls : {true, false}) {
      SCOPED_TRACE(::testing::Message() << scale << " %" << (dpi_calls ? "" : ", no DPI calls"));
      ScaledDesktop::scale = scale;
      touch_install_geometry_calls(dpi_calls ? &with_dpi : &without_dpi);
      // As the thread reads it: logical with the calls, physical without.
      const int32_t factor = dpi_calls ? 100 : scale;

      TouchWindowState state = open_state(1920, 1080);
      EXPECT_EQ(state.client_width, client_width * factor / 100);
      EXPECT_EQ(feed(state, {{true, 1000, 500}, {false, 1000, 500}}),
                click_at(500 * factor / 100, 250 * factor / 100));

      const POINT origin = target.screen_of(0, 0);
      const std::vector<Posted> wheel = feed(state, {{true, 200, 200}, {true, 200, 240}, {false, 200, 240}});
      const int32_t x = 100 * factor / 100;
      const int32_t y = 120 * factor / 100;
      EXPECT_EQ(wheel, std::vector<Posted>{
                           wheel_at(12, POINT{origin.x * factor / 100 + x, origin.y * factor / 100 + y})});
      EXPECT_EQ(ScaledDesktop::thread_context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)
          << "the thread's own DPI context was not restored";
    }
  }
}

// Wine offers both DPI calls and runs at 96 DPI, where every context measures
// alike: it shows that they are found and that the thread's context comes back.
TEST_F(TouchWindowDpiTest, SystemCallsUnderWineLeaveTheThreadsContext) {
  const WindowGeometryCalls& calls = system_window_geometry_calls();
  ASSERT_NE(calls.get_window_dpi_awareness_context, nullptr);
  ASSERT_NE(calls.set_thread_dpi_awareness_context, nullptr);
  const DPI_AWARENESS_CONTEXT before = SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  TouchWindowState state = open_state(1920, 1080);
  EXPECT_EQ(feed(state, {{true, 1000, 500}, {false, 1000, 500}}), click_at(500, 250));
  EXPECT_TRUE(
      AreDpiAwarenessContextsEqual(GetThreadDpiAwarenessContext(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE));
  SetThreadDpiAwarenessContext(before);
}

}  // namespace
