// The capture service behind the capture session: the entry points through
// which the session reaches Windows.Graphics.Capture and what decides the
// content of its frames. Everything else (the capture item, frame pool,
// session and frames) is reached through the interfaces these hand out. The library always uses the real
// service; tests put a frame source of their own in its place (capture_install_service).
#ifndef TOLO_CAPTURE_SERVICE_H
#define TOLO_CAPTURE_SERVICE_H

#include <windows.h>

#include <dxgi.h>
#include <inspectable.h>

struct CaptureService {
  // Wraps the DXGI interface of a Direct3D 11 device as a Windows Runtime
  // device object (one that offers IDirect3DDevice), for the frame pool.
  // Does not block; any thread. S_OK, or the failure HRESULT.
  HRESULT (*create_direct3d11_device)(IDXGIDevice* dxgi_device, IInspectable** device);

  // The activation factory of the runtime class `class_id`, asked for `iid`
  // ("Windows.Graphics.Capture.GraphicsCaptureItem" for its
  // IGraphicsCaptureItemInterop, "Windows.Graphics.Capture.Direct3D11CaptureFramePool"
  // for its statics). Does not block; a thread inside a COM apartment.
  // S_OK, or the failure HRESULT (REGDB_E_CLASSNOTREG where the class is absent).
  HRESULT (*get_activation_factory)(const wchar_t* class_id, REFIID iid, void** factory);

  // The window's display affinity (GetWindowDisplayAffinity): anything but
  // WDA_NONE keeps its content out of captures, whose frames then come out
  // black. Does not block; any thread. False where it cannot be read.
  BOOL (*get_display_affinity)(HWND window, DWORD* affinity);

  // Whether the monitor showing the window runs HDR (its output's colour
  // space is DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020); then `sdr_white` is
  // its SDR white level in scRGB units (1.0 is 80 nits), else 1. Does not
  // block; any thread.
  BOOL (*get_window_hdr)(HWND window, float* sdr_white);
};

// Windows.Graphics.Capture itself. Its functions are looked up at run time, so
// the library loads where they are missing; there they fail with the HRESULT
// of the failed lookup (0x8007007f for a missing function).
extern const CaptureService windows_graphics_capture_service;

#endif
