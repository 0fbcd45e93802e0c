// The CaptureWindow natives of the shipped DLL, with the real capture service,
// through the JNIEnv stand-in. Wine has no Windows.Graphics.Capture, so there the
// capture cannot start; what is shown is that the DLL loads, fails cleanly and
// never misuses JNI.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "capture_test_support.h"
#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/output_capture.h"
#include "jnienv/tolo_classes.h"
#include "quorrel_tolofront_nativeinterface_CaptureWindow.h"

namespace {

using capture_test::QuadrantWindow;
using capture_test::thread_in_mta;

jlong handle_of(HWND window) { return static_cast<jlong>(reinterpret_cast<intptr_t>(window)); }

bool service_can_exist() {
  return GetProcAddress(GetModuleHandleW(L"d3d11.dll"), "CreateDirect3D11DeviceFromDXGIDevice") != nullptr;
}

class ShippedCaptureNatives : public jnitest::JniTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.loaded()) << lib.path() << ": " << lib.error();
    ASSERT_NE(init, nullptr);
    ASSERT_NE(capture, nullptr);
    ASSERT_NE(close, nullptr);
    capture_test::pump_messages();
  }

  jclass cls() { return vm.class_ref(jnitest::kCaptureWindowClass); }

  jnitest::NativeLibrary lib;
  TOLO_NATIVE_MEMBER(lib, init, Java_quorrel_tolofront_nativeinterface_CaptureWindow_initCaptureWindow);
  TOLO_NATIVE_MEMBER(lib, capture, Java_quorrel_tolofront_nativeinterface_CaptureWindow_captureWindow);
  TOLO_NATIVE_MEMBER(lib, close, Java_quorrel_tolofront_nativeinterface_CaptureWindow_closeCaptureWindow);
};

TEST_F(ShippedCaptureNatives, InitPrintsWhyTheCaptureCouldNotBeMade) {
  QuadrantWindow window(64, 48, capture_test::kQuadrants);
  const struct {
    const char* name;
    jlong handle;
    const char* without_service;
    const char* with_service;
  } cases[] = {
      {"a window", handle_of(window.handle()),
       "capture_init winrt exception: 0x8007007f\ncapture_init failed\n", nullptr},
      {"not a window", 0x4321, "capture_init winrt exception: 0x8007007f\ncapture_init failed\n",
       "capture_start_hwnd failed: -1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (service_can_exist() && c.with_service == nullptr) {
      continue;
    }
    jnitest::OutputCapture output;
    jobject object = vm.call(init, cls(), 320, 240, c.handle);
    const jnitest::CapturedOutput printed = output.finish();
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(printed.out, service_can_exist() ? c.with_service : c.without_service);
    EXPECT_EQ(printed.err, "");
    EXPECT_FALSE(vm.exception_pending());
    EXPECT_FALSE(thread_in_mta()) << "the apartment was not left";
  }
}

TEST_F(ShippedCaptureNatives, SizesOutsideThirtyTwoBitsOrNotPositiveAreRefused) {
  QuadrantWindow window(64, 48, capture_test::kQuadrants);
  const struct {
    jint width;
    jint height;
    const char* line;
  } cases[] = {
      {0, 240, "initCaptureWindow: invalid size 0 x 240\n"},
      {320, -240, "initCaptureWindow: invalid size 320 x -240\n"},
      {-320, -240, "initCaptureWindow: invalid size -320 x -240\n"},
      {65536, 8192, "initCaptureWindow: invalid size 65536 x 8192\n"},
      {46341, 46341, "initCaptureWindow: invalid size 46341 x 46341\n"},
      {2147483647, 2, "initCaptureWindow: invalid size 2147483647 x 2\n"},
  };
  for (const auto& c : cases) {
    jnitest::OutputCapture output;
    jobject object = vm.call(init, cls(), c.width, c.height, handle_of(window.handle()));
    const jnitest::CapturedOutput printed = output.finish();
    EXPECT_EQ(object, nullptr) << c.line;
    EXPECT_EQ(printed.out, c.line);
    EXPECT_EQ(vm.calls("AllocObject"), 0);
  }
}

TEST_F(ShippedCaptureNatives, NullAndClosedObjects) {
  jnitest::OutputCapture output;
  EXPECT_EQ(vm.call(capture, cls(), nullptr), -1);
  vm.call(close, cls(), nullptr);
  EXPECT_EQ(vm.calls("GetFieldID"), 0) << "null needs no JNI";

  // Never opened, then closed twice: fields cleared, and nothing to capture.
  jobject object = vm.new_object(jnitest::kCaptureWindowClass);
  vm.call(close, cls(), object);
  vm.call(close, cls(), object);
  EXPECT_EQ(vm.long_field(object, "handle"), 0);
  EXPECT_EQ(vm.object_field(object, "captureBuffer"), nullptr);
  EXPECT_EQ(vm.call(capture, cls(), object), -3);
  EXPECT_EQ(output.finish().out, "");
}

TEST_F(ShippedCaptureNatives, ClassesWithoutTheFields) {
  // Without handle: capture gives -2, close changes nothing, and neither looks
  // further once GetFieldID has left its error pending.
  vm.declare_class(jnitest::kCaptureWindowClass, {{"captureBuffer", "Ljava/nio/ByteBuffer;"}});
  jobject object = vm.new_object(jnitest::kCaptureWindowClass);
  {
    jnitest::OutputCapture output;
    EXPECT_EQ(vm.call(capture, cls(), object), -2);
    EXPECT_EQ(vm.pending_exception(), "java/lang/NoSuchFieldError");
    vm.clear_exception();
    vm.call(close, cls(), object);
    EXPECT_EQ(vm.pending_exception(), "java/lang/NoSuchFieldError");
    vm.clear_exception();
    EXPECT_EQ(output.finish().out, "GetFieldID failed: handle\nGetFieldID failed: handle\n");
  }
  EXPECT_THAT(vm.field_writes(object), ::testing::IsEmpty());

  // Without captureBuffer: close still clears handle.
  vm.declare_class(jnitest::kCaptureWindowClass, {{"handle", "J"}});
  object = vm.new_object(jnitest::kCaptureWindowClass);
  {
    jnitest::OutputCapture output;
    vm.call(close, cls(), object);
    EXPECT_EQ(vm.pending_exception(), "java/lang/NoSuchFieldError");
    vm.clear_exception();
    EXPECT_EQ(output.finish().out, "GetFieldID failed: captureBuffer\n");
  }
  EXPECT_THAT(vm.field_writes(object), ::testing::ElementsAre("handle"));
}

}  // namespace
