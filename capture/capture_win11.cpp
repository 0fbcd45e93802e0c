// Window capture: the session over the capture service. Every frame goes
// through the GPU scaler (gpu_scaler.cpp) onto the output size and format.
#include "capture_win11.h"

#include <asyncinfo.h>
#include <dwmapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

using Microsoft::WRL::ComPtr;
namespace wgc = ABI::Windows::Graphics::Capture;
namespace d3d = ABI::Windows::Graphics::DirectX::Direct3D11;

namespace {

constexpr const wchar_t* kCaptureItemClass = L"Windows.Graphics.Capture.GraphicsCaptureItem";
constexpr const wchar_t* kFramePoolClass = L"Windows.Graphics.Capture.Direct3D11CaptureFramePool";
constexpr const wchar_t* kCaptureAccessClass = L"Windows.Graphics.Capture.GraphicsCaptureAccess";
// How long the start waits for the answer to the borderless request; desktop
// applications get one without a prompt.
constexpr int kAccessWaitSteps = 50;
constexpr DWORD kAccessWaitStepMs = 10;
constexpr INT32 kPoolBuffers = 2;
// Frames taken in one request while draining the pool to its newest: the
// pool's buffers, and a few that arrive into the buffers freed meanwhile.
constexpr int kMostFramesDrained = 2 * kPoolBuffers;
// After a failed rebuild of a lost device, the next attempt waits this long.
constexpr ULONGLONG kRebuildIntervalMs = 1000;

const CaptureService* installed_service = &windows_graphics_capture_service;

unsigned long hex(HRESULT hr) { return static_cast<unsigned long>(hr); }

// Closes a session or frame pool and drops it, even when Close fails.
template <typename T>
HRESULT close_and_clear(ComPtr<T>& object) {
  HRESULT hr = S_OK;
  if (object) {
    ComPtr<ABI::Windows::Foundation::IClosable> closable;
    hr = object.As(&closable);
    if (SUCCEEDED(hr)) {
      hr = closable->Close();
    }
    object.Reset();
  }
  return hr;
}

// capture_stop's steps. Every field is cleared whatever fails; the first
// failure is raised afterwards.
void stop_capture(CaptureContext& context) {
  const HRESULT session_hr = close_and_clear(context.session);
  const HRESULT pool_hr = close_and_clear(context.frame_pool);
  HRESULT closed_hr = S_OK;
  if (context.item && context.closed) {
    closed_hr = context.item->remove_Closed(context.closed_token);
  }
  context.closed.Reset();
  context.closed_token = EventRegistrationToken{};
  context.item.Reset();
  context.window = nullptr;
  context.started = false;
  check_hresult(FAILED(session_hr) ? session_hr : FAILED(pool_hr) ? pool_hr : closed_hr);
}

// A system function looked up at run time; the DLL stays loaded once loaded.
template <typename Fn>
Fn find_system_function(const wchar_t* module_name, const char* function_name) {
  HMODULE module = GetModuleHandleW(module_name);
  if (module == nullptr) {
    module = LoadLibraryExW(module_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  return module == nullptr
             ? nullptr
             : reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, function_name)));
}

HRESULT last_error_hresult() {
  const DWORD error = GetLastError();
  return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

// Windows 8 and later: looked up so that the library still loads on Windows 7.
HRESULT increment_mta_usage(CO_MTA_USAGE_COOKIE* cookie) {
  using Fn = HRESULT(WINAPI*)(CO_MTA_USAGE_COOKIE*);
  const auto increment = find_system_function<Fn>(L"combase.dll", "CoIncrementMTAUsage");
  return increment == nullptr ? last_error_hresult() : increment(cookie);
}

void decrement_mta_usage(CO_MTA_USAGE_COOKIE cookie) {
  using Fn = HRESULT(WINAPI*)(CO_MTA_USAGE_COOKIE);
  const auto decrement = find_system_function<Fn>(L"combase.dll", "CoDecrementMTAUsage");
  if (decrement != nullptr) {
    decrement(cookie);
  }
}

// Switches the calling thread to per-monitor DPI awareness for its lifetime,
// where Windows offers it (Windows 10 1607 and later).
class PerMonitorDpiScope {
 public:
  PerMonitorDpiScope() {
    using Fn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
    set_ = find_system_function<Fn>(L"user32.dll", "SetThreadDpiAwarenessContext");
    if (set_ != nullptr) {
      previous_ = set_(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
      if (previous_ == nullptr) {
        previous_ = set_(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
      }
    }
  }
  ~PerMonitorDpiScope() {
    if (previous_ != nullptr) {
      set_(previous_);
    }
  }
  PerMonitorDpiScope(const PerMonitorDpiScope&) = delete;
  PerMonitorDpiScope& operator=(const PerMonitorDpiScope&) = delete;

 private:
  DPI_AWARENESS_CONTEXT(WINAPI* set_)(DPI_AWARENESS_CONTEXT) = nullptr;
  DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

LONG width_of(const RECT& rect) { return rect.right - rect.left; }
LONG height_of(const RECT& rect) { return rect.bottom - rect.top; }

// How far a rectangle's size is from the content's.
long size_gap(const RECT& rect, ABI::Windows::Graphics::SizeInt32 content) {
  return labs(static_cast<long>(width_of(rect)) - content.Width) +
         labs(static_cast<long>(height_of(rect)) - content.Height);
}

bool same_size(ABI::Windows::Graphics::SizeInt32 a, ABI::Windows::Graphics::SizeInt32 b) {
  return a.Width == b.Width && a.Height == b.Height;
}

}  // namespace

void check_hresult(HRESULT hr) {
  if (FAILED(hr)) {
    throw PlatformError{hr};
  }
}

HRESULT STDMETHODCALLTYPE ItemClosedFlag::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  if (iid == __uuidof(IUnknown) || iid == __uuidof(IAgileObject) ||
      iid == __uuidof(wgc::IGraphicsCaptureItemClosedHandler)) {
    *out = static_cast<wgc::IGraphicsCaptureItemClosedHandler*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE ItemClosedFlag::AddRef() { return ++refs_; }

ULONG STDMETHODCALLTYPE ItemClosedFlag::Release() {
  const ULONG refs = --refs_;
  if (refs == 0) {
    delete this;
  }
  return refs;
}

HRESULT STDMETHODCALLTYPE ItemClosedFlag::Invoke(wgc::IGraphicsCaptureItem*, IInspectable*) {
  raised_.store(true);
  return S_OK;
}

void CaptureContext::release_all() {
  multithread.Reset();
  closed.Reset();
  render_target.Reset();
  staging.Reset();
  session.Reset();
  frame_pool.Reset();
  item.Reset();
  winrt_device.Reset();
  scaler.constants.Reset();
  scaler.box_shader.Reset();
  scaler.sampler.Reset();
  scaler.pixel_shader.Reset();
  scaler.vertex_shader.Reset();
  immediate_context.Reset();
  device.Reset();
}

bool measure_window(HWND window, WindowGeometry& geometry) {
  const PerMonitorDpiScope per_monitor;
  RECT client{};
  if (!GetWindowRect(window, &geometry.window) || !GetClientRect(window, &client)) {
    return false;
  }
  // Two points are a rectangle to MapWindowPoints: for a mirrored window
  // (WS_EX_LAYOUTRTL), whose client x runs from the right edge, it swaps the
  // edges back. A result of 0 is an error only with an error code set.
  SetLastError(ERROR_SUCCESS);
  if (MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&client), 2) == 0 &&
      GetLastError() != ERROR_SUCCESS) {
    return false;
  }
  if (FAILED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &geometry.frame_bounds,
                                   sizeof geometry.frame_bounds))) {
    geometry.frame_bounds = geometry.window;
  }
  geometry.client = client;
  return true;
}

RECT client_rect_in_frame(const WindowGeometry& geometry, ABI::Windows::Graphics::SizeInt32 content,
                          ABI::Windows::Graphics::SizeInt32 surface) {
  const RECT& frame = size_gap(geometry.frame_bounds, content) < size_gap(geometry.window, content)
                          ? geometry.frame_bounds
                          : geometry.window;
  const RECT client{geometry.client.left - frame.left, geometry.client.top - frame.top,
                    geometry.client.right - frame.left, geometry.client.bottom - frame.top};
  const RECT shown{0, 0, std::min(content.Width, surface.Width), std::min(content.Height, surface.Height)};
  RECT inside{};
  if (!IntersectRect(&inside, &client, &shown)) {
    return RECT{};
  }
  return inside;
}

DXGI_FORMAT get_output_format(int32_t output_mode) {
  return output_mode == 1 ? DXGI_FORMAT_B8G8R8A8_UNORM : DXGI_FORMAT_B5G6R5_UNORM;
}

uint32_t bytes_per_pixel(DXGI_FORMAT format) { return format == DXGI_FORMAT_B8G8R8A8_UNORM ? 4 : 2; }

void copy_mapped_rows(uint8_t* destination, const uint8_t* source, size_t source_pitch, size_t row_size,
                      size_t rows) {
  for (size_t y = 0; y < rows; ++y) {
    memcpy(destination + y * row_size, source + y * source_pitch, row_size);
  }
}

ComPtr<d3d::IDirect3DDevice> create_winrt_d3d_device(const CaptureService& service, ID3D11Device* device) {
  ComPtr<IDXGIDevice> dxgi_device;
  check_hresult(device->QueryInterface(__uuidof(IDXGIDevice), &dxgi_device));
  ComPtr<IInspectable> inspectable;
  check_hresult(service.create_direct3d11_device(dxgi_device.Get(), &inspectable));
  ComPtr<d3d::IDirect3DDevice> winrt_device;
  check_hresult(inspectable.As(&winrt_device));
  return winrt_device;
}

ComPtr<wgc::IGraphicsCaptureItem> create_capture_item_for_hwnd(const CaptureService& service, HWND window) {
  ComPtr<wgc::IGraphicsCaptureItemInterop> interop;
  check_hresult(service.get_activation_factory(kCaptureItemClass, __uuidof(wgc::IGraphicsCaptureItemInterop),
                                               &interop));
  ComPtr<wgc::IGraphicsCaptureItem> item;
  check_hresult(interop->CreateForWindow(window, __uuidof(wgc::IGraphicsCaptureItem), &item));
  return item;
}

int ensure_staging_texture(CaptureContext* context, int32_t w, int32_t h, DXGI_FORMAT fmt) {
  if (context->staging && w == context->width && h == context->height && fmt == context->format) {
    return 0;
  }
  context->staging.Reset();
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(w);
  desc.Height = static_cast<UINT>(h);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = fmt;
  desc.SampleDesc.Count = 1;
  desc.SampleDesc.Quality = 0;
  desc.Usage = D3D11_USAGE_STAGING;
  desc.BindFlags = 0;
  desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  desc.MiscFlags = 0;
  const HRESULT hr = context->device->CreateTexture2D(&desc, nullptr, &context->staging);
  if (FAILED(hr)) {
    printf("CreateTexture2D failed: 0x%08lx\n", hex(hr));
    return -1;
  }
  return 0;
}

namespace {

// Holds the device's multithread lock for its lifetime; nothing without one.
class DeviceLock {
 public:
  explicit DeviceLock(ID3D11Multithread* multithread) : multithread_(multithread) {
    if (multithread_ != nullptr) {
      multithread_->Enter();
    }
  }
  ~DeviceLock() {
    if (multithread_ != nullptr) {
      multithread_->Leave();
    }
  }
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

 private:
  ID3D11Multithread* multithread_;
};

// Drops every binding and submits what is pending, so that the references
// can go.
void unbind_pipeline(ID3D11DeviceContext* immediate) {
  ID3D11ShaderResourceView* no_view = nullptr;
  immediate->PSSetShaderResources(0, 1, &no_view);
  ID3D11RenderTargetView* no_target = nullptr;
  immediate->OMSetRenderTargets(1, &no_target, nullptr);
  immediate->ClearState();
  immediate->Flush();
}

// The device, its multithread protection and its Windows Runtime wrapping.
// A failing D3D11CreateDevice is returned; later failures are raised.
HRESULT create_device(CaptureContext& context) {
  const HRESULT hr =
      D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr,
                        0, D3D11_SDK_VERSION, &context.device, nullptr, &context.immediate_context);
  if (FAILED(hr)) {
    return hr;
  }
  // The free-threaded pool writes its surfaces on this device from the
  // service's own threads.
  check_hresult(context.immediate_context.As(&context.multithread));
  context.multithread->SetMultithreadProtected(TRUE);
  context.winrt_device = create_winrt_d3d_device(*context.service, context.device.Get());
  return S_OK;
}

// Everything made on the device goes, the device last.
void drop_device(CaptureContext& context) {
  if (context.immediate_context) {
    const DeviceLock lock(context.multithread.Get());
    unbind_pipeline(context.immediate_context.Get());
  }
  gpu_scaler_deinit(&context.scaler);
  context.render_target.Reset();
  context.staging.Reset();
  context.winrt_device.Reset();
  context.multithread.Reset();
  context.immediate_context.Reset();
  context.device.Reset();
}

bool is_device_loss(const CaptureContext& context, HRESULT hr) {
  return hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET ||
         (context.device && context.device->GetDeviceRemovedReason() != S_OK);
}

// The reason a device went, or E_FAIL where it did not.
HRESULT failure_of(const CaptureContext& context) {
  const HRESULT reason = context.device ? context.device->GetDeviceRemovedReason() : E_FAIL;
  return FAILED(reason) ? reason : E_FAIL;
}

// A new device with everything made on it, and the pool re-created on it.
// Raises PlatformError when a step fails; what was made stays for the next
// attempt to drop.
void rebuild_device(CaptureContext& context) {
  drop_device(context);
  check_hresult(create_device(context));
  if (gpu_scaler_init(&context) != 0 ||
      ensure_staging_texture(&context, context.width, context.height, context.format) != 0) {
    throw PlatformError{failure_of(context)};
  }
  check_hresult(context.frame_pool->Recreate(
      context.winrt_device.Get(),
      static_cast<ABI::Windows::Graphics::DirectX::DirectXPixelFormat>(context.pool_format), kPoolBuffers,
      context.item_size));
}

// After a device loss (`cause`, S_OK on a retry): 1 rebuilt, frames flow
// again from the next request; -3 not, tried again a second later at the
// earliest.
int rebuild_after_loss(CaptureContext& context, HRESULT cause) {
  const bool first = !context.device_lost;
  try {
    rebuild_device(context);
  } catch (const PlatformError& error) {
    if (first) {
      printf(
          "capture_frame: the Direct3D device was lost (0x%08lx) and could not be rebuilt (0x%08lx); "
          "trying again every second\n",
          hex(cause), hex(error.code));
    }
    context.device_lost = true;
    context.rebuild_after = GetTickCount64() + kRebuildIntervalMs;
    return -3;
  }
  if (first) {
    printf("capture_frame: the Direct3D device was lost (0x%08lx); rebuilt it\n", hex(cause));
  } else {
    printf("capture_frame: rebuilt the lost Direct3D device\n");
  }
  context.device_lost = false;
  return 1;
}

// Once per capture: frames of a window excluded from capture are black.
void report_protection(CaptureContext& context) {
  DWORD affinity = WDA_NONE;
  if (!context.protected_reported && context.service->get_display_affinity(context.window, &affinity) &&
      affinity != WDA_NONE) {
    printf("window 0x%llx is protected from capture; its frames are black\n",
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(context.window)));
    context.protected_reported = true;
  }
}

// Asks for capture without the border where the system offers it (Windows 11),
// and turns the border off. Turning it off is harmless where access was
// denied, and the capture goes on with the border where anything fails.
void request_borderless(CaptureContext& context) {
  ComPtr<wgc::IGraphicsCaptureSession3> session3;
  if (FAILED(context.session.As(&session3))) {
    return;
  }
  ComPtr<wgc::IGraphicsCaptureAccessStatics> access;
  ComPtr<IInspectable> operation;
  if (SUCCEEDED(context.service->get_activation_factory(
          kCaptureAccessClass, __uuidof(wgc::IGraphicsCaptureAccessStatics), &access)) &&
      SUCCEEDED(access->RequestAccessAsync(wgc::GraphicsCaptureAccessKind_Borderless, &operation)) &&
      operation) {
    ComPtr<IAsyncInfo> info;
    AsyncStatus status = Started;
    if (SUCCEEDED(operation.As(&info))) {
      for (int step = 0; step < kAccessWaitSteps && SUCCEEDED(info->get_Status(&status)) && status == Started;
           ++step) {
        Sleep(kAccessWaitStepMs);
      }
    }
  }
  session3->put_IsBorderRequired(false);
}

// The pool's format for the window's monitor: scRGB in R16G16B16A16_FLOAT on
// an HDR monitor, where 8-bit BGRA would clip, else BGRA. True when it changed.
bool choose_pool_format(CaptureContext& context) {
  float sdr_white = 1.0f;
  const bool hdr = context.service->get_window_hdr(context.window, &sdr_white) != FALSE;
  const int format = hdr ? ABI::Windows::Graphics::DirectX::DirectXPixelFormat_R16G16B16A16Float
                         : ABI::Windows::Graphics::DirectX::DirectXPixelFormat_B8G8R8A8UIntNormalized;
  context.monitor = MonitorFromWindow(context.window, MONITOR_DEFAULTTONEAREST);
  context.scaler.sdr_white = hdr ? sdr_white : 1.0f;
  const bool changed = format != context.pool_format;
  context.pool_format = format;
  return changed;
}

// A window moved to a monitor of the other kind gets a pool of the other format.
void follow_monitor(CaptureContext& context) {
  if (MonitorFromWindow(context.window, MONITOR_DEFAULTTONEAREST) != context.monitor &&
      choose_pool_format(context)) {
    check_hresult(context.frame_pool->Recreate(
        context.winrt_device.Get(),
        static_cast<ABI::Windows::Graphics::DirectX::DirectXPixelFormat>(context.pool_format), kPoolBuffers,
        context.item_size));
  }
}

// capture_frame's steps after its checks, raising PlatformError.
int take_frame(CaptureContext& context, const WindowGeometry& geometry, uint8_t* destination) {
  ABI::Windows::Graphics::SizeInt32 content{0, 0};
  int result = 1;
  {
    // The service writes the pool's surfaces under the same lock.
    const DeviceLock lock(context.multithread.Get());
    // Released at the end of this block, which hands the frame back to the pool.
    ComPtr<wgc::IDirect3D11CaptureFrame> frame;
    check_hresult(context.frame_pool->TryGetNextFrame(&frame));
    if (!frame) {
      return 1;
    }
    // The newest waiting frame, so that a slow poller shows the latest
    // picture; each older one goes back to the pool at once.
    for (int drained = 1; drained < kMostFramesDrained; ++drained) {
      ComPtr<wgc::IDirect3D11CaptureFrame> newer;
      check_hresult(context.frame_pool->TryGetNextFrame(&newer));
      if (!newer) {
        break;
      }
      frame = std::move(newer);
    }
    check_hresult(frame->get_ContentSize(&content));
    ComPtr<d3d::IDirect3DSurface> surface;
    check_hresult(frame->get_Surface(&surface));
    ComPtr<d3d::IDirect3DDxgiInterfaceAccess> access;
    check_hresult(surface.As(&access));
    ComPtr<ID3D11Texture2D> texture;
    check_hresult(access->GetInterface(__uuidof(ID3D11Texture2D), &texture));

    // The surface has the pool's size; only its top-left content is this
    // frame. Content larger than the surface was cropped: such a frame is
    // left out, and the pool re-created below.
    D3D11_TEXTURE2D_DESC surface_desc{};
    texture->GetDesc(&surface_desc);
    const ABI::Windows::Graphics::SizeInt32 surface_size{static_cast<INT32>(surface_desc.Width),
                                                         static_cast<INT32>(surface_desc.Height)};
    const bool cropped = content.Width > surface_size.Width || content.Height > surface_size.Height;
    const RECT source = cropped ? RECT{} : client_rect_in_frame(geometry, content, surface_size);
    if (!IsRectEmpty(&source)) {
      if (gpu_scale_convert_texture(&context.scaler, context.device.Get(), context.immediate_context.Get(),
                                    texture.Get(), &source) < 0) {
        // A removed device fails here first.
        check_hresult(context.device->GetDeviceRemovedReason());
        printf("gpu_scale_convert_texture failed\n");
        return -4;
      }
      ID3D11DeviceContext* immediate = context.immediate_context.Get();
      immediate->CopyResource(context.staging.Get(), context.render_target.Get());
      // Map waits for the draw and the copy.
      D3D11_MAPPED_SUBRESOURCE mapped{};
      check_hresult(immediate->Map(context.staging.Get(), 0, D3D11_MAP_READ, 0, &mapped));
      const size_t row_size = static_cast<size_t>(context.width) * bytes_per_pixel(context.format);
      copy_mapped_rows(destination, static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch, row_size,
                       static_cast<size_t>(context.height));
      immediate->Unmap(context.staging.Get(), 0);
      result = 0;
    }
  }

  // The pool keeps its size until re-created: later frames of a resized
  // window would otherwise be cropped, or padded with stale pixels.
  if (content.Width > 0 && content.Height > 0 && !same_size(content, context.item_size)) {
    // Such content never fits the pool's buffers, so its frames were left out above.
    if (capture_source_too_large(content.Width, content.Height)) {
      if (!same_size(content, context.refused_size)) {
        context.refused_size = content;
        printf("capture_frame: the window is %d x %d pixels, more than the %d x %d a capture takes\n",
               content.Width, content.Height, kMaxCaptureSourceSide, kMaxCaptureSourceSide);
      }
      return -3;
    }
    check_hresult(context.frame_pool->Recreate(
        context.winrt_device.Get(),
        static_cast<ABI::Windows::Graphics::DirectX::DirectXPixelFormat>(context.pool_format), kPoolBuffers,
        content));
    context.item_size = content;
  }
  if (result == 0) {
    context.refused_size = ABI::Windows::Graphics::SizeInt32{0, 0};
  }
  return result;
}

}  // namespace

void capture_install_service(const CaptureService* service) {
  installed_service = service != nullptr ? service : &windows_graphics_capture_service;
}

CaptureContext* capture_init(int32_t width, int32_t height, int32_t output_mode) {
  CaptureContext* context = nullptr;
  try {
    context = new CaptureContext();
    context->width = width;
    context->height = height;
    context->format = get_output_format(output_mode);
    context->service = installed_service;

    // Not CoInitializeEx: it fails on a thread in a single-threaded apartment,
    // and its CoUninitialize would tie the close to this thread. Every capture
    // object is agile and the pool free-threaded, so any apartment will do.
    check_hresult(increment_mta_usage(&context->mta_usage));

    const HRESULT hr = create_device(*context);
    if (FAILED(hr)) {
      printf("D3D11CreateDevice failed: 0x%08lx\n", hex(hr));
      capture_deinit(context);
      return nullptr;
    }

    const int scaler = gpu_scaler_init(context);
    if (scaler != 0) {
      printf("gpu_scaler_init failed: %d\n", scaler);
      capture_deinit(context);
      return nullptr;
    }

    context->output_mode = output_mode;

    const int staging = ensure_staging_texture(context, width, height, context->format);
    if (staging != 0) {
      printf("ensure_staging_texture failed: %d\n", staging);
      capture_deinit(context);
      return nullptr;
    }
    return context;
  } catch (const PlatformError& error) {
    printf("capture_init winrt exception: 0x%08lx\n", hex(error.code));
  } catch (const std::exception& error) {
    printf("capture_init std exception: %s\n", error.what());
  } catch (...) {
    printf("capture_init unknown exception\n");
  }
  fflush(stdout);
  capture_deinit(context);
  return nullptr;
}

int capture_start_hwnd(CaptureContext* context, HWND window) {
  if (context == nullptr || !IsWindow(window)) {
    return -1;
  }
  // A second start would drop the running session's objects unclosed.
  if (context->started) {
    return -1;
  }
  try {
    const CaptureService& service = *context->service;
    context->window = window;
    context->gone_reported = false;
    context->refused_size = ABI::Windows::Graphics::SizeInt32{0, 0};
    context->protected_reported = false;
    context->device_lost = false;
    context->pool_format = 0;
    choose_pool_format(*context);
    context->item = create_capture_item_for_hwnd(service, window);
    context->closed.Attach(new ItemClosedFlag());
    check_hresult(context->item->add_Closed(context->closed.Get(), &context->closed_token));
    check_hresult(context->item->get_Size(&context->item_size));
    // The pool's buffers take the item's size: bounded before they are made.
    if (capture_source_too_large(context->item_size.Width, context->item_size.Height)) {
      printf("capture_start_hwnd: the window is %d x %d pixels, more than the %d x %d a capture takes\n",
             context->item_size.Width, context->item_size.Height, kMaxCaptureSourceSide,
             kMaxCaptureSourceSide);
      return -2;
    }

    ComPtr<wgc::IDirect3D11CaptureFramePoolStatics2> pool_statics;
    check_hresult(service.get_activation_factory(
        kFramePoolClass, __uuidof(wgc::IDirect3D11CaptureFramePoolStatics2), &pool_statics));
    // Free-threaded: frames are taken on the caller's thread without a dispatcher queue.
    check_hresult(pool_statics->CreateFreeThreaded(
        context->winrt_device.Get(),
        static_cast<ABI::Windows::Graphics::DirectX::DirectXPixelFormat>(context->pool_format), kPoolBuffers,
        context->item_size, &context->frame_pool));
    check_hresult(context->frame_pool->CreateCaptureSession(context->item.Get(), &context->session));

    ComPtr<wgc::IGraphicsCaptureSession2> session2;
    check_hresult(context->session.As(&session2));
    check_hresult(session2->put_IsCursorCaptureEnabled(false));
    request_borderless(*context);

    check_hresult(context->session->StartCapture());
    context->started = true;
    return 0;
  } catch (const PlatformError& error) {
    printf("capture_start_hwnd failed: 0x%08lx\n", hex(error.code));
    return -2;
  }
}

int capture_frame(CaptureContext* context, uint8_t* destination) {
  if (context == nullptr || !context->started) {
    return -1;
  }
  if (destination == nullptr) {
    return -2;
  }
  try {
    // Measured before the frame is taken, so that a window closing meanwhile
    // still gets the frame it left.
    WindowGeometry geometry{};
    if (context->closed->raised() || !measure_window(context->window, geometry)) {
      if (!context->gone_reported) {
        printf("capture_frame: the captured window is gone\n");
        context->gone_reported = true;
      }
      return -3;
    }
    if (context->device_lost) {
      return GetTickCount64() < context->rebuild_after ? -3 : rebuild_after_loss(*context, S_OK);
    }
    report_protection(*context);
    follow_monitor(*context);
    return take_frame(*context, geometry, destination);
  } catch (const PlatformError& error) {
    if (is_device_loss(*context, error.code)) {
      return rebuild_after_loss(*context, error.code);
    }
    printf("capture_save_frame_bmp failed: 0x%08lx\n", hex(error.code));
    return -3;
  }
}

void capture_stop(CaptureContext* context) {
  if (context == nullptr) {
    return;
  }
  try {
    stop_capture(*context);
  } catch (const PlatformError& error) {
    printf("capture_stop winrt exception: 0x%08lx\n", hex(error.code));
    fflush(stdout);
  }
}

void capture_deinit(CaptureContext* context) {
  if (context == nullptr) {
    return;
  }
  try {
    if (context->immediate_context) {
      const DeviceLock lock(context->multithread.Get());
      unbind_pipeline(context->immediate_context.Get());
    }
    stop_capture(*context);
    gpu_scaler_deinit(&context->scaler);
    context->render_target.Reset();
    context->staging.Reset();
    context->winrt_device.Reset();
    context->multithread.Reset();
    context->immediate_context.Reset();
    context->device.Reset();
  } catch (const PlatformError& error) {
    printf("capture_deinit winrt exception: 0x%08lx\n", hex(error.code));
    fflush(stdout);
  } catch (...) {
    printf("capture_deinit unknown exception\n");
    fflush(stdout);
  }
  // After a failure too: every reference goes before the apartment may end.
  context->release_all();
  if (context->mta_usage != nullptr) {
    decrement_mta_usage(context->mta_usage);
    context->mta_usage = nullptr;
  }
  delete context;
}
