// A second process for the window catalogue tests: its windows have another
// process id, and some are owned by or children of a window of the test
// process (whose handle comes as the first argument, in hex).
// Prints "<name> <handle>" per window, then "ready", then pumps messages
// until its "unrelated" window is closed.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

LRESULT CALLBACK helper_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY && GetWindowLongPtrW(window, GWLP_USERDATA) == 1) PostQuitMessage(0);
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND create(const wchar_t* title, DWORD style, HWND parent) {
  return CreateWindowExW(WS_EX_NOPARENTNOTIFY, L"ZelkCatalogueHelper", title, style, 10, 10, 120, 80, parent,
                         nullptr, GetModuleHandleW(nullptr), nullptr);
}

void announce(const char* name, HWND window) {
  std::printf("%s %llx\n", name, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  HWND test_window = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::strtoull(argv[1], nullptr, 16)));

  WNDCLASSW window_class{};
  window_class.lpfnWndProc = helper_window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"ZelkCatalogueHelper";
  if (RegisterClassW(&window_class) == 0) return 3;

  HWND unrelated = create(L"helper unrelated \u2713", WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr);
  SetWindowLongPtrW(unrelated, GWLP_USERDATA, 1);
  HWND owned_popup = create(L"owned popup", WS_POPUP | WS_CAPTION, test_window);
  HWND owned_by_owned = create(L"owned by owned", WS_POPUP | WS_CAPTION, owned_popup);
  HWND child = create(L"child", WS_CHILD, test_window);
  HWND owned_overlapped = create(L"owned overlapped", WS_OVERLAPPED | WS_CAPTION, test_window);
  HWND grandchild = create(L"grandchild", WS_CHILD, owned_popup);
  announce("unrelated", unrelated);
  announce("owned_popup", owned_popup);
  announce("owned_by_owned", owned_by_owned);
  announce("child", child);
  announce("owned_overlapped", owned_overlapped);
  announce("grandchild", grandchild);
  std::printf("ready\n");
  std::fflush(stdout);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
