// Window catalogue: which top-level windows are offered to Java, their facts
// and their icon hash. One contract, two backends: windows/ (Win32) and x11/
// (X11); the Java binding in jni/ is written once over it. The icon hash and
// its cache are shared by both backends.
#pragma once

#include "native_window.h"

#include <cstdint>

inline constexpr int32_t window_list_capacity = 256;
// Bytes handed to Java per fact, with the terminator. A text that does not fit
// whole comes out empty, never cut.
inline constexpr int32_t class_name_size = 256;
inline constexpr int32_t title_size = 256;
inline constexpr int32_t exec_path_size = 4096;

inline constexpr int icon_hash_cache_size = 100;
// Not the published FNV-1a offset basis; hashes must match other implementations.
inline constexpr uint64_t icon_hash_seed = 0x14650FB0739D0383ULL;

// Candidates of one listing call, topmost first. Zeroed by the caller.
struct WindowList {
  NativeWindow handles[window_list_capacity];
  int32_t count;
};

// The texts of one window in modified UTF-8 (what NewStringUTF takes); "" when unknown.
struct WindowFacts {
  char class_name[class_name_size];
  char exec_path[exec_path_size];
  char title[title_size];
};

struct IconHashCacheEntry {
  NativeWindow window;
  uint64_t hash;
  int32_t valid;  // 1 = used
};

// A ring of icon hashes per window handle; zeroed is empty. Hits never refresh an entry.
struct IconHashCache {
  IconHashCacheEntry entries[icon_hash_cache_size];
  int32_t next_slot;  // 0 to 99: where the next miss is written
};

// --- Backend (one per platform) ---

// Whether the desktop can be reached at all. Where it cannot (no X11 display),
// false after the backend's one-time message.
bool catalogue_available();

// The candidate windows, topmost first, at most window_list_capacity.
void list_windows(WindowList& list);

// Zeroes facts, then reads class name, executable path and title.
void read_window_facts(NativeWindow window, WindowFacts& facts);

// 0 when there is no icon or reading it fails.
uint64_t calc_window_icon_hash(NativeWindow window);

// The window the user works in, null (0) when none.
NativeWindow foreground_window();

// A visible top-level window of this process, null (0) when none.
NativeWindow find_own_window();

// Whether window belongs to this application; always false when either is null.
bool window_belongs_to_me(NativeWindow window, NativeWindow own_window);

// --- Shared by the backends ---

uint64_t fnv1a64_update(uint64_t hash, const void* bytes, uint64_t count);

// Seed, then width and height as little-endian 32-bit integers, then the
// width x height blue, green, red, fourth-byte pixels, top row first. 0 for a
// size that is not positive.
uint64_t hash_icon_pixels(int32_t width, int32_t height, const uint8_t* bgra);

// 0 for a null cache or window, which leaves the cache untouched.
uint64_t get_cached_icon_hash(IconHashCache* cache, NativeWindow window);
