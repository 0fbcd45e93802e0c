// GoogleTest before Xlib: Xlib's macros (None, Bool) break its headers.
#include <gtest/gtest.h>

#include "x11_test_window.h"

#include <X11/Xutil.h>

#include <chrono>
#include <thread>

namespace x11_test {

namespace {

// Polls `done` for up to ten seconds (a window manager that has just started
// may take its time).
template <class Done>
bool wait_for(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

TestWindow::TestWindow(Display* display, int width, int height, const char* title, bool override_redirect,
                       int x, int y)
    : display_(display), width_(width), height_(height) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
  attributes.override_redirect = override_redirect ? True : False;
  window_ = XCreateWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWOverrideRedirect, &attributes);
  XStoreName(display, window_, title);
  // Placed where asked also under a window manager.
  XSizeHints hints{};
  hints.flags = USPosition | PPosition;
  hints.x = x;
  hints.y = y;
  XSetWMNormalHints(display, window_, &hints);
  gc_ = XCreateGC(display, window_, 0, nullptr);
  XMapRaised(display, window_);
  XSync(display, False);
  EXPECT_TRUE(wait_for([&] {
    XWindowAttributes now;
    return XGetWindowAttributes(display, window_, &now) && now.map_state == IsViewable;
  })) << "the window did not become viewable";
}

TestWindow::~TestWindow() {
  if (gc_ != nullptr) {
    XFreeGC(display_, gc_);
  }
  destroy();
}

void TestWindow::close_connection() {
  XFreeGC(display_, gc_);
  gc_ = nullptr;
  XCloseDisplay(display_);
  window_ = 0;
}

void TestWindow::fill(int x, int y, int width, int height, uint32_t rgb) {
  XSetForeground(display_, gc_, rgb);
  XFillRectangle(display_, window_, gc_, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(display_, False);
}

void TestWindow::paint(const Quadrants& colours) {
  const int half_width = width_ / 2;
  const int half_height = height_ / 2;
  fill(0, 0, half_width, half_height, colours.top_left);
  fill(half_width, 0, width_ - half_width, half_height, colours.top_right);
  fill(0, half_height, half_width, height_ - half_height, colours.bottom_left);
  fill(half_width, half_height, width_ - half_width, height_ - half_height, colours.bottom_right);
}

void TestWindow::resize(int width, int height) {
  XResizeWindow(display_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(display_, False);
  EXPECT_TRUE(wait_for([&] {
    XWindowAttributes now;
    return XGetWindowAttributes(display_, window_, &now) && now.width == width && now.height == height;
  })) << "the window was not resized";
  width_ = width;
  height_ = height;
}

void TestWindow::unmap() {
  XUnmapWindow(display_, window_);
  XSync(display_, False);
  EXPECT_TRUE(wait_for([&] {
    XWindowAttributes now;
    return XGetWindowAttributes(display_, window_, &now) && now.map_state == IsUnmapped;
  })) << "the window was not unmapped";
}

void TestWindow::map() {
  XMapRaised(display_, window_);
  XSync(display_, False);
  EXPECT_TRUE(wait_for([&] {
    XWindowAttributes now;
    return XGetWindowAttributes(display_, window_, &now) && now.map_state == IsViewable;
  })) << "the window did not become viewable again";
}

void TestWindow::screen_position(int* x, int* y) const {
  Window child = 0;
  XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, x, y, &child);
}

void TestWindow::destroy() {
  if (window_ != 0) {
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
  }
}

uint32_t rgb_at(const uint8_t* bgra, int width, int x, int y) {
  const uint8_t* pixel =
      bgra + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
  return static_cast<uint32_t>(pixel[2]) << 16 | static_cast<uint32_t>(pixel[1]) << 8 | pixel[0];
}

uint8_t alpha_at(const uint8_t* bgra, int width, int x, int y) {
  return bgra[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4 + 3];
}

uint32_t screen_rgb(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) {
    return 0xFFFFFFFF;
  }
  const auto rgb = static_cast<uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
  XDestroyImage(image);
  return rgb;
}

bool server_has(Display* display, const char* extension) {
  int opcode = 0;
  int event = 0;
  int error = 0;
  return XQueryExtension(display, extension, &opcode, &event, &error) != 0;
}

}  // namespace x11_test
