// Window catalogue: which top-level windows are offered to Java, their facts,
// their icon hash, and the AppWindow natives built on them.
// Everything below is exposed for the unit tests; only the natives leave the DLL.
#pragma once

#include <windows.h>

#include <jni.h>

#include <cstdint>

static_assert(sizeof(HWND) == 8, "window handles travel through Java as 64-bit integers");

inline constexpr int32_t window_list_capacity = 256;
// Sizes the natives use: UTF-16 units read from the system, bytes handed to Java.
inline constexpr int32_t class_name_size = 256;
inline constexpr int32_t title_size = 256;
inline constexpr int32_t exec_path_size = 4096;
// Any one of these style bits makes a window a candidate (the overlapped-window set).
inline constexpr LONG_PTR caption_style_mask = 0x00CF0000;

inline constexpr int icon_hash_cache_size = 100;
// Not the published FNV-1a offset basis; hashes must match other implementations.
inline constexpr uint64_t icon_hash_seed = 0x14650FB0739D0383ULL;
inline constexpr UINT get_icon_timeout_ms = 100;

// Candidates of one listing call, in EnumWindows order (topmost first). Zeroed by the caller.
struct WindowList {
  HWND handles[window_list_capacity];
  int32_t count;
};

// Own-window search: the caller zeroes it and sets process_id.
struct MyWindowSearch {
  DWORD process_id;
  HWND found;
};

struct IconHashCacheEntry {
  HWND window;
  uint64_t hash;
  int32_t valid;  // 1 = used
};

// A ring of icon hashes per window handle; zeroed is empty. Hits never refresh an entry.
struct IconHashCache {
  IconHashCacheEntry entries[icon_hash_cache_size];
  int32_t next_slot;  // 0 to 99: where the next miss is written
};

// All zero when not looked up.
struct AppWindowJniIds {
  jclass app_window_class;  // global reference
  jmethodID constructor;
  jfieldID wm_class_name;
  jfieldID exec_path;
  jfieldID window_handle;
  jfieldID is_parent_me;  // optional: stays null when the class lacks the field
  jfieldID window_title;
  jfieldID icon_hash;
};

// Behind the handle of initGetCurrentAppWindow; allocated zero-filled.
struct AppWindowTracker {
  AppWindowJniIds ids;
  IconHashCache cache;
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

uint64_t fnv1a64_update(uint64_t hash, const void* bytes, uint64_t count);
// Blocks the calling thread up to 100 ms on the window's thread.
HICON send_get_icon(HWND window, WPARAM icon_type);
// ICON_SMALL2, ICON_SMALL, ICON_BIG, then the class's small and large icons.
HICON get_window_icon(HWND window);
// 0 when there is no icon or reading it fails.
uint64_t calc_window_icon_hash(HWND window);
// 0 for a null cache or window, which leaves the cache untouched.
uint64_t get_cached_icon_hash(IconHashCache* cache, HWND window);

// 0 with every required id set; -1 with the ids released and the JNI error
// that caused it left pending.
int32_t init_app_window_jni(JNIEnv* env, AppWindowJniIds* ids);
// Drops the global class reference; safe on zeroed ids and with an exception pending.
void release_app_window_jni(JNIEnv* env, AppWindowJniIds* ids);
// A new local reference, or null with the JNI error that caused it left
// pending. Null texts become "".
jobject create_app_window(JNIEnv* env, const AppWindowJniIds* ids, const char* class_name,
                          const char* exec_path, const char* title, uint64_t icon_hash, int64_t window_handle,
                          jboolean is_parent_me);
