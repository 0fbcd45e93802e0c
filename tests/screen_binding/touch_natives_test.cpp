// ZELKUSBDeviceTouch natives of the shipped library against the virtual panel,
// with JNI failures injected through the stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jnienv/device_natives.h"
#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/output_capture.h"
#include "jnienv/tolo_classes.h"
#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch.h"
#include "virtual_bus.h"

namespace {

using ::testing::ElementsAre;

#define TOUCH(name) Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch_##name

class TouchNatives : public jnitest::DeviceNativesTest {
 protected:
  void SetUp() override {
    DeviceNativesTest::SetUp();
    touch = vm.class_ref(jnitest::kTouchClass);
  }

  jobject open(const char* serial) {
    jnitest::OutputCapture quiet;
    jobject panel =
        vm.call(TOLO_NATIVE(*lib, TOUCH(openDevice)), touch, vm.new_string(serial), 0x1FC9, 0x8335);
    quiet.finish();
    return panel;
  }
  void close(jobject panel) {
    vm.call(TOLO_NATIVE(*lib, TOUCH(closeDevice)), touch, vm.long_field(panel, "hidDeviceHandle"));
  }

  jclass touch = nullptr;
};

TEST_F(TouchNatives, OpenMakesTheObjectWithoutAConstructor) {
  bus().add_display("serial=SN-T x_min=1 x_max=2 y_min=3 y_max=4");
  jobject panel = open("SN-T");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(vm.constructed_with(panel), "");
  EXPECT_THAT(vm.field_writes(panel), ElementsAre("hidDeviceHandle", "xMin", "yMin", "xMax", "yMax", "path"));
  EXPECT_EQ(vm.int_field(panel, "xMax"), 2);
  EXPECT_EQ(vm.int_field(panel, "yMin"), 3);
  EXPECT_EQ(vm.leaked_locals(), 0);
  close(panel);
}

TEST_F(TouchNatives, NullSerialTouchesNothing) {
  EXPECT_EQ(vm.call(TOLO_NATIVE(*lib, TOUCH(openDevice)), touch, nullptr, 0x1FC9, 0x8335), nullptr);
  EXPECT_EQ(vm.calls("GetStringUTFChars"), 0);
}

struct OpenFailure {
  const char* name;
  void (*inject)(jnitest::Vm&);
};

class TouchOpenFailure : public TouchNatives, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(TouchOpenFailure, ReleasesThePanel) {
  bus().add_display("serial=SN-F");
  GetParam().inject(vm);
  EXPECT_EQ(open("SN-F"), nullptr);
  EXPECT_TRUE(vm.exception_pending());
  vm.clear_exception();
  jnitest::Vm fresh;
  jnitest::declare_tolo_classes(fresh);
  jnitest::OutputCapture quiet;
  jobject again = fresh.call(TOLO_NATIVE(*lib, TOUCH(openDevice)), fresh.class_ref(jnitest::kTouchClass),
                             fresh.new_string("SN-F"), 0x1FC9, 0x8335);
  quiet.finish();
  ASSERT_NE(again, nullptr) << "the panel was released";
  fresh.call(TOLO_NATIVE(*lib, TOUCH(closeDevice)), nullptr, fresh.long_field(again, "hidDeviceHandle"));
  EXPECT_THAT(fresh.violations(), ::testing::IsEmpty()) << "JNI misuse";
}

INSTANTIATE_TEST_SUITE_P(
    Each, TouchOpenFailure,
    ::testing::Values(OpenFailure{"alloc_object", [](jnitest::Vm& vm) { vm.fail(jnitest::Op::AllocObject); }},
                      OpenFailure{"field",
                                  [](jnitest::Vm& vm) { vm.remove_field(jnitest::kTouchClass, "yMax"); }},
                      OpenFailure{"path_string", [](jnitest::Vm& vm) { vm.fail(jnitest::Op::NewStringUTF); }},
                      OpenFailure{"chars", [](jnitest::Vm& vm) { vm.fail(jnitest::Op::GetStringUTFChars); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TouchNatives, ReportCodes) {
  const int id = bus().add_display("serial=SN-R");
  jobject panel = open("SN-R");
  ASSERT_NE(panel, nullptr);
  const jlong handle = vm.long_field(panel, "hidDeviceHandle");
  auto get_report = TOLO_NATIVE(*lib, TOUCH(getTouchReport));

  EXPECT_EQ(vm.call(get_report, touch, jlong{0}, nullptr), -10);
  EXPECT_EQ(vm.call(get_report, touch, handle, nullptr), -11);
  jobject report = vm.new_object(jnitest::kTouchReportClass);
  EXPECT_EQ(vm.call(get_report, touch, handle, report), 1);
  EXPECT_THAT(vm.field_writes(report), ::testing::IsEmpty());

  const auto poll = [&](jobject target) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    jint result = 1;
    while ((result = vm.call(get_report, touch, handle, target)) == 1 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return result;
  };

  // The sample is taken before the object's class is looked at, so it is consumed either way.
  bus().inject_touch(id, {1, 1, 0x20, 0x03, 0x58, 0x02});
  vm.fail(jnitest::Op::GetObjectClass);
  EXPECT_EQ(poll(report), -12);
  EXPECT_FALSE(vm.exception_pending());

  vm.declare_class("test/NoDownUp", {{"reportId", "I"}, {"x", "I"}, {"y", "I"}});
  jobject partial = vm.new_object("test/NoDownUp");
  bus().inject_touch(id, {1, 1, 0x20, 0x03, 0x58, 0x02});
  EXPECT_EQ(poll(partial), -13);
  EXPECT_EQ(vm.pending_exception(), "java/lang/NoSuchFieldError");
  EXPECT_THAT(vm.field_writes(partial), ::testing::IsEmpty());
  vm.clear_exception();

  bus().inject_touch(id, {7, 0, 1, 0, 2, 0});
  EXPECT_EQ(poll(report), 0);
  EXPECT_THAT(vm.field_writes(report), ElementsAre("reportId", "x", "y", "downUp"));
  EXPECT_EQ(vm.int_field(report, "reportId"), 7);
  EXPECT_EQ(vm.int_field(report, "y"), 2);
  EXPECT_EQ(vm.leaked_locals(), 0);
  close(panel);
}

}  // namespace
