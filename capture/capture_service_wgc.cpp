// The capture service on Windows.Graphics.Capture. Both entry points are looked
// up at run time: CreateDirect3D11DeviceFromDXGIDevice is missing from older
// Windows and from Wine, and the Windows Runtime functions from Windows 7, so
// linking them would keep the whole library from loading there.
#include "capture_service.h"

#include <dxgi1_6.h>
#include <hstring.h>
#include <wrl/client.h>

#include <cwchar>
#include <vector>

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

// The SDR white level of the display behind `monitor`, in scRGB units: its
// SDRWhiteLevel is a multiple of 80 nits times 1000 (Windows 10 1709 and
// later). 1 where Windows cannot tell.
float sdr_white_of(HMONITOR monitor) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  UINT32 path_count = 0;
  UINT32 mode_count = 0;
  if (!GetMonitorInfoW(monitor, &info) ||
      GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &path_count, &mode_count) != ERROR_SUCCESS) {
    return 1.0f;
  }
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
  if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &path_count, paths.data(), &mode_count, modes.data(),
                         nullptr) != ERROR_SUCCESS) {
    return 1.0f;
  }
  for (UINT32 i = 0; i < path_count; ++i) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof source;
    source.header.adapterId = paths[i].sourceInfo.adapterId;
    source.header.id = paths[i].sourceInfo.id;
    if (DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS ||
        wcscmp(source.viewGdiDeviceName, info.szDevice) != 0) {
      continue;
    }
    DISPLAYCONFIG_SDR_WHITE_LEVEL white{};
    white.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL;
    white.header.size = sizeof white;
    white.header.adapterId = paths[i].targetInfo.adapterId;
    white.header.id = paths[i].targetInfo.id;
    if (DisplayConfigGetDeviceInfo(&white.header) == ERROR_SUCCESS && white.SDRWhiteLevel > 0) {
      return static_cast<float>(white.SDRWhiteLevel) / 1000.0f;
    }
  }
  return 1.0f;
}

BOOL get_window_hdr(HWND window, float* sdr_white) {
  *sdr_white = 1.0f;
  const HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
  Microsoft::WRL::ComPtr<IDXGIFactory1> factory;
  if (monitor == nullptr || FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), &factory))) {
    return FALSE;
  }
  Microsoft::WRL::ComPtr<IDXGIAdapter1> adapter;
  for (UINT a = 0; factory->EnumAdapters1(a, &adapter) != DXGI_ERROR_NOT_FOUND; ++a) {
    Microsoft::WRL::ComPtr<IDXGIOutput> output;
    for (UINT o = 0; adapter->EnumOutputs(o, &output) != DXGI_ERROR_NOT_FOUND; ++o) {
      DXGI_OUTPUT_DESC desc{};
      if (FAILED(output->GetDesc(&desc)) || desc.Monitor != monitor) {
        continue;
      }
      Microsoft::WRL::ComPtr<IDXGIOutput6> output6;
      DXGI_OUTPUT_DESC1 desc1{};
      if (FAILED(output.As(&output6)) || FAILED(output6->GetDesc1(&desc1)) ||
          desc1.ColorSpace != DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020) {
        return FALSE;
      }
      *sdr_white = sdr_white_of(monitor);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

const CaptureService windows_graphics_capture_service = {
    create_direct3d11_device,
    get_activation_factory,
    GetWindowDisplayAffinity,
    get_window_hdr,
};
