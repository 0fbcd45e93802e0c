// Input injection: touches of the panel become clicks and wheel steps in one
// window, and named keys are pressed for the focused window. One contract, two
// backends: windows/ (Win32) and x11/ (X11); the Java binding in jni/ is
// written once over it. The touch state machine and the key-name rules are
// shared by both backends.
#pragma once

#include "native_window.h"

#include <cstdint>

// Owned by Java through TouchWindow.handle. Every point is in client-area
// pixels, counted from the edge the screen shows left (the client x of a
// window that is not mirrored).
struct TouchWindowState {
  NativeWindow window;  // fixed at open
  int32_t pressed;      // 1 while a touch is down
  int32_t dragging;     // 1 once the current touch scrolls
  int32_t down_x;
  int32_t down_y;
  int32_t last_x;  // point of the last wheel step (the down point until then)
  int32_t last_y;
  int32_t client_width;  // refreshed before every event
  int32_t client_height;
  int32_t touch_width;  // Java's coordinate space, fixed at open
  int32_t touch_height;
  int32_t wheel_pending;  // wheel steps not yet sent, where the platform sends whole notches
};

// Vertical distance from the down point that turns a touch into scrolling.
inline constexpr int32_t touch_drag_threshold = 12;
// A touch that moved further than this in either axis is no tap.
inline constexpr int32_t touch_tap_slop = 10;
// One wheel step: a tenth of the system notch of 120, whatever the movement.
inline constexpr int32_t touch_wheel_step = 12;
inline constexpr int32_t wheel_notch = 120;

enum class TouchTarget {
  ok,
  not_a_window,
  no_desktop,  // the backend has said so once
};

// --- Backend (one per platform) ---

TouchTarget check_touch_target(NativeWindow window);
bool touch_target_exists(NativeWindow window);
// True while the window is minimised: it shows no client area to act on.
bool touch_target_minimised(NativeWindow window);
// Client width and height; false when they cannot be read.
bool read_client_size(NativeWindow window, int32_t& width, int32_t& height);
// A left click at the client point.
void send_click(NativeWindow window, int32_t x, int32_t y);
// One wheel step of delta (+12 scrolls up, -12 down) at the client point.
void send_wheel_step(TouchWindowState& state, int32_t x, int32_t y, int32_t delta);

// Modifiers held (nonzero flag) in the order Shift, Ctrl, Alt, Win (Super), the
// key pressed and released, the modifiers released in reverse, all for the
// window with the keyboard focus. Nothing at all for vk 0.
void send_key_chord(uint16_t vk, int32_t shift, int32_t ctrl, int32_t alt, int32_t win);

// --- Shared by the backends ---

// Client width and height from the backend; on failure the old values stay.
void update_window_size(TouchWindowState& state);

// Touch space to client area; unscaled while any of the four sizes is not positive.
void scale_touch_point(const TouchWindowState& state, int32_t& x, int32_t& y);

// One touch sample in Java's coordinate space: the state machine of taps and drags.
void touch_event(TouchWindowState& state, bool pressed, int32_t x, int32_t y);

// Key code for a key name, 0 when no rule matches (also for null or empty).
// Codes are the Windows virtual-key values; other backends map them.
uint16_t keyname_to_vk(const char* name);
