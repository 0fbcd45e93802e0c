// Loads the shipped library (tolo_backend-0.1.0.dll, libtolo_backend.so) the way the
// JVM does and finds natives by their JNI names, so tests drive what ships.
//
//   jnitest::NativeLibrary lib;  // the shipped library of this build
//   auto open = TOLO_NATIVE(lib, Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen_openDevice);
//   ASSERT_NE(open, nullptr);
//   jobject screen = vm.call(open, vm.class_ref(jnitest::kScreenClass), vm.new_string("SN1"));
#pragma once

#include <string>

namespace jnitest {

// Path of the library the build produced ($<TARGET_FILE:tolo_backend>); the
// environment variable TOLO_BACKEND_LIBRARY overrides it.
std::string shipped_library_path();

class NativeLibrary {
 public:
  NativeLibrary();  // the shipped library
  explicit NativeLibrary(const std::string& path);
  ~NativeLibrary();
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // Why loading failed (system error text); empty when loaded.
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  // The module handle (HMODULE on Windows, dlopen handle elsewhere).
  void* handle() const { return handle_; }

  void* symbol(const char* name) const;
  template <class F>
  F* function(const char* name) const {
    return reinterpret_cast<F*>(symbol(name));
  }

 private:
  std::string path_;
  std::string error_;
  void* handle_ = nullptr;
};

// The shipped library, loaded once for the whole test program and never unloaded,
// as a JVM keeps it: hidapi holds a process-wide libusb context from the first
// panel on, which unloading would strand (LeakSanitizer reports it as lost).
NativeLibrary& shipped_library();

}  // namespace jnitest

// A native of `lib` by its JNI name, typed from its declaration in the generated
// headers; null when the library does not export it. `name` may itself be a macro.
#define TOLO_NATIVE(lib, name) TOLO_NATIVE_EXPANDED_(lib, name)
#define TOLO_NATIVE_EXPANDED_(lib, name) ((lib).function<decltype(name)>(#name))

// Declares `member`, a pointer to the native `name` of `lib` (TOLO_NATIVE):
//   TOLO_NATIVE_MEMBER(lib, open, Java_quorrel_tolofront_nativeinterface_TouchWindow_open);
#define TOLO_NATIVE_MEMBER(lib, member, name) decltype(&name) member = TOLO_NATIVE(lib, name)
