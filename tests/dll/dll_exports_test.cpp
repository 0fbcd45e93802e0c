// The DLL as the JVM meets it: it loads in a bare Wine prefix (no MinGW runtime
// DLLs beside it, no Windows.Graphics.Capture interop in d3d11.dll), exports
// exactly the natives the Java classes declare, each under its JNI name, imports
// only allowed system DLLs, and carries its version resource.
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

TEST_F(ShippedDll, ImportsOnlyAllowedSystemDlls) {
  // The C++ runtime, winpthread and libssp are linked in; a JVM loading the DLL has none
  // of them, and a DLL outside the allowed system ones could be found beside the program.
  std::vector<std::string> allowed;
  const std::string list = TOLO_ALLOWED_DLL_IMPORTS;  // comma-separated, from the build
  for (size_t start = 0; start <= list.size();) {
    const size_t end = std::min(list.find(',', start), list.size());
    allowed.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  const std::vector<std::string> imports = imported_dlls(module());
  EXPECT_THAT(imports, ::testing::Not(IsEmpty()));
  for (const std::string& dll : imports) {
    EXPECT_THAT(allowed, ::testing::Contains(dll)) << "imports " << dll;
  }
}

// One string of the version resource's first translation.
std::wstring version_string(const std::vector<BYTE>& info, const wchar_t* name) {
  struct Translation {
    WORD language, code_page;
  };
  Translation* translation = nullptr;
  UINT size = 0;
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                      &size) ||
      size < sizeof(Translation)) {
    return L"(no translation)";
  }
  std::wstring path = L"\\StringFileInfo\\";
  for (const WORD word : {translation->language, translation->code_page}) {
    for (int shift = 12; shift >= 0; shift -= 4) path += L"0123456789abcdef"[(word >> shift) & 0xF];
  }
  path += L"\\";
  path += name;
  wchar_t* value = nullptr;
  if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &size) ||
      value == nullptr) {
    return L"(missing)";
  }
  return value;
}

TEST_F(ShippedDll, CarriesAVersionResource) {
  const std::wstring path(lib->path().begin(), lib->path().end());
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "GetFileVersionInfoSizeW: error " << GetLastError();
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  ASSERT_GE(fixed_size, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0));  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 0));  // .0.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 0));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  EXPECT_EQ(version_string(info, L"FileVersion"), L"0.1.0");
  EXPECT_EQ(version_string(info, L"ProductVersion"), L"0.1.0");
  EXPECT_EQ(version_string(info, L"ProductName"), L"tolo_backend");
  EXPECT_EQ(version_string(info, L"OriginalFilename"), L"tolo_backend-0.1.0.dll");
}

}  // namespace
