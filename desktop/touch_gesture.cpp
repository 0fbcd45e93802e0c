// The touch state machine shared by the backends: taps become clicks, vertical
// drags become wheel steps.
#include "input_injection.h"

#include <limits>

namespace {

int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

int32_t saturate(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

void update_window_size(TouchWindowState& state) {
  int32_t width = 0;
  int32_t height = 0;
  if (read_client_size(state.window, width, height)) {
    state.client_width = width;
    state.client_height = height;
  }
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

void touch_event(TouchWindowState& state, bool pressed, int32_t x, int32_t y) {
  if (!touch_target_exists(state.window)) return;
  // Nothing shown to touch: a touch that was down ends without a click, and the
  // last client size stays for when the window comes back.
  if (touch_target_minimised(state.window)) {
    state.pressed = 0;
    state.dragging = 0;
    return;
  }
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
    // A finger moving down the screen scrolls up, as a wheel turned away from the user.
    const int64_t movement = int64_t{y} - state.last_y;
    if (movement != 0) send_wheel_step(state, x, y, movement > 0 ? touch_wheel_step : -touch_wheel_step);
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
