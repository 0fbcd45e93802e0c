// hidapi loads hid.dll and cfgmgr32.dll by bare name, which searches the program's
// own folder first. This program sits beside a planted hid.dll; the touch natives
// of the shipped DLL must load the system's copies instead.
#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/output_capture.h"
#include "jnienv/tolo_classes.h"

#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <string>

namespace {

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::wstring module_path(HMODULE module) {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  return lower(std::wstring(path, length));
}

std::wstring program_folder() {
  std::wstring path = module_path(nullptr);
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

class PlantedHid : public jnitest::JniTest {};

TEST_F(PlantedHid, TouchNativesLoadTheSystemCopies) {
  const std::wstring planted = program_folder() + L"hid.dll";
  ASSERT_NE(GetFileAttributesW(planted.c_str()), INVALID_FILE_ATTRIBUTES) << "the planted hid.dll is missing";
  ASSERT_EQ(GetModuleHandleW(L"hid.dll"), nullptr) << "nothing has loaded hid.dll yet";

  jnitest::NativeLibrary& lib = jnitest::shipped_library();
  ASSERT_TRUE(lib.loaded()) << lib.path() << ": " << lib.error();
  auto open = TOLO_NATIVE(lib, Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch_openDevice);
  ASSERT_NE(open, nullptr);
  jnitest::OutputCapture quiet;
  EXPECT_EQ(vm.call(open, vm.class_ref(jnitest::kTouchClass), vm.new_string("SN-NONE"), 0x1FC9, 0x8335),
            nullptr);
  quiet.finish();

  for (const wchar_t* name : {L"hid.dll", L"cfgmgr32.dll"}) {
    const HMODULE module = GetModuleHandleW(name);
    ASSERT_NE(module, nullptr) << "hidapi loaded no " << std::string(name, name + wcslen(name));
    const std::wstring path = module_path(module);
    EXPECT_EQ(path.find(program_folder()), std::wstring::npos)
        << std::string(path.begin(), path.end()) << " was loaded from the program's folder";
    EXPECT_NE(path.find(L"\\system32\\"), std::wstring::npos) << std::string(path.begin(), path.end());
  }
}

}  // namespace
