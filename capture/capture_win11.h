// Window capture: one window through the capture service, stretched and
// converted on the GPU to a fixed output size, read back one frame per request.
//
// The plain function interface (capture_init ... capture_deinit) never lets an
// error escape; the internal operations below it raise PlatformError.
#ifndef TOLO_CAPTURE_WIN11_H
#define TOLO_CAPTURE_WIN11_H

#include <windows.h>

#include <d3d11.h>
#include <wrl/client.h>

#include <cstddef>
#include <cstdint>

#include "capture.h"
#include "capture_service.h"
#include "winrt_capture_abi.h"

// A failed COM or Windows Runtime call, carrying its HRESULT.
struct PlatformError {
  HRESULT code;
};

// Raises PlatformError for a failure code; success codes (S_FALSE too) pass.
void check_hresult(HRESULT hr);

// The scaler's pipeline objects, held inside CaptureContext. Members are
// released in reverse order: sampler, pixel_shader, vertex_shader.
class GpuScalerContext {
 public:
  Microsoft::WRL::ComPtr<ID3D11VertexShader> vertex_shader;
  Microsoft::WRL::ComPtr<ID3D11PixelShader> pixel_shader;
  Microsoft::WRL::ComPtr<ID3D11SamplerState> sampler;
};

// One window capture with everything it owns. Destruction releases whatever is
// still held in reverse field order (render_target first, device last).
class CaptureContext {
 public:
  Microsoft::WRL::ComPtr<ID3D11Device> device;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> immediate_context;
  GpuScalerContext scaler;
  Microsoft::WRL::ComPtr<ABI::Windows::Graphics::DirectX::Direct3D11::IDirect3DDevice> winrt_device;
  Microsoft::WRL::ComPtr<ABI::Windows::Graphics::Capture::IGraphicsCaptureItem> item;
  Microsoft::WRL::ComPtr<ABI::Windows::Graphics::Capture::IDirect3D11CaptureFramePool> frame_pool;
  Microsoft::WRL::ComPtr<ABI::Windows::Graphics::Capture::IGraphicsCaptureSession> session;
  ABI::Windows::Graphics::SizeInt32 item_size{0, 0};
  bool apartment_joined = false;
  bool started = false;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> staging;
  int32_t width = 0;
  int32_t height = 0;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  int32_t output_mode = 0;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> render_target;
  // The capture service this context was made with; not owned.
  const CaptureService* service = nullptr;

  // Releases every reference in reverse field order, as destruction does.
  void release_all();
};

// The function interface (capture_init ... capture_deinit) is in capture.h.
// Here: capture_stop prints a failing Close ("capture_stop winrt exception:
// 0x%08lx") and drops the capture all the same.

// --- Internal operations, raising PlatformError ---

Microsoft::WRL::ComPtr<ABI::Windows::Graphics::DirectX::Direct3D11::IDirect3DDevice> create_winrt_d3d_device(
    const CaptureService& service, ID3D11Device* device);
Microsoft::WRL::ComPtr<ABI::Windows::Graphics::Capture::IGraphicsCaptureItem> create_capture_item_for_hwnd(
    const CaptureService& service, HWND window);

// 0, or -1 when the texture could not be created (HRESULT printed).
int ensure_staging_texture(CaptureContext* context, int32_t w, int32_t h, DXGI_FORMAT fmt);

// 1 gives B8G8R8A8_UNORM; anything else B5G6R5_UNORM.
DXGI_FORMAT get_output_format(int32_t output_mode);

// 4 for B8G8R8A8_UNORM, 2 for B5G6R5_UNORM.
uint32_t bytes_per_pixel(DXGI_FORMAT format);

// Copies `rows` rows of `row_size` bytes, `source_pitch` apart, packed into
// `destination`.
void copy_mapped_rows(uint8_t* destination, const uint8_t* source, size_t source_pitch, size_t row_size,
                      size_t rows);

// --- GPU scaler ---

// 0, or -1 no device, -2/-3 compiling vs_main/ps_main, -4 vertex shader,
// -5 pixel shader, -6 sampler, -7 render-target texture, -8 its view.
int gpu_scaler_init(CaptureContext* context);

// 0 drawn; -1 an argument is missing; -3 no view of the frame texture.
int gpu_scale_convert_texture(GpuScalerContext* scaler, ID3D11Device* device,
                              ID3D11DeviceContext* immediate_context, ID3D11Texture2D* frame_texture);

void gpu_scaler_deinit(GpuScalerContext* scaler);

// --- Tests only ---

// Contexts made after this call use `service` (null: the real one again).
// The library itself never calls it.
void capture_install_service(const CaptureService* service);

#endif
