#include "zelk_touch_window.h"

#include "quorrel_tolofront_nativeinterface_TouchWindow.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "native_handles.h"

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

bool read_client_size(HWND window, int32_t& width, int32_t& height) {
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

int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

int32_t saturate(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

void send_click(HWND window, int32_t x, int32_t y) {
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

void update_window_size(TouchWindowState& state) {
  int32_t width = 0;
  int32_t height = 0;
  if (read_client_size(state.window, width, height)) {
    state.client_width = width;
    state.client_height = height;
  }
}

LPARAM make_client_lparam(int32_t x, int32_t y) {
  const uint32_t packed = (static_cast<uint32_t>(x) & 0xFFFFu) | ((static_cast<uint32_t>(y) & 0xFFFFu) << 16);
  return static_cast<LPARAM>(packed);
}

void scale_touch_point(const TouchWindowState& state, int32_t& x, int32_t& y) {
  if (state.touch_width <= 0 || state.touch_height <= 0 || state.client_width <= 0 ||
      state.client_height <= 0) {
    return;
  }
  // 64-bit so that any int from Java scales without overflow.
  x = saturate(int64_t{state.client_width} * x / state.touch_width);
  y = saturate(int64_t{state.client_height} * y / state.touch_height);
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

void touch_event(TouchWindowState& state, bool pressed, int32_t x, int32_t y) {
  if (!window_exists(state.window)) return;
  update_window_size(state);
  scale_touch_point(state, x, y);

  if (pressed) {
    if (!state.pressed) {
      state.pressed = 1;
      state.dragging = 0;
      state.down_x = state.last_x = x;
      state.down_y = state.last_y = y;
      return;
    }
    if (!state.dragging) {
      if (distance(y, state.down_y) < touch_drag_threshold) return;
      state.dragging = 1;
    }
    if (distance(x, state.last_x) <= 1 && distance(y, state.last_y) <= 1) return;
    send_scroll_delta(state.window, x, y, int64_t{y} - state.last_y);
    state.last_x = x;
    state.last_y = y;
    return;
  }

  // A release with no touch down would click at the previous touch's point.
  if (!state.pressed) return;
  const bool moved = distance(x, state.down_x) > touch_tap_slop || distance(y, state.down_y) > touch_tap_slop;
  if (!state.dragging && !moved) send_click(state.window, x, y);
  state.pressed = 0;
  state.dragging = 0;
}

extern "C" {

JNIEXPORT jobject JNICALL Java_quorrel_tolofront_nativeinterface_TouchWindow_open(JNIEnv* env, jclass clazz,
                                                                                  jlong window_handle,
                                                                                  jint touch_width,
                                                                                  jint touch_height) {
  try {
    const HWND window = reinterpret_cast<HWND>(static_cast<intptr_t>(window_handle));
    if (!window_exists(window)) {
      std::fputs("TouchWindow.open failed: invalid hwnd\n", stdout);
      std::fflush(stdout);
      return nullptr;
    }
    auto* state = static_cast<TouchWindowState*>(std::calloc(1, sizeof(TouchWindowState)));
    if (state == nullptr) return nullptr;
    state->window = window;
    state->touch_width = touch_width;
    state->touch_height = touch_height;
    update_window_size(*state);

    const jmethodID constructor = env->GetMethodID(clazz, "<init>", "(J)V");
    if (constructor == nullptr) {
      std::free(state);
      return nullptr;
    }
    const jlong handle = register_handle(HandleType::touch_target, state);
    if (handle == 0) {
      std::free(state);
      return nullptr;
    }
    const jobject object = env->NewObject(clazz, constructor, handle);
    if (object == nullptr) {
      std::free(close_handle(handle, HandleType::touch_target));
      return nullptr;
    }
    return object;
  } catch (...) {
    return nullptr;
  }
}

JNIEXPORT void JNICALL Java_quorrel_tolofront_nativeinterface_TouchWindow_touch_1event(JNIEnv*, jclass,
                                                                                       jlong handle,
                                                                                       jboolean pressed,
                                                                                       jint x, jint y) {
  try {
    const HandleLease lease(handle, HandleType::touch_target);
    TouchWindowState* state = lease.get<TouchWindowState>();
    if (state == nullptr) return;
    touch_event(*state, pressed != JNI_FALSE, x, y);
  } catch (...) {
  }
}

JNIEXPORT void JNICALL Java_quorrel_tolofront_nativeinterface_TouchWindow_close(JNIEnv*, jclass,
                                                                                jlong handle) {
  try {
    std::free(close_handle(handle, HandleType::touch_target));
  } catch (...) {
  }
}

}  // extern "C"
