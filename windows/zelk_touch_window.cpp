#include "zelk_touch_window.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// Win32: the only places this unit touches the system.

using GetWindowDpiAwarenessContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(HWND);
using SetThreadDpiAwarenessContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);

template <typename Fn>
Fn find_function(HMODULE module, const char* name) {
  return module == nullptr ? nullptr
                           : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Windows 10 1607 and later: looked up so that the library loads without them.
template <typename Fn>
Fn find_user32(const char* name) {
  return find_function<Fn>(GetModuleHandleW(L"user32.dll"), name);
}

// Windows 8.1 and later; from the system folder only, never a planted copy.
GetDpiForMonitorFn find_get_dpi_for_monitor() {
  return find_function<GetDpiForMonitorFn>(
      LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32), "GetDpiForMonitor");
}

const WindowGeometryCalls* installed_geometry_calls = nullptr;

const WindowGeometryCalls& geometry_calls() {
  return installed_geometry_calls != nullptr ? *installed_geometry_calls : system_window_geometry_calls();
}

// Contexts entered on the calling thread while it lives; the thread's own
// comes back at the end.
class ThreadDpiScope {
 public:
  explicit ThreadDpiScope(const WindowGeometryCalls& calls) : calls_(calls) {}
  ~ThreadDpiScope() {
    if (previous_ != nullptr) calls_.set_thread_dpi_awareness_context(previous_);
  }
  ThreadDpiScope(const ThreadDpiScope&) = delete;
  ThreadDpiScope& operator=(const ThreadDpiScope&) = delete;

  // False, with the thread unchanged, where Windows refuses the context.
  bool enter(DPI_AWARENESS_CONTEXT context) {
    const DPI_AWARENESS_CONTEXT previous = calls_.set_thread_dpi_awareness_context(context);
    if (previous == nullptr) return false;
    if (previous_ == nullptr) previous_ = previous;
    return true;
  }

 private:
  const WindowGeometryCalls& calls_;
  DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

// Target pixels per measured pixel.
struct PixelRatio {
  int target = 1;
  int measured = 1;
  LONG apply(LONG value) const { return target == measured ? value : MulDiv(value, target, measured); }
};

// From physical pixels: the target's DPI against its monitor's. GetDpiForWindow
// gives the monitor's DPI for a per-monitor aware target, its process's system
// DPI for a system-aware one, and 96 for one that is not DPI aware.
PixelRatio physical_to_target(const WindowGeometryCalls& calls, HWND window) {
  if (calls.get_dpi_for_window == nullptr || calls.get_dpi_for_monitor == nullptr) return {};
  const UINT target_dpi = calls.get_dpi_for_window(window);
  UINT monitor_dpi = 0;
  UINT monitor_dpi_y = 0;
  const HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
  if (target_dpi == 0 ||
      FAILED(calls.get_dpi_for_monitor(monitor, MDT_EFFECTIVE_DPI, &monitor_dpi, &monitor_dpi_y)) ||
      monitor_dpi == 0) {
    return {};
  }
  return {static_cast<int>(target_dpi), static_cast<int>(monitor_dpi)};
}

bool window_exists(HWND window) { return IsWindow(window) != FALSE; }

bool window_mirrored(HWND window) { return (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) != 0; }

// Delivery is not confirmed: the target handles its queue later, on its own thread.
void post(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  PostMessageW(window, message, wparam, lparam);
}

// End of the Win32 calls.

int32_t wrapping_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The client point shown `x` pixels from the left edge: MapWindowPoints puts
// client x of a mirrored window at the client area's right edge minus x.
int32_t client_x(const TargetGeometry& geometry, int32_t x) {
  if (!geometry.mirrored) return x;
  const int64_t mirrored = int64_t{geometry.width} - x;
  if (mirrored > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (mirrored < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(mirrored);
}

void click(HWND window, int32_t x, int32_t y) {
  TargetGeometry geometry{};
  if (!measure_target(window, geometry)) return;
  x = client_x(geometry, x);
  send_button_event(window, true, x, y);
  send_button_event(window, false, x, y);
}

}  // namespace

const WindowGeometryCalls& system_window_geometry_calls() {
  static const WindowGeometryCalls calls = {
      find_user32<GetWindowDpiAwarenessContextFn>("GetWindowDpiAwarenessContext"),
      find_user32<SetThreadDpiAwarenessContextFn>("SetThreadDpiAwarenessContext"),
      find_user32<GetDpiForWindowFn>("GetDpiForWindow"),
      find_get_dpi_for_monitor(),
      GetClientRect,
      MapWindowPoints,
  };
  return calls;
}

void touch_install_geometry_calls(const WindowGeometryCalls* calls) { installed_geometry_calls = calls; }

bool measure_target(HWND window, TargetGeometry& geometry) {
  const WindowGeometryCalls& calls = geometry_calls();
  // Measured in the target's own DPI context: a target that is not per-monitor
  // aware reads posted points in its logical pixels, which a per-monitor aware
  // thread (java.exe's) would not see otherwise. Windows refuses the context of
  // a system-aware process started under another system DPI: then physical
  // pixels are measured and converted.
  ThreadDpiScope scope(calls);
  PixelRatio ratio;
  if (calls.get_window_dpi_awareness_context != nullptr &&
      calls.set_thread_dpi_awareness_context != nullptr) {
    const DPI_AWARENESS_CONTEXT target = calls.get_window_dpi_awareness_context(window);
    if (target != nullptr && !scope.enter(target) &&
        (scope.enter(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
         scope.enter(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE))) {
      ratio = physical_to_target(calls, window);
    }
  }
  RECT client{};
  if (!calls.get_client_rect(window, &client)) return false;
  // Two points are a rectangle to MapWindowPoints: for a mirrored window it
  // swaps the edges back, so that left is the edge the screen shows left.
  RECT screen = client;
  calls.map_window_points(window, nullptr, reinterpret_cast<POINT*>(&screen), 2);
  geometry.width = ratio.apply(client.right - client.left);
  geometry.height = ratio.apply(client.bottom - client.top);
  geometry.screen_origin = POINT{ratio.apply(screen.left), ratio.apply(screen.top)};
  geometry.mirrored = window_mirrored(window);
  return true;
}

LPARAM make_client_lparam(int32_t x, int32_t y) {
  const uint32_t packed = (static_cast<uint32_t>(x) & 0xFFFFu) | ((static_cast<uint32_t>(y) & 0xFFFFu) << 16);
  return static_cast<LPARAM>(packed);
}

void send_button_event(HWND window, bool down, int32_t x, int32_t y) {
  if (!window_exists(window)) return;
  const LPARAM point = make_client_lparam(x, y);
  post(window, WM_MOUSEMOVE, 0, point);
  if (down) {
    post(window, WM_LBUTTONDOWN, MK_LBUTTON, point);
  } else {
    post(window, WM_LBUTTONUP, 0, point);
  }
}

void send_scroll_event(HWND window, int32_t x, int32_t y, int32_t delta) {
  TargetGeometry geometry{};
  if (!window_exists(window) || !measure_target(window, geometry)) return;
  // Only the low 16 bits of each coordinate travel: wrapping keeps them.
  const int32_t screen_x = wrapping_add(geometry.screen_origin.x, x);
  const int32_t screen_y = wrapping_add(geometry.screen_origin.y, y);
  // Delta in the high word, no key flags in the low word.
  const WPARAM wparam = static_cast<WPARAM>((static_cast<uint32_t>(delta) & 0xFFFFu) << 16);
  post(window, WM_MOUSEWHEEL, wparam, make_client_lparam(screen_x, screen_y));
}

void send_scroll_delta(HWND window, int32_t x, int32_t y, int64_t movement) {
  if (movement == 0) return;
  send_scroll_event(window, x, y, movement > 0 ? touch_wheel_step : -touch_wheel_step);
}

// The touch contract on Win32.

TouchTarget check_touch_target(NativeWindow window) {
  return window_exists(window) ? TouchTarget::ok : TouchTarget::not_a_window;
}

bool touch_target_exists(NativeWindow window) { return window_exists(window); }

// A minimised window reports a client area of 0 x 0 and shows nothing to touch.
bool touch_target_minimised(NativeWindow window) { return IsIconic(window) != FALSE; }

bool read_client_size(NativeWindow window, int32_t& width, int32_t& height) {
  TargetGeometry geometry{};
  if (!measure_target(window, geometry)) return false;
  width = geometry.width;
  height = geometry.height;
  return true;
}

void send_click(NativeWindow window, int32_t x, int32_t y) { click(window, x, y); }

void send_wheel_step(TouchWindowState& state, int32_t x, int32_t y, int32_t delta) {
  send_scroll_event(state.window, x, y, delta);
}
