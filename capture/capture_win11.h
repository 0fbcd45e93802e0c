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

// --- The function interface ---

// A new context capturing at `width` x `height` in `output_mode` (1: BGRA,
// 4 bytes per pixel; anything else: RGB565, 2 bytes), or null (reason printed).
// Joins the calling thread to the multithreaded apartment until capture_deinit.
CaptureContext* capture_init(int32_t width, int32_t height, int32_t output_mode);

// 0 started; -1 no context, the handle is not a window, or a capture is
// already running (it is left untouched); -2 the capture service refused
// (HRESULT printed).
int capture_start_hwnd(CaptureContext* context, HWND window);

// 0 a new frame was written to `destination` (width x height x bytes per pixel,
// rows packed, top row first); 1 no new frame, destination untouched; -1 no
// context or not started; -2 no destination; -3 a platform call failed;
// -4 the scaler failed. Never waits for a frame.
int capture_frame(CaptureContext* context, uint8_t* destination);

// Ends the capture and keeps device, scaler and staging texture; harmless on
// null or on a stopped context. A failing Close is printed ("capture_stop winrt
// exception: 0x%08lx") and the capture is dropped all the same.
void capture_stop(CaptureContext* context);

// Stops, releases everything, leaves the apartment and frees the context.
// Must run on the thread that ran capture_init.
void capture_deinit(CaptureContext* context);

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
