// Observers of injected input for the tests: a real window whose posted mouse
// messages are read back, and a low-level keyboard hook on a thread of its own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <ostream>
#include <thread>
#include <vector>

namespace input_probe {

// One message as it came out of the queue.
struct Posted {
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  bool operator==(const Posted&) const = default;
};
void PrintTo(const Posted& posted, std::ostream* out);

// The messages of a tap at client point (x, y).
std::vector<Posted> click_at(int32_t x, int32_t y);
// One wheel message of delta at the given screen point.
Posted wheel_at(int32_t delta, POINT screen);

// A hidden popup window (client area = window) owned by the calling thread,
// with extended styles beside WS_EX_TOOLWINDOW (WS_EX_LAYOUTRTL: mirrored).
class TargetWindow {
 public:
  TargetWindow(int x, int y, int width, int height, DWORD ex_style = 0);
  ~TargetWindow();
  TargetWindow(const TargetWindow&) = delete;
  TargetWindow& operator=(const TargetWindow&) = delete;

  HWND handle() const { return window_; }
  // Screen position of a client point.
  POINT screen_of(int32_t x, int32_t y) const;
  // Removes and returns the mouse messages queued for this thread, in order.
  std::vector<Posted> take_mouse_messages() const;
  void destroy();

 private:
  HWND window_ = nullptr;
};

// One keyboard event as the low-level hook saw it.
struct KeyEvent {
  DWORD vk;
  DWORD flags;      // LLKHF_* bits
  ULONG_PTR extra;  // dwExtraInfo
  bool operator==(const KeyEvent&) const = default;
};
void PrintTo(const KeyEvent& event, std::ostream* out);

// A key down and up without modifiers, as SendInput delivers it.
KeyEvent key_down(DWORD vk);
KeyEvent key_up(DWORD vk);

// Installs WH_KEYBOARD_LL on its own thread and pumps that thread's messages.
// Only one may exist at a time.
class KeyboardHook {
 public:
  KeyboardHook();
  ~KeyboardHook();
  KeyboardHook(const KeyboardHook&) = delete;
  KeyboardHook& operator=(const KeyboardHook&) = delete;

  bool installed() const { return installed_; }
  // Sends a marker key, waits until the hook has seen it, and returns every
  // event before it, emptying the record.
  std::vector<KeyEvent> take_until_marker();

 private:
  std::thread thread_;
  DWORD thread_id_ = 0;
  bool installed_ = false;
};

}  // namespace input_probe
