// The natives of TouchWindow and KeySender in the shipped DLL, driven through the
// JNIEnv stand-in, with their input read back from a real window and a keyboard hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "input_probe.h"
#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/output_capture.h"
#include "jnienv/tolo_classes.h"
#include "quorrel_tolofront_nativeinterface_KeySender.h"
#include "quorrel_tolofront_nativeinterface_TouchWindow.h"
#include "zelk_touch_window.h"

namespace {

using input_probe::click_at;
using input_probe::key_down;
using input_probe::key_up;
using input_probe::KeyboardHook;
using input_probe::KeyEvent;
using input_probe::Posted;
using input_probe::TargetWindow;
using input_probe::wheel_at;

jlong handle_of(HWND window) { return static_cast<jlong>(reinterpret_cast<intptr_t>(window)); }

class Natives : public jnitest::JniTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.loaded()) << lib.path() << ": " << lib.error();
    ASSERT_NE(open, nullptr);
    ASSERT_NE(touch_event, nullptr);
    ASSERT_NE(close, nullptr);
    ASSERT_NE(send_key, nullptr);
  }

  jnitest::NativeLibrary lib;
  TOLO_NATIVE_MEMBER(lib, open, Java_quorrel_tolofront_nativeinterface_TouchWindow_open);
  TOLO_NATIVE_MEMBER(lib, touch_event, Java_quorrel_tolofront_nativeinterface_TouchWindow_touch_1event);
  TOLO_NATIVE_MEMBER(lib, close, Java_quorrel_tolofront_nativeinterface_TouchWindow_close);
  TOLO_NATIVE_MEMBER(lib, send_key, Java_quorrel_tolofront_nativeinterface_KeySender_sendKey);
};

class TouchWindowNatives : public Natives {
 protected:
  void SetUp() override {
    Natives::SetUp();
    ASSERT_NE(target.handle(), nullptr);
    target.take_mouse_messages();
  }

  jobject open_target(jint touch_width, jint touch_height) {
    return vm.call(open, vm.class_ref(jnitest::kTouchWindowClass), handle_of(target.handle()), touch_width,
                   touch_height);
  }

  void tap(jlong handle, jint x, jint y) {
    vm.call(touch_event, nullptr, handle, JNI_TRUE, x, y);
    vm.call(touch_event, nullptr, handle, JNI_FALSE, x, y);
  }

  TargetWindow target{200, 150, 960, 540};
};

TEST_F(TouchWindowNatives, OpenMakesATouchWindowThatCarriesItsRecord) {
  jnitest::OutputCapture capture;
  const jobject touch_window = open_target(1920, 1080);
  const jnitest::CapturedOutput output = capture.finish();
  ASSERT_NE(touch_window, nullptr);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.err, "");
  EXPECT_EQ(vm.class_name(touch_window), jnitest::kTouchWindowClass);
  EXPECT_EQ(vm.constructed_with(touch_window), "(J)V");
  EXPECT_EQ(vm.leaked_locals(), 0);

  // The handle is opaque; the record shows in what it does: a 1920 x 1080
  // touch range scaled onto the 960 x 540 client area of this window.
  const jlong handle = vm.long_field(touch_window, "handle");
  ASSERT_NE(handle, 0);

  tap(handle, 1000, 500);
  EXPECT_EQ(target.take_mouse_messages(), click_at(500, 250));

  vm.call(touch_event, nullptr, handle, JNI_TRUE, 200, 200);
  vm.call(touch_event, nullptr, handle, JNI_TRUE, 200, 224);
  vm.call(touch_event, nullptr, handle, JNI_TRUE, 200, 170);
  vm.call(touch_event, nullptr, handle, JNI_FALSE, 200, 170);
  EXPECT_EQ(target.take_mouse_messages(), (std::vector<Posted>{wheel_at(12, target.screen_of(100, 112)),
                                                               wheel_at(-12, target.screen_of(100, 85))}));

  vm.call(close, nullptr, handle);
}

TEST_F(TouchWindowNatives, OpenWithANonWindowPrintsOneFlushedLineAndReturnsNull) {
  TargetWindow gone{0, 0, 10, 10};
  const HWND destroyed = gone.handle();
  gone.destroy();
  for (const jlong window : {jlong{0}, jlong{0x12345678}, handle_of(destroyed)}) {
    SCOPED_TRACE(window);
    jnitest::OutputCapture capture;
    const jobject result = vm.call(open, vm.class_ref(jnitest::kTouchWindowClass), window, 1920, 1080);
    const jnitest::CapturedOutput output = capture.finish();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(output.out, "TouchWindow.open failed: invalid hwnd\n");
    EXPECT_EQ(output.out_unflushed, "");
    EXPECT_EQ(output.err, "");
    EXPECT_FALSE(vm.exception_pending());
  }
  EXPECT_EQ(vm.calls("GetMethodID"), 0);
  EXPECT_EQ(vm.calls("NewObject"), 0);
}

TEST_F(TouchWindowNatives, OpenReturnsNullWithTheJvmExceptionWhenTheObjectCannotBeMade) {
  vm.fail(jnitest::Op::NewObject);
  EXPECT_EQ(open_target(1920, 1080), nullptr);
  EXPECT_EQ(vm.pending_exception(), "java/lang/OutOfMemoryError");
  vm.clear_exception();

  vm.remove_constructor(jnitest::kTouchWindowClass, "(J)V");
  const size_t calls_before = vm.call_log().size();
  EXPECT_EQ(open_target(1920, 1080), nullptr);
  EXPECT_EQ(vm.pending_exception(), "java/lang/NoSuchMethodError");
  vm.clear_exception();
  EXPECT_THAT(std::vector<std::string>(vm.call_log().begin() + static_cast<std::ptrdiff_t>(calls_before),
                                       vm.call_log().end()),
              ::testing::ElementsAre("GetMethodID"))
      << "nothing after the failed lookup";
  EXPECT_TRUE(target.take_mouse_messages().empty());
}

TEST_F(TouchWindowNatives, ZeroHandleDoesNothing) {
  vm.call(touch_event, nullptr, jlong{0}, JNI_TRUE, 100, 100);
  vm.call(touch_event, nullptr, jlong{0}, JNI_FALSE, 100, 100);
  vm.call(close, nullptr, jlong{0});
  EXPECT_TRUE(target.take_mouse_messages().empty());
  EXPECT_TRUE(vm.call_log().empty()) << "no JNI call";
}

TEST_F(TouchWindowNatives, EventsAfterTheWindowWasDestroyedPostNothing) {
  const jobject touch_window = open_target(960, 540);
  ASSERT_NE(touch_window, nullptr);
  const jlong handle = vm.long_field(touch_window, "handle");
  vm.call(touch_event, nullptr, handle, JNI_TRUE, 100, 100);
  target.destroy();
  vm.call(touch_event, nullptr, handle, JNI_TRUE, 100, 200);
  vm.call(touch_event, nullptr, handle, JNI_FALSE, 100, 100);
  EXPECT_TRUE(target.take_mouse_messages().empty());
  vm.call(close, nullptr, handle);
}

TEST_F(TouchWindowNatives, ThousandsOfEventsKeepTheirOrder) {
  const jobject touch_window = open_target(960, 540);
  ASSERT_NE(touch_window, nullptr);
  const jlong handle = vm.long_field(touch_window, "handle");
  std::vector<Posted> expected;
  for (jint i = 0; i < 1500; ++i) {
    tap(handle, 3 * i % 960, 7 * i % 540);
    const std::vector<Posted> click = click_at(3 * i % 960, 7 * i % 540);
    expected.insert(expected.end(), click.begin(), click.end());
    vm.call(touch_event, nullptr, handle, JNI_TRUE, 480, 100);
    vm.call(touch_event, nullptr, handle, JNI_TRUE, 480, 100 + 12 + i % 300);
    vm.call(touch_event, nullptr, handle, JNI_FALSE, 480, 100 + 12 + i % 300);
    expected.push_back(wheel_at(12, target.screen_of(480, 100 + 12 + i % 300)));
  }
  EXPECT_EQ(target.take_mouse_messages(), expected);
  vm.call(close, nullptr, handle);
}

class KeySenderNatives : public Natives {
 protected:
  void SetUp() override {
    Natives::SetUp();
    ASSERT_TRUE(hook.installed());
    hook.take_until_marker();
  }

  void send(const char* name, jint shift, jint ctrl, jint alt, jint win) {
    const jstring key = name ? vm.new_string(name) : nullptr;
    vm.call(send_key, vm.class_ref(jnitest::kKeySenderClass), key, shift, ctrl, alt, win);
  }

  KeyboardHook hook;
};

TEST_F(KeySenderNatives, ShiftCtrlAIsSixEventsInChordOrder) {
  send("A", 1, 1, 0, 0);
  EXPECT_EQ(hook.take_until_marker(),
            (std::vector<KeyEvent>{key_down(VK_SHIFT), key_down(VK_CONTROL), key_down(0x41), key_up(0x41),
                                   key_up(VK_CONTROL), key_up(VK_SHIFT)}));
  EXPECT_EQ(vm.calls("GetStringUTFChars"), 1);
  EXPECT_EQ(vm.calls("ReleaseStringUTFChars"), 1);
}

TEST_F(KeySenderNatives, NamesReachTheSystemAsTheirKeys) {
  struct Case {
    const char* name;
    DWORD vk;
  };
  for (const Case& c : {Case{"a", 0x41}, Case{"7", 0x37}, Case{"F05", VK_F5}, Case{"f24", VK_F24},
                        Case{"enter", VK_RETURN}, Case{"Escape", VK_ESCAPE}, Case{"page_down", VK_NEXT},
                        Case{"LEFT", VK_LEFT}, Case{"Delete", VK_DELETE}, Case{"COMMA", VK_OEM_COMMA}}) {
    SCOPED_TRACE(c.name);
    send(c.name, 0, 0, 0, 0);
    EXPECT_EQ(hook.take_until_marker(), (std::vector<KeyEvent>{key_down(c.vk), key_up(c.vk)}))
        << "no extended flag, no modifiers";
  }
}

TEST_F(KeySenderNatives, NothingIsSentForAnUnknownNullOrUnreadableName) {
  for (const char* name : {"NO_SUCH_KEY", "+", ",", "", "F25", "ab"}) {
    SCOPED_TRACE(name);
    send(name, 1, 1, 1, 1);
    EXPECT_TRUE(hook.take_until_marker().empty()) << "not even the modifiers";
  }

  send(nullptr, 1, 1, 1, 1);
  EXPECT_TRUE(hook.take_until_marker().empty());
  EXPECT_EQ(vm.calls("GetStringUTFChars"), 6) << "a null name is not read";

  vm.fail(jnitest::Op::GetStringUTFChars);
  send("A", 1, 0, 0, 0);
  EXPECT_TRUE(hook.take_until_marker().empty());
  EXPECT_EQ(vm.pending_exception(), "java/lang/OutOfMemoryError");
  vm.clear_exception();
  EXPECT_EQ(vm.calls("ReleaseStringUTFChars"), 6) << "nothing to release";
}

TEST_F(KeySenderNatives, ThousandsOfKeysKeepTheirOrder) {
  const char* names[] = {"A", "7", "F5", "ENTER", "LEFT", "COMMA", "z"};
  const DWORD vks[] = {0x41, 0x37, VK_F5, VK_RETURN, VK_LEFT, VK_OEM_COMMA, 0x5A};
  std::vector<KeyEvent> expected;
  for (int i = 0; i < 2500; ++i) {
    const jint shift = i % 3 == 0 ? 1 : 0;
    send(names[i % 7], shift, 0, 0, 0);
    if (shift) expected.push_back(key_down(VK_SHIFT));
    expected.push_back(key_down(vks[i % 7]));
    expected.push_back(key_up(vks[i % 7]));
    if (shift) expected.push_back(key_up(VK_SHIFT));
  }
  EXPECT_EQ(hook.take_until_marker(), expected);
}

}  // namespace
