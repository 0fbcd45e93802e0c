// Helpers of the capture tests: a painted test window, COM apartment probes,
// BGRA pixels, and a fixture that installs the test frame source.
#ifndef TOLO_TESTS_CAPTURE_TEST_SUPPORT_H
#define TOLO_TESTS_CAPTURE_TEST_SUPPORT_H

#include <windows.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "capture_win11.h"
#include "fake_capture_service.h"

namespace capture_test {

// BGRA word as it lies in memory: blue, green, red, alpha.
constexpr uint32_t bgra(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 0xFF) {
  return static_cast<uint32_t>(b) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(r) << 16 |
         static_cast<uint32_t>(a) << 24;
}

constexpr uint32_t kRed = bgra(0xFF, 0, 0);
constexpr uint32_t kGreen = bgra(0, 0xFF, 0);
constexpr uint32_t kBlue = bgra(0, 0, 0xFF);
constexpr uint32_t kWhite = bgra(0xFF, 0xFF, 0xFF);
constexpr uint32_t kBlack = bgra(0, 0, 0);

// Top-left, top-right, bottom-left, bottom-right.
using Quadrants = std::array<uint32_t, 4>;
constexpr Quadrants kQuadrants = {kRed, kGreen, kBlue, kWhite};

fake::FrameSpec solid_frame(UINT width, UINT height, uint32_t colour);
fake::FrameSpec quadrant_frame(UINT width, UINT height, const Quadrants& colours);
fake::FrameSpec random_frame(UINT width, UINT height, uint32_t seed);
// The window's client area at the moment the frame is taken.
fake::FrameSpec window_frame(HWND window);
uint32_t quadrant_colour(const Quadrants& colours, int x, int y, int width, int height);

// Reads a BGRA word from a packed image.
uint32_t pixel_at(const std::vector<uint8_t>& image, int width, int x, int y);

// Dispatches everything queued for this thread. Wine's D3D11CreateDevice can
// hang in a process whose windows have messages waiting.
void pump_messages();

// A visible popup window whose client area is painted in four colours.
class QuadrantWindow {
 public:
  QuadrantWindow(int width, int height, const Quadrants& colours);
  ~QuadrantWindow();
  QuadrantWindow(const QuadrantWindow&) = delete;
  QuadrantWindow& operator=(const QuadrantWindow&) = delete;

  HWND handle() const { return window_; }
  // A new window size (client area = window), repainted.
  void resize(int width, int height);
  void destroy();

 private:
  HWND window_ = nullptr;
  Quadrants colours_;
};

// True when the calling thread belongs to the multithreaded apartment.
bool thread_in_mta();

// The calling thread's COM apartment, as CoGetApartmentType tells it.
enum class Apartment { none, single_threaded, multithreaded, implicit_multithreaded, other };
Apartment current_apartment();
void PrintTo(Apartment apartment, std::ostream* out);

// Pixels of an image (BGRA words) equal to `colour`.
size_t count_colour(const std::vector<uint8_t>& image, uint32_t colour);

// Runs `body` on a new thread, with COM state of its own, and waits for it.
void on_fresh_thread(const std::function<void()>& body);

// Everything printed to standard output while `body` runs.
std::string stdout_of(const std::function<void()>& body);

// Every capture test runs against the test frame source and ends with every
// one of its objects released.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A started capture of `window_` at the given output; fails the test otherwise.
  CaptureContext* open_started(int32_t width, int32_t height, int32_t mode);
  // capture_deinit, then shows that nothing else holds the device.
  void close_and_check(CaptureContext* context);

  fake::FrameSource& source() { return fake::source(); }

  std::unique_ptr<QuadrantWindow> window_;
};

// Releases the caller's own reference and expects it to have been the last.
void expect_last_reference(Microsoft::WRL::ComPtr<ID3D11Device>& device);

}  // namespace capture_test

#endif
