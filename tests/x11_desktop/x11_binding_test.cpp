// The AppWindow, TouchWindow and KeySender natives of the shipped
// libtolo_backend.so on X11, driven through the JNIEnv stand-in.
// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/output_capture.h"
#include "jnienv/tolo_classes.h"
#include "quorrel_tolofront_nativeinterface_AppWindow.h"
#include "quorrel_tolofront_nativeinterface_KeySender.h"
#include "quorrel_tolofront_nativeinterface_TouchWindow.h"
#include "test_desktop.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using jnitest::kAppWindowClass;
using jnitest::kKeySenderClass;
using jnitest::kTouchWindowClass;

#define NATIVE(name) TOLO_NATIVE(jnitest::shipped_library(), Java_quorrel_tolofront_nativeinterface_##name)

std::string own_executable() {
  char path[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

class X11Natives : public jnitest::JniTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(jnitest::shipped_library().loaded()) << jnitest::shipped_library().error();
    desktop = std::make_unique<TestDesktop>();
  }
  std::unique_ptr<TestDesktop> desktop;
};

TEST_F(X11Natives, ListingOwnWindowAndForegroundTrackerDescribeOurWindow) {
  WindowTraits traits;
  traits.title = "Binding main";
  traits.class_name = "ToloBinding";
  traits.icon = icon_items(1, 1, 0xFFFF0000);
  const Window main_window = desktop->create(traits);
  traits.title = "Binding second";
  traits.pid = getppid();
  const Window foreign = desktop->create(traits);

  const jobjectArray array = vm.call(NATIVE(AppWindow_getCurrentAppWindows), vm.class_ref(kAppWindowClass));
  ASSERT_NE(array, nullptr);
  jobject record = nullptr;
  for (jsize i = 0; i < vm.array_length(array); ++i) {
    jobject element = vm.array_element(array, i);
    ASSERT_NE(element, nullptr) << i;
    EXPECT_FALSE(vm.bool_field(element, "isParentMe")) << "the listing never marks our windows";
    if (static_cast<Window>(vm.long_field(element, "windowHandle")) == main_window) record = element;
  }
  ASSERT_NE(record, nullptr) << "our window is listed";
  EXPECT_EQ(vm.string_field(record, "windowTitle"), "Binding main");
  EXPECT_EQ(vm.string_field(record, "wmClassName"), "ToloBinding");
  EXPECT_EQ(vm.string_field(record, "execPath"), own_executable());
  EXPECT_EQ(static_cast<uint64_t>(vm.long_field(record, "iconHash")), 0xEE434927DB0D1879ULL);

  const jobject own = vm.call(NATIVE(AppWindow_getMyselfAppWindow), vm.class_ref(kAppWindowClass));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(static_cast<Window>(vm.long_field(own, "windowHandle")), main_window);
  EXPECT_TRUE(vm.bool_field(own, "isParentMe"));

  const jlong tracker = vm.call(NATIVE(AppWindow_initGetCurrentAppWindow), vm.class_ref(kAppWindowClass));
  ASSERT_NE(tracker, 0);
  struct Case {
    Window active;
    bool mine;
  };
  for (const Case& c : {Case{foreign, false}, Case{main_window, true}}) {
    desktop->activate(c.active);
    jobject current = nullptr;
    ASSERT_TRUE(wait_until([&] {
      current = vm.call(NATIVE(AppWindow_getCurrentAppWindow), vm.class_ref(kAppWindowClass), tracker,
                        static_cast<jlong>(main_window));
      return current != nullptr && static_cast<Window>(vm.long_field(current, "windowHandle")) == c.active;
    }));
    EXPECT_EQ(vm.bool_field(current, "isParentMe"), c.mine);
  }
  vm.call(NATIVE(AppWindow_releaseGetCurrentAppWindow), vm.class_ref(kAppWindowClass), tracker);
}

TEST_F(X11Natives, TouchWindowClicksAndRejectsWhatIsNoWindow) {
  WindowTraits traits;
  traits.width = 400;
  traits.height = 300;
  traits.events = ButtonPressMask | ButtonReleaseMask;
  const Window window = desktop->create(traits);
  desktop->activate(window);
  desktop->drain(window);
  const jclass cls = vm.class_ref(kTouchWindowClass);

  // The second names the window in its low 32 bits: refused, not cut off.
  for (const jlong not_a_window : {jlong{0x7FFFFFF}, static_cast<jlong>(window) | (jlong{1} << 32)}) {
    jnitest::OutputCapture capture;
    const jobject invalid = vm.call(NATIVE(TouchWindow_open), cls, not_a_window, 800, 600);
    const jnitest::CapturedOutput output = capture.finish();
    EXPECT_EQ(invalid, nullptr) << not_a_window;
    EXPECT_EQ(output.out, "TouchWindow.open failed: invalid hwnd\n");
  }

  const jobject touch_window = vm.call(NATIVE(TouchWindow_open), cls, static_cast<jlong>(window), 800, 600);
  ASSERT_NE(touch_window, nullptr);
  const jlong handle = vm.long_field(touch_window, "handle");
  ASSERT_NE(handle, 0);
  vm.call(NATIVE(TouchWindow_touch_1event), cls, handle, JNI_TRUE, 200, 100);
  vm.call(NATIVE(TouchWindow_touch_1event), cls, handle, JNI_FALSE, 200, 100);
  XEvent event;
  ASSERT_TRUE(desktop->next_event(window, ButtonRelease, event));
  EXPECT_NEAR(event.xbutton.x, 100, 1);
  EXPECT_NEAR(event.xbutton.y, 50, 1);
  vm.call(NATIVE(TouchWindow_close), cls, handle);
}

TEST_F(X11Natives, KeySenderPressesTheNamedKeyForTheFocusedWindow) {
  WindowTraits traits;
  traits.events = KeyPressMask;
  const Window window = desktop->create(traits);
  desktop->activate(window);
  desktop->drain(window);
  vm.call(NATIVE(KeySender_sendKey), vm.class_ref(kKeySenderClass), vm.new_string("TAB"), 0, 1, 0, 0);
  XEvent event;
  ASSERT_TRUE(desktop->next_event(window, KeyPress, event));
  EXPECT_EQ(XLookupKeysym(&event.xkey, 0), static_cast<KeySym>(XK_Control_L));
  ASSERT_TRUE(desktop->next_event(window, KeyPress, event));
  EXPECT_EQ(XLookupKeysym(&event.xkey, 0), static_cast<KeySym>(XK_Tab));
  EXPECT_EQ(event.xkey.state & ControlMask, static_cast<unsigned>(ControlMask));
}

const std::vector<std::string> kDeclaredNatives = {
#include "declared_natives.inc"
};

TEST(LinuxLibrary, ExportsEveryDeclaredNative) {
  ASSERT_TRUE(jnitest::shipped_library().loaded()) << jnitest::shipped_library().error();
  for (const std::string& name : kDeclaredNatives) {
    EXPECT_NE(jnitest::shipped_library().symbol(name.c_str()), nullptr) << name;
  }
}

// Run with DISPLAY unset (a test of its own): every native gives its failure
// result, and one line in all says why.
TEST(NoDisplay, EveryNativeFailsCleanlyWithOneLine) {
  if (std::getenv("DISPLAY") != nullptr) GTEST_SKIP() << "runs without DISPLAY";
  jnitest::Vm vm;
  jnitest::declare_tolo_classes(vm);
  ASSERT_TRUE(jnitest::shipped_library().loaded()) << jnitest::shipped_library().error();
  const jclass app = vm.class_ref(kAppWindowClass);
  const jclass touch = vm.class_ref(kTouchWindowClass);

  jnitest::OutputCapture capture;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(vm.call(NATIVE(AppWindow_getCurrentAppWindows), app), nullptr);
    EXPECT_EQ(vm.call(NATIVE(AppWindow_initGetCurrentAppWindow), app), 0);
    EXPECT_EQ(vm.call(NATIVE(AppWindow_getMyselfAppWindow), app), nullptr);
    EXPECT_EQ(vm.call(NATIVE(TouchWindow_open), touch, static_cast<jlong>(0x400001), 800, 600), nullptr);
    vm.call(NATIVE(KeySender_sendKey), vm.class_ref(kKeySenderClass), vm.new_string("A"), 1, 0, 0, 0);
  }
  const jnitest::CapturedOutput output = capture.finish();
  EXPECT_EQ(output.out, "No X11 display is available (DISPLAY is not set)\n");
  EXPECT_EQ(output.err, "");
  EXPECT_FALSE(vm.exception_pending());
  EXPECT_TRUE(vm.violations().empty());
}

}  // namespace
