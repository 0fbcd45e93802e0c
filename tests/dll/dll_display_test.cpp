// The display natives of the shipped DLL under Wine, which has no USB display: the
// paths Java meets on a machine without one, and the argument checks that must
// hold before any USB work.
#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/natives_test.h"
#include "jnienv/output_capture.h"
#include "jnienv/tolo_classes.h"

#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using ::testing::IsEmpty;

#define SCREEN(name) Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen_##name

class DisplayNatives : public jnitest::NativesTest {
 protected:
  void SetUp() override {
    NativesTest::SetUp();
    screen = vm.class_ref(jnitest::kScreenClass);
  }
  jclass screen = nullptr;
};

TEST_F(DisplayNatives, GetSerialNumbersGivesAnEmptyArrayWithoutADisplay) {
  auto get_serials = TOLO_NATIVE(*lib, SCREEN(getSerialNumbers));
  ASSERT_NE(get_serials, nullptr);
  jnitest::OutputCapture capture;
  jobjectArray serials = vm.call(get_serials, screen);
  jnitest::CapturedOutput printed = capture.finish();

  ASSERT_NE(serials, nullptr) << "null means the USB scan failed";
  EXPECT_EQ(vm.class_name(serials), "[Ljava/lang/String;");
  EXPECT_EQ(vm.array_length(serials), 0);
  EXPECT_FALSE(vm.exception_pending());
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "");
}

TEST_F(DisplayNatives, GetSerialNumbersGivesNullWhenTheArrayCannotBeMade) {
  auto get_serials = TOLO_NATIVE(*lib, SCREEN(getSerialNumbers));
  ASSERT_NE(get_serials, nullptr);
  struct Case {
    jnitest::Op op;
    const char* what;
    const char* exception;
  };
  const Case cases[] = {
      {jnitest::Op::FindClass, "FindClass", "java/lang/NoClassDefFoundError"},
      {jnitest::Op::NewObjectArray, "NewObjectArray", "java/lang/OutOfMemoryError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vm.fail(c.op);
    EXPECT_EQ(vm.call(get_serials, screen), nullptr);
    // The JVM's exception reaches Java untouched; a JNI call after it other than
    // the few JNI allows would be a violation, checked by the fixture.
    EXPECT_EQ(vm.pending_exception(), c.exception);
    vm.clear_exception();
  }
}

TEST_F(DisplayNatives, OpenDeviceWithAnUnknownSerialGivesNullAndSaysSo) {
  auto open = TOLO_NATIVE(*lib, SCREEN(openDevice));
  ASSERT_NE(open, nullptr);
  jnitest::OutputCapture capture;
  jobject device = vm.call(open, screen, vm.new_string("NO-SUCH-DISPLAY-42"));
  jnitest::CapturedOutput printed = capture.finish();

  EXPECT_EQ(device, nullptr);
  EXPECT_FALSE(vm.exception_pending());
  EXPECT_EQ(printed.err, "Device with serial NO-SUCH-DISPLAY-42 not found\n");
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(vm.calls("ReleaseStringUTFChars"), 1);
}

TEST_F(DisplayNatives, OpenDeviceRefusesANullSerialBeforeAnyWork) {
  auto open = TOLO_NATIVE(*lib, SCREEN(openDevice));
  ASSERT_NE(open, nullptr);
  jnitest::OutputCapture capture;
  EXPECT_EQ(vm.call(open, screen, nullptr), nullptr);
  jnitest::CapturedOutput printed = capture.finish();
  EXPECT_EQ(printed.out + printed.err, "");
  EXPECT_THAT(vm.call_log(), IsEmpty());
}

TEST_F(DisplayNatives, OpenDeviceGivesNullWhenTheSerialsCharactersCannotBeHad) {
  auto open = TOLO_NATIVE(*lib, SCREEN(openDevice));
  ASSERT_NE(open, nullptr);
  vm.fail(jnitest::Op::GetStringUTFChars);
  jnitest::OutputCapture capture;
  EXPECT_EQ(vm.call(open, screen, vm.new_string("SN")), nullptr);
  jnitest::CapturedOutput printed = capture.finish();
  EXPECT_EQ(printed.out + printed.err, "");
  // The JVM's OutOfMemoryError reaches Java; nothing else was called after it.
  EXPECT_EQ(vm.pending_exception(), "java/lang/OutOfMemoryError");
  EXPECT_EQ(vm.call_log(), std::vector<std::string>{"GetStringUTFChars"});
  vm.clear_exception();
}

// Natives that take the display's handle: zero means no display, answered before
// anything is touched.
TEST_F(DisplayNatives, HandleZeroIsAnsweredWithoutAnyWork) {
  auto close = TOLO_NATIVE(*lib, SCREEN(closeDevice));
  auto set_default = TOLO_NATIVE(*lib, SCREEN(setDefaultScreen));
  auto set_backlight = TOLO_NATIVE(*lib, SCREEN(setBacklightBrightness));
  auto send_frame = TOLO_NATIVE(*lib, SCREEN(sendFrame));
  ASSERT_NE(close, nullptr);
  ASSERT_NE(set_default, nullptr);
  ASSERT_NE(set_backlight, nullptr);
  ASSERT_NE(send_frame, nullptr);
  std::vector<unsigned char> pixels(8 * 8 * 4);
  jobject buffer = vm.new_direct_buffer(pixels.data(), static_cast<jlong>(pixels.size()));

  jnitest::OutputCapture capture;
  vm.call(close, screen, jlong{0});
  EXPECT_EQ(vm.call(set_default, screen, jlong{0}), -1);
  EXPECT_EQ(vm.call(set_backlight, screen, jlong{0}, 50), -1);
  EXPECT_EQ(vm.call(send_frame, screen, jlong{0}, buffer, 8, 8, 1), -4);
  EXPECT_EQ(vm.call(send_frame, screen, jlong{0}, nullptr, 8, 8, 1), -4);
  jnitest::CapturedOutput printed = capture.finish();

  EXPECT_EQ(printed.out + printed.err, "");
  EXPECT_THAT(vm.call_log(), IsEmpty());
}

}  // namespace
