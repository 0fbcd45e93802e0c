// Windows of the tests' own, on a connection of their own, painted with known
// colours, for the capture tests under a private X server (run-under-xvfb.sh).
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

namespace x11_test {

// Colours as 0xRRGGBB.
struct Quadrants {
  uint32_t top_left;
  uint32_t top_right;
  uint32_t bottom_left;
  uint32_t bottom_right;
};
inline constexpr Quadrants kQuadrants{0xE03020, 0x20C040, 0x3050E0, 0xF0F0F0};

// A top-level window of `width` x `height`, mapped and viewable when the
// constructor returns (a window manager has reparented it by then). With
// `override_redirect` the window manager leaves it alone and it lies on top.
class TestWindow {
 public:
  TestWindow(Display* display, int width, int height, const char* title = "capture test",
             bool override_redirect = false, int x = 40, int y = 40);
  ~TestWindow();
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;

  Window id() const { return window_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Draws and waits until the server has done it.
  void fill(int x, int y, int width, int height, uint32_t rgb);
  void paint(const Quadrants& colours);
  // Asks for a new size and waits until the window has it.
  void resize(int width, int height);
  // Unmaps or maps the window and waits until the server says so.
  void unmap();
  void map();
  // Where the window's top-left pixel is on the screen.
  void screen_position(int* x, int* y) const;
  void destroy();
  // Closes the window's connection (the server destroys the window with it);
  // the object then holds nothing.
  void close_connection();

 private:
  Display* display_;
  Window window_ = 0;
  GC gc_ = nullptr;
  int width_;
  int height_;
};

// 0xRRGGBB of pixel (x, y) of a BGRA image `width` pixels wide, rows packed.
uint32_t rgb_at(const uint8_t* bgra, int width, int x, int y);
uint8_t alpha_at(const uint8_t* bgra, int width, int x, int y);
// 0xRRGGBB of a screen pixel, as the root window shows it.
uint32_t screen_rgb(Display* display, int x, int y);

bool server_has(Display* display, const char* extension);

}  // namespace x11_test
