// A top-level window as the desktop backends name it. Java carries it as a
// 64-bit integer (AppWindow.windowHandle, TouchWindow.open's argument).
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <windows.h>

using NativeWindow = HWND;
static_assert(sizeof(HWND) == 8, "window handles travel through Java as 64-bit integers");

inline NativeWindow window_from_handle(int64_t handle) {
  return reinterpret_cast<HWND>(static_cast<intptr_t>(handle));
}
inline int64_t window_to_handle(NativeWindow window) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(window));
}
#else
// An X11 window id (Xlib's Window); ids fit 29 bits, so every one round-trips.
using NativeWindow = unsigned long;

inline constexpr int64_t kLargestWindowId = 0x1FFFFFFF;

// None (0, no window) for a value with any bit above 29 set or a negative one:
// Xlib would send only its low 32 bits, naming some other window.
inline NativeWindow window_from_handle(int64_t handle) {
  return handle > 0 && handle <= kLargestWindowId ? static_cast<NativeWindow>(handle) : 0;
}
inline int64_t window_to_handle(NativeWindow window) { return static_cast<int64_t>(window); }
#endif
