// Handles a Java caller gets wrong, given to every native of the shipped DLL that
// takes one (Wine, JNIEnv stand-in): a closed handle, a made-up one and a live
// handle of another type each get exactly what handle 0 gets, and nothing of the
// live records is touched.
#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/natives_test.h"
#include "jnienv/output_capture.h"
#include "jnienv/tolo_classes.h"

#include "quorrel_tolofront_nativeinterface_AppWindow.h"
#include "quorrel_tolofront_nativeinterface_CaptureWindow.h"
#include "quorrel_tolofront_nativeinterface_TouchWindow.h"
#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen.h"
#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch.h"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

#define NATIVE(cls, name) TOLO_NATIVE(*lib, Java_quorrel_tolofront_nativeinterface_##cls##_##name)

enum class Kind { display, panel, tracker, capture, target };

// A window of this thread that takes the posted mouse messages.
class Window {
 public:
  Window()
      : handle_(CreateWindowExW(0, L"STATIC", L"handle test", WS_OVERLAPPEDWINDOW, 0, 0, 320, 240, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr)) {}
  ~Window() { DestroyWindow(handle_); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  HWND handle() const { return handle_; }
  jlong value() const { return static_cast<jlong>(reinterpret_cast<intptr_t>(handle_)); }
  int take_mouse_messages() const {
    MSG msg;
    int count = 0;
    while (PeekMessageW(&msg, handle_, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
      ++count;
    }
    return count;
  }

 private:
  HWND handle_;
};

class HandleNatives : public jnitest::NativesTest {
 protected:
  void SetUp() override {
    NativesTest::SetUp();
    ASSERT_NE(window.handle(), nullptr);
  }

  jlong open_tracker() { return vm.call(NATIVE(AppWindow, initGetCurrentAppWindow), nullptr); }
  jlong open_target() {
    jobject target = vm.call(NATIVE(TouchWindow, open), vm.class_ref(jnitest::kTouchWindowClass),
                             window.value(), 320, 240);
    return target != nullptr ? vm.long_field(target, "handle") : 0;
  }
  jobject capture_object(jlong handle) {
    jobject object = vm.new_object(jnitest::kCaptureWindowClass);
    vm.set_long_field(object, "handle", handle);
    return object;
  }

  // What each native gives for a handle, written so that equal outcomes compare equal.
  struct Native {
    const char* name;
    Kind kind;
    std::function<std::string(jlong)> call;
  };
  std::vector<Native> natives() {
    const jclass screen = vm.class_ref(jnitest::kScreenClass);
    const jclass touch = vm.class_ref(jnitest::kTouchClass);
    const jclass capture = vm.class_ref(jnitest::kCaptureWindowClass);
    auto number = [](jint value) { return std::to_string(value); };
    auto object = [](jobject value) { return std::string(value == nullptr ? "null" : "object"); };
    return {
        {"setDefaultScreen", Kind::display,
         [=, this](jlong h) {
           return number(vm.call(NATIVE(ZELKUSBDeviceScreen, setDefaultScreen), screen, h));
         }},
        {"setBacklightBrightness", Kind::display,
         [=, this](jlong h) {
           return number(vm.call(NATIVE(ZELKUSBDeviceScreen, setBacklightBrightness), screen, h, 50));
         }},
        {"sendFrame", Kind::display,
         [=, this](jlong h) {
           return number(vm.call(NATIVE(ZELKUSBDeviceScreen, sendFrame), screen, h,
                                 vm.new_direct_buffer(pixels, jlong{sizeof pixels}), 4, 4, 1));
         }},
        {"ZELKUSBDeviceScreen.closeDevice", Kind::display,
         [=, this](jlong h) {
           vm.call(NATIVE(ZELKUSBDeviceScreen, closeDevice), screen, h);
           return std::string("done");
         }},
        {"getTouchReport", Kind::panel,
         [=, this](jlong h) {
           return number(vm.call(NATIVE(ZELKUSBDeviceTouch, getTouchReport), touch, h,
                                 vm.new_object(jnitest::kTouchReportClass)));
         }},
        {"ZELKUSBDeviceTouch.closeDevice", Kind::panel,
         [=, this](jlong h) {
           vm.call(NATIVE(ZELKUSBDeviceTouch, closeDevice), touch, h);
           return std::string("done");
         }},
        {"getCurrentAppWindow", Kind::tracker,
         [=, this](jlong h) {
           return object(vm.call(NATIVE(AppWindow, getCurrentAppWindow), nullptr, h, window.value()));
         }},
        {"releaseGetCurrentAppWindow", Kind::tracker,
         [=, this](jlong h) {
           vm.call(NATIVE(AppWindow, releaseGetCurrentAppWindow), nullptr, h);
           return std::string("done");
         }},
        {"captureWindow", Kind::capture,
         [=, this](jlong h) {
           return number(vm.call(NATIVE(CaptureWindow, captureWindow), capture, capture_object(h)));
         }},
        {"closeCaptureWindow", Kind::capture,
         [=, this](jlong h) {
           jobject target = capture_object(h);
           vm.call(NATIVE(CaptureWindow, closeCaptureWindow), capture, target);
           return "handle " + std::to_string(vm.long_field(target, "handle"));
         }},
        {"touch_event", Kind::target,
         [=, this](jlong h) {
           vm.call(NATIVE(TouchWindow, touch_1event), nullptr, h, JNI_TRUE, 10, 10);
           vm.call(NATIVE(TouchWindow, touch_1event), nullptr, h, JNI_FALSE, 10, 10);
           return "posted " + std::to_string(window.take_mouse_messages());
         }},
        {"TouchWindow.close", Kind::target,
         [=, this](jlong h) {
           vm.call(NATIVE(TouchWindow, close), nullptr, h);
           return std::string("done");
         }},
    };
  }

  Window window;
  unsigned char pixels[4 * 4 * 4] = {};
};

TEST_F(HandleNatives, BadHandlesGetTheAnswerForHandleZero) {
  const jlong tracker = open_tracker();
  const jlong target = open_target();
  ASSERT_NE(tracker, 0);
  ASSERT_NE(target, 0);
  const jlong closed_tracker = open_tracker();
  vm.call(NATIVE(AppWindow, releaseGetCurrentAppWindow), nullptr, closed_tracker);
  const jlong closed_target = open_target();
  vm.call(NATIVE(TouchWindow, close), nullptr, closed_target);
  const int global_refs = vm.global_refs();

  for (const Native& n : natives()) {
    SCOPED_TRACE(n.name);
    const std::vector<jlong> bad = {
        n.kind == Kind::tracker ? target : tracker,
        n.kind == Kind::target ? tracker : target,
        closed_tracker,
        closed_target,
        0x41414141,
        1,
        -1,
        INT64_MIN,
        INT64_MAX,
        tracker ^ (jlong{1} << 40),
        target + 1,
        window.value(),
    };
    jnitest::OutputCapture quiet;
    const std::string zero = n.call(0);
    for (const jlong h : bad) {
      EXPECT_EQ(n.call(h), zero) << "handle 0x" << std::hex << h;
    }
  }

  // The live records are whole: the tracker kept its class reference, the
  // target still clicks.
  EXPECT_EQ(vm.global_refs(), global_refs);
  window.take_mouse_messages();
  vm.call(NATIVE(TouchWindow, touch_1event), nullptr, target, JNI_TRUE, 10, 10);
  vm.call(NATIVE(TouchWindow, touch_1event), nullptr, target, JNI_FALSE, 10, 10);
  EXPECT_EQ(window.take_mouse_messages(), 4) << "a click: move, down, move, up";
  vm.call(NATIVE(TouchWindow, close), nullptr, target);
  vm.call(NATIVE(AppWindow, releaseGetCurrentAppWindow), nullptr, tracker);
  EXPECT_EQ(vm.global_refs(), global_refs - 1);
}

}  // namespace
