// Window capture: the session over the capture service, and the GPU scaler that
// stretches every frame onto the output size and format.
#include "capture_win11.h"

#include <d3dcompiler.h>

#include <cstdio>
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
constexpr char kShaderSource[] = R"hlsl(
Texture2D<float4> tex0 : register(t0);
SamplerState samp0 : register(s0);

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

float4 ps_main(VS_OUT input) : SV_Target {
    return tex0.Sample(samp0, input.uv);
}
)hlsl";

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
  context.item.Reset();
  context.started = false;
  check_hresult(FAILED(session_hr) ? session_hr : pool_hr);
}

}  // namespace

void check_hresult(HRESULT hr) {
  if (FAILED(hr)) {
    throw PlatformError{hr};
  }
}

void CaptureContext::release_all() {
  render_target.Reset();
  staging.Reset();
  session.Reset();
  frame_pool.Reset();
  item.Reset();
  winrt_device.Reset();
  scaler.sampler.Reset();
  scaler.pixel_shader.Reset();
  scaler.vertex_shader.Reset();
  immediate_context.Reset();
  device.Reset();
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

    check_hresult(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    context->apartment_joined = true;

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
    context->item = create_capture_item_for_hwnd(service, window);
    check_hresult(context->item->get_Size(&context->item_size));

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
    // Released on every exit, which hands the frame back to the pool.
    ComPtr<wgc::IDirect3D11CaptureFrame> frame;
    check_hresult(context->frame_pool->TryGetNextFrame(&frame));
    if (!frame) {
      return 1;
    }
    ComPtr<d3d::IDirect3DSurface> surface;
    check_hresult(frame->get_Surface(&surface));
    ComPtr<d3d::IDirect3DDxgiInterfaceAccess> access;
    check_hresult(surface.As(&access));
    ComPtr<ID3D11Texture2D> texture;
    check_hresult(access->GetInterface(__uuidof(ID3D11Texture2D), &texture));

    if (gpu_scale_convert_texture(&context->scaler, context->device.Get(), context->immediate_context.Get(),
                                  texture.Get()) < 0) {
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
    return 0;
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
  // After a failure too: every reference goes before the apartment is left,
  // and a joined apartment is always left.
  context->release_all();
  if (context->apartment_joined) {
    CoUninitialize();
    context->apartment_joined = false;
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
  if (!compiler.compile("vs_main", "vs_4_0", vs_code)) {
    return -2;
  }
  if (!compiler.compile("ps_main", "ps_4_0", ps_code)) {
    return -3;
  }
  if (FAILED(device->CreateVertexShader(vs_code->GetBufferPointer(), vs_code->GetBufferSize(), nullptr,
                                        &scaler.vertex_shader))) {
    return -4;
  }
  if (FAILED(device->CreatePixelShader(ps_code->GetBufferPointer(), ps_code->GetBufferSize(), nullptr,
                                       &scaler.pixel_shader))) {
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

  context->render_target = target;
  return 0;
}

int gpu_scale_convert_texture(GpuScalerContext* scaler, ID3D11Device* device,
                              ID3D11DeviceContext* immediate_context, ID3D11Texture2D* frame_texture) {
  if (scaler == nullptr || device == nullptr || immediate_context == nullptr || frame_texture == nullptr) {
    return -1;
  }
  D3D11_TEXTURE2D_DESC frame_desc{};
  frame_texture->GetDesc(&frame_desc);

  D3D11_SHADER_RESOURCE_VIEW_DESC view_desc{};
  view_desc.Format = frame_desc.Format;
  view_desc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  view_desc.Texture2D.MostDetailedMip = 0;
  view_desc.Texture2D.MipLevels = 1;
  ComPtr<ID3D11ShaderResourceView> view;
  if (FAILED(device->CreateShaderResourceView(frame_texture, &view_desc, &view))) {
    return -3;
  }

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
  scaler->sampler.Reset();
  scaler->pixel_shader.Reset();
  scaler->vertex_shader.Reset();
}
