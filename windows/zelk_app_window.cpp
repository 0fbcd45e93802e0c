#include "zelk_app_window.h"

#include "quorrel_tolofront_nativeinterface_AppWindow.h"

#include <memory>
#include <new>

#include "native_handles.h"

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

// Bytes of one UTF-16 unit in modified UTF-8 (the terminator never gets here).
int32_t modified_utf8_length(wchar_t unit) {
  if (unit < 0x80) return 1;
  if (unit < 0x800) return 2;
  return 3;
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
  uint8_t shape[8];
  for (int i = 0; i < 4; ++i) {
    shape[i] = static_cast<uint8_t>(static_cast<uint32_t>(width) >> (8 * i));
    shape[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(height) >> (8 * i));
  }
  uint64_t hash = fnv1a64_update(icon_hash_seed, shape, sizeof shape);
  return fnv1a64_update(hash, pixels.get(), size);
}

HWND hwnd_of(jlong handle) { return reinterpret_cast<HWND>(static_cast<intptr_t>(handle)); }

jlong jlong_of(HWND window) { return static_cast<jlong>(reinterpret_cast<intptr_t>(window)); }

// The three texts of one window, read in the order class name, executable path, title.
struct WindowFacts {
  char class_name[class_name_size];
  char exec_path[exec_path_size];
  char title[title_size];
};

void read_facts(HWND window, WindowFacts& facts) {
  facts = {};
  get_class_name_from_hwnd(window, facts.class_name, class_name_size);
  get_exec_path_from_hwnd(window, facts.exec_path, exec_path_size);
  get_window_title_from_hwnd(window, facts.title, title_size);
}

jobject create_record(JNIEnv* env, const AppWindowJniIds& ids, HWND window, const WindowFacts& facts,
                      uint64_t icon_hash, bool is_parent_me) {
  return create_app_window(env, &ids, facts.class_name, facts.exec_path, facts.title, icon_hash,
                           jlong_of(window), is_parent_me ? JNI_TRUE : JNI_FALSE);
}

jobjectArray list_app_windows(JNIEnv* env) {
  WindowList list{};
  EnumWindows(enum_windows_proc, reinterpret_cast<LPARAM>(&list));

  AppWindowJniIds ids{};
  if (init_app_window_jni(env, &ids) != 0) return nullptr;
  jobjectArray array = env->NewObjectArray(list.count, ids.app_window_class, nullptr);
  if (array == nullptr) {
    release_app_window_jni(env, &ids);
    return nullptr;
  }
  WindowFacts facts;
  for (int32_t i = 0; i < list.count; ++i) {
    const HWND window = list.handles[i];
    read_facts(window, facts);
    const uint64_t icon_hash = calc_window_icon_hash(window);
    jobject record = create_record(env, ids, window, facts, icon_hash, false);
    if (record != nullptr) {
      env->SetObjectArrayElement(array, i, record);
      env->DeleteLocalRef(record);
    }
    // A pending error forbids further JNI work; Java sees the error, not the array.
    if (env->ExceptionCheck()) {
      env->DeleteLocalRef(array);
      release_app_window_jni(env, &ids);
      return nullptr;
    }
  }
  release_app_window_jni(env, &ids);
  return array;
}

jlong create_tracker(JNIEnv* env) {
  auto* tracker = new (std::nothrow) AppWindowTracker{};
  if (tracker == nullptr) return 0;
  if (init_app_window_jni(env, &tracker->ids) != 0) {
    delete tracker;
    return 0;
  }
  const jlong handle = register_handle(HandleType::window_tracker, tracker);
  if (handle == 0) {
    release_app_window_jni(env, &tracker->ids);
    delete tracker;
  }
  return handle;
}

jobject describe_foreground_window(JNIEnv* env, jlong tracker_handle, jlong own_window) {
  const HandleLease lease(tracker_handle, HandleType::window_tracker);
  auto* tracker = lease.get<AppWindowTracker>();
  if (tracker == nullptr) return nullptr;
  const HWND window = GetForegroundWindow();
  if (window == nullptr) return nullptr;
  WindowFacts facts;
  read_facts(window, facts);
  const uint64_t icon_hash = get_cached_icon_hash(&tracker->cache, window);
  const bool mine = is_hwnd_parent_owner_or_same_process(window, hwnd_of(own_window)) != 0;
  return create_record(env, tracker->ids, window, facts, icon_hash, mine);
}

void release_tracker(JNIEnv* env, jlong tracker_handle) {
  auto* tracker = static_cast<AppWindowTracker*>(close_handle(tracker_handle, HandleType::window_tracker));
  if (tracker == nullptr) return;
  release_app_window_jni(env, &tracker->ids);
  delete tracker;
}

jobject describe_own_window(JNIEnv* env) {
  MyWindowSearch search{};
  search.process_id = GetCurrentProcessId();
  EnumWindows(enum_my_window_proc, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return nullptr;
  WindowFacts facts;
  read_facts(search.found, facts);
  const uint64_t icon_hash = calc_window_icon_hash(search.found);

  AppWindowJniIds ids{};
  if (init_app_window_jni(env, &ids) != 0) return nullptr;
  jobject record = create_record(env, ids, search.found, facts, icon_hash, true);
  release_app_window_jni(env, &ids);
  return record;
}

}  // namespace

int32_t utf16_to_utf8(const wchar_t* text, char* out, int32_t out_size) {
  if (text == nullptr || out == nullptr || out_size <= 0) return -1;
  int64_t needed = 1;
  for (const wchar_t* unit = text; *unit != 0; ++unit) needed += modified_utf8_length(*unit);
  if (needed > out_size) {
    out[0] = '\0';
    return -1;
  }
  auto* byte = reinterpret_cast<unsigned char*>(out);
  for (const wchar_t* p = text; *p != 0; ++p) {
    const auto unit = static_cast<uint32_t>(*p);
    switch (modified_utf8_length(*p)) {
      case 1:
        *byte++ = static_cast<unsigned char>(unit);
        break;
      case 2:
        *byte++ = static_cast<unsigned char>(0xC0 | (unit >> 6));
        *byte++ = static_cast<unsigned char>(0x80 | (unit & 0x3F));
        break;
      default:
        *byte++ = static_cast<unsigned char>(0xE0 | (unit >> 12));
        *byte++ = static_cast<unsigned char>(0x80 | ((unit >> 6) & 0x3F));
        *byte++ = static_cast<unsigned char>(0x80 | (unit & 0x3F));
        break;
    }
  }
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

uint64_t fnv1a64_update(uint64_t hash, const void* bytes, uint64_t count) {
  const auto* byte = static_cast<const uint8_t*>(bytes);
  for (uint64_t i = 0; i < count; ++i) {
    hash ^= byte[i];
    hash *= 0x100000001B3ULL;
  }
  return hash;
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

uint64_t get_cached_icon_hash(IconHashCache* cache, HWND window) {
  if (cache == nullptr || window == nullptr) return 0;
  for (const IconHashCacheEntry& entry : cache->entries) {
    if (entry.valid != 0 && entry.window == window) return entry.hash;
  }
  const uint64_t hash = calc_window_icon_hash(window);
  int32_t slot = cache->next_slot;
  if (slot < 0 || slot >= icon_hash_cache_size) slot = 0;
  cache->entries[slot] = IconHashCacheEntry{window, hash, 1};
  cache->next_slot = (slot + 1) % icon_hash_cache_size;
  return hash;
}

int32_t init_app_window_jni(JNIEnv* env, AppWindowJniIds* ids) {
  if (env == nullptr || ids == nullptr) return -1;
  *ids = {};
  jclass local = env->FindClass("quorrel/tolofront/nativeinterface/AppWindow");
  if (local == nullptr) return -1;
  ids->app_window_class = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (ids->app_window_class == nullptr) return -1;

  const jclass cls = ids->app_window_class;
  // Each failed lookup leaves its error pending, so the first one ends the work.
  bool ok = (ids->constructor = env->GetMethodID(cls, "<init>", "()V")) != nullptr &&
            (ids->wm_class_name = env->GetFieldID(cls, "wmClassName", "Ljava/lang/String;")) &&
            (ids->exec_path = env->GetFieldID(cls, "execPath", "Ljava/lang/String;")) &&
            (ids->window_handle = env->GetFieldID(cls, "windowHandle", "J"));
  if (ok) {
    ids->is_parent_me = env->GetFieldID(cls, "isParentMe", "Z");
    // The field is optional: clear the lookup's NoSuchFieldError so the rest may go on.
    if (ids->is_parent_me == nullptr && env->ExceptionCheck()) env->ExceptionClear();
    ok = (ids->window_title = env->GetFieldID(cls, "windowTitle", "Ljava/lang/String;")) &&
         (ids->icon_hash = env->GetFieldID(cls, "iconHash", "J"));
  }
  if (!ok) {
    release_app_window_jni(env, ids);
    return -1;
  }
  return 0;
}

void release_app_window_jni(JNIEnv* env, AppWindowJniIds* ids) {
  if (ids == nullptr) return;
  if (env != nullptr && ids->app_window_class != nullptr) env->DeleteGlobalRef(ids->app_window_class);
  *ids = {};
}

jobject create_app_window(JNIEnv* env, const AppWindowJniIds* ids, const char* class_name,
                          const char* exec_path, const char* title, uint64_t icon_hash, int64_t window_handle,
                          jboolean is_parent_me) {
  if (env == nullptr || ids == nullptr || ids->app_window_class == nullptr || ids->constructor == nullptr ||
      ids->wm_class_name == nullptr || ids->exec_path == nullptr || ids->window_handle == nullptr ||
      ids->window_title == nullptr || ids->icon_hash == nullptr) {
    return nullptr;
  }
  jobject record = env->NewObject(ids->app_window_class, ids->constructor);
  if (record == nullptr) return nullptr;

  const char* const texts[3] = {class_name, exec_path, title};
  const jfieldID fields[3] = {ids->wm_class_name, ids->exec_path, ids->window_title};
  jstring strings[3] = {};
  for (int i = 0; i < 3; ++i) {
    strings[i] = env->NewStringUTF(texts[i] != nullptr ? texts[i] : "");
    if (strings[i] == nullptr && env->ExceptionCheck()) {
      for (jstring made : strings) {
        if (made != nullptr) env->DeleteLocalRef(made);
      }
      env->DeleteLocalRef(record);
      return nullptr;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (strings[i] == nullptr) continue;
    env->SetObjectField(record, fields[i], strings[i]);
    env->DeleteLocalRef(strings[i]);
  }
  env->SetLongField(record, ids->window_handle, static_cast<jlong>(window_handle));
  if (ids->is_parent_me != nullptr) env->SetBooleanField(record, ids->is_parent_me, is_parent_me);
  env->SetLongField(record, ids->icon_hash, static_cast<jlong>(icon_hash));
  return record;
}

// The natives: nothing thrown in C++ may reach the JVM.

extern "C" {

JNIEXPORT jobjectArray JNICALL
Java_quorrel_tolofront_nativeinterface_AppWindow_getCurrentAppWindows(JNIEnv* env, jclass) {
  try {
    return list_app_windows(env);
  } catch (...) {
    return nullptr;
  }
}

JNIEXPORT jlong JNICALL Java_quorrel_tolofront_nativeinterface_AppWindow_initGetCurrentAppWindow(JNIEnv* env,
                                                                                                 jclass) {
  try {
    return create_tracker(env);
  } catch (...) {
    return 0;
  }
}

JNIEXPORT jobject JNICALL Java_quorrel_tolofront_nativeinterface_AppWindow_getCurrentAppWindow(
    JNIEnv* env, jclass, jlong tracker, jlong own_window) {
  try {
    return describe_foreground_window(env, tracker, own_window);
  } catch (...) {
    return nullptr;
  }
}

JNIEXPORT void JNICALL Java_quorrel_tolofront_nativeinterface_AppWindow_releaseGetCurrentAppWindow(
    JNIEnv* env, jclass, jlong tracker) {
  try {
    release_tracker(env, tracker);
  } catch (...) {
  }
}

JNIEXPORT jobject JNICALL Java_quorrel_tolofront_nativeinterface_AppWindow_getMyselfAppWindow(JNIEnv* env,
                                                                                              jclass) {
  try {
    return describe_own_window(env);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
