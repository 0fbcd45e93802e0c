// The Win32 backend of the window catalogue: EnumWindows order, window styles
// and owners, WM_GETICON and GDI bitmaps. Everything below is exposed for the
// unit tests.
#pragma once

#include <windows.h>

#include <cstdint>

#include "window_catalogue.h"

// Any one of these style bits makes a window a candidate (the overlapped-window set).
inline constexpr LONG_PTR caption_style_mask = 0x00CF0000;

inline constexpr UINT get_icon_timeout_ms = 100;

// Own-window search: the caller zeroes it and sets process_id.
struct MyWindowSearch {
  DWORD process_id;
  HWND found;
};

// UTF-16 to the 8-bit form NewStringUTF takes (Java's modified UTF-8): each
// UTF-16 unit is encoded on its own in 1, 2 or 3 bytes, so a surrogate pair
// takes 6 bytes and Java gets back exactly the units it was given. Text inside
// the Basic Multilingual Plane comes out as standard UTF-8. Never truncates:
// text that does not fit with its terminator gives "" and -1. Null text or
// output, or a size below 1, gives -1 without writing.
int32_t utf16_to_utf8(const wchar_t* text, char* out, int32_t out_size);

// Fact readers: 0, or -1 with "" in out (nothing is written when out is null
// or out_size is below 1).
int32_t get_class_name_from_hwnd(HWND window, char* out, int32_t out_size);
// The title is read into 256 units, so at most 255 reach the conversion.
int32_t get_window_title_from_hwnd(HWND window, char* out, int32_t out_size);
int32_t get_exec_path_from_hwnd(HWND window, char* out, int32_t out_size);

// EnumWindows callbacks: context is a WindowList* or a MyWindowSearch*.
// They return FALSE to stop the enumeration.
BOOL CALLBACK enum_windows_proc(HWND window, LPARAM context);
BOOL CALLBACK enum_my_window_proc(HWND window, LPARAM context);

// 1 when window is own_window, lies above it on its parent or owner chain, has
// it as root owner, or belongs to the same process; else 0.
int32_t is_hwnd_parent_owner_or_same_process(HWND window, HWND own_window);

// Blocks the calling thread up to 100 ms on the window's thread.
HICON send_get_icon(HWND window, WPARAM icon_type);
// ICON_SMALL2, ICON_SMALL, ICON_BIG, then the class's small and large icons.
HICON get_window_icon(HWND window);
