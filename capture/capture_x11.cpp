#include "capture_x11.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "x11_display.h"

namespace {

constexpr int32_t kOutputModeBgra = 1;

std::atomic<bool> said_no_composite{false};
std::atomic<bool> said_no_shm{false};
std::atomic<bool> said_no_damage{false};

void say_once(std::atomic<bool>& said, const char* line) {
  if (!said.exchange(true)) {
    printf("%s\n", line);
    fflush(stdout);
  }
}

// --- Scaling ---

bool grow(uint8_t** buffer, size_t* size, size_t needed) {
  if (*size >= needed) {
    return true;
  }
  auto* larger = static_cast<uint8_t*>(realloc(*buffer, needed));
  if (larger == nullptr) {
    return false;
  }
  *buffer = larger;
  *size = needed;
  return true;
}

// Every fourth byte (alpha) set to 255.
// A word at a time, alpha being a pixel's top byte: the compiler vectorises
// this, where it leaves a loop of single-byte stores scalar.
void make_opaque(uint8_t* bgra, size_t pixels) {
  static_assert(std::endian::native == std::endian::little);
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t pixel;
    memcpy(&pixel, bgra + i * 4, sizeof pixel);
    pixel |= 0xFF000000u;
    memcpy(bgra + i * 4, &pixel, sizeof pixel);
  }
}

// --- The X server's side ---

bool query_composite(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 2;
  // NameWindowPixmap needs version 0.2.
  return XCompositeQueryExtension(display, &event_base, &error_base) &&
         XCompositeQueryVersion(display, &major, &minor) && (major > 0 || minor >= 2);
}

bool query_damage(Display* display, int* event_base) {
  int error_base = 0;
  int major = 1;
  int minor = 1;
  return XDamageQueryExtension(display, event_base, &error_base) &&
         XDamageQueryVersion(display, &major, &minor);
}

// The pixel layouts the scaler takes as they are: 32 bits per pixel, blue in
// the lowest byte, in memory order B, G, R, (A or padding).
bool bgra_layout(Display* display, const XWindowAttributes& attributes) {
  const Visual* visual = attributes.visual;
  if (visual == nullptr || visual->c_class != TrueColor || visual->red_mask != 0xFF0000 ||
      visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
    return false;
  }
  if ((attributes.depth != 24 && attributes.depth != 32) || ImageByteOrder(display) != LSBFirst) {
    return false;
  }
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  bool four_bytes = false;
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == attributes.depth) {
      four_bytes = formats[i].bits_per_pixel == 32;
    }
  }
  if (formats != nullptr) {
    XFree(formats);
  }
  return four_bytes;
}

void release_segment(CaptureContext* context) {
  if (context->shm_capacity != 0) {
    XShmDetach(context->display, &context->shm);
    XSync(context->display, False);
    shmdt(context->shm.shmaddr);
    context->shm = XShmSegmentInfo{};
    context->shm_capacity = 0;
  }
}

void release_shm_image(CaptureContext* context) {
  if (context->image != nullptr) {
    // A shared-memory image's destroy function frees the header only.
    XDestroyImage(context->image);
    context->image = nullptr;
  }
  release_segment(context);
}

void give_up_shm(CaptureContext* context) {
  release_shm_image(context);
  context->has_shm = false;
  say_once(said_no_shm, "capture: no usable MIT-SHM on this X server; fetching frames with XGetImage");
}

// A shared-memory image of the source's size; the segment is replaced only
// when it is too small. False when shared memory cannot be used at all.
bool ensure_shm_image(CaptureContext* context) {
  XImage* image = context->image;
  if (image != nullptr && image->width == context->source_width && image->height == context->source_height) {
    return true;
  }
  if (image != nullptr) {
    XDestroyImage(image);
    context->image = nullptr;
  }
  image = XShmCreateImage(context->display, context->visual, static_cast<unsigned>(context->depth), ZPixmap,
                          nullptr, &context->shm, static_cast<unsigned>(context->source_width),
                          static_cast<unsigned>(context->source_height));
  if (image == nullptr) {
    return false;
  }
  context->image = image;
  const size_t needed = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height);
  if (needed > context->shm_capacity) {
    release_segment(context);
    XShmSegmentInfo shm{};
    shm.shmid = shmget(IPC_PRIVATE, needed, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
      return false;
    }
    shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm.shmid, IPC_RMID, nullptr);
      return false;
    }
    shm.readOnly = False;
    x11_error_trap_push(context->display);
    const Status attached = XShmAttach(context->display, &shm);
    const int error = x11_error_trap_pop(context->display);
    // Marked for removal now: it goes once both sides have detached, even
    // if this process dies.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (!attached || error != Success) {
      shmdt(shm.shmaddr);
      return false;
    }
    context->shm = shm;
    context->shm_capacity = needed;
  }
  image->data = context->shm.shmaddr;
  return true;
}

// Names the window's current off-screen pixmap (freeing the name of the last
// one) and takes the source size from it. False while the window has none
// (not viewable).
bool name_pixmap(CaptureContext* context) {
  if (context->pixmap != 0) {
    XFreePixmap(context->display, context->pixmap);
    context->pixmap = 0;
  }
  context->pixmap = XCompositeNameWindowPixmap(context->display, context->window);
  Window root = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  if (!XGetGeometry(context->display, context->pixmap, &root, &x, &y, &width, &height, &border, &depth)) {
    return false;
  }
  // The pixmap holds the window's border around its content.
  const int inner_width = static_cast<int>(width) - 2 * context->border;
  const int inner_height = static_cast<int>(height) - 2 * context->border;
  if (inner_width <= 0 || inner_height <= 0) {
    return false;
  }
  context->source_width = inner_width;
  context->source_height = inner_height;
  return true;
}

// Reads what the server has sent since the last call: damage, size, mapping
// and destruction of the window.
void take_events(CaptureContext* context) {
  while (XPending(context->display) > 0) {
    XEvent event;
    XNextEvent(context->display, &event);
    if (context->has_damage && event.type == context->damage_event_base + XDamageNotify) {
      if (reinterpret_cast<const XDamageNotifyEvent*>(&event)->damage == context->damage) {
        context->changed = true;
      }
      continue;
    }
    switch (event.type) {
      case ConfigureNotify: {
        const XConfigureEvent& configure = event.xconfigure;
        if (configure.window == context->window &&
            (configure.width != context->source_width || configure.height != context->source_height ||
             configure.border_width != context->border)) {
          context->source_width = configure.width;
          context->source_height = configure.height;
          context->border = configure.border_width;
          context->changed = true;
        }
        break;
      }
      case MapNotify:
        if (event.xmap.window == context->window) {
          context->mapped = true;
          context->changed = true;
        }
        break;
      case UnmapNotify:
        if (event.xunmap.window == context->window) {
          context->mapped = false;
        }
        break;
      case DestroyNotify:
        if (event.xdestroywindow.window == context->window) {
          context->gone = true;
        }
        break;
      default:
        break;
    }
  }
}

// True when the window no longer exists.
bool window_gone(CaptureContext* context) {
  XWindowAttributes attributes;
  x11_error_trap_push(context->display);
  const Status found = XGetWindowAttributes(context->display, context->window, &attributes);
  const int error = x11_error_trap_pop(context->display);
  return !found || error == BadWindow;
}

// -3 while the source is above the bound; the line comes once per size.
int refuse_size(CaptureContext* context) {
  if (context->refused_width != context->source_width || context->refused_height != context->source_height) {
    context->refused_width = context->source_width;
    context->refused_height = context->source_height;
    printf("capture_frame: window 0x%lx is %d x %d pixels, more than the %d x %d a capture takes\n",
           context->window, context->source_width, context->source_height, kMaxCaptureSourceSide,
           kMaxCaptureSourceSide);
    fflush(stdout);
  }
  return -3;
}

int report_gone(CaptureContext* context) {
  context->gone = true;
  if (!context->gone_reported) {
    context->gone_reported = true;
    printf("capture_frame: window 0x%lx is gone\n", context->window);
    fflush(stdout);
  }
  return -3;
}

// The source pixels into `*pixels`: the shared-memory image, or a new image
// from XGetImage that the caller destroys (`*owned`). False when the fetch
// failed; the error is in the trap.
bool fetch(CaptureContext* context, XImage** pixels, bool* owned) {
  const Drawable drawable = context->has_composite ? context->pixmap : context->window;
  const int origin = context->has_composite ? context->border : 0;
  if (context->has_shm && !ensure_shm_image(context)) {
    give_up_shm(context);
  }
  if (context->has_shm) {
    *owned = false;
    *pixels = context->image;
    return XShmGetImage(context->display, drawable, context->image, origin, origin, AllPlanes) != 0;
  }
  *owned = true;
  *pixels =
      XGetImage(context->display, drawable, origin, origin, static_cast<unsigned>(context->source_width),
                static_cast<unsigned>(context->source_height), AllPlanes, ZPixmap);
  return *pixels != nullptr;
}

int deliver(CaptureContext* context, const XImage* pixels, uint8_t* destination) {
  uint8_t* bgra = context->output_mode == kOutputModeBgra ? destination : context->bgra_output;
  if (scale_bgra(reinterpret_cast<const uint8_t*>(pixels->data), pixels->bytes_per_line, pixels->width,
                 pixels->height, bgra, context->width, context->height, &context->scale) != 0) {
    printf("capture_frame: scaling failed\n");
    fflush(stdout);
    return -4;
  }
  if (context->opaque) {
    make_opaque(bgra, static_cast<size_t>(context->width) * static_cast<size_t>(context->height));
  }
  if (context->output_mode != kOutputModeBgra) {
    libyuv::ARGBToRGB565(bgra, context->width * 4, destination, context->width * 2, context->width,
                         context->height);
  }
  return 0;
}

}  // namespace

int scale_bgra(const uint8_t* source, int source_stride, int source_width, int source_height,
               uint8_t* destination, int width, int height, ScaleBuffers* buffers) {
  const uint8_t* from = source;
  int stride = source_stride;
  int from_width = source_width;
  int from_height = source_height;
  // Halving by exact 2 x 2 averages keeps every source pixel in the result;
  // an odd last row or column is left out.
  for (int step = 1; from_width >= 2 * width && from_height >= 2 * height; ++step) {
    const int half_width = from_width / 2;
    const int half_height = from_height / 2;
    if (half_width == width && half_height == height) {
      return libyuv::ARGBScale(from, stride, 2 * half_width, 2 * half_height, destination, width * 4, width,
                               height, libyuv::kFilterBox) == 0
                 ? 0
                 : -1;
    }
    const size_t bytes = static_cast<size_t>(half_width) * static_cast<size_t>(half_height) * 4;
    uint8_t** target = step % 2 == 1 ? &buffers->odd_steps : &buffers->even_steps;
    size_t* target_size = step % 2 == 1 ? &buffers->odd_size : &buffers->even_size;
    if (!grow(target, target_size, bytes)) {
      return -1;
    }
    if (libyuv::ARGBScale(from, stride, 2 * half_width, 2 * half_height, *target, half_width * 4, half_width,
                          half_height, libyuv::kFilterBox) != 0) {
      return -1;
    }
    from = *target;
    stride = half_width * 4;
    from_width = half_width;
    from_height = half_height;
  }
  return libyuv::ARGBScale(from, stride, from_width, from_height, destination, width * 4, width, height,
                           libyuv::kFilterBox) == 0
             ? 0
             : -1;
}

void scale_buffers_free(ScaleBuffers* buffers) {
  free(buffers->odd_steps);
  free(buffers->even_steps);
  *buffers = ScaleBuffers{};
}

CaptureContext* capture_init(int32_t width, int32_t height, int32_t output_mode) {
  if (width <= 0 || height <= 0) {
    printf("capture_init: invalid size %d x %d\n", width, height);
    fflush(stdout);
    return nullptr;
  }
  auto* context = new (std::nothrow) CaptureContext();
  if (context == nullptr) {
    return nullptr;
  }
  context->width = width;
  context->height = height;
  context->output_mode = output_mode;
  if (output_mode != kOutputModeBgra) {
    context->bgra_output =
        static_cast<uint8_t*>(malloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 4));
    if (context->bgra_output == nullptr) {
      printf("capture_init: out of memory\n");
      fflush(stdout);
      capture_deinit(context);
      return nullptr;
    }
  }
  context->display = x11_open_connection();
  if (context->display == nullptr) {
    capture_deinit(context);
    return nullptr;
  }
  context->has_composite = query_composite(context->display);
  context->has_damage = query_damage(context->display, &context->damage_event_base);
  context->has_shm = XShmQueryExtension(context->display) != 0;
  if (!context->has_composite) {
    say_once(said_no_composite,
             "capture: no Composite extension on this X server; capturing windows as shown on the screen "
             "(covered parts are not captured)");
  }
  if (!context->has_shm) {
    say_once(said_no_shm, "capture: no usable MIT-SHM on this X server; fetching frames with XGetImage");
  }
  if (!context->has_damage) {
    say_once(said_no_damage, "capture: no DAMAGE extension on this X server; every frame counts as new");
  }
  return context;
}

int capture_start_hwnd(CaptureContext* context, NativeWindow window) {
  if (context == nullptr || window == 0 || context->started) {
    return -1;
  }
  Display* display = context->display;
  XWindowAttributes attributes;
  // Events are selected first, so no change after the attributes are read is missed.
  x11_error_trap_push(display);
  XSelectInput(display, window, StructureNotifyMask);
  const Status found = XGetWindowAttributes(display, window, &attributes);
  if (x11_error_trap_pop(display) != Success || !found) {
    return -1;
  }
  context->window = window;
  if (capture_source_too_large(attributes.width, attributes.height)) {
    printf("capture_start_hwnd: window 0x%lx is %d x %d pixels, more than the %d x %d a capture takes\n",
           window, attributes.width, attributes.height, kMaxCaptureSourceSide, kMaxCaptureSourceSide);
    fflush(stdout);
    capture_stop(context);
    return -2;
  }
  if (attributes.c_class != InputOutput || !bgra_layout(display, attributes)) {
    printf("capture_start_hwnd: window 0x%lx has no 32-bit BGRA pixels (depth %d)\n", window,
           attributes.depth);
    fflush(stdout);
    capture_stop(context);
    return -2;
  }
  context->visual = attributes.visual;
  context->depth = attributes.depth;
  context->opaque = attributes.depth == 24;
  context->border = attributes.border_width;
  context->source_width = attributes.width;
  context->source_height = attributes.height;
  // A mapped window whose parent (a window manager's frame) is not has no pixmap
  // yet; naming it fails and is tried again on every frame until it has one.
  context->mapped = attributes.map_state != IsUnmapped;

  x11_error_trap_push(display);
  if (context->has_composite) {
    XCompositeRedirectWindow(display, window, CompositeRedirectAutomatic);
    context->redirected = true;
  }
  if (context->has_damage) {
    context->damage = XDamageCreate(display, window, XDamageReportNonEmpty);
  }
  const int error = x11_error_trap_pop(display);
  if (error != Success) {
    printf("capture_start_hwnd: the X server refused window 0x%lx (X error %d)\n", window, error);
    fflush(stdout);
    capture_stop(context);
    return error == BadWindow ? -1 : -2;
  }
  context->changed = true;
  context->started = true;
  return 0;
}

int capture_frame(CaptureContext* context, uint8_t* destination) {
  if (context == nullptr || !context->started) {
    return -1;
  }
  if (destination == nullptr) {
    return -2;
  }
  // A server that has gone said so once (x11_display); every frame fails.
  if (context->gone || x11_connection_lost(context->display)) {
    return -3;
  }
  Display* display = context->display;
  // The push syncs: every event about the window up to now has arrived.
  x11_error_trap_push(display);
  take_events(context);
  if (context->gone) {
    x11_error_trap_pop(display);
    return report_gone(context);
  }
  // The size from the events, before the server is asked for pixels of it.
  if (capture_source_too_large(context->source_width, context->source_height)) {
    x11_error_trap_pop(display);
    return refuse_size(context);
  }
  if (!context->changed || !context->mapped) {
    x11_error_trap_pop(display);
    return 1;
  }
  // Cleared before the fetch: whatever is drawn from here on is a new frame.
  if (context->has_damage) {
    XDamageSubtract(display, context->damage, None, None);
  }
  // Named for every frame: the server replaces the window's pixmap on a resize,
  // and on a map of the window or of a parent (a window manager's frame).
  bool fetched = true;
  if (context->has_composite) {
    fetched = name_pixmap(context);
    if (fetched && capture_source_too_large(context->source_width, context->source_height)) {
      x11_error_trap_pop(display);
      return refuse_size(context);
    }
  }
  XImage* pixels = nullptr;
  bool owned = false;
  if (fetched) {
    fetched = fetch(context, &pixels, &owned);
  }
  const int error = x11_error_trap_pop(display);
  if (!fetched || error != Success) {
    if (owned && pixels != nullptr) {
      XDestroyImage(pixels);
    }
    if (x11_connection_lost(display)) {
      return -3;
    }
    if (window_gone(context)) {
      return report_gone(context);
    }
    // Resized or unmapped in between: the events tell the new state next time.
    return 1;
  }
  const int result = deliver(context, pixels, destination);
  if (owned) {
    XDestroyImage(pixels);
  }
  if (result == 0) {
    context->changed = !context->has_damage;
    context->refused_width = 0;
    context->refused_height = 0;
  }
  return result;
}

void capture_stop(CaptureContext* context) {
  if (context == nullptr || context->window == 0) {
    return;
  }
  Display* display = context->display;
  // The window may be gone already: its errors are expected and dropped.
  x11_error_trap_push(display);
  if (context->damage != 0) {
    XDamageDestroy(display, context->damage);
  }
  if (context->pixmap != 0) {
    XFreePixmap(display, context->pixmap);
  }
  if (context->redirected) {
    XCompositeUnredirectWindow(display, context->window, CompositeRedirectAutomatic);
  }
  XSelectInput(display, context->window, NoEventMask);
  x11_error_trap_pop(display);
  release_shm_image(context);
  // Events of the old window must not count for a later one.
  XSync(display, True);
  context->window = 0;
  context->started = false;
  context->redirected = false;
  context->gone = false;
  context->gone_reported = false;
  context->refused_width = 0;
  context->refused_height = 0;
  context->mapped = false;
  context->changed = false;
  context->damage = 0;
  context->pixmap = 0;
}

void capture_deinit(CaptureContext* context) {
  if (context == nullptr) {
    return;
  }
  if (context->display != nullptr) {
    capture_stop(context);
    XCloseDisplay(context->display);
  }
  scale_buffers_free(&context->scale);
  free(context->bgra_output);
  delete context;
}
