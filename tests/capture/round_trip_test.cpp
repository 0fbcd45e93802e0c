// The promise of the product, end to end under Wine: a touch on the captured
// picture acts on the point of the window shown there. A real window with a
// title bar and a marker control is captured through the test frame source
// (which, like the service, delivers the whole window in surfaces of the
// pool's size), the marker is found in the capture buffer, and a touch there,
// in the capture's own coordinate space, must click the marker: for a plain
// window, a mirrored (right-to-left) one, and one minimised and restored.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_test_support.h"
#include "zelk_touch_window.h"

using namespace capture_test;

namespace {

constexpr int kOutputWidth = 800;
constexpr int kOutputHeight = 480;
constexpr RECT kMarker{300, 180, 324, 204};  // in client coordinates
constexpr COLORREF kBackground = RGB(0x80, 0x80, 0x80);
constexpr COLORREF kMarkerColour = RGB(0xFF, 0, 0);

LRESULT CALLBACK paint_solid(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT || message == WM_ERASEBKGND) {
    PAINTSTRUCT paint{};
    HDC dc = message == WM_PAINT ? BeginPaint(window, &paint) : reinterpret_cast<HDC>(wparam);
    RECT client{};
    GetClientRect(window, &client);
    HBRUSH brush = CreateSolidBrush(static_cast<COLORREF>(GetWindowLongPtrW(window, GWLP_USERDATA)));
    FillRect(dc, &client, brush);
    DeleteObject(brush);
    if (message == WM_PAINT) {
      EndPaint(window, &paint);
    }
    return message == WM_PAINT ? 0 : 1;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND make_window(const wchar_t* class_name, DWORD ex_style, DWORD style, HWND parent, const RECT& rect,
                 COLORREF colour) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = paint_solid;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = class_name;
  RegisterClassW(&window_class);  // a second registration fails harmlessly
  HWND window =
      CreateWindowExW(ex_style, class_name, L"round trip", style, rect.left, rect.top, rect.right - rect.left,
                      rect.bottom - rect.top, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(window, GWLP_USERDATA, static_cast<LONG_PTR>(colour));
  return window;
}

// The centre of the marker's pixels in the capture buffer; false if none.
bool find_marker(const std::vector<uint8_t>& image, double& x, double& y) {
  double sum_x = 0;
  double sum_y = 0;
  int count = 0;
  for (int row = 0; row < kOutputHeight; ++row) {
    for (int column = 0; column < kOutputWidth; ++column) {
      const uint32_t pixel = pixel_at(image, kOutputWidth, column, row);
      const int red = static_cast<int>((pixel >> 16) & 0xFF);
      const int green = static_cast<int>((pixel >> 8) & 0xFF);
      const int blue = static_cast<int>(pixel & 0xFF);
      if (red > 200 && green < 80 && blue < 80) {
        sum_x += column + 0.5;
        sum_y += row + 0.5;
        ++count;
      }
    }
  }
  if (count == 0) {
    return false;
  }
  x = sum_x / count;
  y = sum_y / count;
  return true;
}

class RoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::source().reset();
    capture_install_service(&fake::service());
  }
  // The window, with the marker at `marker` of its client area (counted from
  // the right edge in a mirrored window).
  void open_window(DWORD ex_style, const RECT& marker) {
    marker_rect_ = marker;
    window_ = make_window(L"tolo round trip", ex_style, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, nullptr,
                          RECT{30, 40, 670, 440}, kBackground);
    marker_ =
        make_window(L"tolo round trip marker", 0, WS_CHILD | WS_VISIBLE, window_, marker, kMarkerColour);
    ShowWindow(window_, SW_SHOWNOACTIVATE);
    repaint();
  }
  void TearDown() override {
    if (window_ != nullptr) {
      DestroyWindow(window_);
    }
    pump_messages();
    capture_install_service(nullptr);
    fake::source().reset();
    EXPECT_EQ(fake::live_objects(), 0) << fake::live_object_kinds();
  }

  void repaint() {
    RedrawWindow(window_, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    pump_messages();
  }

  // The next frame that shows the window whole (the first after a growth is
  // cropped by the pool and left out).
  bool capture(CaptureContext* context, std::vector<uint8_t>& image) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      fake::source().push(window_frame(window_));
      const int code = capture_frame(context, image.data());
      if (code == 0) {
        return true;
      }
      EXPECT_EQ(code, 1);
    }
    return false;
  }

  // The client point where a window receives the tap at (x, y) of the touch
  // space, which is the capture's size.
  POINT tap(double x, double y) {
    TouchWindowState state{};
    state.window = window_;
    state.touch_width = kOutputWidth;
    state.touch_height = kOutputHeight;
    MSG message{};
    while (PeekMessageW(&message, window_, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
    }
    const auto touch_x = static_cast<int32_t>(x);
    const auto touch_y = static_cast<int32_t>(y);
    touch_event(state, true, touch_x, touch_y);
    touch_event(state, false, touch_x, touch_y);
    POINT clicked{-1, -1};
    posted_ = 0;
    while (PeekMessageW(&message, window_, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
      ++posted_;
      if (message.message == WM_LBUTTONDOWN) {
        clicked = POINT{static_cast<int16_t>(message.lParam & 0xFFFF),
                        static_cast<int16_t>((message.lParam >> 16) & 0xFFFF)};
      }
    }
    return clicked;
  }

  // Captures the window as it is now, finds the marker in the picture and taps
  // it; the marker's centre in the picture comes back.
  void expect_a_tap_on_the_marker_to_click_it(CaptureContext* context, double& marker_x, double& marker_y) {
    RECT client{};
    GetClientRect(window_, &client);
    RECT window_rect{};
    GetWindowRect(window_, &window_rect);
    ASSERT_GT(window_rect.bottom - window_rect.top, client.bottom) << "the window has a title bar";

    std::vector<uint8_t> image(kOutputWidth * kOutputHeight * 4);
    ASSERT_TRUE(capture(context, image));
    EXPECT_EQ(count_colour(image, fake::kStale), 0u);
    // The picture is the client area: its edges show the background, not the frame.
    const uint32_t background = bgra(0x80, 0x80, 0x80);
    EXPECT_EQ(pixel_at(image, kOutputWidth, 400, 0), background);
    EXPECT_EQ(pixel_at(image, kOutputWidth, 0, 240), background);
    EXPECT_EQ(pixel_at(image, kOutputWidth, kOutputWidth - 1, kOutputHeight - 1), background);

    ASSERT_TRUE(find_marker(image, marker_x, marker_y));
    const POINT clicked = tap(marker_x, marker_y);
    const double scale_x = static_cast<double>(client.right) / kOutputWidth;
    const double scale_y = static_cast<double>(client.bottom) / kOutputHeight;
    SCOPED_TRACE(::testing::Message() << "client " << client.right << " x " << client.bottom << ", marker at "
                                      << marker_x << ", " << marker_y << " in the capture");
    EXPECT_TRUE(PtInRect(&marker_rect_, clicked)) << "clicked " << clicked.x << ", " << clicked.y;
    const double centre_x = (marker_rect_.left + marker_rect_.right) / 2.0;
    const double centre_y = (marker_rect_.top + marker_rect_.bottom) / 2.0;
    EXPECT_LE(std::fabs(clicked.x - centre_x), 1 + scale_x) << "clicked " << clicked.x;
    EXPECT_LE(std::fabs(clicked.y - centre_y), 1 + scale_y) << "clicked " << clicked.y;
  }

  // Through the sizes a window goes: as opened, larger, smaller, maximised.
  void expect_the_marker_clicked_at_every_size(CaptureContext* context) {
    const struct {
      const char* name;
      int width;  // window size; 0: maximised
      int height;
    } steps[] = {{"as opened", 640, 400}, {"larger", 900, 650}, {"smaller", 420, 320}, {"maximised", 0, 0}};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.width == 0) {
        ShowWindow(window_, SW_MAXIMIZE);
      } else {
        SetWindowPos(window_, nullptr, 0, 0, step.width, step.height,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      }
      repaint();
      double marker_x = 0;
      double marker_y = 0;
      expect_a_tap_on_the_marker_to_click_it(context, marker_x, marker_y);
      if (GetWindowLongPtrW(window_, GWL_EXSTYLE) & WS_EX_LAYOUTRTL) {
        // Shown as on the screen: the marker's distance from the right edge.
        RECT client{};
        GetClientRect(window_, &client);
        const double shown =
            (client.right - (marker_rect_.left + marker_rect_.right) / 2.0) * kOutputWidth / client.right;
        EXPECT_NEAR(marker_x, shown, 2.0);
      }
    }
  }

  HWND window_ = nullptr;
  HWND marker_ = nullptr;
  RECT marker_rect_{};
  int posted_ = 0;  // mouse messages of the last tap
};

TEST_F(RoundTrip, ATouchOnTheMarkerClicksTheMarker) {
  open_window(0, kMarker);
  pump_messages();
  CaptureContext* context = capture_init(kOutputWidth, kOutputHeight, 1);
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(capture_start_hwnd(context, window_), 0);
  RECT window_rect{};
  GetWindowRect(window_, &window_rect);
  EXPECT_EQ(fake::source().record.pool_size.Height, window_rect.bottom - window_rect.top)
      << "the item's size is the whole window";
  expect_the_marker_clicked_at_every_size(context);
  capture_deinit(context);
}

// A mirrored window: its client x runs from the right edge, the screen (and
// the capture) shows it as it is drawn. A marker well off the middle shows
// whether crop and touch were mirrored.
TEST_F(RoundTrip, RightToLeftWindow) {
  open_window(WS_EX_LAYOUTRTL, RECT{60, 180, 84, 204});
  pump_messages();
  CaptureContext* context = capture_init(kOutputWidth, kOutputHeight, 1);
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(capture_start_hwnd(context, window_), 0);
  expect_the_marker_clicked_at_every_size(context);
  capture_deinit(context);
}

// Minimised, the service delivers nothing: the last picture stays, and a tap
// on it acts on nothing. Restored, both work again.
TEST_F(RoundTrip, MinimisedThenRestoredWindow) {
  open_window(0, kMarker);
  pump_messages();
  CaptureContext* context = capture_init(kOutputWidth, kOutputHeight, 1);
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(capture_start_hwnd(context, window_), 0);
  double marker_x = 0;
  double marker_y = 0;
  expect_a_tap_on_the_marker_to_click_it(context, marker_x, marker_y);

  std::vector<uint8_t> image(kOutputWidth * kOutputHeight * 4);
  ASSERT_TRUE(capture(context, image));
  const std::vector<uint8_t> last = image;
  ShowWindow(window_, SW_MINIMIZE);
  pump_messages();
  ASSERT_TRUE(IsIconic(window_));
  for (int poll = 0; poll < 3; ++poll) {
    fake::source().push(window_frame(window_));
    EXPECT_EQ(capture_frame(context, image.data()), 1) << "nothing new";
  }
  EXPECT_EQ(image, last) << "the last picture stays";
  EXPECT_EQ(tap(marker_x, marker_y).x, -1);
  EXPECT_EQ(posted_, 0) << "a minimised window gets no touch";

  ShowWindow(window_, SW_RESTORE);
  repaint();
  expect_a_tap_on_the_marker_to_click_it(context, marker_x, marker_y);
  capture_deinit(context);
}

// The same round trip through the day: after the device was lost and rebuilt,
// and with the window on an HDR monitor (FP16 scRGB frames, SDR white above 1).
class RoundTripThroughTheDay : public RoundTrip {
 protected:
  // The marker found in a fresh capture, and a touch on it clicking it.
  void expect_touch_clicks_marker(CaptureContext* context) {
    std::vector<uint8_t> image(kOutputWidth * kOutputHeight * 4);
    ASSERT_TRUE(capture(context, image));
    const uint32_t background = pixel_at(image, kOutputWidth, 400, 0);
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(static_cast<int>((background >> (8 * channel)) & 0xFF), 0x80, 1)
          << "the picture is the client area";
    }
    double marker_x = 0;
    double marker_y = 0;
    ASSERT_TRUE(find_marker(image, marker_x, marker_y));
    const POINT clicked = tap(marker_x, marker_y);
    EXPECT_TRUE(clicked.x >= kMarker.left && clicked.x < kMarker.right && clicked.y >= kMarker.top &&
                clicked.y < kMarker.bottom)
        << "clicked " << clicked.x << ", " << clicked.y;
  }
};

TEST_F(RoundTripThroughTheDay, AfterADeviceLoss) {
  open_window(0, kMarker);
  pump_messages();
  CaptureContext* context = capture_init(kOutputWidth, kOutputHeight, 1);
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(capture_start_hwnd(context, window_), 0);
  expect_touch_clicks_marker(context);

  fake::source().lose_device();
  std::vector<uint8_t> image(kOutputWidth * kOutputHeight * 4);
  const std::string printed = stdout_of([&] { EXPECT_EQ(capture_frame(context, image.data()), 1); });
  EXPECT_EQ(printed, "capture_frame: the Direct3D device was lost (0x887a0005); rebuilt it\n");
  expect_touch_clicks_marker(context);
  capture_deinit(context);
}

TEST_F(RoundTripThroughTheDay, InAnHdrFrame) {
  fake::source().hdr_monitor = true;
  fake::source().sdr_white = 2.5f;
  open_window(0, kMarker);
  pump_messages();
  CaptureContext* context = capture_init(kOutputWidth, kOutputHeight, 1);
  ASSERT_NE(context, nullptr);
  ASSERT_EQ(capture_start_hwnd(context, window_), 0);
  EXPECT_EQ(fake::source().record.pool_format, 10) << "R16G16B16A16Float";
  expect_touch_clicks_marker(context);
  capture_deinit(context);
}

}  // namespace
