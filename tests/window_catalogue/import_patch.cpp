/*
 * Locates, in a loaded module's PE import table, the address slot bound for one function imported
 * by name from one DLL. It swaps a replacement pointer into that slot and puts the saved original
 * back on destruction. Each write briefly makes the slot read-write and then restores its previous
 * protection.
 */
#include "import_patch.h"

#include <cstdint>
#include <cstring>

namespace {

void write_slot(void** slot, void* value) {
  DWORD old_protection = 0;
  // If the protection cannot be changed, the slot is left untouched.
  if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old_protection)) return;
  *slot = value;
  VirtualProtect(slot, sizeof *slot, old_protection, &old_protection);
}

}  // namespace

// DLL names match case-insensitively, function names exactly, and ordinal imports are skipped.
// With no match, slot_ stays null and active() is false.
ImportPatch::ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement) {
  auto* base = reinterpret_cast<uint8_t*>(module);
  if (base == nullptr) return;
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      // The name list and the slot list run in parallel, so this slot holds the address bound for
      // the matched name.
      slot_ = reinterpret_cast<void**>(&slots->u1.Function);
      original_ = *slot_;
      write_slot(slot_, replacement);
      return;
    }
  }
}

ImportPatch::~ImportPatch() {
  if (slot_ != nullptr) write_slot(slot_, original_);
}
