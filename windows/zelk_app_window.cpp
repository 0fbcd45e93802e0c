#include "zelk_app_window.h"

#include "modified_utf8.h"

#include <memory>
#include <new>

namespace {

// Win32: the only places this unit touches the system, apart from the natives'
// EnumWindows, GetForegroundWindow and GetCurrentProcessId.

bool is_visible(HWND window) { return IsWindowVisible(window) != FALSE; }

HWND owner_of(HWND window) { return GetWindow(window, GW_OWNER); }

HWND parent_of(HWND window) { return GetParent(window); }

HWND root_owner_of(HWND window) { return GetAncestor(window, GA_ROOTOWNER); }

LONG_PTR style_of(HWND window) { return GetWindowLongPtrA(window, GWL_STYLE); }

// For a window of this process the title comes from WM_GETTEXT, sent without a
// time-out to the window's thread.
int read_title(HWND window, wchar_t* text, int units) { return GetWindowTextW(window, text, units); }

int read_class_name(HWND window, wchar_t* text, int units) { return GetClassNameW(window, text, units); }

DWORD process_of(HWND window) {
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  return process_id;
}

bool read_process_image_path(DWORD process_id, wchar_t* path, DWORD units) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
  if (process == nullptr) return false;
  DWORD size = units;
  const bool ok = QueryFullProcessImageNameW(process, 0, path, &size) != FALSE;
  CloseHandle(process);
  return ok;
}

HICON class_icon(HWND window, int index) { return reinterpret_cast<HICON>(GetClassLongPtrA(window, index)); }

// Both bitmaps belong to the caller; the colour one is null for a monochrome icon.
bool read_icon_bitmaps(HICON icon, HBITMAP& color, HBITMAP& mask) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return false;
  color = info.hbmColor;
  mask = info.hbmMask;
  return true;
}

void free_bitmap(HBITMAP bitmap) {
  if (bitmap != nullptr) DeleteObject(bitmap);
}

bool read_bitmap_size(HBITMAP bitmap, int32_t& width, int32_t& height) {
  BITMAP description{};
  if (GetObjectA(bitmap, sizeof description, &description) == 0) return false;
  width = description.bmWidth;
  height = description.bmHeight;
  return true;
}

// The bitmap as 32-bit top-down rows, blue, green, red, fourth byte per pixel.
// Returns the number of lines copied, 0 on failure.
int read_bitmap_pixels(HBITMAP bitmap, int32_t width, int32_t height, uint8_t* pixels) {
  struct {
    BITMAPINFOHEADER header;
    RGBQUAD colors[1];
  } info{};
  info.header.biSize = sizeof info.header;
  info.header.biWidth = width;
  info.header.biHeight = -height;
  info.header.biPlanes = 1;
  info.header.biBitCount = 32;
  info.header.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return 0;
  const int lines = GetDIBits(screen, bitmap, 0, static_cast<UINT>(height), pixels,
                              reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  return lines;
}

// End of the Win32 calls.

void set_empty(char* out, int32_t out_size) {
  if (out != nullptr && out_size > 0) out[0] = '\0';
}

uint64_t hash_bitmap(HBITMAP bitmap) {
  int32_t width = 0;
  int32_t height = 0;
  if (bitmap == nullptr || !read_bitmap_size(bitmap, width, height)) return 0;
  if (width <= 0 || height <= 0) return 0;
  const uint64_t size = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4u;
  // Cleared, so lines GetDIBits leaves unfilled hash the same every time.
  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[size]());
  if (!pixels) return 0;
  if (read_bitmap_pixels(bitmap, width, height, pixels.get()) == 0) return 0;
  return hash_icon_pixels(width, height, pixels.get());
}

}  // namespace

int32_t utf16_to_utf8(const wchar_t* text, char* out, int32_t out_size) {
  if (text == nullptr || out == nullptr || out_size <= 0) return -1;
  int64_t needed = 1;
  for (const wchar_t* unit = text; *unit != 0; ++unit) needed += modified_utf8_bytes(*unit);
  if (needed > out_size) {
    out[0] = '\0';
    return -1;
  }
  auto* byte = reinterpret_cast<unsigned char*>(out);
  for (const wchar_t* p = text; *p != 0; ++p) put_modified_utf8(byte, *p);
  *byte = '\0';
  return 0;
}

int32_t get_class_name_from_hwnd(HWND window, char* out, int32_t out_size) {
  wchar_t name[class_name_size] = {};
  if (read_class_name(window, name, class_name_size) <= 0) {
    set_empty(out, out_size);
    return -1;
  }
  return utf16_to_utf8(name, out, out_size);
}

int32_t get_window_title_from_hwnd(HWND window, char* out, int32_t out_size) {
  if (out == nullptr || out_size <= 0) return -1;
  wchar_t title[title_size] = {};
  if (read_title(window, title, title_size) <= 0) {
    out[0] = '\0';
    return -1;
  }
  return utf16_to_utf8(title, out, out_size);
}

int32_t get_exec_path_from_hwnd(HWND window, char* out, int32_t out_size) {
  const DWORD process_id = process_of(window);
  wchar_t path[exec_path_size] = {};
  if (process_id == 0 || !read_process_image_path(process_id, path, exec_path_size)) {
    set_empty(out, out_size);
    return -1;
  }
  return utf16_to_utf8(path, out, out_size);
}

BOOL CALLBACK enum_windows_proc(HWND window, LPARAM context) {
  auto* list = reinterpret_cast<WindowList*>(context);
  if (list == nullptr || list->count < 0 || list->count >= window_list_capacity) return FALSE;
  if (!is_visible(window)) return TRUE;
  if (owner_of(window) != nullptr) return TRUE;
  if ((style_of(window) & caption_style_mask) == 0) return TRUE;
  wchar_t probe[2] = {};
  if (read_title(window, probe, 2) < 1) return TRUE;
  list->handles[list->count++] = window;
  return TRUE;
}

BOOL CALLBACK enum_my_window_proc(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<MyWindowSearch*>(context);
  if (search == nullptr) return FALSE;
  if (process_of(window) != search->process_id) return TRUE;
  if (!is_visible(window)) return TRUE;
  if (owner_of(window) != nullptr) return TRUE;
  if ((style_of(window) & WS_CHILD) != 0) return TRUE;
  search->found = window;
  return FALSE;
}

int32_t is_hwnd_parent_owner_or_same_process(HWND window, HWND own_window) {
  if (window == nullptr || own_window == nullptr) return 0;
  if (window == own_window) return 1;
  for (HWND up = window; up != nullptr; up = parent_of(up)) {
    if (up == own_window) return 1;
  }
  for (HWND up = window; up != nullptr; up = owner_of(up)) {
    if (up == own_window) return 1;
  }
  if (root_owner_of(window) == own_window) return 1;
  const DWORD process_id = process_of(window);
  return process_id != 0 && process_id == process_of(own_window) ? 1 : 0;
}

HICON send_get_icon(HWND window, WPARAM icon_type) {
  DWORD_PTR icon = 0;
  if (SendMessageTimeoutA(window, WM_GETICON, icon_type, 0, SMTO_ABORTIFHUNG, get_icon_timeout_ms, &icon) ==
      0) {
    return nullptr;
  }
  return reinterpret_cast<HICON>(icon);
}

HICON get_window_icon(HWND window) {
  if (window == nullptr) return nullptr;
  for (const WPARAM type : {WPARAM{ICON_SMALL2}, WPARAM{ICON_SMALL}, WPARAM{ICON_BIG}}) {
    if (HICON icon = send_get_icon(window, type)) return icon;
  }
  if (HICON icon = class_icon(window, GCLP_HICONSM)) return icon;
  return class_icon(window, GCLP_HICON);
}

uint64_t calc_window_icon_hash(HWND window) {
  if (window == nullptr) return 0;
  const HICON icon = get_window_icon(window);
  if (icon == nullptr) return 0;
  HBITMAP color = nullptr;
  HBITMAP mask = nullptr;
  if (!read_icon_bitmaps(icon, color, mask)) return 0;
  // A monochrome icon has only its mask, AND half above XOR half.
  const uint64_t hash = hash_bitmap(color != nullptr ? color : mask);
  free_bitmap(color);
  free_bitmap(mask);
  return hash;
}

// The catalogue contract on Win32.

bool catalogue_available() { return true; }

void list_windows(WindowList& list) { EnumWindows(enum_windows_proc, reinterpret_cast<LPARAM>(&list)); }

void read_window_facts(NativeWindow window, WindowFacts& facts) {
  facts = {};
  get_class_name_from_hwnd(window, facts.class_name, class_name_size);
  get_exec_path_from_hwnd(window, facts.exec_path, exec_path_size);
  get_window_title_from_hwnd(window, facts.title, title_size);
}

NativeWindow foreground_window() { return GetForegroundWindow(); }

NativeWindow find_own_window() {
  MyWindowSearch search{};
  search.process_id = GetCurrentProcessId();
  EnumWindows(enum_my_window_proc, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool window_belongs_to_me(NativeWindow window, NativeWindow own_window) {
  return is_hwnd_parent_owner_or_same_process(window, own_window) != 0;
}
