// Window capture on X11: one window, kept off screen by Composite so that
// covered parts still have pixels, fetched through MIT-SHM, scaled on the CPU
// with libyuv to a fixed output size. Damage tells a new frame from nothing
// new. The function interface is in capture.h.
//
// Without Composite the window is read as shown on the screen; without a usable
// MIT-SHM (a remote X server) with XGetImage. Each is said once per process.
#ifndef TOLO_CAPTURE_X11_H
#define TOLO_CAPTURE_X11_H

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include <cstddef>
#include <cstdint>

#include "capture.h"

// Intermediate images of the scaler's halving steps, grown when a larger
// source needs them (not per frame).
struct ScaleBuffers {
  uint8_t* odd_steps = nullptr;  // results of halving steps 1, 3, 5, ...
  size_t odd_size = 0;
  uint8_t* even_steps = nullptr;  // results of halving steps 2, 4, ...
  size_t even_size = 0;
};

// One window capture with everything it owns.
class CaptureContext {
 public:
  Display* display = nullptr;  // the context's own connection
  int32_t width = 0;
  int32_t height = 0;
  int32_t output_mode = 0;
  uint8_t* bgra_output = nullptr;  // the scaled frame before RGB565 packing (output modes other than 1)
  ScaleBuffers scale;

  // What the X server offers.
  bool has_composite = false;
  bool has_damage = false;
  bool has_shm = false;
  int damage_event_base = 0;

  // The running capture.
  Window window = 0;
  bool started = false;
  bool redirected = false;
  bool gone = false;  // the window was destroyed
  bool gone_reported = false;
  int refused_width = 0;  // the last source size refused as too large, said once
  int refused_height = 0;
  bool mapped = false;   // mapped itself (viewable too once its parents are)
  bool changed = false;  // content not yet delivered
  bool opaque = false;   // depth 24: the fourth byte is undefined and comes out as 255
  Visual* visual = nullptr;
  int depth = 0;
  int border = 0;        // border width of the window
  int source_width = 0;  // the window's size, border excluded
  int source_height = 0;
  Damage damage = 0;
  Pixmap pixmap = 0;  // the window's off-screen pixmap (Composite)

  // The shared-memory image the frames are fetched into.
  XImage* image = nullptr;
  XShmSegmentInfo shm{};
  size_t shm_capacity = 0;
};

// Scales a BGRA image onto `width` x `height` (destination rows packed): exact
// 2 x 2 box averages while the source is at least twice the output in both
// directions, then libyuv's ARGBScale with its box filter for the rest. libyuv
// has no true box filter for ARGB below half size: it samples 2 x 2 texels,
// which drops thin lines when shrinking by more than 2. 0, or -1 when a buffer
// could not be grown or libyuv refused.
int scale_bgra(const uint8_t* source, int source_stride, int source_width, int source_height,
               uint8_t* destination, int width, int height, ScaleBuffers* buffers);

void scale_buffers_free(ScaleBuffers* buffers);

#endif
