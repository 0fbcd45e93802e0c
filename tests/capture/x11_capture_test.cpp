// The X11 capture backend against a real X server: run under run-under-xvfb.sh,
// with openbox and without a window manager, and once with Composite and MIT-SHM
// switched off. The scaler is also tested on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "capture_x11.h"
#include "jnienv/output_capture.h"
#include "x11_test_window.h"

namespace {

using x11_test::alpha_at;
using x11_test::kQuadrants;
using x11_test::Quadrants;
using x11_test::rgb_at;
using x11_test::TestWindow;

// BGRA pixels of a `width` x `height` image in one colour.
std::vector<uint8_t> solid(int width, int height, uint32_t rgb) {
  std::vector<uint8_t> image(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (size_t i = 0; i < image.size(); i += 4) {
    image[i] = static_cast<uint8_t>(rgb);
    image[i + 1] = static_cast<uint8_t>(rgb >> 8);
    image[i + 2] = static_cast<uint8_t>(rgb >> 16);
    image[i + 3] = 0xFF;
  }
  return image;
}

// libyuv's bilinear step blends with 7-bit weights that sum to 127/128, so a
// scaled plain colour comes out up to 2 levels darker per channel (below what
// RGB565 can show); unscaled and exactly halved frames are exact.
constexpr int kBlendLoss = 2;

bool near(uint32_t actual, uint32_t expected, int tolerance) {
  for (int shift = 0; shift < 24; shift += 8) {
    const int a = static_cast<int>((actual >> shift) & 0xFF);
    const int e = static_cast<int>((expected >> shift) & 0xFF);
    if (a > e || e - a > tolerance) {
      return false;
    }
  }
  return true;
}

// --- The scaler on its own ---

TEST(ScaleBgra, ThinLinesSurviveShrinkingByMoreThanTwo) {
  // One-pixel black columns every 7 pixels on white: a box filter averages each
  // output pixel over the 2.4 source columns it covers, so no output pixel is
  // black, and every line darkens the pixels it falls in.
  const int source_width = 1920;
  const int source_height = 1080;
  std::vector<uint8_t> source = solid(source_width, source_height, 0xFFFFFF);
  for (int y = 0; y < source_height; ++y) {
    for (int x = 0; x < source_width; x += 7) {
      std::fill_n(&source[(static_cast<size_t>(y) * source_width + static_cast<size_t>(x)) * 4], 3, 0);
    }
  }
  std::vector<uint8_t> output(800 * 480 * 4);
  ScaleBuffers buffers;
  ASSERT_EQ(scale_bgra(source.data(), source_width * 4, source_width, source_height, output.data(), 800, 480,
                       &buffers),
            0);
  int darkest = 255;
  int lightest = 0;
  for (int x = 0; x < 800; ++x) {
    darkest = std::min<int>(darkest, output[(240 * 800 + static_cast<size_t>(x)) * 4]);
    lightest = std::max<int>(lightest, output[(240 * 800 + static_cast<size_t>(x)) * 4]);
  }
  EXPECT_GT(darkest, 100) << "a line came out black: sampled, not averaged";
  EXPECT_LT(lightest, 255) << "a line was dropped";
  scale_buffers_free(&buffers);
}

TEST(ScaleBgra, FillsEveryOutputPixelAndKeepsPlainColours) {
  const struct {
    int source_width, source_height, width, height;
  } cases[] = {{64, 48, 64, 48},      {64, 48, 32, 24}, {64, 48, 800, 480}, {1921, 1081, 800, 480},
               {1000, 500, 640, 480}, {37, 23, 3, 2},   {5, 3, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source_width << "x" << c.source_height << " -> " << c.width << "x"
                                    << c.height);
    const std::vector<uint8_t> source = solid(c.source_width, c.source_height, 0x3050E0);
    // One guard pixel past the end: the rows are packed.
    std::vector<uint8_t> output(static_cast<size_t>(c.width) * static_cast<size_t>(c.height) * 4 + 4, 0x11);
    ScaleBuffers buffers;
    ASSERT_EQ(scale_bgra(source.data(), c.source_width * 4, c.source_width, c.source_height, output.data(),
                         c.width, c.height, &buffers),
              0);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        ASSERT_TRUE(near(rgb_at(output.data(), c.width, x, y), 0x3050E0u, kBlendLoss))
            << "at " << x << "," << y;
      }
    }
    EXPECT_THAT(std::vector<uint8_t>(output.end() - 4, output.end()), testing::Each(0x11));
    scale_buffers_free(&buffers);
  }
}

// --- The capture against the X server ---

class X11Capture : public testing::Test {
 protected:
  // One connection for the whole program: window ids are never handed out
  // twice, which a window manager still busy with a destroyed window would
  // take for that window.
  static void SetUpTestSuite() { shared_display = XOpenDisplay(nullptr); }

  void SetUp() override {
    display = shared_display;
    ASSERT_NE(display, nullptr) << "no X server: run under tests/capture/run-under-xvfb.sh";
    composite = x11_test::server_has(display, "Composite");
  }
  void TearDown() override { capture_deinit(context); }

  static inline Display* shared_display = nullptr;

  // A capture of `window` at `width` x `height`, started.
  void start(Window window, int output_width, int output_height, int mode = 1) {
    context = capture_init(output_width, output_height, mode);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(capture_start_hwnd(context, window), 0);
    frame.assign(static_cast<size_t>(output_width) * static_cast<size_t>(output_height) * 4, 0);
    width = output_width;
    height = output_height;
  }

  // The colours at the centres of the output's four quadrants.
  Quadrants quadrant_centres() const {
    return {rgb_at(frame.data(), width, width / 4, height / 4),
            rgb_at(frame.data(), width, 3 * width / 4, height / 4),
            rgb_at(frame.data(), width, width / 4, 3 * height / 4),
            rgb_at(frame.data(), width, 3 * width / 4, 3 * height / 4)};
  }

  Display* display = nullptr;
  bool composite = false;
  CaptureContext* context = nullptr;
  std::vector<uint8_t> frame;
  int width = 0;
  int height = 0;
};

MATCHER_P2(SameQuadrants, expected, tolerance, "") {
  *result_listener << std::hex << "top-left 0x" << arg.top_left << ", top-right 0x" << arg.top_right
                   << ", bottom-left 0x" << arg.bottom_left << ", bottom-right 0x" << arg.bottom_right;
  return near(arg.top_left, expected.top_left, tolerance) &&
         near(arg.top_right, expected.top_right, tolerance) &&
         near(arg.bottom_left, expected.bottom_left, tolerance) &&
         near(arg.bottom_right, expected.bottom_right, tolerance);
}

TEST_F(X11Capture, KnownColoursAtKnownPlacesAtSeveralOutputSizes) {
  const struct {
    int window_width, window_height, width, height;
  } cases[] = {
      {200, 100, 200, 100},    // same size
      {200, 100, 100, 50},     // exactly half
      {200, 100, 64, 36},      // shrunk, another aspect
      {200, 100, 33, 17},      // odd sizes
      {200, 100, 800, 480},    // enlarged
      {1920, 1080, 800, 480},  // a full-HD window onto the display
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window_width << "x" << c.window_height << " -> " << c.width << "x"
                                    << c.height);
    // Wholly on the screen: without Composite only what is on the screen can be read.
    TestWindow window(display, c.window_width, c.window_height, "capture test", false, 0, 0);
    window.paint(kQuadrants);
    start(window.id(), c.width, c.height);
    ASSERT_EQ(capture_frame(context, frame.data()), 0);
    const bool exact = c.width * 2 == c.window_width || c.width == c.window_width;
    EXPECT_THAT(quadrant_centres(), SameQuadrants(kQuadrants, exact ? 0 : kBlendLoss));
    EXPECT_EQ(alpha_at(frame.data(), width, 0, 0), 0xFF);
    EXPECT_EQ(alpha_at(frame.data(), width, width - 1, height - 1), 0xFF);
    if (c.width == c.window_width && c.height == c.window_height) {
      // Unscaled: every pixel, top row first, rows packed.
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const uint32_t expected = y < height / 2
                                        ? (x < width / 2 ? kQuadrants.top_left : kQuadrants.top_right)
                                        : (x < width / 2 ? kQuadrants.bottom_left : kQuadrants.bottom_right);
          ASSERT_EQ(rgb_at(frame.data(), width, x, y), expected) << "at " << x << "," << y;
        }
      }
    }
    capture_deinit(context);
    context = nullptr;
  }
}

TEST_F(X11Capture, Rgb565OutputPacksTwoBytesPerPixel) {
  TestWindow window(display, 64, 48);
  window.paint({0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF});
  start(window.id(), 32, 24, 0);
  std::vector<uint8_t> packed(32 * 24 * 2 + 2, 0xAB);
  ASSERT_EQ(capture_frame(context, packed.data()), 0);
  auto word = [&](int x, int y) {
    const size_t at = (static_cast<size_t>(y) * 32 + static_cast<size_t>(x)) * 2;
    return static_cast<uint16_t>(packed[at] | packed[at + 1] << 8);
  };
  EXPECT_EQ(word(8, 6), 0xF800);
  EXPECT_EQ(word(24, 6), 0x07E0);
  EXPECT_EQ(word(8, 18), 0x001F);
  EXPECT_EQ(word(24, 18), 0xFFFF);
  EXPECT_EQ(packed[32 * 24 * 2], 0xAB) << "wrote past the image";
}

TEST_F(X11Capture, NewFrameAfterARepaintAndOneWhenNothingChanged) {
  TestWindow window(display, 160, 120);
  window.paint(kQuadrants);
  start(window.id(), 80, 60);
  ASSERT_EQ(capture_frame(context, frame.data()), 0) << "the first frame is always new";

  std::fill(frame.begin(), frame.end(), 0x5A);
  EXPECT_EQ(capture_frame(context, frame.data()), 1);
  EXPECT_EQ(capture_frame(context, frame.data()), 1);
  EXPECT_THAT(frame, testing::Each(0x5A)) << "nothing new, yet the buffer was written";

  window.fill(0, 0, 160, 120, 0x102030);
  ASSERT_EQ(capture_frame(context, frame.data()), 0);
  EXPECT_EQ(rgb_at(frame.data(), width, 40, 30), 0x102030u);
  EXPECT_EQ(capture_frame(context, frame.data()), 1);

  // A small change counts too, wherever it is.
  window.fill(150, 110, 2, 2, 0xFFFFFF);
  EXPECT_EQ(capture_frame(context, frame.data()), 0);
}

TEST_F(X11Capture, FollowsTheWindowThroughAResize) {
  TestWindow window(display, 200, 100);
  window.paint(kQuadrants);
  start(window.id(), 120, 80);
  ASSERT_EQ(capture_frame(context, frame.data()), 0);
  EXPECT_THAT(quadrant_centres(), SameQuadrants(kQuadrants, kBlendLoss));

  const struct { int width, height; } sizes[] = {{400, 300}, {90, 60}, {641, 479}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << "resized to " << size.width << "x" << size.height);
    window.resize(size.width, size.height);
    const Quadrants swapped{kQuadrants.bottom_right, kQuadrants.bottom_left, kQuadrants.top_right,
                            kQuadrants.top_left};
    window.paint(swapped);
    ASSERT_EQ(capture_frame(context, frame.data()), 0);
    // The whole new window fills the whole output.
    EXPECT_THAT(quadrant_centres(), SameQuadrants(swapped, kBlendLoss));
    EXPECT_TRUE(near(rgb_at(frame.data(), width, 0, 0), swapped.top_left, kBlendLoss));
    EXPECT_TRUE(near(rgb_at(frame.data(), width, width - 1, height - 1), swapped.bottom_right, kBlendLoss));
  }
}

TEST_F(X11Capture, ACoveredWindowIsStillCaptured) {
  if (!composite) {
    GTEST_SKIP() << "without Composite a covered window has no pixels of its own";
  }
  TestWindow window(display, 200, 100);
  window.paint(kQuadrants);
  start(window.id(), 100, 50);
  ASSERT_EQ(capture_frame(context, frame.data()), 0);

  int x = 0;
  int y = 0;
  window.screen_position(&x, &y);
  TestWindow cover(display, 260, 160, "cover", true, x - 30, y - 30);
  cover.fill(0, 0, 260, 160, 0x808000);
  ASSERT_EQ(x11_test::screen_rgb(display, x + 50, y + 25), 0x808000u) << "the window is not covered";

  window.paint({0x010203, 0x040506, 0x070809, 0x0A0B0C});
  ASSERT_EQ(capture_frame(context, frame.data()), 0);
  EXPECT_THAT(quadrant_centres(), SameQuadrants(Quadrants{0x010203, 0x040506, 0x070809, 0x0A0B0C}, 0));
}

TEST_F(X11Capture, AnUnmappedWindowGivesNothingNewUntilItIsBack) {
  TestWindow window(display, 200, 100);
  window.paint(kQuadrants);
  start(window.id(), 100, 50);
  ASSERT_EQ(capture_frame(context, frame.data()), 0);

  window.unmap();
  std::fill(frame.begin(), frame.end(), 0x5A);
  EXPECT_EQ(capture_frame(context, frame.data()), 1);
  EXPECT_THAT(frame, testing::Each(0x5A));

  // Back with new pixels in a new off-screen pixmap.
  window.map();
  const Quadrants again{0x112233, 0x445566, 0x778899, 0xAABBCC};
  window.paint(again);
  ASSERT_EQ(capture_frame(context, frame.data()), 0);
  EXPECT_THAT(quadrant_centres(), SameQuadrants(again, 0));
}

TEST_F(X11Capture, FollowedWhenItsParentIsHiddenAndShownAgain) {
  if (!composite) {
    GTEST_SKIP() << "without Composite there is no off-screen pixmap to follow";
  }
  // A frame of the test's own, as a window manager's: the window stays mapped
  // inside it while the frame is unmapped and mapped again.
  TestWindow frame_window(display, 240, 140, "frame", true, 60, 60);
  TestWindow window(display, 200, 100, "capture test", true);
  XReparentWindow(display, window.id(), frame_window.id(), 20, 20);
  XMapWindow(display, window.id());
  XSync(display, False);
  window.paint(kQuadrants);
  start(window.id(), 100, 50);
  ASSERT_EQ(capture_frame(context, frame.data()), 0);
  EXPECT_THAT(quadrant_centres(), SameQuadrants(kQuadrants, 0));

  frame_window.unmap();
  frame_window.map();
  const Quadrants again{0x123456, 0x654321, 0x0F1E2D, 0xD2E1F0};
  window.paint(again);
  ASSERT_EQ(capture_frame(context, frame.data()), 0);
  EXPECT_THAT(quadrant_centres(), SameQuadrants(again, 0));
}

TEST_F(X11Capture, AGoneWindowGivesMinusThreeAndSaysSoOnce) {
  const struct {
    const char* name;
    bool own_connection_closes;
  } cases[] = {{"destroyed", false}, {"its client disconnected", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Display* client = c.own_connection_closes ? XOpenDisplay(nullptr) : display;
    ASSERT_NE(client, nullptr);
    TestWindow window(client, 120, 80);
    window.paint(kQuadrants);
    const Window id = window.id();
    start(id, 60, 40);
    ASSERT_EQ(capture_frame(context, frame.data()), 0);

    if (c.own_connection_closes) {
      window.close_connection();
    } else {
      window.destroy();
    }
    jnitest::OutputCapture output;
    EXPECT_EQ(capture_frame(context, frame.data()), -3);
    EXPECT_EQ(capture_frame(context, frame.data()), -3);
    char expected[64];
    snprintf(expected, sizeof expected, "capture_frame: window 0x%lx is gone\n", id);
    EXPECT_EQ(output.finish().out, expected);
    capture_deinit(context);
    context = nullptr;
  }
}

// Memory per capture follows the bound, not the size a window claims: a window
// above 8192 x 8192 pixels is refused at the start, and while it is above it
// later (kept unmapped here, so the server makes no pixmap of that size either).
TEST_F(X11Capture, AWindowAboveTheSizeBoundIsRefusedWithItsSize) {
  char line[160];
  {
    TestWindow huge(display, 16384, 16384, "huge", true);
    context = capture_init(64, 48, 1);
    ASSERT_NE(context, nullptr);
    jnitest::OutputCapture output;
    EXPECT_EQ(capture_start_hwnd(context, huge.id()), -2);
    snprintf(line, sizeof line,
             "capture_start_hwnd: window 0x%lx is 16384 x 16384 pixels, more than the 8192 x 8192 a capture "
             "takes\n",
             huge.id());
    EXPECT_EQ(output.finish().out, line);
    capture_deinit(context);
    context = nullptr;
  }

  TestWindow window(display, 64, 48, "grows", true);
  window.paint(kQuadrants);
  start(window.id(), 32, 24);
  ASSERT_EQ(capture_frame(context, frame.data()), 0);
  window.unmap();
  window.resize(8193, 8192);
  std::fill(frame.begin(), frame.end(), 0x5A);
  jnitest::OutputCapture output;
  EXPECT_EQ(capture_frame(context, frame.data()), -3);
  EXPECT_EQ(capture_frame(context, frame.data()), -3);
  snprintf(line, sizeof line,
           "capture_frame: window 0x%lx is 8193 x 8192 pixels, more than the 8192 x 8192 a capture takes\n",
           window.id());
  EXPECT_EQ(output.finish().out, line) << "said once";
  EXPECT_THAT(frame, testing::Each(0x5A));

  // Back within the bound, it is captured again.
  window.resize(64, 48);
  window.map();
  window.paint(kQuadrants);
  ASSERT_EQ(capture_frame(context, frame.data()), 0);
  EXPECT_THAT(quadrant_centres(), SameQuadrants(kQuadrants, 0));
}

TEST_F(X11Capture, CallsOutOfOrderAndWindowsThatAreNotThere) {
  TestWindow window(display, 40, 30);
  context = capture_init(20, 10, 1);
  ASSERT_NE(context, nullptr);
  std::vector<uint8_t> pixels(20 * 10 * 4);
  EXPECT_EQ(capture_frame(context, pixels.data()), -1) << "not started";
  EXPECT_EQ(capture_start_hwnd(nullptr, window.id()), -1);
  EXPECT_EQ(capture_start_hwnd(context, 0), -1);
  EXPECT_EQ(capture_start_hwnd(context, 0x7FFFF0), -1) << "no such window";
  EXPECT_EQ(capture_frame(context, pixels.data()), -1);

  ASSERT_EQ(capture_start_hwnd(context, window.id()), 0);
  EXPECT_EQ(capture_start_hwnd(context, window.id()), -1) << "already running";
  EXPECT_EQ(capture_frame(context, nullptr), -2);
  EXPECT_EQ(capture_frame(context, pixels.data()), 0);
  capture_stop(context);
  capture_stop(context);
  EXPECT_EQ(capture_frame(context, pixels.data()), -1);
  // Started again on another window after a stop.
  TestWindow other(display, 40, 30);
  other.paint(kQuadrants);
  ASSERT_EQ(capture_start_hwnd(context, other.id()), 0);
  EXPECT_EQ(capture_frame(context, pixels.data()), 0);
  EXPECT_EQ(rgb_at(pixels.data(), 20, 2, 2), kQuadrants.top_left);

  capture_stop(nullptr);
  capture_deinit(nullptr);
  EXPECT_EQ(capture_init(0, 10, 1), nullptr);
  EXPECT_EQ(capture_init(10, -1, 1), nullptr);
}

TEST_F(X11Capture, AMissingExtensionIsSaidOnceAndCaptureStillWorks) {
  const bool shm = x11_test::server_has(display, "MIT-SHM");
  std::string expected;
  if (!composite) {
    expected +=
        "capture: no Composite extension on this X server; capturing windows as shown on the screen "
        "(covered parts are not captured)\n";
  }
  if (!shm) {
    expected += "capture: no usable MIT-SHM on this X server; fetching frames with XGetImage\n";
  }
  TestWindow window(display, 200, 100);
  window.paint(kQuadrants);
  for (int round = 0; round < 2; ++round) {
    jnitest::OutputCapture output;
    start(window.id(), 100, 50);
    ASSERT_EQ(capture_frame(context, frame.data()), 0);
    EXPECT_THAT(quadrant_centres(), SameQuadrants(kQuadrants, 0));
    capture_deinit(context);
    context = nullptr;
    // Run first in its process (a test of its own in CTest), so nothing has said it before.
    EXPECT_EQ(output.finish().out, round == 0 ? expected : "");
  }
}

}  // namespace
