#include "zelk_touch_window.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

// Win32: the only places this unit touches the system.

using GetWindowDpiAwarenessContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(HWND);
using SetThreadDpiAwarenessContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);

// Windows 10 1607 and later: looked up so that the library loads without them.
template <typename Fn>
Fn find_user32(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  return user32 == nullptr ? nullptr
                           : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

const WindowGeometryCalls* installed_geometry_calls = nullptr;

const WindowGeometryCalls& geometry_calls() {
  return installed_geometry_calls != nullptr ? *installed_geometry_calls : system_window_geometry_calls();
}

// The calling thread measures in the target's own DPI context while it lives:
// a target that is not DPI aware reads posted points in its logical pixels,
// which a per-monitor aware thread (java.exe) would not see otherwise. Without
// the two calls nothing changes.
class TargetDpiScope {
 public:
  TargetDpiScope(const WindowGeometryCalls& calls, HWND window) : calls_(calls) {
    if (calls_.get_window_dpi_awareness_context == nullptr ||
        calls_.set_thread_dpi_awareness_context == nullptr) {
      return;
    }
    const DPI_AWARENESS_CONTEXT target = calls_.get_window_dpi_awareness_context(window);
    if (target != nullptr) previous_ = calls_.set_thread_dpi_awareness_context(target);
  }
  ~TargetDpiScope() {
    if (previous_ != nullptr) calls_.set_thread_dpi_awareness_context(previous_);
  }
  TargetDpiScope(const TargetDpiScope&) = delete;
  TargetDpiScope& operator=(const TargetDpiScope&) = delete;

 private:
  const WindowGeometryCalls& calls_;
  DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

bool window_exists(HWND window) { return IsWindow(window) != FALSE; }

bool client_rect_size(HWND window, int32_t& width, int32_t& height) {
  const WindowGeometryCalls& calls = geometry_calls();
  const TargetDpiScope target_dpi(calls, window);
  RECT rect{};
  if (!calls.get_client_rect(window, &rect)) return false;
  width = rect.right - rect.left;
  height = rect.bottom - rect.top;
  return true;
}

// Left as the client point when the conversion fails.
POINT client_to_screen(HWND window, int32_t x, int32_t y) {
  const WindowGeometryCalls& calls = geometry_calls();
  const TargetDpiScope target_dpi(calls, window);
  POINT point{x, y};
  calls.client_to_screen(window, &point);
  return point;
}

// Delivery is not confirmed: the target handles its queue later, on its own thread.
void post(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  PostMessageW(window, message, wparam, lparam);
}

// End of the Win32 calls.

void click(HWND window, int32_t x, int32_t y) {
  send_button_event(window, true, x, y);
  send_button_event(window, false, x, y);
}

}  // namespace

const WindowGeometryCalls& system_window_geometry_calls() {
  static const WindowGeometryCalls calls = {
      find_user32<GetWindowDpiAwarenessContextFn>("GetWindowDpiAwarenessContext"),
      find_user32<SetThreadDpiAwarenessContextFn>("SetThreadDpiAwarenessContext"),
      GetClientRect,
      ClientToScreen,
  };
  return calls;
}

void touch_install_geometry_calls(const WindowGeometryCalls* calls) { installed_geometry_calls = calls; }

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
  if (!window_exists(window)) return;
  const POINT screen = client_to_screen(window, x, y);
  // Delta in the high word, no key flags in the low word.
  const WPARAM wparam = static_cast<WPARAM>((static_cast<uint32_t>(delta) & 0xFFFFu) << 16);
  post(window, WM_MOUSEWHEEL, wparam, make_client_lparam(screen.x, screen.y));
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

bool read_client_size(NativeWindow window, int32_t& width, int32_t& height) {
  return client_rect_size(window, width, height);
}

void send_click(NativeWindow window, int32_t x, int32_t y) { click(window, x, y); }

void send_wheel_step(TouchWindowState& state, int32_t x, int32_t y, int32_t delta) {
  send_scroll_event(state.window, x, y, delta);
}
