// The touch state machine and its posted messages, read back from a real window.
#include "zelk_touch_window.h"

#include <gtest/gtest.h>
#include <windowsx.h>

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

// A minimised window reports a client area of 0 x 0: points would reach it
// unscaled, at whatever control sits there once it is back.
TEST_F(TouchWindowTest, AMinimisedWindowGetsNothingAndItsTouchEndsWithoutAClick) {
  TouchWindowState state = open_state(1920, 1080);
  EXPECT_TRUE(feed(state, {{true, 1000, 500}}).empty());
  ShowWindow(target.handle(), SW_MINIMIZE);
  ASSERT_TRUE(IsIconic(target.handle()));
  target.take_mouse_messages();  // whatever minimising queued

  EXPECT_TRUE(feed(state, {{true, 1000, 600}}).empty()) << "a drag while minimised scrolls nothing";
  EXPECT_EQ(state.pressed, 0) << "the touch is over";
  EXPECT_EQ(state.dragging, 0);
  EXPECT_TRUE(feed(state, {{true, 1000, 500}, {false, 1000, 500}, {false, 10, 10}}).empty());
  EXPECT_EQ(state.pressed, 0);
  EXPECT_EQ(state.client_width, client_width) << "the last size stays";
  EXPECT_EQ(state.client_height, client_height);

  // Back on the screen, the release of the touch that saw the window minimised
  // clicks nothing; the next tap acts where it is shown.
  feed(state, {{true, 1000, 500}});
  ShowWindow(target.handle(), SW_MINIMIZE);
  feed(state, {{true, 1000, 502}});
  ShowWindow(target.handle(), SW_RESTORE);
  ASSERT_FALSE(IsIconic(target.handle()));
  target.take_mouse_messages();
  EXPECT_TRUE(feed(state, {{false, 1000, 502}}).empty());
  EXPECT_EQ(feed(state, {{true, 1000, 500}, {false, 1000, 500}}), click_at(500, 250));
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

// A mirrored window (WS_EX_LAYOUTRTL): its client x runs from the right edge.
// The touch point is where the screen shows it; the window must receive the
// client point the system itself maps that screen point to.
TEST(TouchWindowMirrored, PointsAreMirroredAsTheScreenShowsTheWindow) {
  input_probe::TargetWindow target{200, 150, client_width, client_height, WS_EX_LAYOUTRTL};
  ASSERT_NE(target.handle(), nullptr);
  target.take_mouse_messages();
  RECT shown{};
  GetWindowRect(target.handle(), &shown);  // a popup: the client area

  TouchWindowState state{};
  state.window = target.handle();
  state.touch_width = client_width;
  state.touch_height = client_height;
  for (const Sample& sample : {Sample{true, 100, 100}, Sample{false, 100, 100}}) {
    touch_event(state, sample.pressed, sample.x, sample.y);
  }
  POINT expected{shown.left + 100, shown.top + 100};
  MapWindowPoints(nullptr, target.handle(), &expected, 1);
  EXPECT_EQ(expected.x, client_width - 100) << "as MapWindowPoints documents for a mirrored window";
  EXPECT_EQ(target.take_mouse_messages(), click_at(expected.x, expected.y));

  // The wheel's point is a screen point: the one shown, not mirrored.
  for (const Sample& sample : {Sample{true, 100, 100}, Sample{true, 100, 140}, Sample{false, 100, 140}}) {
    touch_event(state, sample.pressed, sample.x, sample.y);
  }
  EXPECT_EQ(target.take_mouse_messages(),
            std::vector<Posted>{wheel_at(12, POINT{shown.left + 100, shown.top + 140})});
}

enum class Awareness { unaware, system, per_monitor };

// The desktop at DPIs of the test's choosing around a real window, seen from a
// per-monitor aware process (java.exe). The real window's client area is the
// target's logical one, the pixels it reads posted points in. Modelled as
// documented:
// - GetDpiForWindow: 96 for an unaware target, its process's system DPI for a
//   system-aware one, its monitor's for a per-monitor one.
// - A thread measures in the DPI of its context: the monitor's (physical
//   pixels) per-monitor, its process's system DPI system-aware, 96 unaware;
//   SetThreadDpiAwarenessContext returns the old context.
// - SetThreadDpiAwarenessContext returns NULL and leaves the thread as it was
//   for a context it cannot take (its documentation), with
//   ERROR_INVALID_PARAMETER: the system-aware context of a process that started
//   under another system DPI than ours (obs-studio issue 8706).
// - GetDpiForMonitor(MDT_EFFECTIVE_DPI) gives a per-monitor aware process the
//   monitor's own DPI.
struct DpiDesktop {
  struct Context {
    Awareness awareness;
    UINT system_dpi;  // of its process, for a system-aware context
  };
  static inline UINT monitor_dpi = 96;
  static inline UINT system_dpi = 96;  // ours
  static inline Context target{Awareness::unaware, 96};
  static inline DPI_AWARENESS_CONTEXT thread_context = DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;
  static inline int refused = 0;

  // The target window's context handle: the address of `target`.
  static DPI_AWARENESS_CONTEXT target_handle() { return reinterpret_cast<DPI_AWARENESS_CONTEXT>(&target); }

  static bool decode(DPI_AWARENESS_CONTEXT handle, Context& context) {
    if (handle == target_handle()) {
      context = target;
    } else if (handle == DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 ||
               handle == DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE) {
      context = {Awareness::per_monitor, 0};
    } else if (handle == DPI_AWARENESS_CONTEXT_SYSTEM_AWARE) {
      context = {Awareness::system, system_dpi};
    } else if (handle == DPI_AWARENESS_CONTEXT_UNAWARE) {
      context = {Awareness::unaware, 0};
    } else {
      return false;
    }
    return true;
  }
  static UINT dpi_of(const Context& context) {
    switch (context.awareness) {
      case Awareness::per_monitor:
        return monitor_dpi;
      case Awareness::system:
        return context.system_dpi;
      case Awareness::unaware:
        break;
    }
    return 96;
  }
  static UINT thread_dpi() {
    Context context{};
    return decode(thread_context, context) ? dpi_of(context) : 0;
  }
  static LONG to_thread(LONG logical) {
    return MulDiv(logical, static_cast<int>(thread_dpi()), dpi_of(target));
  }

  static DPI_AWARENESS_CONTEXT WINAPI window_context(HWND) { return target_handle(); }
  static DPI_AWARENESS_CONTEXT WINAPI set_thread_context(DPI_AWARENESS_CONTEXT handle) {
    Context context{};
    if (!decode(handle, context) ||
        (context.awareness == Awareness::system && context.system_dpi != system_dpi)) {
      ++refused;
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    const DPI_AWARENESS_CONTEXT previous = thread_context;
    thread_context = handle;
    return previous;
  }
  static UINT WINAPI dpi_for_window(HWND) { return dpi_of(target); }
  static HRESULT WINAPI dpi_for_monitor(HMONITOR, MONITOR_DPI_TYPE type, UINT* x, UINT* y) {
    if (type != MDT_EFFECTIVE_DPI) return E_INVALIDARG;
    *x = *y = monitor_dpi;
    return S_OK;
  }
  static BOOL WINAPI client_rect(HWND window, LPRECT rect) {
    const BOOL ok = GetClientRect(window, rect);
    rect->right = to_thread(rect->right);
    rect->bottom = to_thread(rect->bottom);
    return ok;
  }
  // Screen coordinates too scale with the thread's DPI (one monitor, at 0, 0).
  static int WINAPI map_window_points(HWND from, HWND to, LPPOINT points, UINT count) {
    const int result = MapWindowPoints(from, to, points, count);
    for (UINT i = 0; i < count; ++i) {
      points[i].x = to_thread(points[i].x);
      points[i].y = to_thread(points[i].y);
    }
    return result;
  }
};

constexpr WindowGeometryCalls dpi_desktop_calls = {DpiDesktop::window_context, DpiDesktop::set_thread_context,
                                                   DpiDesktop::dpi_for_window, DpiDesktop::dpi_for_monitor,
                                                   DpiDesktop::client_rect,    DpiDesktop::map_window_points};

class TouchWindowDpiTest : public TouchWindowTest {
 protected:
  void SetUp() override {
    TouchWindowTest::SetUp();
    DpiDesktop::thread_context = DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2;
    DpiDesktop::refused = 0;
  }
  void TearDown() override { touch_install_geometry_calls(nullptr); }
};

int dpi_of_percent(int percent) { return 96 * percent / 100; }

// The capture shows the client area scaled to the display: the marker of a
// window sits at the same place in the picture at any DPI. A tap there must
// reach the marker's logical pixels.
TEST_F(TouchWindowDpiTest, ATapOnTheMarkerLandsOnTheMarkerAtEveryDpi) {
  struct Case {
    int system;   // our system DPI, percent
    int monitor;  // the window's monitor, percent
    Awareness target;
    int target_system;  // the target process's system DPI, percent
  };
  std::vector<Case> cases;
  for (const int system : {100, 125, 150}) {
    const int foreign = system == 100 ? 150 : 100;
    cases.push_back({system, system, Awareness::per_monitor, system});
    cases.push_back({system, system, Awareness::system, system});
    cases.push_back({system, system, Awareness::system, foreign});
    cases.push_back({system, system, Awareness::unaware, system});
  }
  // A second monitor at another scale than the system's.
  cases.push_back({125, 175, Awareness::system, 100});
  cases.push_back({125, 175, Awareness::system, 125});
  cases.push_back({100, 150, Awareness::unaware, 100});

  constexpr RECT marker{300, 180, 324, 204};  // logical client pixels
  constexpr int32_t touch_width = 800;        // the capture's size
  constexpr int32_t touch_height = 480;
  for (const Case& c : cases) {
    const char* awareness = c.target == Awareness::unaware  ? "unaware"
                            : c.target == Awareness::system ? "system-aware"
                                                            : "per-monitor";
    SCOPED_TRACE(::testing::Message() << "system " << c.system << " %, monitor " << c.monitor << " %, "
                                      << awareness << " target started at " << c.target_system << " %");
    DpiDesktop::system_dpi = static_cast<UINT>(dpi_of_percent(c.system));
    DpiDesktop::monitor_dpi = static_cast<UINT>(dpi_of_percent(c.monitor));
    DpiDesktop::target = {c.target, static_cast<UINT>(dpi_of_percent(c.target_system))};
    DpiDesktop::refused = 0;
    touch_install_geometry_calls(&dpi_desktop_calls);

    TouchWindowState state = open_state(touch_width, touch_height);
    EXPECT_EQ(state.client_width, client_width);
    EXPECT_EQ(state.client_height, client_height);
    const bool foreign = c.target == Awareness::system && c.target_system != c.system;
    EXPECT_EQ(DpiDesktop::refused > 0, foreign) << "Windows refuses only a foreign system-aware context";

    const int32_t x = (marker.left + marker.right) / 2 * touch_width / client_width;
    const int32_t y = (marker.top + marker.bottom) / 2 * touch_height / client_height;
    const std::vector<Posted> posted = feed(state, {{true, x, y}, {false, x, y}});
    ASSERT_EQ(posted.size(), 4u);
    const POINT clicked{GET_X_LPARAM(posted[1].lparam), GET_Y_LPARAM(posted[1].lparam)};
    EXPECT_TRUE(PtInRect(&marker, clicked)) << "clicked " << clicked.x << ", " << clicked.y;

    // The wheel's screen point in the target's logical pixels: where its own
    // ClientToScreen puts the client point.
    const std::vector<Posted> wheel = feed(state, {{true, x, y}, {true, x, y + 40}, {false, x, y + 40}});
    ASSERT_EQ(wheel.size(), 1u);
    const POINT expected = target.screen_of(clicked.x, client_height * (y + 40) / touch_height);
    EXPECT_NEAR(GET_X_LPARAM(wheel[0].lparam), expected.x, 1);
    EXPECT_NEAR(GET_Y_LPARAM(wheel[0].lparam), expected.y, 1);
    EXPECT_EQ(DpiDesktop::thread_context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)
        << "the thread's own DPI context was not restored";
  }
}

// Without the DPI calls (before Windows 10 1607) the library measures as the
// thread sees the window: physical pixels for java.exe.
TEST_F(TouchWindowDpiTest, WithoutTheDpiCallsTheThreadsPixelsAreUsed) {
  const WindowGeometryCalls without_dpi = {
      nullptr, nullptr, nullptr, nullptr, DpiDesktop::client_rect, DpiDesktop::map_window_points};
  DpiDesktop::monitor_dpi = 120;
  DpiDesktop::target = {Awareness::unaware, 96};
  touch_install_geometry_calls(&without_dpi);
  TouchWindowState state = open_state(1920, 1080);
  EXPECT_EQ(state.client_width, client_width * 125 / 100);
  EXPECT_EQ(feed(state, {{true, 1000, 500}, {false, 1000, 500}}), click_at(625, 312));
}

// Wine offers the DPI calls and runs at 96 DPI, where every context measures
// alike: it shows that they are found and that the thread's context comes back.
TEST_F(TouchWindowDpiTest, SystemCallsUnderWineLeaveTheThreadsContext) {
  const WindowGeometryCalls& calls = system_window_geometry_calls();
  ASSERT_NE(calls.get_window_dpi_awareness_context, nullptr);
  ASSERT_NE(calls.set_thread_dpi_awareness_context, nullptr);
  ASSERT_NE(calls.get_dpi_for_window, nullptr);
  ASSERT_NE(calls.get_dpi_for_monitor, nullptr);
  const DPI_AWARENESS_CONTEXT before = SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  TouchWindowState state = open_state(1920, 1080);
  EXPECT_EQ(feed(state, {{true, 1000, 500}, {false, 1000, 500}}), click_at(500, 250));
  EXPECT_TRUE(
      AreDpiAwarenessContextsEqual(GetThreadDpiAwarenessContext(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE));
  SetThreadDpiAwarenessContext(before);
}

}  // namespace
