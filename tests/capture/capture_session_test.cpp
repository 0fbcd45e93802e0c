// The capture session on the test frame source, with everything else real:
// the Direct3D 11 device, the COM apartment, the scaler, the staging texture,
// Map and the row copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asyncinfo.h>
#include <d3d11_4.h>

#include "capture_test_support.h"

using namespace capture_test;
using Microsoft::WRL::ComPtr;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr uint8_t kUntouched = 0xA5;

std::string hresult_line(const char* prefix, HRESULT hr) {
  char line[96];
  snprintf(line, sizeof line, "%s: 0x%08lx\n", prefix, static_cast<unsigned long>(hr));
  return line;
}

std::vector<uint8_t> untouched_buffer(size_t size) { return std::vector<uint8_t>(size, kUntouched); }

bool all_untouched(const std::vector<uint8_t>& buffer, size_t from = 0) {
  for (size_t i = from; i < buffer.size(); ++i) {
    if (buffer[i] != kUntouched) {
      return false;
    }
  }
  return true;
}

TEST(CaptureRecords, OutputModeChoosesFormatAndPixelSize) {
  const struct {
    int32_t mode;
    DXGI_FORMAT format;
    uint32_t bytes;
  } cases[] = {
      {1, DXGI_FORMAT_B8G8R8A8_UNORM, 4},
      {0, DXGI_FORMAT_B5G6R5_UNORM, 2},
      {2, DXGI_FORMAT_B5G6R5_UNORM, 2},
      {-1, DXGI_FORMAT_B5G6R5_UNORM, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_output_format(c.mode), c.format) << "mode " << c.mode;
    EXPECT_EQ(bytes_per_pixel(get_output_format(c.mode)), c.bytes) << "mode " << c.mode;
  }
}

TEST(CaptureRecords, FreshContextHoldsNothing) {
  auto* context = new CaptureContext();
  EXPECT_FALSE(context->device);
  EXPECT_FALSE(context->scaler.vertex_shader);
  EXPECT_FALSE(context->session);
  EXPECT_EQ(context->item_size.Width, 0);
  EXPECT_EQ(context->mta_usage, nullptr);
  EXPECT_FALSE(context->started);
  delete context;
}

// Wine maps staging textures with unpadded rows, so a padded pitch is shown here.
TEST(CaptureRowCopy, PackedRowsTopFirstWhateverThePitch) {
  const struct {
    size_t width;
    size_t bytes_per_pixel;
    size_t pitch;
  } cases[] = {{320, 4, 1536}, {320, 4, 1280}, {333, 2, 704}, {333, 4, 1344}, {1, 2, 64}};
  for (const auto& c : cases) {
    const size_t rows = 5;
    const size_t row_size = c.width * c.bytes_per_pixel;
    std::vector<uint8_t> mapped(c.pitch * rows, 0xEE);
    for (size_t y = 0; y < rows; ++y) {
      for (size_t i = 0; i < row_size; ++i) {
        mapped[y * c.pitch + i] = static_cast<uint8_t>(y * 31 + i % 251);
      }
    }
    std::vector<uint8_t> packed(row_size * rows + 16, kUntouched);
    copy_mapped_rows(packed.data(), mapped.data(), c.pitch, row_size, rows);
    for (size_t y = 0; y < rows; ++y) {
      for (size_t i = 0; i < row_size; ++i) {
        ASSERT_EQ(packed[y * row_size + i], static_cast<uint8_t>(y * 31 + i % 251))
            << "width " << c.width << " pitch " << c.pitch << " row " << y << " byte " << i;
      }
    }
    EXPECT_TRUE(all_untouched(packed, row_size * rows)) << "wrote past the image";
  }
}

class CaptureSession : public CaptureTest {};

TEST_F(CaptureSession, NullContextIsRefusedEverywhere) {
  std::vector<uint8_t> buffer = untouched_buffer(16);
  EXPECT_EQ(capture_start_hwnd(nullptr, window_->handle()), -1);
  EXPECT_EQ(capture_frame(nullptr, buffer.data()), -1);
  capture_stop(nullptr);
  capture_deinit(nullptr);
  EXPECT_TRUE(all_untouched(buffer));
}

TEST_F(CaptureSession, AnswersThroughItsLifecycle) {
  pump_messages();
  CaptureContext* context = capture_init(64, 48, 1);
  ASSERT_NE(context, nullptr);
  std::vector<uint8_t> buffer = untouched_buffer(64 * 48 * 4 + 32);

  EXPECT_EQ(capture_frame(context, buffer.data()), -1) << "before start";
  EXPECT_EQ(capture_start_hwnd(context, reinterpret_cast<HWND>(static_cast<intptr_t>(0x4321))), -1);
  EXPECT_EQ(capture_start_hwnd(context, nullptr), -1);
  EXPECT_FALSE(context->item) << "a non-window must create nothing";
  EXPECT_EQ(source().record.item_window, nullptr);

  ASSERT_EQ(capture_start_hwnd(context, window_->handle()), 0);
  EXPECT_TRUE(context->started);
  EXPECT_EQ(source().record.item_window, window_->handle());
  EXPECT_EQ(source().record.pool_size.Width, 64);
  EXPECT_EQ(source().record.pool_size.Height, 48);
  EXPECT_EQ(context->item_size.Width, 64);
  EXPECT_EQ(source().record.pool_format, 87);
  EXPECT_EQ(source().record.pool_buffers, 2);
  EXPECT_EQ(source().record.cursor_capture, 0);
  EXPECT_EQ(source().record.starts, 1);
  EXPECT_EQ(source().record.closed_handlers, 1) << "the item's Closed is watched";
  EXPECT_TRUE(source().record.pool_device_protected)
      << "the service writes the pool's surfaces from its own threads on an unprotected device";

  EXPECT_EQ(capture_frame(context, nullptr), -2);
  EXPECT_EQ(capture_frame(context, buffer.data()), 1) << "no frame waits";
  EXPECT_TRUE(all_untouched(buffer));

  source().push(quadrant_frame(64, 48, kQuadrants));
  EXPECT_EQ(capture_frame(context, buffer.data()), 0);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      ASSERT_EQ(pixel_at(buffer, 64, x, y), quadrant_colour(kQuadrants, x, y, 64, 48)) << x << "," << y;
    }
  }
  EXPECT_TRUE(all_untouched(buffer, 64 * 48 * 4)) << "wrote past the image";

  // A second request without a new frame keeps the first frame.
  const std::vector<uint8_t> first = buffer;
  EXPECT_EQ(capture_frame(context, buffer.data()), 1);
  EXPECT_EQ(buffer, first);

  capture_stop(context);
  EXPECT_EQ(source().record.session_closes, 1);
  EXPECT_EQ(source().record.pool_closes, 1);
  EXPECT_EQ(source().record.closed_handlers, 0);
  EXPECT_FALSE(context->session);
  EXPECT_FALSE(context->frame_pool);
  EXPECT_FALSE(context->item);
  source().push(quadrant_frame(64, 48, kQuadrants));
  EXPECT_EQ(capture_frame(context, buffer.data()), -1) << "after stop";
  capture_stop(context);
  EXPECT_EQ(source().record.session_closes, 1) << "a second stop closes nothing";
  EXPECT_TRUE(context->device) << "stop keeps the device";
  EXPECT_TRUE(context->staging);

  close_and_check(context);
}

TEST_F(CaptureSession, SecondStartLeavesTheRunningCaptureAlone) {
  CaptureContext* context = open_started(64, 48, 1);
  ASSERT_NE(context, nullptr);
  QuadrantWindow other(32, 32, kQuadrants);
  auto* session = context->session.Get();

  const std::string printed = stdout_of([&] {
    EXPECT_EQ(capture_start_hwnd(context, other.handle()), -1);
    EXPECT_EQ(capture_start_hwnd(context, window_->handle()), -1);
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(context->session.Get(), session);
  EXPECT_EQ(source().record.item_window, window_->handle());
  EXPECT_EQ(source().record.starts, 1);
  EXPECT_EQ(source().record.session_closes, 0);

  std::vector<uint8_t> buffer(64 * 48 * 4);
  source().push(solid_frame(64, 48, kGreen));
  EXPECT_EQ(capture_frame(context, buffer.data()), 0);
  EXPECT_EQ(pixel_at(buffer, 64, 10, 10), kGreen);
  close_and_check(context);
}

TEST_F(CaptureSession, RefusedStartPrintsAndLeavesAContextToTearDown) {
  const HRESULT refused = E_ACCESSDENIED;
  const struct {
    const char* step;
    HRESULT fake::Failures::*failure;
    HRESULT printed;
  } cases[] = {
      {"item factory", &fake::Failures::item_factory, refused},
      {"CreateForWindow", &fake::Failures::create_for_window, refused},
      {"Size", &fake::Failures::get_size, refused},
      {"frame pool factory", &fake::Failures::pool_factory, refused},
      {"CreateFreeThreaded", &fake::Failures::create_free_threaded, refused},
      {"CreateCaptureSession", &fake::Failures::create_session, refused},
      {"no IGraphicsCaptureSession2", &fake::Failures::session2, E_NOINTERFACE},
      {"IsCursorCaptureEnabled", &fake::Failures::put_cursor, refused},
      {"StartCapture", &fake::Failures::start, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    source().reset();
    pump_messages();
    CaptureContext* context = capture_init(64, 48, 1);
    ASSERT_NE(context, nullptr);
    source().fail.*c.failure = refused;
    int code = 0;
    const std::string printed = stdout_of([&] { code = capture_start_hwnd(context, window_->handle()); });
    EXPECT_EQ(code, -2);
    EXPECT_EQ(printed, hresult_line("capture_start_hwnd failed", c.printed));
    EXPECT_FALSE(context->started);
    std::vector<uint8_t> buffer = untouched_buffer(64 * 48 * 4);
    source().push(solid_frame(64, 48, kRed));
    EXPECT_EQ(capture_frame(context, buffer.data()), -1);
    EXPECT_TRUE(all_untouched(buffer));
    close_and_check(context);
  }
}

TEST_F(CaptureSession, FailedFrameReadPrintsAndTheNextFrameWorks) {
  const HRESULT broken = E_UNEXPECTED;  // not a device loss
  const struct {
    const char* step;
    HRESULT fake::Failures::*failure;
  } cases[] = {
      {"TryGetNextFrame", &fake::Failures::try_get_next_frame},
      {"Surface", &fake::Failures::get_surface},
      {"GetInterface", &fake::Failures::surface_interface},
  };
  CaptureContext* context = open_started(64, 48, 1);
  ASSERT_NE(context, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::vector<uint8_t> buffer = untouched_buffer(64 * 48 * 4);
    source().push(solid_frame(64, 48, kBlue));
    source().fail.*c.failure = broken;
    int code = 0;
    const std::string printed = stdout_of([&] { code = capture_frame(context, buffer.data()); });
    EXPECT_EQ(code, -3);
    EXPECT_EQ(printed, hresult_line("capture_save_frame_bmp failed", broken));
    EXPECT_TRUE(all_untouched(buffer));
    EXPECT_THAT(fake::live_object_kinds(), Not(HasSubstr("frame x"))) << "the frame was kept";
    EXPECT_THAT(fake::live_object_kinds(), Not(HasSubstr("surface"))) << "the surface was kept";

    source().fail = fake::Failures{};
    source().frames.clear();
    source().push(solid_frame(64, 48, kRed));
    EXPECT_EQ(capture_frame(context, buffer.data()), 0);
    EXPECT_EQ(pixel_at(buffer, 64, 5, 5), kRed);
  }
  close_and_check(context);
}

TEST_F(CaptureSession, UnviewableFrameFailsTheScalerAndTheNextFrameIsDrawn) {
  CaptureContext* context = open_started(64, 48, 1);
  ASSERT_NE(context, nullptr);
  std::vector<uint8_t> buffer = untouched_buffer(64 * 48 * 4);
  fake::FrameSpec unviewable = solid_frame(64, 48, kRed);
  unviewable.bind_flags = 0;
  source().push(unviewable);
  int code = 0;
  const std::string printed = stdout_of([&] { code = capture_frame(context, buffer.data()); });
  EXPECT_EQ(code, -4);
  EXPECT_EQ(printed, "gpu_scale_convert_texture failed\n");
  EXPECT_TRUE(all_untouched(buffer));

  source().push(quadrant_frame(64, 48, kQuadrants));
  EXPECT_EQ(capture_frame(context, buffer.data()), 0);
  EXPECT_EQ(pixel_at(buffer, 64, 0, 0), kRed);
  EXPECT_EQ(pixel_at(buffer, 64, 63, 47), kWhite);
  close_and_check(context);
}

TEST_F(CaptureSession, ModeZeroWritesTwoBytesPerPixel) {
  window_->resize(320, 240);
  CaptureContext* context = open_started(320, 240, 0);
  ASSERT_NE(context, nullptr);
  const size_t image = 320 * 240 * 2;
  std::vector<uint8_t> buffer = untouched_buffer(image + 64);
  source().push(quadrant_frame(320, 240, kQuadrants));
  ASSERT_EQ(capture_frame(context, buffer.data()), 0);
  auto word = [&](int x, int y) {
    const size_t at = (static_cast<size_t>(y) * 320 + static_cast<size_t>(x)) * 2;
    return static_cast<uint16_t>(buffer[at] | buffer[at + 1] << 8);
  };
  EXPECT_EQ(word(0, 0), 0xF800);
  EXPECT_EQ(word(319, 0), 0x07E0);
  EXPECT_EQ(word(0, 239), 0x001F);
  EXPECT_EQ(word(319, 239), 0xFFFF);
  EXPECT_EQ(word(159, 119), 0xF800);
  EXPECT_EQ(word(160, 120), 0xFFFF);
  EXPECT_TRUE(all_untouched(buffer, image)) << "153,600 bytes and no more";
  close_and_check(context);
}

// Surfaces keep the pool's size until it is re-created: the content sits top
// left and the rest holds what the buffer held before (kStale). Only the
// window's own pixels may reach the output, at every size.
TEST_F(CaptureSession, ResizesRecreateThePoolAndNeverShowStalePixels) {
  window_->resize(200, 150);
  CaptureContext* context = open_started(64, 48, 1);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(source().record.pool_size.Width, 200);
  const struct {
    const char* name;
    int width;
    int height;
    int first_code;  // of the first frame after the resize
  } steps[] = {
      {"same size", 200, 150, 0},  {"smaller", 100, 80, 0},  // drawn from the top-left of the larger surface
      {"larger", 300, 220, 1},                               // cropped by the smaller surface: left out
      {"much smaller", 90, 30, 0}, {"back", 200, 150, 1},
  };
  int recreates = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    window_->resize(step.width, step.height);
    for (int frame = 0; frame < 3; ++frame) {
      SCOPED_TRACE(frame);
      std::vector<uint8_t> buffer = untouched_buffer(64 * 48 * 4);
      source().push(window_frame(window_->handle()));
      const int code = capture_frame(context, buffer.data());
      ASSERT_EQ(code, frame == 0 ? step.first_code : 0);
      if (code == 1) {
        EXPECT_TRUE(all_untouched(buffer)) << "a cropped frame must not be shown";
        continue;
      }
      EXPECT_EQ(count_colour(buffer, fake::kStale), 0u) << "stale pixels reached the output";
      // Enlarging blends the quadrants where they meet.
      for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
          if (x != 31 && x != 32 && y != 23 && y != 24) {
            ASSERT_EQ(pixel_at(buffer, 64, x, y), quadrant_colour(kQuadrants, x, y, 64, 48)) << x << "," << y;
          }
        }
      }
    }
    recreates += step.width == 200 && step.height == 150 && recreates == 0 ? 0 : 1;
    EXPECT_EQ(source().record.recreates, recreates) << "one re-creation per new size";
    EXPECT_EQ(context->item_size.Width, step.width);
    EXPECT_EQ(context->item_size.Height, step.height);
  }
  EXPECT_EQ(source().record.recreate_size.Width, 200);
  EXPECT_EQ(source().record.recreate_size.Height, 150);
  EXPECT_EQ(source().record.recreate_format, 87);
  EXPECT_EQ(source().record.recreate_buffers, 2);
  EXPECT_TRUE(source().record.recreate_same_device);
  EXPECT_TRUE(source().record.recreate_device_protected);
  close_and_check(context);
}

// The pool's buffers are bounded by 8192 x 8192 pixels, not by the window's
// size: a larger window is refused at the start, and content that grew above it
// gets -3 (said once per size) without a pool of that size.
TEST_F(CaptureSession, AWindowAboveTheSizeBoundGetsNoPoolOfItsSize) {
  // Never shown: a window that large has no surface to paint.
  HWND huge = CreateWindowExW(0, L"STATIC", L"huge", WS_POPUP, 0, 0, 16384, 16384, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(huge, nullptr);
  RECT rect{};
  GetWindowRect(huge, &rect);
  ASSERT_EQ(rect.right - rect.left, 16384) << "the system cut the window's size";
  CaptureContext* context = capture_init(64, 48, 1);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(
      stdout_of([&] { EXPECT_EQ(capture_start_hwnd(context, huge), -2); }),
      "capture_start_hwnd: the window is 16384 x 16384 pixels, more than the 8192 x 8192 a capture takes\n");
  EXPECT_EQ(source().record.pool_size.Width, 0) << "no pool made";
  capture_deinit(context);
  DestroyWindow(huge);

  window_->resize(64, 48);
  context = open_started(64, 48, 1);
  ASSERT_NE(context, nullptr);
  fake::FrameSpec grown = window_frame(window_->handle());
  grown.content = ABI::Windows::Graphics::SizeInt32{8193, 8192};
  std::vector<uint8_t> buffer = untouched_buffer(64 * 48 * 4);
  const std::string printed = stdout_of([&] {
    for (int frame = 0; frame < 2; ++frame) {
      source().push(grown);
      EXPECT_EQ(capture_frame(context, buffer.data()), -3);
    }
  });
  EXPECT_EQ(printed,
            "capture_frame: the window is 8193 x 8192 pixels, more than the 8192 x 8192 a capture takes\n");
  EXPECT_TRUE(all_untouched(buffer));
  EXPECT_EQ(source().record.recreates, 0);
  source().push(window_frame(window_->handle()));
  EXPECT_EQ(capture_frame(context, buffer.data()), 0) << "back within the bound";
  close_and_check(context);
}

// The frame starts at the window rectangle (Windows 10) or at the visible frame
// bounds (Windows 11); the content's size tells which.
TEST(CaptureGeometry, ClientRectangleInsideTheFrame) {
  // A window at (100, 50), 400 x 300, with 7-pixel invisible borders left,
  // right and bottom; its client area 384 x 254 at (108, 88) on the screen.
  const WindowGeometry geometry{{100, 50, 500, 350}, {107, 50, 493, 343}, {108, 88, 492, 342}};
  const struct {
    const char* name;
    ABI::Windows::Graphics::SizeInt32 content;
    ABI::Windows::Graphics::SizeInt32 surface;
    RECT expected;
  } cases[] = {
      {"Windows 10: the window rectangle", {400, 300}, {400, 300}, {8, 38, 392, 292}},
      {"Windows 11: the frame bounds", {386, 293}, {386, 293}, {1, 38, 385, 292}},
      {"in a larger surface", {400, 300}, {1000, 900}, {8, 38, 392, 292}},
      {"content shorter than the client area", {400, 100}, {400, 300}, {8, 38, 392, 100}},
      {"surface narrower than the content", {400, 300}, {200, 300}, {8, 38, 200, 292}},
      {"no client area in the content", {400, 30}, {400, 300}, {0, 0, 0, 0}},
      {"sizes between both: the nearer", {390, 295}, {400, 300}, {1, 38, 385, 292}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RECT rect = client_rect_in_frame(geometry, c.content, c.surface);
    EXPECT_EQ(rect.left, c.expected.left);
    EXPECT_EQ(rect.top, c.expected.top);
    EXPECT_EQ(rect.right, c.expected.right);
    EXPECT_EQ(rect.bottom, c.expected.bottom);
  }
}

// Wine has no DWM frame bounds; there they are the window rectangle.
TEST(CaptureGeometry, MeasuredWindowUnderWine) {
  QuadrantWindow window(120, 90, kQuadrants);
  WindowGeometry geometry{};
  ASSERT_TRUE(measure_window(window.handle(), geometry));
  RECT rect{};
  GetWindowRect(window.handle(), &rect);
  EXPECT_TRUE(EqualRect(&geometry.window, &rect));
  EXPECT_TRUE(EqualRect(&geometry.frame_bounds, &rect));
  EXPECT_EQ(geometry.client.right - geometry.client.left, 120);
  EXPECT_EQ(geometry.client.bottom - geometry.client.top, 90);
  const HWND gone = window.handle();
  window.destroy();
  EXPECT_FALSE(measure_window(gone, geometry));
}

TEST_F(CaptureSession, FailedInitPrintsTearsDownAndGivesNull) {
  const struct {
    const char* name;
    int32_t width;
    int32_t height;
    HRESULT device_failure;
    std::string expected;
  } cases[] = {
      {"device wrapping missing", 64, 48, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND),
       "capture_init winrt exception: 0x8007007f\n"},
      {"empty output", 0, 48, S_OK, "gpu_scaler_init failed: -7\n"},
      {"negative output", 64, -1, S_OK, "gpu_scaler_init failed: -7\n"},
      {"negative width", -64, 48, S_OK, "gpu_scaler_init failed: -7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source().reset();
    source().fail.create_device = c.device_failure;
    on_fresh_thread([&] {
      pump_messages();
      CaptureContext* context = nullptr;
      const std::string printed = stdout_of([&] { context = capture_init(c.width, c.height, 1); });
      EXPECT_EQ(context, nullptr);
      EXPECT_EQ(printed, c.expected);
      EXPECT_EQ(current_apartment(), Apartment::none) << "the apartment was not let go";
    });
    EXPECT_EQ(fake::live_objects(), 0) << fake::live_object_kinds();
  }
}

TEST_F(CaptureSession, StagingTextureFailurePrintsAndLeavesNone) {
  CaptureContext* context = open_started(64, 48, 1);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(ensure_staging_texture(context, 64, 48, context->format), 0) << "same description: kept";
  int code = 0;
  const std::string printed =
      stdout_of([&] { code = ensure_staging_texture(context, 0, 48, context->format); });
  EXPECT_EQ(code, -1);
  EXPECT_EQ(printed, hresult_line("CreateTexture2D failed", E_INVALIDARG));
  EXPECT_FALSE(context->staging);
  close_and_check(context);
}

// Capture works from any thread and leaves every thread's apartment as it
// found it: the context holds the multithreaded apartment open on its own
// account, so a close on another thread leaves nothing behind.
TEST_F(CaptureSession, AnyThreadCapturesAndKeepsItsApartment) {
  const struct {
    const char* name;
    bool join_first;
    DWORD model;
    Apartment before;
    Apartment during;
  } cases[] = {
      {"no apartment", false, 0, Apartment::none, Apartment::implicit_multithreaded},
      {"multithreaded", true, COINIT_MULTITHREADED, Apartment::multithreaded, Apartment::multithreaded},
      {"single-threaded", true, COINIT_APARTMENTTHREADED, Apartment::single_threaded,
       Apartment::single_threaded},
  };
  const HWND window = window_->handle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool close_elsewhere : {false, true}) {
      SCOPED_TRACE(close_elsewhere ? "closed by a second thread" : "closed by the same thread");
      source().reset();
      on_fresh_thread([&] {
        if (c.join_first) {
          ASSERT_EQ(CoInitializeEx(nullptr, c.model), S_OK);
        }
        pump_messages();
        CaptureContext* context = capture_init(64, 48, 1);
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(current_apartment(), c.during);
        EXPECT_EQ(capture_start_hwnd(context, window), 0);
        std::vector<uint8_t> buffer(64 * 48 * 4);
        source().push(quadrant_frame(64, 48, kQuadrants));
        EXPECT_EQ(capture_frame(context, buffer.data()), 0);
        EXPECT_EQ(pixel_at(buffer, 64, 63, 47), kWhite);
        if (close_elsewhere) {
          on_fresh_thread([&] {
            capture_deinit(context);
            // Implicitly in the multithreaded apartment only while another
            // thread keeps that apartment.
            EXPECT_EQ(current_apartment(), c.before == Apartment::multithreaded
                                               ? Apartment::implicit_multithreaded
                                               : Apartment::none)
                << "the closing thread joined an apartment";
          });
        } else {
          capture_deinit(context);
        }
        EXPECT_EQ(current_apartment(), c.before);
        if (c.join_first) {
          CoUninitialize();
          EXPECT_EQ(current_apartment(), Apartment::none) << "joined more often than left";
        }
      });
      EXPECT_EQ(fake::live_objects(), 0) << fake::live_object_kinds();
    }
  }
}

// Two contexts on one thread, closed in either order.
TEST_F(CaptureSession, ContextsHoldTheApartmentEachOnTheirOwnAccount) {
  on_fresh_thread([&] {
    CaptureContext* first = capture_init(16, 16, 1);
    CaptureContext* second = capture_init(16, 16, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    capture_deinit(first);
    EXPECT_EQ(current_apartment(), Apartment::implicit_multithreaded);
    capture_deinit(second);
    EXPECT_EQ(current_apartment(), Apartment::none);
  });
}

// The window closing (IsWindow false) or the item reporting Closed: -3 from
// then on, told once, and the buffer keeps the last frame.
TEST_F(CaptureSession, GoneWindowAnswersMinusThree) {
  for (const bool destroy : {true, false}) {
    SCOPED_TRACE(destroy ? "window destroyed" : "item closed");
    source().reset();
    CaptureContext* context = open_started(64, 48, 1);
    ASSERT_NE(context, nullptr);
    std::vector<uint8_t> buffer = untouched_buffer(64 * 48 * 4);
    source().push(window_frame(window_->handle()));
    ASSERT_EQ(capture_frame(context, buffer.data()), 0);
    const std::vector<uint8_t> last = buffer;
    if (destroy) {
      window_->destroy();
    } else {
      source().close_items();
      EXPECT_EQ(source().record.closed_raised, 1);
    }
    source().push(solid_frame(64, 48, kGreen));
    const std::string printed = stdout_of([&] {
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(capture_frame(context, buffer.data()), -3);
      }
    });
    EXPECT_EQ(printed, "capture_frame: the captured window is gone\n");
    EXPECT_EQ(buffer, last);
    close_and_check(context);
    window_ = std::make_unique<QuadrantWindow>(64, 48, kQuadrants);
  }
}

TEST_F(CaptureSession, FailingCloseStillReleasesEverything) {
  // Through capture_stop: it prints, and the context is stopped all the same.
  {
    CaptureContext* context = open_started(16, 16, 1);
    ASSERT_NE(context, nullptr);
    source().fail.close_pool = fake::kClosed;
    const std::string printed = stdout_of([&] { capture_stop(context); });
    EXPECT_EQ(printed, hresult_line("capture_stop winrt exception", fake::kClosed));
    EXPECT_FALSE(context->started);
    EXPECT_FALSE(context->frame_pool);
    EXPECT_FALSE(context->session);
    std::vector<uint8_t> buffer(16 * 16 * 4);
    EXPECT_EQ(capture_frame(context, buffer.data()), -1);
    const std::string at_deinit = stdout_of([&] { close_and_check(context); });
    EXPECT_EQ(at_deinit, "");
  }
  // Through capture_deinit, on a thread of its own to see the apartment left.
  on_fresh_thread([&] {
    source().reset();
    source().fail.close_session = E_UNEXPECTED;
    pump_messages();
    CaptureContext* context = capture_init(16, 16, 1);
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(capture_start_hwnd(context, window_->handle()), 0);
    ComPtr<ID3D11Device> device = context->device;
    const std::string printed = stdout_of([&] { capture_deinit(context); });
    EXPECT_EQ(printed, hresult_line("capture_deinit winrt exception", E_UNEXPECTED));
    EXPECT_EQ(source().record.pool_closes, 1) << "the pool is closed after the session failed to";
    expect_last_reference(device);
    EXPECT_EQ(current_apartment(), Apartment::none) << "the apartment was kept after a failed teardown";
  });
}

TEST_F(CaptureSession, RealServiceIsLookedUpAtRunTime) {
  capture_install_service(nullptr);
  const bool has_interop =
      GetProcAddress(GetModuleHandleW(L"d3d11.dll"), "CreateDirect3D11DeviceFromDXGIDevice") != nullptr;
  on_fresh_thread([&] {
    pump_messages();
    CaptureContext* context = nullptr;
    const std::string printed = stdout_of([&] { context = capture_init(32, 32, 1); });
    if (has_interop) {
      EXPECT_NE(context, nullptr);
      capture_deinit(context);
    } else {
      EXPECT_EQ(context, nullptr);
      EXPECT_EQ(printed, "capture_init winrt exception: 0x8007007f\n");
    }
    EXPECT_EQ(current_apartment(), Apartment::none);

    // Wine's outputs are SDR.
    float sdr_white = 0.0f;
    EXPECT_FALSE(windows_graphics_capture_service.get_window_hdr(window_->handle(), &sdr_white));
    EXPECT_EQ(sdr_white, 1.0f);

    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ComPtr<IUnknown> factory;
    const HRESULT hr = windows_graphics_capture_service.get_activation_factory(
        L"Windows.Graphics.Capture.GraphicsCaptureItem",
        __uuidof(ABI::Windows::Graphics::Capture::IGraphicsCaptureItemInterop),
        reinterpret_cast<void**>(factory.GetAddressOf()));
    EXPECT_TRUE(SUCCEEDED(hr) || hr == REGDB_E_CLASSNOTREG) << std::hex << hr;
    EXPECT_EQ(
        windows_graphics_capture_service.get_activation_factory(
            L"Tolo.No.Such.Class", __uuidof(IUnknown), reinterpret_cast<void**>(factory.GetAddressOf())),
        REGDB_E_CLASSNOTREG);
    factory.Reset();
    CoUninitialize();
  });
}

// A removed device: rebuilt with everything made on it, the pool re-created on
// the new device, one line, 1 for that request; frames flow on the next.
TEST_F(CaptureSession, DeviceLossRebuildsTheDeviceAndFramesFlowAgain) {
  for (const bool at_surface : {false, true}) {
    SCOPED_TRACE(at_surface ? "lost at the surface" : "lost at TryGetNextFrame");
    source().reset();
    CaptureContext* context = open_started(64, 48, 1);
    ASSERT_NE(context, nullptr);
    std::vector<uint8_t> buffer(64 * 48 * 4);
    source().push(solid_frame(64, 48, kRed));
    ASSERT_EQ(capture_frame(context, buffer.data()), 0);
    ComPtr<ID3D11Device> lost = context->device;

    source().push(solid_frame(64, 48, kBlue));
    source().lose_device(at_surface);
    source().push(solid_frame(64, 48, kGreen));  // never arrives: the device is gone
    int code = 0;
    const std::string printed = stdout_of([&] { code = capture_frame(context, buffer.data()); });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(printed, "capture_frame: the Direct3D device was lost (0x887a0005); rebuilt it\n");
    EXPECT_EQ(pixel_at(buffer, 64, 5, 5), kRed) << "the last frame stays";
    EXPECT_NE(context->device.Get(), lost.Get());
    EXPECT_EQ(source().record.recreates, 1);
    EXPECT_FALSE(source().record.recreate_same_device);
    EXPECT_TRUE(source().record.recreate_device_protected);
    EXPECT_EQ(source().record.recreate_size.Width, 64);
    EXPECT_EQ(source().record.recreate_format, 87);
    expect_last_reference(lost);

    source().push(quadrant_frame(64, 48, kQuadrants));
    EXPECT_EQ(capture_frame(context, buffer.data()), 0);
    EXPECT_EQ(pixel_at(buffer, 64, 0, 0), kRed);
    EXPECT_EQ(pixel_at(buffer, 64, 63, 47), kWhite);
    EXPECT_EQ(capture_frame(context, buffer.data()), 1);
    close_and_check(context);
  }
}

// A rebuild that fails answers -3, says so once, and is tried again no sooner
// than a second later; a closed window is -3 all the same.
TEST_F(CaptureSession, FailedRebuildIsRetriedAtMostOnceASecond) {
  CaptureContext* context = open_started(64, 48, 1);
  ASSERT_NE(context, nullptr);
  std::vector<uint8_t> buffer = untouched_buffer(64 * 48 * 4);
  source().lose_device();
  source().fail.create_device = E_OUTOFMEMORY;
  const int wrapped = source().record.devices_wrapped;
  std::string printed = stdout_of([&] {
    EXPECT_EQ(capture_frame(context, buffer.data()), -3);
    EXPECT_EQ(capture_frame(context, buffer.data()), -3);
  });
  EXPECT_EQ(printed,
            "capture_frame: the Direct3D device was lost (0x887a0005) and could not be rebuilt (0x8007000e); "
            "trying again every second\n");
  EXPECT_EQ(source().record.devices_wrapped, wrapped + 1) << "retried within the second";

  source().fail.create_device = S_OK;
  printed = stdout_of([&] { EXPECT_EQ(capture_frame(context, buffer.data()), -3); });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(source().record.devices_wrapped, wrapped + 1);
  EXPECT_TRUE(all_untouched(buffer));

  context->rebuild_after = 0;  // a second has passed
  printed = stdout_of([&] { EXPECT_EQ(capture_frame(context, buffer.data()), 1); });
  EXPECT_EQ(printed, "capture_frame: rebuilt the lost Direct3D device\n");
  source().push(solid_frame(64, 48, kGreen));
  EXPECT_EQ(capture_frame(context, buffer.data()), 0);
  EXPECT_EQ(pixel_at(buffer, 64, 5, 5), kGreen);

  source().lose_device();
  source().fail.create_device = E_OUTOFMEMORY;
  printed = stdout_of([&] { EXPECT_EQ(capture_frame(context, buffer.data()), -3); });
  EXPECT_THAT(printed, HasSubstr("could not be rebuilt")) << "a new loss is told again";
  window_->destroy();
  printed = stdout_of([&] { EXPECT_EQ(capture_frame(context, buffer.data()), -3); });
  EXPECT_EQ(printed, "capture_frame: the captured window is gone\n");
  close_and_check(context);
  window_ = std::make_unique<QuadrantWindow>(64, 48, kQuadrants);
}

// Two frames wait in the pool's two buffers (a third finds none free and is
// dropped): a slow poller gets the newer one, and the older goes back.
TEST_F(CaptureSession, SlowPollerGetsTheNewestWaitingFrame) {
  CaptureContext* context = open_started(64, 48, 1);
  ASSERT_NE(context, nullptr);
  std::vector<uint8_t> buffer(64 * 48 * 4);
  source().push(solid_frame(64, 48, kRed));
  source().push(solid_frame(64, 48, kGreen));
  source().push(solid_frame(64, 48, kBlue));
  EXPECT_EQ(source().record.frames_dropped, 1);
  EXPECT_EQ(capture_frame(context, buffer.data()), 0);
  EXPECT_EQ(pixel_at(buffer, 64, 5, 5), kGreen);
  EXPECT_EQ(source().record.frames_taken, 2);
  EXPECT_THAT(fake::live_object_kinds(), Not(HasSubstr("frame x"))) << "a frame was kept";
  EXPECT_EQ(capture_frame(context, buffer.data()), 1) << "nothing newer";

  // Both buffers are free again.
  source().push(solid_frame(64, 48, kBlue));
  source().push(solid_frame(64, 48, kWhite));
  EXPECT_EQ(source().record.frames_dropped, 1);
  EXPECT_EQ(capture_frame(context, buffer.data()), 0);
  EXPECT_EQ(pixel_at(buffer, 64, 5, 5), kWhite);
  close_and_check(context);
}

// A window kept out of captures: its frames come out black, and each capture
// says so once.
TEST_F(CaptureSession, ProtectedWindowIsToldOncePerCapture) {
  const struct {
    DWORD affinity;
    bool told;
  } cases[] = {{WDA_NONE, false}, {WDA_MONITOR, true}, {WDA_EXCLUDEFROMCAPTURE, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.affinity);
    source().reset();
    source().set_display_affinity(window_->handle(), c.affinity);
    char line[96];
    snprintf(line, sizeof line, "window 0x%llx is protected from capture; its frames are black\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window_->handle())));
    for (int capture = 0; capture < 2; ++capture) {
      CaptureContext* context = open_started(64, 48, 1);
      ASSERT_NE(context, nullptr);
      std::vector<uint8_t> buffer(64 * 48 * 4);
      const std::string printed = stdout_of([&] {
        for (int frame = 0; frame < 2; ++frame) {
          source().push(quadrant_frame(64, 48, kQuadrants));
          EXPECT_EQ(capture_frame(context, buffer.data()), 0);
        }
      });
      EXPECT_EQ(printed, c.told ? line : "");
      EXPECT_EQ(pixel_at(buffer, 64, 63, 47), c.told ? kBlack : kWhite);
      close_and_check(context);
    }
  }
}

// Where the system offers borderless capture the border is turned off after
// asking for access; wherever that fails, capture starts all the same.
TEST_F(CaptureSession, BorderIsTurnedOffWhereOffered) {
  const struct {
    const char* name;
    HRESULT fake::Failures::*failure;
    HRESULT code;
    int access_status;
    bool granted;
    int requests;
    int border_required;
    bool border_drawn;
  } cases[] = {
      {"granted", nullptr, S_OK, Completed, true, 1, 0, false},
      {"denied", nullptr, S_OK, Completed, false, 1, 0, true},
      {"unanswered", nullptr, S_OK, Started, true, 1, 0, true},
      {"Windows 10: no IGraphicsCaptureSession3", &fake::Failures::session3, E_NOINTERFACE, Completed, true,
       0, -1, true},
      {"no GraphicsCaptureAccess", &fake::Failures::access_class, REGDB_E_CLASSNOTREG, Completed, true, 0, 0,
       true},
      {"IsBorderRequired refused", &fake::Failures::put_border, E_ACCESSDENIED, Completed, true, 1, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source().reset();
    if (c.failure != nullptr) {
      source().fail.*c.failure = c.code;
    }
    source().access_status = c.access_status;
    source().access_granted = c.granted;
    pump_messages();
    CaptureContext* context = capture_init(64, 48, 1);
    ASSERT_NE(context, nullptr);
    std::string printed = stdout_of([&] { EXPECT_EQ(capture_start_hwnd(context, window_->handle()), 0); });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(source().record.starts, 1);
    EXPECT_EQ(source().record.access_requests, c.requests);
    if (c.requests > 0) {
      EXPECT_EQ(source().record.access_kind, 0) << "borderless";
    }
    EXPECT_EQ(source().record.border_required, c.border_required);
    EXPECT_EQ(source().record.border_drawn, c.border_drawn);
    std::vector<uint8_t> buffer(64 * 48 * 4);
    source().push(solid_frame(64, 48, kGreen));
    EXPECT_EQ(capture_frame(context, buffer.data()), 0);
    close_and_check(context);
  }
}

// The service writes the pool's surfaces from its own threads under the
// device's lock; the session holds that lock while it processes a frame.
TEST_F(CaptureSession, FrameIsProcessedUnderTheDevicesLock) {
  CaptureContext* context = open_started(64, 48, 1);
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(source().record.pool_device_protected);
  ComPtr<ID3D11DeviceContext> immediate;
  context->device->GetImmediateContext(&immediate);
  ComPtr<ID3D11Multithread> lock;
  ASSERT_EQ(immediate.As(&lock), S_OK);

  std::atomic<bool> entered{false};
  std::thread service_thread;
  bool entered_during_frame = true;
  source().during_surface = [&] {
    service_thread = std::thread([&] {
      lock->Enter();
      entered = true;
      lock->Leave();
    });
    Sleep(50);
    entered_during_frame = entered.load();
  };
  std::vector<uint8_t> buffer(64 * 48 * 4);
  source().push(solid_frame(64, 48, kGreen));
  EXPECT_EQ(capture_frame(context, buffer.data()), 0);
  source().during_surface = nullptr;
  service_thread.join();
  EXPECT_FALSE(entered_during_frame) << "another thread took the device's lock while a frame was processed";
  EXPECT_TRUE(entered.load());
  lock.Reset();
  immediate.Reset();
  close_and_check(context);
}

}  // namespace
