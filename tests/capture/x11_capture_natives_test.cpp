// The CaptureWindow natives of the shipped Linux library, through the JNIEnv
// stand-in, against a real X server (run-under-xvfb.sh), and once without one
// (DISPLAY unset; only the NoDisplay tests).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/output_capture.h"
#include "jnienv/tolo_classes.h"
#include "quorrel_tolofront_nativeinterface_CaptureWindow.h"
#include "x11_test_window.h"

namespace {

using x11_test::kQuadrants;
using x11_test::rgb_at;
using x11_test::TestWindow;

jlong handle_of(Window window) { return static_cast<jlong>(window); }

class ShippedCaptureNatives : public jnitest::JniTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.loaded()) << lib.path() << ": " << lib.error();
    ASSERT_NE(init, nullptr);
    ASSERT_NE(capture, nullptr);
    ASSERT_NE(close, nullptr);
  }

  jclass cls() { return vm.class_ref(jnitest::kCaptureWindowClass); }

  jnitest::NativeLibrary lib;
  decltype(&Java_quorrel_tolofront_nativeinterface_CaptureWindow_initCaptureWindow) init =
      TOLO_NATIVE(lib, Java_quorrel_tolofront_nativeinterface_CaptureWindow_initCaptureWindow);
  decltype(&Java_quorrel_tolofront_nativeinterface_CaptureWindow_captureWindow) capture =
      TOLO_NATIVE(lib, Java_quorrel_tolofront_nativeinterface_CaptureWindow_captureWindow);
  decltype(&Java_quorrel_tolofront_nativeinterface_CaptureWindow_closeCaptureWindow) close =
      TOLO_NATIVE(lib, Java_quorrel_tolofront_nativeinterface_CaptureWindow_closeCaptureWindow);
};

class WithXServer : public ShippedCaptureNatives {
 protected:
  // One connection for the program: window ids are never handed out twice.
  static void SetUpTestSuite() { display = XOpenDisplay(nullptr); }
  void SetUp() override {
    ShippedCaptureNatives::SetUp();
    ASSERT_NE(display, nullptr) << "no X server: run under tests/capture/run-under-xvfb.sh";
  }
  static inline Display* display = nullptr;
};

TEST_F(WithXServer, AWindowIsCapturedIntoTheDirectBufferUntilClosed) {
  // Twice the output: exact 2 x 2 averages, so the colours come out exactly.
  TestWindow window(display, 640, 480);
  window.paint(kQuadrants);
  jnitest::OutputCapture output;
  jobject object = vm.call(init, cls(), 320, 240, handle_of(window.id()));
  ASSERT_NE(object, nullptr);
  EXPECT_NE(vm.long_field(object, "handle"), 0);
  jobject buffer = vm.object_field(object, "captureBuffer");
  ASSERT_TRUE(vm.is_direct_buffer(buffer));
  EXPECT_EQ(vm.buffer_capacity(buffer), 320 * 240 * 4);
  const auto* pixels = static_cast<const uint8_t*>(vm.buffer_address(buffer));

  EXPECT_EQ(vm.call(capture, cls(), object), 0);
  EXPECT_EQ(rgb_at(pixels, 320, 80, 60), kQuadrants.top_left);
  EXPECT_EQ(rgb_at(pixels, 320, 240, 180), kQuadrants.bottom_right);
  EXPECT_EQ(vm.call(capture, cls(), object), 1);
  window.fill(0, 0, 640, 480, 0x204060);
  EXPECT_EQ(vm.call(capture, cls(), object), 0);
  EXPECT_EQ(rgb_at(pixels, 320, 160, 120), 0x204060u);

  vm.call(close, cls(), object);
  vm.call(close, cls(), object);
  EXPECT_EQ(vm.long_field(object, "handle"), 0);
  EXPECT_EQ(vm.object_field(object, "captureBuffer"), nullptr);
  EXPECT_EQ(vm.call(capture, cls(), object), -3);
  EXPECT_EQ(vm.call(capture, cls(), nullptr), -1);
  vm.call(close, cls(), nullptr);
  EXPECT_EQ(output.finish().out, "");
}

// The buffer's memory is Java's: a caller that keeps the buffer reads, writes
// and hands on live memory after the close, and the capture keeps writing into
// it while Java's own field no longer holds it. The stand-in frees the memory
// as soon as nothing reaches the buffer, so a native that wrote into memory it
// does not hold fails under the sanitizers.
TEST_F(WithXServer, TheBufferIsJavasAndOutlivesTheClose) {
  TestWindow window(display, 64, 48);
  window.paint(kQuadrants);
  jnitest::OutputCapture output;

  jobject dropped = vm.call(init, cls(), 32, 24, handle_of(window.id()));
  ASSERT_NE(dropped, nullptr);
  EXPECT_EQ(vm.global_refs(), 1);
  vm.set_object_field(dropped, "captureBuffer", nullptr);
  EXPECT_EQ(vm.call(capture, cls(), dropped), 0);
  vm.call(close, cls(), dropped);
  EXPECT_EQ(vm.global_refs(), 0);

  jobject kept = vm.call(init, cls(), 32, 24, handle_of(window.id()));
  ASSERT_NE(kept, nullptr);
  jobject buffer = vm.object_field(kept, "captureBuffer");
  auto* pixels = static_cast<uint8_t*>(vm.buffer_address(buffer));
  EXPECT_EQ(vm.call(capture, cls(), kept), 0);
  vm.call(close, cls(), kept);
  EXPECT_EQ(vm.object_field(kept, "captureBuffer"), nullptr);
  EXPECT_EQ(vm.global_refs(), 0);
  EXPECT_EQ(rgb_at(pixels, 32, 8, 6), kQuadrants.top_left);
  EXPECT_EQ(rgb_at(pixels, 32, 24, 18), kQuadrants.bottom_right);
  pixels[0] = 0x5A;
  EXPECT_EQ(pixels[0], 0x5A);
  EXPECT_EQ(vm.call(capture, cls(), kept), -3);
  EXPECT_EQ(output.finish().out, "");
}

TEST_F(WithXServer, NoDirectMemoryLeftIsRefusedWithJavasError) {
  TestWindow window(display, 64, 48);
  vm.fail(jnitest::Op::AllocateDirect);
  jnitest::OutputCapture output;
  EXPECT_EQ(vm.call(init, cls(), 32, 24, handle_of(window.id())), nullptr);
  EXPECT_EQ(output.finish().out, "malloc capture buffer failed\n");
  EXPECT_EQ(vm.pending_exception(), "java/lang/OutOfMemoryError");
  EXPECT_EQ(vm.calls("AllocObject"), 0);
  EXPECT_EQ(vm.global_refs(), 0);
  vm.clear_exception();
}

TEST_F(WithXServer, WhatIsNotAWindowIsRefused) {
  // Bits above the 29 of an X window id are refused, not cut off to name the window.
  TestWindow window(display, 64, 48);
  const jlong id = handle_of(window.id());
  for (const jlong handle :
       {jlong{0}, jlong{0x7FFFF0}, jlong{-1}, id | (jlong{1} << 32), id | (jlong{1} << 29), id | INT64_MIN}) {
    SCOPED_TRACE(handle);
    jnitest::OutputCapture output;
    EXPECT_EQ(vm.call(init, cls(), 320, 240, handle), nullptr);
    EXPECT_EQ(output.finish().out, "capture_start_hwnd failed: -1\n");
    EXPECT_EQ(vm.calls("AllocObject"), 0);
  }
}

TEST_F(WithXServer, AClosedWindowGivesMinusThree) {
  TestWindow window(display, 64, 48);
  window.paint(kQuadrants);
  jobject object = vm.call(init, cls(), 32, 24, handle_of(window.id()));
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(vm.call(capture, cls(), object), 0);
  const Window id = window.id();
  window.destroy();
  jnitest::OutputCapture output;
  EXPECT_EQ(vm.call(capture, cls(), object), -3);
  EXPECT_EQ(vm.call(capture, cls(), object), -3);
  char line[64];
  snprintf(line, sizeof line, "capture_frame: window 0x%lx is gone\n", id);
  EXPECT_EQ(output.finish().out, line);
  vm.call(close, cls(), object);
}

TEST_F(ShippedCaptureNatives, NoDisplaySaysSoOnceAndFailsCleanly) {
  for (const char* expected :
       {"No X11 display is available (DISPLAY is not set)\ncapture_init failed\n", "capture_init failed\n"}) {
    jnitest::OutputCapture output;
    EXPECT_EQ(vm.call(init, cls(), 320, 240, jlong{0x400001}), nullptr);
    EXPECT_EQ(output.finish().out, expected);
    EXPECT_FALSE(vm.exception_pending());
  }
}

}  // namespace
