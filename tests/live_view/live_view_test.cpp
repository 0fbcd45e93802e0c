// Runs as the command of `virtual-usb-run --live-view --device "serial=LIVE0001
// width=320 height=240 ... x_min=100 x_max=4000 y_min=50 y_max=3000"` under a
// virtual X server: sends frames as a host does, takes the live view's window
// back from the X server, and clicks into it with XTest.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool, Status) would rename its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "png_writer.h"
#include "zelk_screen.h"
#include "zelk_touch.h"

namespace {

using std::chrono::steady_clock;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr const char* kSerial = "LIVE0001";
constexpr uint16_t kXMin = 100, kXMax = 4000, kYMin = 50, kYMax = 3000;
constexpr auto kPatience = std::chrono::seconds(15);

uint16_t rgb565(int r, int g, int b) { return uint16_t(((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3)); }

// Quadrants, a gradient, a one-pixel checkerboard and a frame on the border:
// an offset, a scale or a channel swap changes some of these pixels.
std::vector<uint16_t> pattern(int variant) {
  std::vector<uint16_t> p(size_t(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint16_t v;
      if (x == 0 || y == 0 || x == kWidth - 1 || y == kHeight - 1) {
        v = variant == 0 ? rgb565(255, 255, 255) : rgb565(255, 255, 0);
      } else if (y >= 100 && y < 140) {
        v = rgb565(x * 255 / (kWidth - 1), (variant * 97 + y) & 0xFF, 255 - x * 255 / (kWidth - 1));
      } else if (y >= 180 && y < 220 && x >= 40 && x < 120) {
        v = ((x + y + variant) & 1) != 0 ? rgb565(0, 0, 0) : rgb565(255, 255, 255);
      } else {
        bool right = x >= kWidth / 2, bottom = y >= kHeight / 2;
        static const uint16_t colours[2][4] = {
            {0xF800, 0x07E0, 0x001F, 0xFFE0},
            {0x07FF, 0xF81F, 0x8410, 0xFC00},
        };
        v = colours[variant][(bottom ? 2 : 0) + (right ? 1 : 0)];
      }
      p[size_t(y) * kWidth + size_t(x)] = v;
    }
  }
  return p;
}

struct Geometry {
  Window window = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

std::string window_name(Display* display, Window w) {
  char* name = nullptr;
  std::string text;
  if (XFetchName(display, w, &name) != 0 && name != nullptr) {
    text = name;
    XFree(name);
  }
  return text;
}

// The live view's top-level window, found by its title.
std::optional<Geometry> find_view(Display* display) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Geometry> found;
  const std::string wanted = std::string("virtual display ") + kSerial;
  for (unsigned i = 0; i < count && !found; ++i) {
    if (window_name(display, children[i]).rfind(wanted, 0) != 0) continue;
    XWindowAttributes a{};
    if (XGetWindowAttributes(display, children[i], &a) == 0 || a.map_state != IsViewable) continue;
    Geometry g;
    g.window = children[i];
    g.width = unsigned(a.width);
    g.height = unsigned(a.height);
    Window child = 0;
    XTranslateCoordinates(display, children[i], root, 0, 0, &g.x, &g.y, &child);
    found = g;
  }
  if (children != nullptr) XFree(children);
  return found;
}

struct Comparison {
  size_t differing = 0;
  std::string first;
  std::vector<uint16_t> seen;  // the screenshot's pixels cut to RGB565
};

// A screenshot of the window's area compared with the frame: each channel's
// top bits must be the frame's (however the view widens 5 and 6 bits to 8).
Comparison compare(Display* display, const Geometry& g, const std::vector<uint16_t>& frame) {
  Comparison c;
  XImage* image =
      XGetImage(display, DefaultRootWindow(display), g.x, g.y, kWidth, kHeight, AllPlanes, ZPixmap);
  if (image == nullptr) {
    c.differing = frame.size();
    c.first = "no image from the X server";
    return c;
  }
  auto channel = [](unsigned long pixel, unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
      mask >>= 1;
      pixel >>= 1;
      ++shift;
    }
    return int(pixel & mask);
  };
  c.seen.resize(frame.size());
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      unsigned long px = XGetPixel(image, x, y);
      int r = channel(px, image->red_mask), gr = channel(px, image->green_mask),
          b = channel(px, image->blue_mask);
      uint16_t got = rgb565(r, gr, b);
      uint16_t want = frame[size_t(y) * kWidth + size_t(x)];
      c.seen[size_t(y) * kWidth + size_t(x)] = got;
      if (got != want && c.differing++ == 0) {
        char text[128];
        std::snprintf(text, sizeof text, "(%d, %d): screen %02x %02x %02x = %04x, frame %04x", x, y, r, gr, b,
                      got, want);
        c.first = text;
      }
    }
  }
  XDestroyImage(image);
  return c;
}

class LiveView : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Windows listed by XQueryTree can go before they are read (the view's own
    // short-lived windows among them); Xlib's default handler would end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "no X server (DISPLAY="
                                 << (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") << ")";
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(display_, &event, &error, &major, &minor)) << "the X server has no XTEST";
    ASSERT_EQ(connect_device(&screen_, kSerial, 0, 0), 0);
    ASSERT_EQ(get_version(&screen_, nullptr), 0);
    ASSERT_EQ(get_screen_info(&screen_, nullptr), 0);
    ASSERT_EQ(reset_screen_offset(&screen_, nullptr), 0);
    ASSERT_EQ(alloc_buffers(&screen_), 0);
    ASSERT_EQ(screen_.width, kWidth);
    ASSERT_EQ(screen_.height, kHeight);
    ASSERT_EQ(connect_touch_device(&touch_, 0x1FC9, 0x8335, kSerial), 0);
    touch_set_nonblocking(&touch_, 1);
  }

  static void TearDownTestSuite() {
    close_touch_device(&touch_);
    close_device(&screen_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  static void send(const std::vector<uint16_t>& frame) {
    uint32_t sent = 0;
    ASSERT_EQ(
        send_sync(&screen_, reinterpret_cast<const uint8_t*>(frame.data()), int(frame.size() * 2), &sent), 0);
  }

  static Geometry view() {
    auto deadline = steady_clock::now() + kPatience;
    for (;;) {
      if (auto g = find_view(display_)) return *g;
      if (steady_clock::now() > deadline) {
        ADD_FAILURE() << "no window titled 'virtual display " << kSerial << "' appeared";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Waits until the window shows the frame; the last comparison when it never does.
  static Comparison shows(const std::vector<uint16_t>& frame) {
    Geometry g = view();
    auto deadline = steady_clock::now() + kPatience;
    for (;;) {
      Comparison c = compare(display_, g, frame);
      if (c.differing == 0 || steady_clock::now() > deadline) return c;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static std::vector<TouchSample> samples(size_t count, steady_clock::duration patience = kPatience) {
    std::vector<TouchSample> got;
    auto deadline = steady_clock::now() + patience;
    while (got.size() < count && steady_clock::now() < deadline) {
      TouchSample s{};
      int rc = get_touch_input(&touch_, &s);
      if (rc == 0) {
        got.push_back(s);
      } else {
        EXPECT_EQ(rc, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return got;
  }

  static void pointer(int x, int y) {
    Geometry g = view();
    XTestFakeMotionEvent(display_, -1, g.x + x, g.y + y, 0);
    XSync(display_, False);
  }

  static void button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, 0);
    XSync(display_, False);
  }

  static Display* display_;
  static DeviceInfo screen_;
  static TouchDeviceInfo touch_;
};

Display* LiveView::display_ = nullptr;
DeviceInfo LiveView::screen_{};
TouchDeviceInfo LiveView::touch_{};

uint16_t panel(int p, int n, uint16_t min, uint16_t max) {
  return uint16_t(min + std::lround(double(p) * (max - min) / double(n - 1)));
}

TEST_F(LiveView, WindowShowsEachFrameTheDisplayDecoded) {
  Geometry g = view();
  ASSERT_NE(g.window, 0u);
  EXPECT_EQ(g.width, unsigned(kWidth));
  EXPECT_EQ(g.height, unsigned(kHeight));
  for (int variant : {0, 1}) {
    std::vector<uint16_t> frame = pattern(variant);
    send(frame);
    Comparison c = shows(frame);
    EXPECT_EQ(c.differing, 0u) << "frame " << variant << ": " << c.differing << " pixels differ, first at "
                               << c.first;
    std::string path = "live_view_screenshot_" + std::to_string(variant) + ".png";
    if (!c.seen.empty()) tolo::vusb::write_rgb565_png(path, c.seen.data(), kWidth, kHeight);
  }
}

TEST_F(LiveView, PressesBecomeTouchesInThePanelsRange) {
  struct Case {
    int x, y;
  };
  // Corners map to the ends of the range; an inner point to the nearest panel coordinate.
  for (Case at : {Case{0, 0}, Case{kWidth - 1, kHeight - 1}, Case{100, 50}}) {
    pointer(at.x, at.y);
    button(true);
    button(false);
    std::vector<TouchSample> got = samples(2);
    ASSERT_EQ(got.size(), 2u) << "at (" << at.x << ", " << at.y << ")";
    const uint16_t x = panel(at.x, kWidth, kXMin, kXMax), y = panel(at.y, kHeight, kYMin, kYMax);
    EXPECT_EQ(got[0].report_id, 1);
    EXPECT_EQ(got[0].down_up, 1);
    EXPECT_EQ(got[0].x, x) << "at (" << at.x << ", " << at.y << ")";
    EXPECT_EQ(got[0].y, y) << "at (" << at.x << ", " << at.y << ")";
    EXPECT_EQ(got[1].down_up, 0);
    EXPECT_EQ(got[1].x, x);
    EXPECT_EQ(got[1].y, y);
  }
}

TEST_F(LiveView, ADragReportsWhereThePointerGoesUntilRelease) {
  pointer(20, 30);
  button(true);
  pointer(200, 180);
  button(false);
  std::vector<TouchSample> got = samples(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].down_up, 1);
  EXPECT_EQ(got[0].x, panel(20, kWidth, kXMin, kXMax));
  EXPECT_EQ(got[1].down_up, 1);
  EXPECT_EQ(got[1].x, panel(200, kWidth, kXMin, kXMax));
  EXPECT_EQ(got[1].y, panel(180, kHeight, kYMin, kYMax));
  EXPECT_EQ(got[2].down_up, 0);
  EXPECT_EQ(got[2].x, got[1].x);
  EXPECT_EQ(got[2].y, got[1].y);
  EXPECT_TRUE(samples(1, std::chrono::milliseconds(300)).empty()) << "nothing more after the release";
}

}  // namespace
