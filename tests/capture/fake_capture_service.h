// A capture service of the tests' own in place of Windows.Graphics.Capture:
// capture items, frame pools, sessions and frames as COM objects that hand out
// Direct3D 11 textures the tests drew themselves, or copied from a real window
// with GDI. Every object counts itself, so a test can show that the session
// released every reference it took. Any step can be made to fail.
#ifndef TOLO_TESTS_FAKE_CAPTURE_SERVICE_H
#define TOLO_TESTS_FAKE_CAPTURE_SERVICE_H

#include <windows.h>

#include <d3d11.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "capture_service.h"
#include "winrt_capture_abi.h"

namespace fake {

// HRESULT of a call on a closed Windows Runtime object.
constexpr HRESULT kClosed = static_cast<HRESULT>(0x80000013);

// One frame the pool hands out: drawn from `pixels` (BGRA words, top row
// first), or, when `window` is set, the window's client area at the moment the
// frame is taken (no frame once the window is gone).
struct FrameSpec {
  UINT width = 0;
  UINT height = 0;
  std::vector<uint32_t> pixels;
  DXGI_FORMAT format = DXGI_FORMAT_B8G8R8A8_UNORM;
  UINT bind_flags = D3D11_BIND_SHADER_RESOURCE;
  HWND window = nullptr;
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
  HWND item_window = nullptr;
  ABI::Windows::Graphics::SizeInt32 pool_size{0, 0};
  int pool_format = 0;
  INT32 pool_buffers = 0;
  int cursor_capture = -1;  // -1 never set
  int starts = 0;
  int session_closes = 0;
  int pool_closes = 0;
  int frames_taken = 0;
};

// The installed state of the frame source; reset() before each test.
struct FrameSource {
  Failures fail;
  Record record;
  std::deque<FrameSpec> frames;
  // Runs inside the frame's Surface call, e.g. to destroy the window mid-frame.
  std::function<void()> during_surface;

  void reset();
  void push(FrameSpec frame) { frames.push_back(std::move(frame)); }
};

FrameSource& source();

// The service table to install with capture_install_service.
const CaptureService& service();

// Objects of the frame source still alive, and a list of their kinds.
int live_objects();
std::string live_object_kinds();

}  // namespace fake

#endif
