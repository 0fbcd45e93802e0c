// Touch-to-window injection: a tap becomes a left click, a vertical drag becomes
// wheel steps, all posted to one target window.
#pragma once

#include <windows.h>

#include <cstdint>

// Owned by Java through TouchWindow.handle. Every point is in client-area pixels.
struct TouchWindowState {
  HWND window;       // fixed at open
  int32_t pressed;   // 1 while a touch is down
  int32_t dragging;  // 1 once the current touch scrolls
  int32_t down_x;
  int32_t down_y;
  int32_t last_x;  // point of the last wheel step (the down point until then)
  int32_t last_y;
  int32_t client_width;  // refreshed before every event
  int32_t client_height;
  int32_t touch_width;  // Java's coordinate space, fixed at open
  int32_t touch_height;
};

// Vertical distance from the down point that turns a touch into scrolling.
inline constexpr int32_t touch_drag_threshold = 12;
// A touch that moved further than this in either axis is no tap.
inline constexpr int32_t touch_tap_slop = 10;
// One wheel step: a tenth of the system notch of 120, whatever the movement.
inline constexpr int32_t touch_wheel_step = 12;

// The platform calls that measure the target window. The two DPI calls are
// null where Windows lacks them; the geometry is then measured in the calling
// thread's own DPI context.
struct WindowGeometryCalls {
  DPI_AWARENESS_CONTEXT(WINAPI* get_window_dpi_awareness_context)(HWND);
  DPI_AWARENESS_CONTEXT(WINAPI* set_thread_dpi_awareness_context)(DPI_AWARENESS_CONTEXT);
  BOOL(WINAPI* get_client_rect)(HWND, LPRECT);
  BOOL(WINAPI* client_to_screen)(HWND, LPPOINT);
};

// The system's calls, the DPI pair looked up at run time.
const WindowGeometryCalls& system_window_geometry_calls();

// Tests only: measure through `calls` from now on (null: the system's again).
void touch_install_geometry_calls(const WindowGeometryCalls* calls);

// Client width and height from GetClientRect, in the pixels the target reads
// (its own DPI context); on failure the old values stay. Wheel points are
// converted to the screen in that context too.
void update_window_size(TouchWindowState& state);

// x in the low 16 bits, y in the next 16, zero-extended.
LPARAM make_client_lparam(int32_t x, int32_t y);

// Touch space to client area; unscaled while any of the four sizes is not positive.
void scale_touch_point(const TouchWindowState& state, int32_t& x, int32_t& y);

// WM_MOUSEMOVE, then WM_LBUTTONDOWN (MK_LBUTTON) or WM_LBUTTONUP, at the client point.
void send_button_event(HWND window, bool down, int32_t x, int32_t y);

// One WM_MOUSEWHEEL of delta at the screen position of the client point.
void send_scroll_event(HWND window, int32_t x, int32_t y, int32_t delta);

// One wheel step in the direction of movement; nothing for 0.
void send_scroll_delta(HWND window, int32_t x, int32_t y, int64_t movement);

// One touch sample in Java's coordinate space: the state machine of taps and drags.
void touch_event(TouchWindowState& state, bool pressed, int32_t x, int32_t y);
