#include "jnienv/native_library.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace jnitest {

std::string shipped_library_path() {
  if (const char* path = std::getenv("TOLO_BACKEND_LIBRARY"); path && *path) return path;
  return TOLO_BACKEND_LIBRARY;
}

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  wide.resize(wide.size() - 1);
  return wide;
}

// The build passes a Unix path when cross-building; under Wine, kernel32 maps it to
// the DOS path of the same file.
std::wstring system_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return widen(path);
  using ToDos = WCHAR*(CDECL*)(const char*);
  auto to_dos = reinterpret_cast<ToDos>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (!to_dos) return widen(path);
  WCHAR* dos = to_dos(path.c_str());
  if (!dos) return widen(path);
  std::wstring result(dos);
  HeapFree(GetProcessHeap(), 0, dos);
  return result;
}

std::string last_error_text() {
  DWORD code = GetLastError();
  char buf[512] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                 sizeof buf, nullptr);
  return "error " + std::to_string(code) + ": " + buf;
}

}  // namespace

NativeLibrary::NativeLibrary(const std::string& path) : path_(path) {
  handle_ = reinterpret_cast<void*>(LoadLibraryW(system_path(path).c_str()));
  if (!handle_) error_ = last_error_text();
}

NativeLibrary::~NativeLibrary() {
  if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
}

void* NativeLibrary::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

#else

NativeLibrary::NativeLibrary(const std::string& path) : path_(path) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    error_ = why ? why : "dlopen failed";
  }
}

NativeLibrary::~NativeLibrary() {
  if (handle_) dlclose(handle_);
}

void* NativeLibrary::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

#endif

NativeLibrary::NativeLibrary() : NativeLibrary(shipped_library_path()) {}

NativeLibrary& shipped_library() {
  static NativeLibrary* const library = new NativeLibrary();
  return *library;
}

}  // namespace jnitest
