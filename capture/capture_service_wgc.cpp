// The capture service on Windows.Graphics.Capture. Both entry points are looked
// up at run time: CreateDirect3D11DeviceFromDXGIDevice is missing from older
// Windows and from Wine, and the Windows Runtime functions from Windows 7, so
// linking them would keep the whole library from loading there.
#include "capture_service.h"

#include <hstring.h>

namespace {

using CreateDeviceFromDxgiFn = HRESULT(WINAPI*)(IDXGIDevice*, IInspectable**);
using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING, REFIID, void**);
using WindowsCreateStringReferenceFn = HRESULT(WINAPI*)(PCWSTR, UINT32, HSTRING_HEADER*, HSTRING*);

HRESULT last_error_hresult() {
  const DWORD error = GetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// A system DLL stays loaded for the life of the process once loaded here.
FARPROC find_function(const wchar_t* module_name, const char* function_name) {
  HMODULE module = GetModuleHandleW(module_name);
  if (module == nullptr) {
    module = LoadLibraryExW(module_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  return module == nullptr ? nullptr : GetProcAddress(module, function_name);
}

template <typename Fn>
Fn find(const wchar_t* module_name, const char* function_name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(find_function(module_name, function_name)));
}

HRESULT create_direct3d11_device(IDXGIDevice* dxgi_device, IInspectable** device) {
  const auto create = find<CreateDeviceFromDxgiFn>(L"d3d11.dll", "CreateDirect3D11DeviceFromDXGIDevice");
  if (create == nullptr) {
    return last_error_hresult();
  }
  return create(dxgi_device, device);
}

HRESULT get_activation_factory(const wchar_t* class_id, REFIID iid, void** factory) {
  const auto make_reference =
      find<WindowsCreateStringReferenceFn>(L"combase.dll", "WindowsCreateStringReference");
  if (make_reference == nullptr) {
    return last_error_hresult();
  }
  const auto get_factory = find<RoGetActivationFactoryFn>(L"combase.dll", "RoGetActivationFactory");
  if (get_factory == nullptr) {
    return last_error_hresult();
  }
  HSTRING_HEADER header{};
  HSTRING name = nullptr;
  const HRESULT hr = make_reference(class_id, static_cast<UINT32>(wcslen(class_id)), &header, &name);
  if (FAILED(hr)) {
    return hr;
  }
  return get_factory(name, iid, factory);
}

}  // namespace

const CaptureService windows_graphics_capture_service = {
    create_direct3d11_device,
    get_activation_factory,
    GetWindowDisplayAffinity,
};
