// The Win32 backend of touch injection: a tap becomes a left click, a vertical
// drag becomes wheel steps, all posted to one target window.
#pragma once

#include <windows.h>

#include <cstdint>

#include "input_injection.h"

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

// x in the low 16 bits, y in the next 16, zero-extended.
LPARAM make_client_lparam(int32_t x, int32_t y);

// WM_MOUSEMOVE, then WM_LBUTTONDOWN (MK_LBUTTON) or WM_LBUTTONUP, at the client point.
void send_button_event(HWND window, bool down, int32_t x, int32_t y);

// One WM_MOUSEWHEEL of delta at the screen position of the client point.
void send_scroll_event(HWND window, int32_t x, int32_t y, int32_t delta);

// One wheel step in the direction of movement; nothing for 0.
void send_scroll_delta(HWND window, int32_t x, int32_t y, int64_t movement);
