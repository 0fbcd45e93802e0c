// The touch-panel natives of the shipped DLL under Wine, which has no panel.
#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/natives_test.h"
#include "jnienv/output_capture.h"
#include "jnienv/tolo_classes.h"

#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using ::testing::IsEmpty;

#define TOUCH(name) Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch_##name

class TouchNatives : public jnitest::NativesTest {
 protected:
  void SetUp() override {
    NativesTest::SetUp();
    touch = vm.class_ref(jnitest::kTouchClass);
  }
  jclass touch = nullptr;
};

TEST_F(TouchNatives, OpenDeviceFindsNoPanelAndSaysNothing) {
  auto open = TOLO_NATIVE(*lib, TOUCH(openDevice));
  ASSERT_NE(open, nullptr);
  jnitest::OutputCapture capture;
  jobject panel = vm.call(open, touch, vm.new_string("NO-SUCH-PANEL"), 0x1234, 0x5678);
  jnitest::CapturedOutput printed = capture.finish();
  EXPECT_EQ(panel, nullptr);
  EXPECT_FALSE(vm.exception_pending());
  EXPECT_EQ(printed.out + printed.err, "");
  EXPECT_EQ(vm.calls("ReleaseStringUTFChars"), 1);
}

TEST_F(TouchNatives, NullArgumentsAndHandleZeroAreAnsweredWithoutAnyWork) {
  auto open = TOLO_NATIVE(*lib, TOUCH(openDevice));
  auto close = TOLO_NATIVE(*lib, TOUCH(closeDevice));
  auto report = TOLO_NATIVE(*lib, TOUCH(getTouchReport));
  ASSERT_NE(open, nullptr);
  ASSERT_NE(close, nullptr);
  ASSERT_NE(report, nullptr);
  jobject sample = vm.new_object(jnitest::kTouchReportClass);

  jnitest::OutputCapture capture;
  EXPECT_EQ(vm.call(open, touch, nullptr, 0x1234, 0x5678), nullptr);
  vm.call(close, touch, jlong{0});
  EXPECT_EQ(vm.call(report, touch, jlong{0}, sample), -10);
  EXPECT_EQ(vm.call(report, touch, jlong{0}, nullptr), -10);
  jnitest::CapturedOutput printed = capture.finish();

  EXPECT_EQ(printed.out + printed.err, "");
  EXPECT_THAT(vm.call_log(), IsEmpty());
  EXPECT_THAT(vm.field_writes(sample), IsEmpty());
}

}  // namespace
