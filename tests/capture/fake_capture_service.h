// A capture service of the tests' own in place of Windows.Graphics.Capture:
// capture items, frame pools, sessions and frames as COM objects that hand out
// Direct3D 11 textures the tests drew themselves, or copied from a real window
// with GDI. Every object counts itself, so a test can show that the session
// released every reference it took. Any step can be made to fail.
//
// It behaves as the service is documented to, unkind parts included:
// - GraphicsCaptureItem.Size, "the size of the target of the capture", is the
//   whole window rectangle as GetWindowRect reports it, title bar and frame
//   included, as on Windows 10 (where it takes in the invisible resize borders;
//   Windows 11 starts at DWMWA_EXTENDED_FRAME_BOUNDS instead).
// - A window's frame is the whole window, non-client area included, as the
//   screen shows it: a mirrored (WS_EX_LAYOUTRTL) window is not flipped back
//   ("Window Layout and Mirroring": its DC is right-to-left, which a copy
//   into a left-to-right DC would undo).
// - Direct3D11CaptureFramePool.CreateFreeThreaded and .Recreate take "the size
//   of each buffer": every surface has the pool's size, whatever the window's
//   size now. The frame is drawn into its top-left corner, cropped to the
//   surface; the rest keeps what the buffer held before (kStale in a new one).
//   Buffers are reused in turn, numberOfBuffers of them.
// - Direct3D11CaptureFrame.ContentSize is "the content size at the time the
//   frame was rendered", which may differ from the surface's size either way.
// - Only Recreate changes the size of later surfaces.
// - No frames come while the window is minimised (IsIconic): the service renders
//   none (robmikh/Win32CaptureSample issue 13 restores a window to capture it).
// - GraphicsCaptureItem.Closed, "raised when the target of the capture has been
//   closed", is raised on a thread of the frame source's own (a free-threaded
//   pool raises its events on a worker thread), once the window is found gone;
//   no frames come after it.
// - Frames arrive on their own, not when asked for: CreateFreeThreaded makes a
//   pool whose events come on "the frame pool's internal worker thread", and
//   the service writes the surfaces on the application's device from its own
//   threads, which is why Microsoft's Direct3D 11 multithreading guidance
//   (ID3D11Multithread) asks for the device's lock. Here a worker thread of
//   the pool's own draws each frame under that lock, and the pool records
//   whether the device was protected when it was made (or re-created).
// - A pool holds at most numberOfBuffers frames ("the number of buffers in
//   which to store captured frames"); TryGetNextFrame gives the oldest waiting
//   one, and a buffer is free again only once its frame is released. A frame
//   arriving while every buffer is held is dropped: the newest is lost, the
//   unkind case for a slow poller.
// - HDR monitors: the pool's pixel format is whatever the application asked
//   for (B8G8R8A8UIntNormalized or R16G16B16A16Float, DirectXPixelFormat);
//   in FP16 the surfaces hold scRGB, linear, 1.0 at 80 nits and SDR white at
//   the monitor's SDR white level (DISPLAYCONFIG_SDR_WHITE_LEVEL), values
//   above 1 included. Wine reports no HDR output, so the monitor's state is
//   set here (hdr_monitor, sdr_white) and read through get_window_hdr.
// - Borderless capture (Windows 11): GraphicsCaptureSession.IsBorderRequired
//   and GraphicsCaptureAccess.RequestAccessAsync(Borderless). Setting the
//   property to false takes the border away only once access was granted; it
//   is accepted all the same while the request is unanswered or was denied,
//   and the border stays. Windows 10 lacks the class and the interface.
// - A window whose display affinity is not WDA_NONE (SetWindowDisplayAffinity:
//   WDA_MONITOR "appears with no content" elsewhere, WDA_EXCLUDEFROMCAPTURE
//   "does not appear at all") comes out as opaque black frames; nothing else
//   tells the capturer. Wine keeps no display affinity, so the tests set it
//   here (set_display_affinity) and the service's get_display_affinity reads it.
// - Device loss (DXGI_ERROR_DEVICE_REMOVED 0x887A0005; Direct3D's "Handle
//   device removed scenarios" guide): once lost, the pool's frames cannot be
//   reached, TryGetNextFrame (or the surface's interface) fails with it, no
//   frame arrives, and Recreate with the same device fails too, until
//   Recreate arrives with another device (Direct3D11CaptureFramePool.Recreate
//   takes the device).
#ifndef TOLO_TESTS_FAKE_CAPTURE_SERVICE_H
#define TOLO_TESTS_FAKE_CAPTURE_SERVICE_H

#include <windows.h>

#include <d3d11.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "capture_service.h"
#include "winrt_capture_abi.h"

namespace fake {

// HRESULT of a call on a closed Windows Runtime object.
constexpr HRESULT kClosed = static_cast<HRESULT>(0x80000013);

// What the pool's buffers hold before any frame was drawn into them.
constexpr uint32_t kStale = 0xFFFF00FFu;  // opaque magenta, BGRA

// One frame arriving in the pool: content drawn from `pixels` (BGRA words, top
// row first, `width` x `height`, the window as a whole), or, when `window` is
// set, the whole window at the moment the frame arrives (no frame once the
// window is gone). `bind_flags` other than the default give the frame a
// surface of its own with those flags (one no view can be made of).
struct FrameSpec {
  UINT width = 0;
  UINT height = 0;
  std::vector<uint32_t> pixels;
  UINT bind_flags = D3D11_BIND_SHADER_RESOURCE;
  HWND window = nullptr;
  // The ContentSize the frame reports when set, in place of width x height: the
  // content of a window grown since, of which the surface shows a corner.
  ABI::Windows::Graphics::SizeInt32 content{0, 0};
  // For a pool in R16G16B16A16_FLOAT: the content as scRGB, red, green, blue
  // and alpha per pixel. Without it `pixels` (sRGB) are turned into scRGB with
  // SDR white at the monitor's SDR white level, as an HDR desktop shows them.
  std::vector<float> scrgb;
};

// A failure HRESULT per step (S_OK: the step works).
struct Failures {
  HRESULT create_device = S_OK;
  HRESULT item_factory = S_OK;
  HRESULT create_for_window = S_OK;
  HRESULT get_size = S_OK;
  HRESULT pool_factory = S_OK;
  HRESULT create_free_threaded = S_OK;
  HRESULT create_session = S_OK;
  HRESULT session2 = S_OK;  // QueryInterface for IGraphicsCaptureSession2
  HRESULT put_cursor = S_OK;
  HRESULT session3 = S_OK;      // QueryInterface for IGraphicsCaptureSession3 (Windows 10)
  HRESULT access_class = S_OK;  // the GraphicsCaptureAccess factory (Windows 10)
  HRESULT put_border = S_OK;
  HRESULT start = S_OK;
  HRESULT try_get_next_frame = S_OK;
  HRESULT get_surface = S_OK;
  HRESULT surface_interface = S_OK;  // IDirect3DDxgiInterfaceAccess::GetInterface
  HRESULT close_session = S_OK;
  HRESULT close_pool = S_OK;
  bool throw_in_create_for_window = false;  // a C++ exception, not an HRESULT
};

// What the session asked of the service.
struct Record {
  int devices_wrapped = 0;  // create_direct3d11_device calls
  HWND item_window = nullptr;
  ABI::Windows::Graphics::SizeInt32 pool_size{0, 0};
  int pool_format = 0;
  INT32 pool_buffers = 0;
  int cursor_capture = -1;  // -1 never set
  int starts = 0;
  int session_closes = 0;
  int pool_closes = 0;
  int frames_taken = 0;
  int recreates = 0;
  ABI::Windows::Graphics::SizeInt32 recreate_size{0, 0};
  int recreate_format = 0;
  INT32 recreate_buffers = 0;
  bool recreate_same_device = false;
  int closed_handlers = 0;  // registered and not removed
  int closed_raised = 0;
  int frames_dropped = 0;  // arrived while every buffer was held
  int access_requests = 0;
  int access_kind = -1;
  int border_required = -1;  // -1 never set
  bool border_drawn = true;
  // Multithread protection of the device when the pool was made, and when it
  // was last re-created.
  bool pool_device_protected = false;
  bool recreate_device_protected = false;
};

// The installed state of the frame source; reset() before each test.
struct FrameSource {
  Failures fail;
  Record record;
  // Frames pushed before a pool started; they arrive when it starts.
  std::deque<FrameSpec> frames;
  // Runs inside the frame's Surface call, e.g. to destroy the window mid-frame.
  std::function<void()> during_surface;
  bool device_loss_at_surface = false;
  // The answer to GraphicsCaptureAccess.RequestAccessAsync: whether the
  // operation has completed (AsyncStatus: 0 started, 1 completed) and whether
  // it granted access.
  int access_status = 1;
  bool access_granted = true;
  // The monitor showing the captured window: HDR or not, and its SDR white
  // level in scRGB units.
  bool hdr_monitor = false;
  float sdr_white = 1.0f;

  void reset();
  // The frame arrives now in the started pool (or when one starts).
  void push(FrameSpec frame);
  // Removes the device of every pool now: TryGetNextFrame fails with
  // DXGI_ERROR_DEVICE_REMOVED, or with `at_surface` the surface's
  // GetInterface, until the pool is re-created on another device.
  void lose_device(bool at_surface = false);
  // What get_display_affinity answers for `window` from now on.
  void set_display_affinity(HWND window, DWORD affinity);
  std::map<HWND, DWORD> affinities;
  // Raises Closed on every item now, from a thread of its own.
  void close_items();
};

FrameSource& source();

// The service table to install with capture_install_service.
const CaptureService& service();

// Objects of the frame source still alive, and a list of their kinds.
int live_objects();
std::string live_object_kinds();

}  // namespace fake

#endif
