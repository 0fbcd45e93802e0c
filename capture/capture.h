// Window capture: the function interface the CaptureWindow binding is written
// against. One backend per platform defines CaptureContext and implements it:
// capture_win11 (Windows.Graphics.Capture and Direct3D 11) on Windows,
// capture_x11 (Composite, MIT-SHM, Damage and libyuv) on X11.
//
// No platform error escapes these functions; memory exhaustion may still
// surface as a C++ exception from capture_start_hwnd and capture_frame, which
// the binding catches.
#ifndef TOLO_CAPTURE_H
#define TOLO_CAPTURE_H

#include <cstdint>

#include "native_window.h"

class CaptureContext;

// The largest source a capture takes: 8192 x 8192 pixels, 256 MiB in BGRA. A
// window above it is refused with a line naming its size, so the memory of a
// capture is bounded by this, not by the size a window claims.
inline constexpr int kMaxCaptureSourceSide = 8192;
inline constexpr int64_t kMaxCaptureSourcePixels = int64_t{kMaxCaptureSourceSide} * kMaxCaptureSourceSide;

inline bool capture_source_too_large(int64_t width, int64_t height) {
  return width * height > kMaxCaptureSourcePixels;
}

// A new context capturing at `width` x `height` in `output_mode` (1: BGRA,
// 4 bytes per pixel; anything else: RGB565, 2 bytes), or null (reason printed).
// Any thread. Windows: a thread in a single-threaded apartment keeps it; any
// other belongs to the multithreaded apartment, which the context holds open
// until capture_deinit.
CaptureContext* capture_init(int32_t width, int32_t height, int32_t output_mode);

// 0 started; -1 no context, the handle is not a window, or a capture is
// already running (it is left untouched); -2 the platform refused, or the
// window is larger than kMaxCaptureSourcePixels (reason printed).
int capture_start_hwnd(CaptureContext* context, NativeWindow window);

// 0 a new frame was written to `destination` (width x height x bytes per pixel,
// rows packed, top row first): the window's client area, stretched; 1 no new
// frame (or nothing of the client area shows), destination untouched; -1 no
// context or not started; -2 no destination; -3 a platform call failed, the
// window is gone, or it is larger than kMaxCaptureSourcePixels (said once per
// size; taken again once it is smaller); -4 the scaler failed. Never waits for
// a frame; follows the window's size. Windows: after a GPU reset, 1 once the
// device is rebuilt and -3 while it cannot be.
int capture_frame(CaptureContext* context, uint8_t* destination);

// Ends the capture and keeps what capture_init made; harmless on null or on a
// stopped context.
void capture_stop(CaptureContext* context);

// Stops, releases everything and frees the context; harmless on null. Any
// thread.
void capture_deinit(CaptureContext* context);

#endif
