#include "capture_test_support.h"

#include <random>
#include <thread>

namespace capture_test {
namespace {

constexpr wchar_t kWindowClass[] = L"tolo capture test window";

COLORREF to_colorref(uint32_t bgra_word) {
  return RGB((bgra_word >> 16) & 0xFF, (bgra_word >> 8) & 0xFF, bgra_word & 0xFF);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    const auto* colours = reinterpret_cast<const Quadrants*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    RECT client{};
    GetClientRect(window, &client);
    const LONG half_x = client.right / 2;
    const LONG half_y = client.bottom / 2;
    const RECT parts[4] = {{0, 0, half_x, half_y},
                           {half_x, 0, client.right, half_y},
                           {0, half_y, half_x, client.bottom},
                           {half_x, half_y, client.right, client.bottom}};
    for (size_t i = 0; i < 4 && colours != nullptr; ++i) {
      HBRUSH brush = CreateSolidBrush(to_colorref((*colours)[i]));
      FillRect(dc, &parts[i], brush);
      DeleteObject(brush);
    }
    EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void register_window_class() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kWindowClass;
  RegisterClassW(&window_class);  // a second registration fails harmlessly
}

}  // namespace

fake::FrameSpec solid_frame(UINT width, UINT height, uint32_t colour) {
  fake::FrameSpec frame;
  frame.width = width;
  frame.height = height;
  frame.pixels.assign(static_cast<size_t>(width) * height, colour);
  return frame;
}

uint32_t quadrant_colour(const Quadrants& colours, int x, int y, int width, int height) {
  const int column = x < width / 2 ? 0 : 1;
  const int row = y < height / 2 ? 0 : 1;
  return colours[static_cast<size_t>(row * 2 + column)];
}

fake::FrameSpec quadrant_frame(UINT width, UINT height, const Quadrants& colours) {
  fake::FrameSpec frame = solid_frame(width, height, 0);
  for (UINT y = 0; y < height; ++y) {
    for (UINT x = 0; x < width; ++x) {
      frame.pixels[y * width + x] = quadrant_colour(colours, static_cast<int>(x), static_cast<int>(y),
                                                    static_cast<int>(width), static_cast<int>(height));
    }
  }
  return frame;
}

fake::FrameSpec random_frame(UINT width, UINT height, uint32_t seed) {
  fake::FrameSpec frame = solid_frame(width, height, 0);
  std::mt19937 generator(seed);
  for (uint32_t& pixel : frame.pixels) {
    pixel = static_cast<uint32_t>(generator());
  }
  return frame;
}

fake::FrameSpec window_frame(HWND window) {
  fake::FrameSpec frame;
  frame.window = window;
  return frame;
}

uint32_t pixel_at(const std::vector<uint8_t>& image, int width, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
  return static_cast<uint32_t>(image[at]) | static_cast<uint32_t>(image[at + 1]) << 8 |
         static_cast<uint32_t>(image[at + 2]) << 16 | static_cast<uint32_t>(image[at + 3]) << 24;
}

void pump_messages() {
  MSG message{};
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

QuadrantWindow::QuadrantWindow(int width, int height, const Quadrants& colours) : colours_(colours) {
  register_window_class();
  window_ = CreateWindowExW(WS_EX_TOPMOST, kWindowClass, L"capture test", WS_POPUP, 0, 0, width, height,
                            nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&colours_));
  // Under Wine without a window manager, destroying an activated window takes two seconds.
  ShowWindow(window_, SW_SHOWNOACTIVATE);
  InvalidateRect(window_, nullptr, TRUE);
  UpdateWindow(window_);
  pump_messages();
}

QuadrantWindow::~QuadrantWindow() { destroy(); }

void QuadrantWindow::resize(int width, int height) {
  SetWindowPos(window_, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(window_, nullptr, TRUE);
  UpdateWindow(window_);
  pump_messages();
}

void QuadrantWindow::destroy() {
  if (window_ != nullptr && IsWindow(window_)) {
    DestroyWindow(window_);
  }
  window_ = nullptr;
  pump_messages();
}

bool thread_in_mta() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (SUCCEEDED(hr)) {
    CoUninitialize();
    return false;
  }
  return hr == RPC_E_CHANGED_MODE;
}

Apartment current_apartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  const HRESULT hr = CoGetApartmentType(&type, &qualifier);
  if (hr == CO_E_NOTINITIALIZED) {
    return Apartment::none;
  }
  if (FAILED(hr)) {
    return Apartment::other;
  }
  if (type == APTTYPE_STA || type == APTTYPE_MAINSTA) {
    return Apartment::single_threaded;
  }
  if (type == APTTYPE_MTA) {
    return qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA ? Apartment::implicit_multithreaded
                                                      : Apartment::multithreaded;
  }
  return Apartment::other;
}

void PrintTo(Apartment apartment, std::ostream* out) {
  static const char* const names[] = {"none", "single-threaded", "multithreaded", "implicit multithreaded",
                                      "other"};
  *out << names[static_cast<size_t>(apartment)];
}

size_t count_colour(const std::vector<uint8_t>& image, uint32_t colour) {
  size_t count = 0;
  for (size_t at = 0; at + 4 <= image.size(); at += 4) {
    const uint32_t pixel = static_cast<uint32_t>(image[at]) | static_cast<uint32_t>(image[at + 1]) << 8 |
                           static_cast<uint32_t>(image[at + 2]) << 16 |
                           static_cast<uint32_t>(image[at + 3]) << 24;
    count += pixel == colour ? 1 : 0;
  }
  return count;
}

void on_fresh_thread(const std::function<void()>& body) {
  std::thread thread(body);
  thread.join();
}

std::string stdout_of(const std::function<void()>& body) {
  fflush(stdout);
  ::testing::internal::CaptureStdout();
  body();
  fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

void expect_last_reference(Microsoft::WRL::ComPtr<ID3D11Device>& device) {
  ASSERT_TRUE(device);
  EXPECT_EQ(device.Detach()->Release(), 0u) << "something still holds the device";
}

void CaptureTest::SetUp() {
  source().reset();
  capture_install_service(&fake::service());
  ASSERT_EQ(fake::live_objects(), 0) << fake::live_object_kinds();
  window_ = std::make_unique<QuadrantWindow>(64, 48, kQuadrants);
}

void CaptureTest::TearDown() {
  window_.reset();
  capture_install_service(nullptr);
  source().reset();
  EXPECT_EQ(fake::live_objects(), 0) << fake::live_object_kinds();
}

CaptureContext* CaptureTest::open_started(int32_t width, int32_t height, int32_t mode) {
  pump_messages();
  CaptureContext* context = capture_init(width, height, mode);
  EXPECT_NE(context, nullptr);
  if (context != nullptr) {
    EXPECT_EQ(capture_start_hwnd(context, window_->handle()), 0);
  }
  return context;
}

void CaptureTest::close_and_check(CaptureContext* context) {
  Microsoft::WRL::ComPtr<ID3D11Device> device = context->device;
  capture_deinit(context);
  expect_last_reference(device);
  EXPECT_EQ(fake::live_objects(), 0) << fake::live_object_kinds();
}

}  // namespace capture_test
