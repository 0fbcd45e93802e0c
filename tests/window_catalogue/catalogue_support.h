// Windows, icons and a second process for the window catalogue tests.
#pragma once

#include "zelk_app_window.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// 32-bit DIB pixels, blue, green, red, fourth byte; rows top first.
using Pixels = std::vector<uint8_t>;

class Icon {
 public:
  static Icon color(int32_t width, int32_t height, const Pixels& bgra);
  // mask holds the AND rows above the XOR rows (2 x height rows), each row
  // padded to 16 bits as CreateBitmap wants.
  static Icon monochrome(int32_t width, int32_t height, const std::vector<uint8_t>& mask);
  Icon(Icon&& other) noexcept : icon_(other.icon_) { other.icon_ = nullptr; }
  Icon(const Icon&) = delete;
  Icon& operator=(const Icon&) = delete;
  ~Icon();
  HICON get() const { return icon_; }

 private:
  explicit Icon(HICON icon) : icon_(icon) {}
  HICON icon_;
};

// The hash by its definition: seed, width and height little-endian, then the pixels.
uint64_t expected_icon_hash(int32_t width, int32_t height, const Pixels& bgra);

// What a test window answers, and what it was asked.
struct WindowScript {
  HICON icons[3] = {};  // by WM_GETICON type: ICON_SMALL, ICON_BIG, ICON_SMALL2
  int get_icon_calls = 0;
  int get_text_calls = 0;
  int destroy_at_get_text = 0;  // destroys itself while answering that WM_GETTEXT (from 1)
};

// Registered once per process; no class icons.
const wchar_t* plain_window_class();
// A class whose icons are given (either may be null).
const wchar_t* register_icon_class(const wchar_t* name, HICON small_icon, HICON big_icon);

class TestWindow {
 public:
  explicit TestWindow(DWORD style, const std::wstring& title = L"", HWND parent = nullptr, DWORD ex_style = 0,
                      const wchar_t* window_class = plain_window_class());
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  ~TestWindow();
  HWND get() const { return window_; }
  WindowScript& script() { return *script_; }
  void destroy();

 private:
  std::unique_ptr<WindowScript> script_;
  HWND window_ = nullptr;
};

// Handles sent and posted messages, so cross-thread senders are not kept waiting.
void pump_messages();

std::wstring module_directory();
// Standard UTF-8, for expectations.
std::string to_utf8(const std::wstring& text);
// Every top-level window, in EnumWindows order.
std::vector<HWND> all_top_level_windows();

// window_catalogue_helper.exe, started with a window of this process as owner
// and parent of some of its windows.
class HelperProcess {
 public:
  explicit HelperProcess(HWND test_window);
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;
  ~HelperProcess();
  bool ready() const { return ready_; }
  HWND window(const std::string& name) const;
  DWORD process_id() const { return process_.dwProcessId; }
  const std::wstring& path() const { return path_; }

 private:
  PROCESS_INFORMATION process_{};
  std::wstring path_;
  std::map<std::string, HWND> windows_;
  bool ready_ = false;
};
