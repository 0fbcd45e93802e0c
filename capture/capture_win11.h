// Window capture: one window through the capture service, stretched and
// converted on the GPU to a fixed output size, read back one frame per request.
//
// The plain function interface (capture_init ... capture_deinit) never lets an
// error escape; the internal operations below it raise PlatformError.
#ifndef TOLO_CAPTURE_WIN11_H
#define TOLO_CAPTURE_WIN11_H

#include <windows.h>

#include <d3d11.h>
#include <d3d11_4.h>
#include <wrl/client.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "capture.h"
#include "capture_service.h"
#include "gpu_scaler.h"
#include "winrt_capture_abi.h"

// A failed COM or Windows Runtime call, carrying its HRESULT.
struct PlatformError {
  HRESULT code;
};

// Raises PlatformError for a failure code; success codes (S_FALSE too) pass.
void check_hresult(HRESULT hr);

// COM objects are released through Release, never deleted through a base.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// The handler of the capture item's Closed event. The service may raise it on
// any thread, so it is agile and only sets a flag.
class ItemClosedFlag final : public ABI::Windows::Graphics::Capture::IGraphicsCaptureItemClosedHandler {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Invoke(ABI::Windows::Graphics::Capture::IGraphicsCaptureItem* sender,
                                   IInspectable* args) override;
  bool raised() const { return raised_.load(); }

 private:
  std::atomic<ULONG> refs_{1};
  std::atomic<bool> raised_{false};
};

#pragma GCC diagnostic pop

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
  // The frame pool's buffer size: the item's size at start, then the content
  // size the pool was last re-created for.
  ABI::Windows::Graphics::SizeInt32 item_size{0, 0};
  // Holds the multithreaded apartment open for this context, whichever thread
  // closes it (CoIncrementMTAUsage); no thread's own apartment is changed.
  CO_MTA_USAGE_COOKIE mta_usage = nullptr;
  bool started = false;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> staging;
  int32_t width = 0;
  int32_t height = 0;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
  int32_t output_mode = 0;
  Microsoft::WRL::ComPtr<ID3D11Texture2D> render_target;
  // The capture service this context was made with; not owned.
  const CaptureService* service = nullptr;
  // The captured window, and whether the item reported it closed.
  HWND window = nullptr;
  Microsoft::WRL::ComPtr<ItemClosedFlag> closed;
  EventRegistrationToken closed_token{};
  bool gone_reported = false;
  // The last content size refused as too large for the pool, said once.
  ABI::Windows::Graphics::SizeInt32 refused_size{0, 0};
  // The lock of `device`, which the free-threaded pool writes its surfaces
  // under from the service's threads; held while a frame is processed.
  Microsoft::WRL::ComPtr<ID3D11Multithread> multithread;
  // The pool's pixel format (a DirectXPixelFormat), chosen at start.
  int pool_format = 0;
  // After a device loss whose rebuild failed: no new attempt before this
  // GetTickCount64 time.
  bool device_lost = false;
  uint64_t rebuild_after = 0;
  bool protected_reported = false;
  // The monitor the pool's format was chosen for (HDR or not).
  HMONITOR monitor = nullptr;

  // Releases every reference in reverse field order, as destruction does.
  void release_all();
};

// The function interface (capture_init ... capture_deinit) is in capture.h.
// Here: capture_start_hwnd picks the pool's format for the window's monitor
// (FP16 scRGB on an HDR monitor) and turns the border off where the system
// offers it. capture_frame takes the newest waiting frame and releases the
// older ones, under the device's multithread lock; re-creates the frame pool
// when the window's size, or its monitor's kind, changed; tells once per
// capture that a window's display affinity blacks its frames out; and after a
// device loss rebuilds the device, the scaler, the staging texture and the
// pool on the new device (a line printed, 1 for that call; -3 while the
// rebuild fails, retried at most once a second). capture_stop prints a failing
// Close ("capture_stop winrt exception: 0x%08lx") and drops the capture all
// the same.

// --- Internal operations, raising PlatformError ---

Microsoft::WRL::ComPtr<ABI::Windows::Graphics::DirectX::Direct3D11::IDirect3DDevice> create_winrt_d3d_device(
    const CaptureService& service, ID3D11Device* device);
Microsoft::WRL::ComPtr<ABI::Windows::Graphics::Capture::IGraphicsCaptureItem> create_capture_item_for_hwnd(
    const CaptureService& service, HWND window);

// 0, or -1 when the texture could not be created (HRESULT printed).
int ensure_staging_texture(CaptureContext* context, int32_t w, int32_t h, DXGI_FORMAT fmt);

// Where a window lies on the screen, in the pixels of the captured frames.
struct WindowGeometry {
  RECT window;        // GetWindowRect: where a Windows 10 capture starts
  RECT frame_bounds;  // DWMWA_EXTENDED_FRAME_BOUNDS: where a Windows 11 capture starts
  RECT client;        // the client area, in screen coordinates
};

// Measures the window as a per-monitor DPI aware thread sees it (physical
// pixels, like the frames), whatever the calling thread's awareness. The frame
// bounds are the window rectangle where DWM cannot tell. False once the window
// is gone.
bool measure_window(HWND window, WindowGeometry& geometry);

// The client area inside a frame whose content has size `content` in a surface
// of size `surface`, in texels. The frame starts at the window rectangle or at
// the frame bounds, whichever matches the content's size (the window rectangle
// on a tie). Clipped to the content and the surface; empty when none shows.
RECT client_rect_in_frame(const WindowGeometry& geometry, ABI::Windows::Graphics::SizeInt32 content,
                          ABI::Windows::Graphics::SizeInt32 surface);

// 1 gives B8G8R8A8_UNORM; anything else B5G6R5_UNORM.
DXGI_FORMAT get_output_format(int32_t output_mode);

// 4 for B8G8R8A8_UNORM, 2 for B5G6R5_UNORM.
uint32_t bytes_per_pixel(DXGI_FORMAT format);

// Copies `rows` rows of `row_size` bytes, `source_pitch` apart, packed into
// `destination`.
void copy_mapped_rows(uint8_t* destination, const uint8_t* source, size_t source_pitch, size_t row_size,
                      size_t rows);

// --- Tests only ---

// Contexts made after this call use `service` (null: the real one again).
// The library itself never calls it.
void capture_install_service(const CaptureService* service);

#endif
