// The Win32 backend of touch injection: a tap becomes a left click, a vertical
// drag becomes wheel steps, all posted to one target window.
#pragma once

#include <windows.h>

#include <shellscalingapi.h>

#include <cstdint>

#include "input_injection.h"

// The platform calls that measure the target window. The DPI calls are null
// where Windows lacks them; the geometry is then measured in the calling
// thread's own DPI context.
struct WindowGeometryCalls {
  DPI_AWARENESS_CONTEXT(WINAPI* get_window_dpi_awareness_context)(HWND);
  // NULL, leaving the thread as it was, for a context it cannot enter.
  DPI_AWARENESS_CONTEXT(WINAPI* set_thread_dpi_awareness_context)(DPI_AWARENESS_CONTEXT);
  UINT(WINAPI* get_dpi_for_window)(HWND);
  HRESULT(WINAPI* get_dpi_for_monitor)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);
  BOOL(WINAPI* get_client_rect)(HWND, LPRECT);
  int(WINAPI* map_window_points)(HWND, HWND, LPPOINT, UINT);
};

// The target's client area in the pixels it reads posted points in.
struct TargetGeometry {
  int32_t width;
  int32_t height;
  POINT screen_origin;  // top-left of the client area as the screen shows it
  bool mirrored;        // WS_EX_LAYOUTRTL: client x runs from the right edge
};

// False once the window is gone.
bool measure_target(HWND window, TargetGeometry& geometry);

// The system's calls, the DPI pair looked up at run time.
const WindowGeometryCalls& system_window_geometry_calls();

// Tests only: measure through `calls` from now on (null: the system's again).
void touch_install_geometry_calls(const WindowGeometryCalls* calls);

// x in the low 16 bits, y in the next 16, zero-extended.
LPARAM make_client_lparam(int32_t x, int32_t y);

// WM_MOUSEMOVE, then WM_LBUTTONDOWN (MK_LBUTTON) or WM_LBUTTONUP, at the client point.
void send_button_event(HWND window, bool down, int32_t x, int32_t y);

// Below, points are in client pixels counted from the left edge the screen
// shows: the client point itself unless the window is mirrored.

// One WM_MOUSEWHEEL of delta at the screen position of the point.
void send_scroll_event(HWND window, int32_t x, int32_t y, int32_t delta);

// One wheel step in the direction of movement; nothing for 0.
void send_scroll_delta(HWND window, int32_t x, int32_t y, int64_t movement);
