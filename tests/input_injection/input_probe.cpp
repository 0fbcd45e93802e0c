#include "input_probe.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>

namespace input_probe {

namespace {

// Unassigned virtual key: no application reacts to it.
constexpr DWORD marker_vk = 0xE8;

std::mutex events_mutex;
std::condition_variable events_changed;
std::vector<KeyEvent> events;

LRESULT CALLBACK record_key(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION) {
    const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    {
      std::lock_guard lock(events_mutex);
      events.push_back({key->vkCode, key->flags, key->dwExtraInfo});
    }
    events_changed.notify_all();
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

void send_marker(DWORD flags) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = static_cast<WORD>(marker_vk);
  input.ki.dwFlags = flags;
  SendInput(1, &input, sizeof(INPUT));
}

const wchar_t* window_class() {
  static const wchar_t* name = [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"input_probe_target";
    RegisterClassW(&window_class);
    return L"input_probe_target";
  }();
  return name;
}

LPARAM packed(int32_t x, int32_t y) {
  return static_cast<LPARAM>((static_cast<uint32_t>(x) & 0xFFFFu) |
                             ((static_cast<uint32_t>(y) & 0xFFFFu) << 16));
}

}  // namespace

void PrintTo(const Posted& posted, std::ostream* out) {
  *out << "{msg 0x" << std::hex << posted.message << ", wParam 0x" << posted.wparam << ", lParam 0x"
       << posted.lparam << std::dec << " (" << static_cast<int16_t>(posted.lparam & 0xFFFF) << ", "
       << static_cast<int16_t>((posted.lparam >> 16) & 0xFFFF) << ")}";
}

void PrintTo(const KeyEvent& event, std::ostream* out) {
  *out << "{vk 0x" << std::hex << event.vk << ", flags 0x" << event.flags << ", extra 0x" << event.extra
       << std::dec << "}";
}

std::vector<Posted> click_at(int32_t x, int32_t y) {
  const LPARAM point = packed(x, y);
  return {{WM_MOUSEMOVE, 0, point},
          {WM_LBUTTONDOWN, MK_LBUTTON, point},
          {WM_MOUSEMOVE, 0, point},
          {WM_LBUTTONUP, 0, point}};
}

Posted wheel_at(int32_t delta, POINT screen) {
  return {WM_MOUSEWHEEL, static_cast<WPARAM>((static_cast<uint32_t>(delta) & 0xFFFFu) << 16),
          packed(screen.x, screen.y)};
}

KeyEvent key_down(DWORD vk) { return {vk, LLKHF_INJECTED, 0}; }
KeyEvent key_up(DWORD vk) { return {vk, LLKHF_INJECTED | LLKHF_UP, 0}; }

TargetWindow::TargetWindow(int x, int y, int width, int height, DWORD ex_style) {
  window_ = CreateWindowExW(WS_EX_TOOLWINDOW | ex_style, window_class(), L"input probe", WS_POPUP, x, y,
                            width, height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

TargetWindow::~TargetWindow() {
  destroy();
  take_mouse_messages();
}

POINT TargetWindow::screen_of(int32_t x, int32_t y) const {
  POINT point{x, y};
  ClientToScreen(window_, &point);
  return point;
}

std::vector<Posted> TargetWindow::take_mouse_messages() const {
  std::vector<Posted> taken;
  MSG msg{};
  // The whole thread queue, so that messages to a destroyed window would show too.
  while (PeekMessageW(&msg, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
    taken.push_back({msg.message, msg.wParam, msg.lParam});
  }
  return taken;
}

void TargetWindow::destroy() {
  if (window_ != nullptr) DestroyWindow(window_);
  window_ = nullptr;
}

KeyboardHook::KeyboardHook() {
  {
    std::lock_guard lock(events_mutex);
    events.clear();
  }
  std::promise<std::pair<DWORD, bool>> ready;
  auto started = ready.get_future();
  thread_ = std::thread([&ready] {
    MSG msg{};
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // gives the thread its queue
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, record_key, GetModuleHandleW(nullptr), 0);
    ready.set_value({GetCurrentThreadId(), hook != nullptr});
    if (hook == nullptr) return;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    UnhookWindowsHookEx(hook);
  });
  std::tie(thread_id_, installed_) = started.get();
}

KeyboardHook::~KeyboardHook() {
  PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  thread_.join();
}

std::vector<KeyEvent> KeyboardHook::take_until_marker() {
  send_marker(0);
  send_marker(KEYEVENTF_KEYUP);
  std::unique_lock lock(events_mutex);
  // A bound only so that a lost hook fails the test instead of hanging it.
  events_changed.wait_for(lock, std::chrono::seconds(30), [] {
    return events.size() >= 2 && events[events.size() - 2].vk == marker_vk && events.back().vk == marker_vk;
  });
  std::vector<KeyEvent> taken = std::move(events);
  events.clear();
  if (taken.size() >= 2 && taken.back().vk == marker_vk) {
    taken.resize(taken.size() - 2);
  } else {
    taken.push_back({0xFFFF, 0xFFFF, 0});  // the marker never came
  }
  return taken;
}

}  // namespace input_probe
