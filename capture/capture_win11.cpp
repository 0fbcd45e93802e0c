// Window capture: the session over the capture service, and the GPU scaler that
// stretches every frame onto the output size and format.
#include "capture_win11.h"

#include <d3dcompiler.h>
#include <dwmapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

using Microsoft::WRL::ComPtr;
namespace wgc = ABI::Windows::Graphics::Capture;
namespace d3d = ABI::Windows::Graphics::DirectX::Direct3D11;

namespace {

constexpr const wchar_t* kCaptureItemClass = L"Windows.Graphics.Capture.GraphicsCaptureItem";
constexpr const wchar_t* kFramePoolClass = L"Windows.Graphics.Capture.Direct3D11CaptureFramePool";
constexpr INT32 kPoolBuffers = 2;

const CaptureService* installed_service = &windows_graphics_capture_service;

unsigned long hex(HRESULT hr) { return static_cast<unsigned long>(hr); }

// The triangle's corners come from two tables; rows are picked with
// conditionals because Wine's HLSL compiler cannot index arrays dynamically.
// It has no SampleLevel, no calls of functions of one's own and miscompiles
// loops: the area mean reads its texels with Load, written out, and the
// source point is written out in both pixel shaders.
constexpr char kShaderSource[] = R"hlsl(
Texture2D<float4> tex0 : register(t0);
SamplerState samp0 : register(s0);

cbuffer ScaleConstants : register(b0) {
    float4 source_rect;  // left, top, right, bottom, in texels of the frame
    float4 texel;        // 1 / frame width, 1 / frame height, texels per output pixel in x, in y
    float2 exact;        // per axis 1 where the area mean is exact (footprint of 7 texels or less)
};

struct VS_OUT {
    float4 pos : SV_Position;
    float2 uv : TEXCOORD0;
};

static const float2 positions[3] = { float2(-1.0, -1.0), float2(-1.0, 3.0), float2(3.0, -1.0) };
static const float2 texcoords[3] = { float2(0.0, 1.0), float2(0.0, -1.0), float2(2.0, 1.0) };

VS_OUT vs_main(uint id : SV_VertexID) {
    float2 pos = positions[2];
    float2 uv = texcoords[2];
    if (id == 0) {
        pos = positions[0];
        uv = texcoords[0];
    } else if (id == 1) {
        pos = positions[1];
        uv = texcoords[1];
    }
    VS_OUT output;
    output.pos = float4(pos, 0.0, 1.0);
    output.uv = uv;
    return output;
}

// Half a texel inside the rectangle at most, so that the bilinear tap never
// reaches a texel outside it.
float4 ps_main(VS_OUT input) : SV_Target {
    float2 p = source_rect.xy + input.uv * (source_rect.zw - source_rect.xy);
    p = min(max(p, source_rect.xy + 0.5), source_rect.zw - 0.5);
    return tex0.Sample(samp0, p * texel.xy);
}

// The mean of the area under the output pixel. Per axis 8 texels: while the
// footprint spans at most 7, the 8 from its first one, each weighted by the
// part of it that the footprint covers (exactly the area mean); beyond that, 8
// texels spread evenly over it. Written out without loops, which Wine's
// compiler gets wrong.
#define ROW(row, row_weight) ((tex0.Load(int3((int)px0.x, (int)(row), 0)) * wx0.x + \
    tex0.Load(int3((int)px0.y, (int)(row), 0)) * wx0.y + \
    tex0.Load(int3((int)px0.z, (int)(row), 0)) * wx0.z + \
    tex0.Load(int3((int)px0.w, (int)(row), 0)) * wx0.w + \
    tex0.Load(int3((int)px1.x, (int)(row), 0)) * wx1.x + \
    tex0.Load(int3((int)px1.y, (int)(row), 0)) * wx1.y + \
    tex0.Load(int3((int)px1.z, (int)(row), 0)) * wx1.z + \
    tex0.Load(int3((int)px1.w, (int)(row), 0)) * wx1.w) * (row_weight))

float4 ps_box(VS_OUT input) : SV_Target {
    float2 centre = source_rect.xy + input.uv * (source_rect.zw - source_rect.xy);
    float2 a = max(centre - texel.zw * 0.5, source_rect.xy);
    float2 b = min(centre + texel.zw * 0.5, source_rect.zw);
    float2 first = floor(a);
    float2 spread = (b - a) / 8.0;
    float4 low = float4(0.0, 1.0, 2.0, 3.0);
    float4 high = float4(4.0, 5.0, 6.0, 7.0);

    float4 ex0 = first.xxxx + low;
    float4 ex1 = first.xxxx + high;
    float4 sx0 = floor(a.xxxx + (low + 0.5) * spread.xxxx);
    float4 sx1 = floor(a.xxxx + (high + 0.5) * spread.xxxx);
    float4 px0 = sx0 + exact.xxxx * (ex0 - sx0);
    float4 px1 = sx1 + exact.xxxx * (ex1 - sx1);
    float4 cx0 = min(max(min(b.xxxx, ex0 + 1.0) - max(a.xxxx, ex0), 0.0), 1.0);
    float4 cx1 = min(max(min(b.xxxx, ex1 + 1.0) - max(a.xxxx, ex1), 0.0), 1.0);
    float4 wx0 = 1.0 + exact.xxxx * (cx0 - 1.0);
    float4 wx1 = 1.0 + exact.xxxx * (cx1 - 1.0);

    float4 ey0 = first.yyyy + low;
    float4 ey1 = first.yyyy + high;
    float4 sy0 = floor(a.yyyy + (low + 0.5) * spread.yyyy);
    float4 sy1 = floor(a.yyyy + (high + 0.5) * spread.yyyy);
    float4 py0 = sy0 + exact.yyyy * (ey0 - sy0);
    float4 py1 = sy1 + exact.yyyy * (ey1 - sy1);
    float4 cy0 = min(max(min(b.yyyy, ey0 + 1.0) - max(a.yyyy, ey0), 0.0), 1.0);
    float4 cy1 = min(max(min(b.yyyy, ey1 + 1.0) - max(a.yyyy, ey1), 0.0), 1.0);
    float4 wy0 = 1.0 + exact.yyyy * (cy0 - 1.0);
    float4 wy1 = 1.0 + exact.yyyy * (cy1 - 1.0);

    float4 sum = ROW(py0.x, wy0.x) +
        ROW(py0.y, wy0.y) +
        ROW(py0.z, wy0.z) +
        ROW(py0.w, wy0.w) +
        ROW(py1.x, wy1.x) +
        ROW(py1.y, wy1.y) +
        ROW(py1.z, wy1.z) +
        ROW(py1.w, wy1.w);
    float total_x = wx0.x + wx0.y + wx0.z + wx0.w + wx1.x + wx1.y + wx1.z + wx1.w;
    float total_y = wy0.x + wy0.y + wy0.z + wy0.w + wy1.x + wy1.y + wy1.z + wy1.w;
    return sum / (total_x * total_y);
}
)hlsl";

// The layout of ScaleConstants.
struct ScaleConstants {
  float source_rect[4];
  float texel[4];
  float exact[4];
};

// The area mean is exact for footprints up to this many texels.
constexpr float kExactFootprint = 7.0f;

// Shrinking by more than this in either axis averages areas.
constexpr float kBilinearLimit = 2.0f;

// The HLSL compiler, loaded for the scaler's creation only: the library then
// loads where d3dcompiler_47.dll is missing, and blobs must go before it does.
class ShaderCompiler {
 public:
  ShaderCompiler() : module_(LoadLibraryExW(L"d3dcompiler_47.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    if (module_ != nullptr) {
      compile_ =
          reinterpret_cast<pD3DCompile>(reinterpret_cast<void*>(GetProcAddress(module_, "D3DCompile")));
    }
  }
  ~ShaderCompiler() {
    if (module_ != nullptr) {
      FreeLibrary(module_);
    }
  }
  ShaderCompiler(const ShaderCompiler&) = delete;
  ShaderCompiler& operator=(const ShaderCompiler&) = delete;

  bool compile(const char* entry_point, const char* profile, ComPtr<ID3DBlob>& code) const {
    if (compile_ == nullptr) {
      return false;
    }
    ComPtr<ID3DBlob> errors;
    return SUCCEEDED(compile_(kShaderSource, sizeof kShaderSource - 1, nullptr, nullptr, nullptr, entry_point,
                              profile, 0, 0, &code, &errors));
  }

 private:
  HMODULE module_;
  pD3DCompile compile_ = nullptr;
};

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

    const HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                                         D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION,
                                         &context->device, nullptr, &context->immediate_context);
    if (FAILED(hr)) {
      printf("D3D11CreateDevice failed: 0x%08lx\n", hex(hr));
      capture_deinit(context);
      return nullptr;
    }

    context->winrt_device = create_winrt_d3d_device(*context->service, context->device.Get());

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
        ABI::Windows::Graphics::DirectX::DirectXPixelFormat_B8G8R8A8UIntNormalized, kPoolBuffers,
        context->item_size, &context->frame_pool));
    check_hresult(context->frame_pool->CreateCaptureSession(context->item.Get(), &context->session));

    ComPtr<wgc::IGraphicsCaptureSession2> session2;
    check_hresult(context->session.As(&session2));
    check_hresult(session2->put_IsCursorCaptureEnabled(false));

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

    ABI::Windows::Graphics::SizeInt32 content{0, 0};
    int result = 1;
    {
      // Released at the end of this block, which hands the frame back to the pool.
      ComPtr<wgc::IDirect3D11CaptureFrame> frame;
      check_hresult(context->frame_pool->TryGetNextFrame(&frame));
      if (!frame) {
        return 1;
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
        if (gpu_scale_convert_texture(&context->scaler, context->device.Get(),
                                      context->immediate_context.Get(), texture.Get(), &source) < 0) {
          printf("gpu_scale_convert_texture failed\n");
          return -4;
        }
        ID3D11DeviceContext* immediate = context->immediate_context.Get();
        immediate->CopyResource(context->staging.Get(), context->render_target.Get());
        // Map waits for the draw and the copy.
        D3D11_MAPPED_SUBRESOURCE mapped{};
        check_hresult(immediate->Map(context->staging.Get(), 0, D3D11_MAP_READ, 0, &mapped));
        const size_t row_size = static_cast<size_t>(context->width) * bytes_per_pixel(context->format);
        copy_mapped_rows(destination, static_cast<const uint8_t*>(mapped.pData), mapped.RowPitch, row_size,
                         static_cast<size_t>(context->height));
        immediate->Unmap(context->staging.Get(), 0);
        result = 0;
      }
    }

    // The pool keeps its size until re-created: later frames of a resized
    // window would otherwise be cropped, or padded with stale pixels.
    if (content.Width > 0 && content.Height > 0 && !same_size(content, context->item_size)) {
      // Such content never fits the pool's buffers, so its frames were left out above.
      if (capture_source_too_large(content.Width, content.Height)) {
        if (!same_size(content, context->refused_size)) {
          context->refused_size = content;
          printf("capture_frame: the window is %d x %d pixels, more than the %d x %d a capture takes\n",
                 content.Width, content.Height, kMaxCaptureSourceSide, kMaxCaptureSourceSide);
        }
        return -3;
      }
      check_hresult(context->frame_pool->Recreate(
          context->winrt_device.Get(),
          ABI::Windows::Graphics::DirectX::DirectXPixelFormat_B8G8R8A8UIntNormalized, kPoolBuffers, content));
      context->item_size = content;
    }
    if (result == 0) {
      context->refused_size = ABI::Windows::Graphics::SizeInt32{0, 0};
    }
    return result;
  } catch (const PlatformError& error) {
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
      ID3D11DeviceContext* immediate = context->immediate_context.Get();
      ID3D11ShaderResourceView* no_view = nullptr;
      immediate->PSSetShaderResources(0, 1, &no_view);
      ID3D11RenderTargetView* no_target = nullptr;
      immediate->OMSetRenderTargets(1, &no_target, nullptr);
      immediate->ClearState();
      immediate->Flush();
    }
    stop_capture(*context);
    gpu_scaler_deinit(&context->scaler);
    context->render_target.Reset();
    context->staging.Reset();
    context->winrt_device.Reset();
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

int gpu_scaler_init(CaptureContext* context) {
  if (context == nullptr || !context->device) {
    return -1;
  }
  ID3D11Device* device = context->device.Get();
  GpuScalerContext& scaler = context->scaler;

  // Declared before the blobs so that they are released first.
  const ShaderCompiler compiler;
  ComPtr<ID3DBlob> vs_code;
  ComPtr<ID3DBlob> ps_code;
  ComPtr<ID3DBlob> box_code;
  if (!compiler.compile("vs_main", "vs_4_0", vs_code)) {
    return -2;
  }
  if (!compiler.compile("ps_main", "ps_4_0", ps_code) || !compiler.compile("ps_box", "ps_4_0", box_code)) {
    return -3;
  }
  if (FAILED(device->CreateVertexShader(vs_code->GetBufferPointer(), vs_code->GetBufferSize(), nullptr,
                                        &scaler.vertex_shader))) {
    return -4;
  }
  if (FAILED(device->CreatePixelShader(ps_code->GetBufferPointer(), ps_code->GetBufferSize(), nullptr,
                                       &scaler.pixel_shader)) ||
      FAILED(device->CreatePixelShader(box_code->GetBufferPointer(), box_code->GetBufferSize(), nullptr,
                                       &scaler.box_shader))) {
    return -5;
  }

  D3D11_SAMPLER_DESC sampler_desc{};
  sampler_desc.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
  sampler_desc.AddressU = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler_desc.AddressV = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler_desc.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
  sampler_desc.MipLODBias = 0.0f;
  sampler_desc.MaxAnisotropy = 0;
  sampler_desc.ComparisonFunc = D3D11_COMPARISON_NEVER;
  sampler_desc.MinLOD = 0.0f;
  sampler_desc.MaxLOD = D3D11_FLOAT32_MAX;
  if (FAILED(device->CreateSamplerState(&sampler_desc, &scaler.sampler))) {
    return -6;
  }

  // Wine's Direct3D accepts a negative size as a huge unsigned one, which the
  // row copy would then run past the caller's buffer; Windows refuses it here.
  if (context->width <= 0 || context->height <= 0) {
    return -7;
  }
  D3D11_TEXTURE2D_DESC target_desc{};
  target_desc.Width = static_cast<UINT>(context->width);
  target_desc.Height = static_cast<UINT>(context->height);
  target_desc.MipLevels = 1;
  target_desc.ArraySize = 1;
  target_desc.Format = context->format;
  target_desc.SampleDesc.Count = 1;
  target_desc.SampleDesc.Quality = 0;
  target_desc.Usage = D3D11_USAGE_DEFAULT;
  target_desc.BindFlags = D3D11_BIND_RENDER_TARGET;
  target_desc.CPUAccessFlags = 0;
  target_desc.MiscFlags = 0;
  ComPtr<ID3D11Texture2D> target;
  if (FAILED(device->CreateTexture2D(&target_desc, nullptr, &target))) {
    return -7;
  }
  // Not kept: the binding below holds it for the life of the device context.
  ComPtr<ID3D11RenderTargetView> target_view;
  if (FAILED(device->CreateRenderTargetView(target.Get(), nullptr, &target_view))) {
    return -8;
  }
  D3D11_BUFFER_DESC constants_desc{};
  constants_desc.ByteWidth = sizeof(ScaleConstants);
  constants_desc.Usage = D3D11_USAGE_DEFAULT;
  constants_desc.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
  if (FAILED(device->CreateBuffer(&constants_desc, nullptr, &scaler.constants))) {
    return -9;
  }
  scaler.width = context->width;
  scaler.height = context->height;

  ID3D11DeviceContext* immediate = context->immediate_context.Get();
  ID3D11RenderTargetView* targets[] = {target_view.Get()};
  immediate->OMSetRenderTargets(1, targets, nullptr);
  D3D11_VIEWPORT viewport{};
  viewport.TopLeftX = 0.0f;
  viewport.TopLeftY = 0.0f;
  viewport.Width = static_cast<float>(context->width);
  viewport.Height = static_cast<float>(context->height);
  viewport.MinDepth = 0.0f;
  viewport.MaxDepth = 1.0f;
  immediate->RSSetViewports(1, &viewport);
  immediate->IASetInputLayout(nullptr);
  immediate->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
  immediate->VSSetShader(scaler.vertex_shader.Get(), nullptr, 0);
  immediate->PSSetShader(scaler.pixel_shader.Get(), nullptr, 0);
  ID3D11SamplerState* samplers[] = {scaler.sampler.Get()};
  immediate->PSSetSamplers(0, 1, samplers);
  ID3D11Buffer* constant_buffers[] = {scaler.constants.Get()};
  immediate->PSSetConstantBuffers(0, 1, constant_buffers);

  context->render_target = target;
  return 0;
}

int gpu_scale_convert_texture(GpuScalerContext* scaler, ID3D11Device* device,
                              ID3D11DeviceContext* immediate_context, ID3D11Texture2D* frame_texture,
                              const RECT* source) {
  if (scaler == nullptr || device == nullptr || immediate_context == nullptr || frame_texture == nullptr ||
      !scaler->constants || scaler->width <= 0 || scaler->height <= 0) {
    return -1;
  }
  D3D11_TEXTURE2D_DESC frame_desc{};
  frame_texture->GetDesc(&frame_desc);
  const RECT whole{0, 0, static_cast<LONG>(frame_desc.Width), static_cast<LONG>(frame_desc.Height)};
  const RECT area = source != nullptr ? *source : whole;
  RECT inside{};
  if (IsRectEmpty(&area) || !IntersectRect(&inside, &area, &whole) || !EqualRect(&inside, &area)) {
    return -1;
  }

  D3D11_SHADER_RESOURCE_VIEW_DESC view_desc{};
  view_desc.Format = frame_desc.Format;
  view_desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  view_desc.Texture2D.MostDetailedMip = 0;
  view_desc.Texture2D.MipLevels = 1;
  ComPtr<ID3D11ShaderResourceView> view;
  if (FAILED(device->CreateShaderResourceView(frame_texture, &view_desc, &view))) {
    return -3;
  }

  // Footprints under one texel are widened to one: a one-texel box is the
  // same linear interpolation as the bilinear tap.
  const float footprint_x =
      std::max(1.0f, static_cast<float>(width_of(area)) / static_cast<float>(scaler->width));
  const float footprint_y =
      std::max(1.0f, static_cast<float>(height_of(area)) / static_cast<float>(scaler->height));
  const ScaleConstants constants = {
      {static_cast<float>(area.left), static_cast<float>(area.top), static_cast<float>(area.right),
       static_cast<float>(area.bottom)},
      {1.0f / static_cast<float>(frame_desc.Width), 1.0f / static_cast<float>(frame_desc.Height), footprint_x,
       footprint_y},
      {footprint_x <= kExactFootprint ? 1.0f : 0.0f, footprint_y <= kExactFootprint ? 1.0f : 0.0f, 0.0f,
       0.0f},
  };
  immediate_context->UpdateSubresource(scaler->constants.Get(), 0, nullptr, &constants, 0, 0);
  const bool shrinks_much = footprint_x > kBilinearLimit || footprint_y > kBilinearLimit;
  immediate_context->PSSetShader(shrinks_much ? scaler->box_shader.Get() : scaler->pixel_shader.Get(),
                                 nullptr, 0);

  ID3D11ShaderResourceView* views[] = {view.Get()};
  immediate_context->PSSetShaderResources(0, 1, views);
  immediate_context->Draw(3, 0);
  // The pipeline must not keep the frame, or the pool could not reuse it.
  ID3D11ShaderResourceView* no_view = nullptr;
  immediate_context->PSSetShaderResources(0, 1, &no_view);
  return 0;
}

void gpu_scaler_deinit(GpuScalerContext* scaler) {
  if (scaler == nullptr) {
    return;
  }
  scaler->constants.Reset();
  scaler->box_shader.Reset();
  scaler->sampler.Reset();
  scaler->pixel_shader.Reset();
  scaler->vertex_shader.Reset();
}
