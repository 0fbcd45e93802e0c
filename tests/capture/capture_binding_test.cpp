// The CaptureWindow natives over the test frame source. The binding unit and the
// capture unit are linked into this program (not the shipped DLL, which always
// uses Windows.Graphics.Capture), the frame source is installed in place of the
// service, and the natives are driven through the JNIEnv stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "capture_test_support.h"
#include "jnienv/jni_vm.h"
#include "jnienv/output_capture.h"
#include "jnienv/tolo_classes.h"
#include "quorrel_tolofront_nativeinterface_CaptureWindow.h"

namespace {

using namespace capture_test;

constexpr auto init = Java_quorrel_tolofront_nativeinterface_CaptureWindow_initCaptureWindow;
constexpr auto capture = Java_quorrel_tolofront_nativeinterface_CaptureWindow_captureWindow;
constexpr auto close_capture = Java_quorrel_tolofront_nativeinterface_CaptureWindow_closeCaptureWindow;

jlong handle_of(HWND window) { return static_cast<jlong>(reinterpret_cast<intptr_t>(window)); }

class CaptureNatives : public jnitest::JniTest {
 protected:
  void SetUp() override {
    fake::source().reset();
    capture_install_service(&fake::service());
    // Twice the output of the first test: every output pixel samples one quadrant only.
    window_ = std::make_unique<QuadrantWindow>(640, 480, kQuadrants);
    pump_messages();
  }
  void TearDown() override {
    window_.reset();
    capture_install_service(nullptr);
    fake::source().reset();
    EXPECT_EQ(fake::live_objects(), 0) << fake::live_object_kinds();
    EXPECT_EQ(current_apartment(), Apartment::none) << "the apartment was not let go";
    jnitest::JniTest::TearDown();
  }

  jclass cls() { return vm.class_ref(jnitest::kCaptureWindowClass); }

  jobject open(jint width, jint height) {
    return vm.call(init, cls(), width, height, handle_of(window_->handle()));
  }

  const uint8_t* pixels(jobject object) {
    jobject buffer = vm.object_field(object, "captureBuffer");
    return buffer == nullptr ? nullptr : static_cast<const uint8_t*>(vm.buffer_address(buffer));
  }

  std::vector<uint8_t> image(jobject object, size_t bytes) {
    const uint8_t* data = pixels(object);
    return data == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(data, data + bytes);
  }

  fake::FrameSource& source() { return fake::source(); }

  std::unique_ptr<QuadrantWindow> window_;
};

TEST_F(CaptureNatives, OpenCaptureCloseOnTheDisplaysLayout) {
  jobject object = open(320, 240);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(vm.class_name(object), jnitest::kCaptureWindowClass);
  EXPECT_EQ(vm.constructed_with(object), "") << "made with AllocObject";
  EXPECT_NE(vm.long_field(object, "handle"), 0);
  jobject buffer = vm.object_field(object, "captureBuffer");
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(vm.is_direct_buffer(buffer));
  EXPECT_EQ(vm.buffer_capacity(buffer), 307200);
  EXPECT_THAT(vm.field_writes(object), ::testing::ElementsAre("handle", "captureBuffer"));
  EXPECT_EQ(current_apartment(), Apartment::implicit_multithreaded);
  EXPECT_EQ(source().record.item_window, window_->handle());

  EXPECT_EQ(vm.call(capture, cls(), object), 1) << "no frame yet";

  // The window itself, copied by GDI: BGRA, rows packed, top row first.
  source().push(window_frame(window_->handle()));
  ASSERT_EQ(vm.call(capture, cls(), object), 0);
  const std::vector<uint8_t> first = image(object, 307200);
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      ASSERT_EQ(pixel_at(first, 320, x, y), quadrant_colour(kQuadrants, x, y, 320, 240))
          << "pixel " << x << "," << y;
    }
  }
  EXPECT_EQ(vm.call(capture, cls(), object), 1);
  EXPECT_EQ(image(object, 307200), first) << "the buffer keeps the last frame";

  vm.call(close_capture, cls(), object);
  EXPECT_EQ(vm.long_field(object, "handle"), 0);
  EXPECT_EQ(vm.object_field(object, "captureBuffer"), nullptr);
  EXPECT_EQ(fake::live_objects(), 0) << fake::live_object_kinds();
  EXPECT_EQ(current_apartment(), Apartment::none);

  vm.call(close_capture, cls(), object);
  EXPECT_EQ(vm.long_field(object, "handle"), 0);
  EXPECT_EQ(vm.object_field(object, "captureBuffer"), nullptr);
  EXPECT_EQ(vm.call(capture, cls(), object), -3);
  // The memory is Java's: whoever kept the buffer reads the last frame after the close.
  auto* kept = static_cast<uint8_t*>(vm.buffer_address(buffer));
  EXPECT_EQ(std::vector<uint8_t>(kept, kept + 307200), first);
  kept[0] = 0x5A;
  EXPECT_EQ(vm.global_refs(), 0);
}

// Java dropping its field does not take the memory from a capture still
// writing into it (the stand-in frees a buffer nothing reaches).
TEST_F(CaptureNatives, TheCaptureHoldsItsBufferWhileOpen) {
  jobject object = open(320, 240);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(vm.global_refs(), 1);
  vm.set_object_field(object, "captureBuffer", nullptr);
  source().push(window_frame(window_->handle()));
  EXPECT_EQ(vm.call(capture, cls(), object), 0);
  vm.call(close_capture, cls(), object);
  EXPECT_EQ(vm.global_refs(), 0);
}

// A copy of the object kept by Java still carries the closed handle: it is
// refused as closed, and closing it again frees nothing twice.
TEST_F(CaptureNatives, AClosedHandleInAnotherObjectIsRefused) {
  jobject object = open(320, 240);
  ASSERT_NE(object, nullptr);
  const jlong handle = vm.long_field(object, "handle");
  vm.call(close_capture, cls(), object);

  jobject copy = vm.new_object(jnitest::kCaptureWindowClass);
  vm.set_long_field(copy, "handle", handle);
  EXPECT_EQ(vm.call(capture, cls(), copy), -3);
  vm.call(close_capture, cls(), copy);
  EXPECT_EQ(vm.long_field(copy, "handle"), 0);
  EXPECT_EQ(fake::live_objects(), 0) << fake::live_object_kinds();
}

TEST_F(CaptureNatives, FailedInitPrintsTearsDownAndGivesNull) {
  const struct {
    const char* name;
    std::function<void(jnitest::Vm&)> arrange;
    jlong window;  // 0: the test window
    std::string printed;
    std::string pending;
  } cases[] = {
      {"not a window", [](jnitest::Vm&) {}, 0x4321, "capture_start_hwnd failed: -1\n", ""},
      {"service refuses", [](jnitest::Vm&) { fake::source().fail.start = E_ACCESSDENIED; }, 0,
       "capture_start_hwnd failed: 0x80070005\ncapture_start_hwnd failed: -2\n", ""},
      {"service throws", [](jnitest::Vm&) { fake::source().fail.throw_in_create_for_window = true; }, 0,
       "capture_start_hwnd std exception: frame source gave up\ncapture_start_hwnd failed: -2\n", ""},
      {"no device wrapping",
       [](jnitest::Vm&) { fake::source().fail.create_device = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND); }, 0,
       "capture_init winrt exception: 0x8007007f\ncapture_init failed\n", ""},
      {"AllocObject fails", [](jnitest::Vm& jvm) { jvm.fail(jnitest::Op::AllocObject); }, 0, "",
       "java/lang/OutOfMemoryError"},
      {"no handle field", [](jnitest::Vm& jvm) { jvm.remove_field(jnitest::kCaptureWindowClass, "handle"); },
       0, "GetFieldID failed: handle\n", "java/lang/NoSuchFieldError"},
      {"no captureBuffer field",
       [](jnitest::Vm& jvm) { jvm.remove_field(jnitest::kCaptureWindowClass, "captureBuffer"); }, 0,
       "GetFieldID failed: captureBuffer\n", "java/lang/NoSuchFieldError"},
      {"no direct memory left", [](jnitest::Vm& jvm) { jvm.fail(jnitest::Op::AllocateDirect); }, 0,
       "malloc capture buffer failed\n", "java/lang/OutOfMemoryError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jnitest::declare_tolo_classes(vm);
    source().reset();
    c.arrange(vm);
    jnitest::OutputCapture output;
    jobject object = vm.call(init, cls(), 320, 240, c.window != 0 ? c.window : handle_of(window_->handle()));
    const jnitest::CapturedOutput printed = output.finish();
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(printed.out, c.printed);
    EXPECT_EQ(vm.pending_exception(), c.pending);
    vm.clear_exception();
    EXPECT_EQ(fake::live_objects(), 0) << fake::live_object_kinds();
    EXPECT_EQ(current_apartment(), Apartment::none) << "the apartment was not let go";
    EXPECT_EQ(vm.global_refs(), 0);
  }
}

TEST_F(CaptureNatives, FrameFailuresComeBackAsTheirCodes) {
  window_->resize(64, 48);
  jobject object = open(64, 48);
  ASSERT_NE(object, nullptr);

  fake::FrameSpec unviewable = quadrant_frame(64, 48, kQuadrants);
  unviewable.bind_flags = 0;
  source().push(unviewable);
  {
    jnitest::OutputCapture output;
    EXPECT_EQ(vm.call(capture, cls(), object), -4);
    EXPECT_EQ(output.finish().out, "gpu_scale_convert_texture failed\n");
  }
  source().fail.try_get_next_frame = E_UNEXPECTED;
  {
    jnitest::OutputCapture output;
    EXPECT_EQ(vm.call(capture, cls(), object), -3);
    EXPECT_EQ(output.finish().out, "capture_save_frame_bmp failed: 0x8000ffff\n");
  }
  source().fail = fake::Failures{};
  source().push(solid_frame(64, 48, kGreen));
  EXPECT_EQ(vm.call(capture, cls(), object), 0);
  EXPECT_EQ(pixel_at(image(object, 64 * 48 * 4), 64, 63, 47), kGreen);
  vm.call(close_capture, cls(), object);
}

TEST_F(CaptureNatives, WindowDestroyedBetweenCalls) {
  jobject object = open(100, 50);
  ASSERT_NE(object, nullptr);
  source().push(window_frame(window_->handle()));
  ASSERT_EQ(vm.call(capture, cls(), object), 0);
  const std::vector<uint8_t> last = image(object, 100 * 50 * 4);

  const HWND gone = window_->handle();
  window_->destroy();
  source().push(window_frame(gone));
  // A closed window is a failure, not "nothing new": -3, told once, buffer kept.
  jnitest::OutputCapture output;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(vm.call(capture, cls(), object), -3);
  }
  EXPECT_EQ(output.finish().out, "capture_frame: the captured window is gone\n");
  EXPECT_EQ(image(object, 100 * 50 * 4), last);
  vm.call(close_capture, cls(), object);
  EXPECT_EQ(vm.long_field(object, "handle"), 0);
}

TEST_F(CaptureNatives, WindowDestroyedDuringACall) {
  jobject object = open(100, 50);
  ASSERT_NE(object, nullptr);
  HWND window = window_->handle();
  source().push(window_frame(window));
  source().push(window_frame(window));
  source().during_surface = [this] { window_->destroy(); };
  // The frame taken before the window went is delivered whole.
  ASSERT_EQ(vm.call(capture, cls(), object), 0);
  EXPECT_FALSE(IsWindow(window));
  const std::vector<uint8_t> frame = image(object, 100 * 50 * 4);
  EXPECT_EQ(pixel_at(frame, 100, 0, 0), kRed);
  EXPECT_EQ(pixel_at(frame, 100, 99, 49), kWhite);
  source().during_surface = nullptr;
  jnitest::OutputCapture output;
  EXPECT_EQ(vm.call(capture, cls(), object), -3) << "the queued frame of a gone window never comes";
  EXPECT_EQ(output.finish().out, "capture_frame: the captured window is gone\n");
  EXPECT_EQ(image(object, 100 * 50 * 4), frame);
  vm.call(close_capture, cls(), object);
}

}  // namespace
