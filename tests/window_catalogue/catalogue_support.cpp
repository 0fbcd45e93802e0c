#include "catalogue_support.h"

#include <chrono>
#include <cstdio>
#include <sstream>

namespace {

LRESULT CALLBACK test_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* script = reinterpret_cast<WindowScript*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (script != nullptr) {
    switch (message) {
      case WM_GETICON:
        ++script->get_icon_calls;
        return wparam < 3 ? reinterpret_cast<LRESULT>(script->icons[wparam]) : 0;
      case WM_GETTEXT:
        if (++script->get_text_calls == script->destroy_at_get_text) {
          DestroyWindow(window);
          return 0;
        }
        break;
      case WM_NCDESTROY:
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        break;
      default:
        break;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

Icon Icon::color(int32_t width, int32_t height, const Pixels& bgra) {
  std::vector<uint8_t> mask(static_cast<size_t>(((width + 15) / 16) * 2 * height));
  HBITMAP color_bitmap = CreateBitmap(width, height, 1, 32, bgra.data());
  HBITMAP mask_bitmap = CreateBitmap(width, height, 1, 1, mask.data());
  ICONINFO info{TRUE, 0, 0, mask_bitmap, color_bitmap};
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(color_bitmap);
  DeleteObject(mask_bitmap);
  return Icon(icon);
}

Icon Icon::monochrome(int32_t width, int32_t height, const std::vector<uint8_t>& mask) {
  HBITMAP mask_bitmap = CreateBitmap(width, 2 * height, 1, 1, mask.data());
  ICONINFO info{TRUE, 0, 0, mask_bitmap, nullptr};
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(mask_bitmap);
  return Icon(icon);
}

Icon::~Icon() {
  if (icon_ != nullptr) DestroyIcon(icon_);
}

uint64_t expected_icon_hash(int32_t width, int32_t height, const Pixels& bgra) {
  uint8_t shape[8];
  for (int i = 0; i < 4; ++i) {
    shape[i] = static_cast<uint8_t>(static_cast<uint32_t>(width) >> (8 * i));
    shape[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(height) >> (8 * i));
  }
  const uint64_t hash = fnv1a64_update(icon_hash_seed, shape, sizeof shape);
  return fnv1a64_update(hash, bgra.data(), bgra.size());
}

const wchar_t* plain_window_class() {
  static const wchar_t* const name = register_icon_class(L"ZelkCatalogueTest", nullptr, nullptr);
  return name;
}

const wchar_t* register_icon_class(const wchar_t* name, HICON small_icon, HICON big_icon) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = test_window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = name;
  window_class.hIcon = big_icon;
  window_class.hIconSm = small_icon;
  return RegisterClassExW(&window_class) != 0 ? name : nullptr;
}

TestWindow::TestWindow(DWORD style, const std::wstring& title, HWND parent, DWORD ex_style,
                       const wchar_t* window_class)
    : script_(std::make_unique<WindowScript>()) {
  window_ = CreateWindowExW(ex_style, window_class, title.c_str(), style, 20, 20, 160, 120, parent, nullptr,
                            GetModuleHandleW(nullptr), script_.get());
}

TestWindow::~TestWindow() { destroy(); }

void TestWindow::destroy() {
  if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
  window_ = nullptr;
}

void pump_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

std::wstring module_directory() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path);
  return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

std::string to_utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

std::vector<HWND> all_top_level_windows() {
  std::vector<HWND> windows;
  EnumWindows(
      [](HWND window, LPARAM context) -> BOOL {
        reinterpret_cast<std::vector<HWND>*>(context)->push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&windows));
  return windows;
}

HelperProcess::HelperProcess(HWND test_window) {
  path_ = module_directory() + L"window_catalogue_helper.exe";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  wchar_t owner[32];
  swprintf(owner, 32, L"%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(test_window)));
  std::wstring command = L"\"" + path_ + L"\" " + owner;
  const BOOL started = CreateProcessW(path_.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process_);
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return;
  }
  // The helper's windows hang off ours, so keep pumping while it starts.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (output.find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pump_messages();
    DWORD available = 0;
    if (!PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) break;
    if (available == 0) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
      continue;
    }
    char chunk[512];
    DWORD got = 0;
    if (!ReadFile(read_end, chunk, sizeof chunk, &got, nullptr)) break;
    output.append(chunk, got);
  }
  CloseHandle(read_end);
  std::istringstream lines(output);
  std::string name;
  std::string handle;
  while (lines >> name) {
    if (name == "ready") {
      ready_ = true;
      break;
    }
    lines >> handle;
    windows_[name] = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(handle, nullptr, 16)));
  }
}

HelperProcess::~HelperProcess() {
  if (process_.hProcess == nullptr) return;
  PostMessageW(window("unrelated"), WM_CLOSE, 0, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT &&
         std::chrono::steady_clock::now() < deadline) {
    pump_messages();
    MsgWaitForMultipleObjects(1, &process_.hProcess, FALSE, 10, QS_ALLINPUT);
  }
  if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 1);
  CloseHandle(process_.hThread);
  CloseHandle(process_.hProcess);
}

HWND HelperProcess::window(const std::string& name) const {
  const auto found = windows_.find(name);
  return found == windows_.end() ? nullptr : found->second;
}
