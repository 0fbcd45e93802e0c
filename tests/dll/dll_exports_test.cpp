// The DLL as the JVM meets it: it loads in a bare Wine prefix (no MinGW runtime
// DLLs beside it, no Windows.Graphics.Capture interop in d3d11.dll), and exports
// exactly the natives the Java classes declare, each under its JNI name.
#include "jnienv/native_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using ::testing::ContainerEq;
using ::testing::IsEmpty;

const std::vector<std::string> kDeclaredNatives = {
#include "declared_natives.inc"
};

template <class T>
const T* at_rva(HMODULE module, DWORD rva) {
  return reinterpret_cast<const T*>(reinterpret_cast<const BYTE*>(module) + rva);
}

const IMAGE_NT_HEADERS64* nt_headers(HMODULE module) {
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
  return at_rva<IMAGE_NT_HEADERS64>(module, static_cast<DWORD>(dos->e_lfanew));
}

// Names in the loaded module's export directory.
std::vector<std::string> exported_names(HMODULE module) {
  const IMAGE_DATA_DIRECTORY& dir =
      nt_headers(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::vector<std::string> names;
  if (dir.Size == 0) return names;
  auto* exports = at_rva<IMAGE_EXPORT_DIRECTORY>(module, dir.VirtualAddress);
  auto* name_rvas = at_rva<DWORD>(module, exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) names.emplace_back(at_rva<char>(module, name_rvas[i]));
  std::sort(names.begin(), names.end());
  return names;
}

// Names of the DLLs the module imports, lower case.
std::vector<std::string> imported_dlls(HMODULE module) {
  const IMAGE_DATA_DIRECTORY& dir =
      nt_headers(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::vector<std::string> dlls;
  if (dir.Size == 0) return dlls;
  for (auto* desc = at_rva<IMAGE_IMPORT_DESCRIPTOR>(module, dir.VirtualAddress); desc->Name != 0; ++desc) {
    std::string name = at_rva<char>(module, desc->Name);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    dlls.push_back(name);
  }
  return dlls;
}

class ShippedDll : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib->loaded()) << "LoadLibrary(" << lib->path() << "): " << lib->error();
  }
  HMODULE module() const { return static_cast<HMODULE>(lib->handle()); }
  jnitest::NativeLibrary* lib = &jnitest::shipped_library();
};

TEST_F(ShippedDll, LoadsWithLoadLibrary) { EXPECT_NE(module(), nullptr); }

TEST_F(ShippedDll, FindsEveryDeclaredNativeByItsJniName) {
  ASSERT_THAT(kDeclaredNatives, ::testing::Not(IsEmpty()));
  std::vector<std::string> missing;
  for (const std::string& name : kDeclaredNatives) {
    if (!lib->symbol(name.c_str())) missing.push_back(name);
  }
  EXPECT_THAT(missing, IsEmpty()) << "GetProcAddress found no export of these natives";
}

TEST_F(ShippedDll, ExportsNothingButTheDeclaredNatives) {
  EXPECT_THAT(exported_names(module()), ContainerEq(kDeclaredNatives));
}

TEST_F(ShippedDll, ImportsOnlySystemDlls) {
  // The C++ runtime and winpthread are linked in; a JVM loading the DLL has none of them.
  for (const std::string& dll : imported_dlls(module())) {
    EXPECT_TRUE(dll.find("libstdc++") == std::string::npos && dll.find("libgcc") == std::string::npos &&
                dll.find("libwinpthread") == std::string::npos)
        << "imports " << dll;
  }
}

}  // namespace
