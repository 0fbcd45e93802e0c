#include "live_view.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "panel_touch.h"
#include "virtual_bus.h"

namespace tolo::vusb {

namespace {

constexpr Uint32 kWaitMs = 15;
constexpr Uint32 kTitleEveryMs = 250;

class LiveView {
 public:
  LiveView(VirtualBus& bus, const LiveViewOptions& options) : bus_(bus), options_(options) {}
  ~LiveView() { close_window(); }
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  bool open() {
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
    pick_display();
    window_ = SDL_CreateWindow(title().c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width_,
                               height_, SDL_WINDOW_RESIZABLE);
    if (window_ == nullptr) return fail("window");
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_PRESENTVSYNC);
    if (renderer_ == nullptr) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
    if (renderer_ == nullptr) return fail("renderer");
    return make_texture();
  }

  // One pass: events, then a new frame if the display has one.
  void step(const std::function<void()>& on_close) {
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, int(kWaitMs)) != 0) {
      do {
        handle(event, on_close);
      } while (window_ != nullptr && SDL_PollEvent(&event) != 0);
    }
    if (window_ == nullptr) return;
    int before_w = width_, before_h = height_;
    pick_display();
    if (width_ != before_w || height_ != before_h) {
      SDL_SetWindowSize(window_, width_, height_);
      make_texture();
    }
    refresh();
  }

 private:
  bool fail(const char* what) {
    std::fprintf(stderr, "virtual-usb-run: live view: no %s: %s\n", what, SDL_GetError());
    close_window();
    return false;
  }

  void close_window() {
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    texture_ = nullptr;
    renderer_ = nullptr;
    window_ = nullptr;
  }

  // The display shown: the one asked for, or the first live one; the size follows its settings.
  void pick_display() {
    int id = options_.display_id;
    if (id == 0) {
      std::vector<int> ids = bus_.ids();
      id = ids.empty() ? 0 : ids.front();
    }
    if (id != id_) {
      id_ = id;
      shown_count_ = 0;
      dirty_ = true;
    }
    if (id_ == 0) return;
    try {
      DisplayConfig config = bus_.config(id_);
      serial_ = config.serial.value_or("");
      width_ = std::max<int>(1, config.width);
      height_ = std::max<int>(1, config.height);
      x_min_ = config.x_min;
      x_max_ = config.x_max;
      y_min_ = config.y_min;
      y_max_ = config.y_max;
    } catch (const std::exception&) {
      id_ = 0;
    }
  }

  bool make_texture() {
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    texture_ =
        SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB565, SDL_TEXTUREACCESS_STREAMING, width_, height_);
    if (texture_ == nullptr) return fail("texture");
    // The window may be resized; the picture scales and mouse positions come back in display pixels.
    SDL_RenderSetLogicalSize(renderer_, width_, height_);
    shown_count_ = 0;
    has_image_ = false;
    dirty_ = true;
    return true;
  }

  std::string title() const {
    std::string text = "virtual display";
    if (id_ != 0) {
      text += " " + serial_ + " " + std::to_string(width_) + "x" + std::to_string(height_);
      text += " - frame " + std::to_string(shown_count_);
    } else {
      text += " (none on the bus)";
    }
    return text;
  }

  void refresh() {
    if (id_ != 0) {
      try {
        FrameInfo frame = bus_.last_frame(id_);
        if (frame.count != shown_count_) {
          shown_count_ = frame.count;
          if (bus_.last_image(id_, image_) && image_.width == width_ && image_.height == height_) {
            SDL_UpdateTexture(texture_, nullptr, image_.pixels.data(), width_ * 2);
            has_image_ = true;
          }
          dirty_ = true;
        }
      } catch (const std::exception&) {
        id_ = 0;
      }
    }
    Uint32 now = SDL_GetTicks();
    if (now - last_title_ >= kTitleEveryMs) {
      last_title_ = now;
      std::string text = title();
      if (text != shown_title_) {
        SDL_SetWindowTitle(window_, text.c_str());
        shown_title_ = text;
      }
    }
    if (!dirty_) return;
    dirty_ = false;
    SDL_SetRenderDrawColor(renderer_, 0x20, 0x20, 0x24, 0xFF);
    SDL_RenderClear(renderer_);
    if (has_image_) SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    SDL_RenderPresent(renderer_);
  }

  void handle(const SDL_Event& event, const std::function<void()>& on_close) {
    switch (event.type) {
      case SDL_QUIT:
        close_window();
        on_close();
        break;
      case SDL_WINDOWEVENT:
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
          close_window();
          on_close();
        } else {
          dirty_ = true;  // exposed, resized, restored: draw again
        }
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (event.button.button == SDL_BUTTON_LEFT) {
          pressed_ = true;
          touch(true, event.button.x, event.button.y);
        }
        break;
      case SDL_MOUSEMOTION:
        if (pressed_ && (event.motion.state & SDL_BUTTON_LMASK) != 0)
          touch(true, event.motion.x, event.motion.y);
        break;
      case SDL_MOUSEBUTTONUP:
        if (event.button.button == SDL_BUTTON_LEFT && pressed_) {
          pressed_ = false;
          touch(false, event.button.x, event.button.y);
        }
        break;
      default:
        break;
    }
  }

  void touch(bool down, int x, int y) {
    if (id_ == 0) return;
    uint16_t px = pixel_to_panel(x, width_, x_min_, x_max_);
    uint16_t py = pixel_to_panel(y, height_, y_min_, y_max_);
    // A drag reports where the finger is now; repeats of the same point add nothing.
    if (down && last_down_ && px == last_x_ && py == last_y_) return;
    last_down_ = down;
    last_x_ = px;
    last_y_ = py;
    uint8_t report[6];
    touch_report(down, px, py, report);
    try {
      bus_.inject_touch(id_, std::vector<uint8_t>(std::begin(report), std::end(report)));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "virtual-usb-run: live view: touch not delivered: %s\n", e.what());
    }
  }

  VirtualBus& bus_;
  LiveViewOptions options_;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  int id_ = -1;
  std::string serial_;
  int width_ = 320, height_ = 240;
  uint16_t x_min_ = 0, x_max_ = 0, y_min_ = 0, y_max_ = 0;
  uint64_t shown_count_ = 0;
  Image image_;
  bool has_image_ = false;
  bool dirty_ = true;
  Uint32 last_title_ = 0;
  std::string shown_title_;
  bool pressed_ = false;
  bool last_down_ = false;
  uint16_t last_x_ = 0, last_y_ = 0;
};

}  // namespace

bool run_live_view(VirtualBus& bus, const LiveViewOptions& options, const std::function<bool()>& finished,
                   const std::function<void()>& on_close) {
  // virtual-usb-run forwards signals to its command; SDL's handlers would swallow them.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "virtual-usb-run: live view: %s\n", SDL_GetError());
    return false;
  }
  bool opened;
  {
    LiveView view(bus, options);
    opened = view.open();
    bool closed = false;
    auto close_once = [&] {
      if (!closed) {
        closed = true;
        on_close();
      }
    };
    while (opened && !finished()) {
      if (closed) {
        SDL_Delay(kWaitMs);
      } else {
        view.step(close_once);
      }
    }
  }
  // No SDL_Quit: it unloads libraries that leave allocations behind, and this
  // process ends soon after anyway.
  return opened;
}

}  // namespace tolo::vusb
