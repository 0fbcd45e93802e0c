// ZELKUSBDeviceScreen natives of the shipped library against the virtual display,
// with JNI failures injected through the stand-in.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "jnienv/device_natives.h"
#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/output_capture.h"
#include "jnienv/tolo_classes.h"
#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen.h"
#include "virtual_bus.h"
#include "zelk_screen.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

#define SCREEN(name) Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen_##name

const std::vector<std::string> kFieldsInOrder = {"firmwareMajorVersion",
                                                 "firmwareMinorVersion",
                                                 "firmwarePatchVersion",
                                                 "scramblingCode",
                                                 "scrambleEnabled",
                                                 "dataCompressed",
                                                 "screenWidth",
                                                 "screenHeight",
                                                 "screenPixelFormat",
                                                 "vid",
                                                 "pid",
                                                 "hwMajorVersion",
                                                 "hwMinorVersion",
                                                 "usbHandle",
                                                 "usbInfoHandle",
                                                 "serialNumber",
                                                 "deviceName"};

class ScreenNatives : public jnitest::DeviceNativesTest {
 protected:
  void SetUp() override {
    DeviceNativesTest::SetUp();
    screen = vm.class_ref(jnitest::kScreenClass);
  }

  jobject open(const char* serial) {
    jnitest::OutputCapture quiet;
    jobject device = vm.call(TOLO_NATIVE(*lib, SCREEN(openDevice)), screen, vm.new_string(serial));
    quiet.finish();
    return device;
  }
  void close(jobject device) {
    vm.call(TOLO_NATIVE(*lib, SCREEN(closeDevice)), screen, vm.long_field(device, "usbInfoHandle"));
  }

  jclass screen = nullptr;
};

TEST_F(ScreenNatives, OpenWritesTheSeventeenFieldsInOrder) {
  bus().add_display("serial=SN-ORDER");
  jnitest::OutputCapture capture;
  jobject device = vm.call(TOLO_NATIVE(*lib, SCREEN(openDevice)), screen, vm.new_string("SN-ORDER"));
  const auto printed = capture.finish();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(vm.constructed_with(device), "()V");
  EXPECT_THAT(vm.field_writes(device), ElementsAreArray(kFieldsInOrder));
  EXPECT_EQ(vm.leaked_locals(), 0);
  EXPECT_THAT(printed.out, HasSubstr("Received scrambling code: 0x13572468\n"));
  EXPECT_THAT(printed.out, ::testing::EndsWith("(detected at runtime)\n"));
  EXPECT_EQ(printed.out_unflushed, "") << "openDevice flushes what it printed";
  close(device);
}

struct OpenFailure {
  const char* name;
  void (*inject)(jnitest::Vm&);
  const char* pending;
  size_t fields_written;  // how many of the seventeen were written before it failed
};

const OpenFailure kOpenFailures[] = {
    {"class", [](jnitest::Vm& vm) { vm.fail(jnitest::Op::FindClass); }, "java/lang/NoClassDefFoundError", 0},
    {"object", [](jnitest::Vm& vm) { vm.fail(jnitest::Op::NewObject); }, "java/lang/OutOfMemoryError", 0},
    {"constructor", [](jnitest::Vm& vm) { vm.remove_constructor(jnitest::kScreenClass, "()V"); },
     "java/lang/NoSuchMethodError", 0},
    {"field", [](jnitest::Vm& vm) { vm.remove_field(jnitest::kScreenClass, "vid"); },
     "java/lang/NoSuchFieldError", 9},
    {"string", [](jnitest::Vm& vm) { vm.fail(jnitest::Op::NewStringUTF); }, "java/lang/OutOfMemoryError", 15},
};

class OpenDeviceFailure : public ScreenNatives, public ::testing::WithParamInterface<OpenFailure> {};

// Java sees the pending error, never the object: the display is released and
// can be opened again.
TEST_P(OpenDeviceFailure, LeavesTheErrorPendingAndReleasesTheDisplay) {
  bus().add_display("serial=SN-FAIL");
  GetParam().inject(vm);
  jnitest::OutputCapture capture;
  jobject device = vm.call(TOLO_NATIVE(*lib, SCREEN(openDevice)), screen, vm.new_string("SN-FAIL"));
  const auto printed = capture.finish();
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(vm.pending_exception(), GetParam().pending);
  EXPECT_EQ(printed.out_unflushed, "");
  vm.clear_exception();
  EXPECT_EQ(vm.leaked_locals(), 0);

  jnitest::Vm fresh;
  jnitest::declare_tolo_classes(fresh);
  jnitest::OutputCapture quiet;
  jobject again = fresh.call(TOLO_NATIVE(*lib, SCREEN(openDevice)), fresh.class_ref(jnitest::kScreenClass),
                             fresh.new_string("SN-FAIL"));
  quiet.finish();
  ASSERT_NE(again, nullptr);
  fresh.call(TOLO_NATIVE(*lib, SCREEN(closeDevice)), nullptr, fresh.long_field(again, "usbInfoHandle"));
  EXPECT_THAT(fresh.violations(), ::testing::IsEmpty()) << "JNI misuse";
}

INSTANTIATE_TEST_SUITE_P(Each, OpenDeviceFailure, ::testing::ValuesIn(kOpenFailures),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ScreenNatives, OpenWithoutSerialCharacters) {
  bus().add_display("serial=SN-CHARS");
  vm.fail(jnitest::Op::GetStringUTFChars);
  EXPECT_EQ(open("SN-CHARS"), nullptr);
  EXPECT_EQ(vm.pending_exception(), "java/lang/OutOfMemoryError");
  vm.clear_exception();
}

TEST_F(ScreenNatives, SerialNumbersFailCleanly) {
  bus().add_display("serial=SN-1");
  bus().add_display("serial=SN-2");
  auto get_serials = TOLO_NATIVE(*lib, SCREEN(getSerialNumbers));

  jobject serials = vm.call(get_serials, screen);
  ASSERT_NE(serials, nullptr);
  EXPECT_THAT(vm.string_array(serials), UnorderedElementsAre("SN-1", "SN-2"));
  EXPECT_EQ(vm.leaked_locals(), 0);

  for (jnitest::Op op : {jnitest::Op::FindClass, jnitest::Op::NewObjectArray, jnitest::Op::NewStringUTF}) {
    vm.fail(op, 1, op == jnitest::Op::NewStringUTF ? 1 : 0);
    EXPECT_EQ(vm.call(get_serials, screen), nullptr);
    EXPECT_TRUE(vm.exception_pending());
    vm.clear_exception();
    EXPECT_EQ(vm.leaked_locals(), 0);
  }
}

// The address of a record is not a handle: it is refused as handle 0 is, and
// nothing at that address is read or written.
TEST_F(ScreenNatives, AddressOfARecordIsNotAHandle) {
  DeviceInfo record{};
  record.width = 4;
  record.height = 4;
  record.pixel_format = 1;
  const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(&record),
                                    reinterpret_cast<uint8_t*>(&record) + sizeof record);
  const auto handle = static_cast<jlong>(reinterpret_cast<intptr_t>(&record));
  std::vector<uint8_t> pixels(4 * 4 * 4);
  jnitest::OutputCapture capture;
  EXPECT_EQ(vm.call(TOLO_NATIVE(*lib, SCREEN(setDefaultScreen)), screen, handle), -1);
  EXPECT_EQ(vm.call(TOLO_NATIVE(*lib, SCREEN(setBacklightBrightness)), screen, handle, 50), -1);
  EXPECT_EQ(vm.call(TOLO_NATIVE(*lib, SCREEN(sendFrame)), screen, handle,
                    vm.new_direct_buffer(pixels.data(), jlong(pixels.size())), 4, 4, 1),
            -4);
  vm.call(TOLO_NATIVE(*lib, SCREEN(closeDevice)), screen, handle);
  const auto printed = capture.finish();
  EXPECT_EQ(printed.out + printed.err, "");
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&record),
                                 reinterpret_cast<uint8_t*>(&record) + sizeof record),
            before);
}

TEST_F(ScreenNatives, FirstFrameBeforeAnyConversionIsBlack) {
  const int id = bus().add_display("serial=SN-BLACK width=16 height=8");
  jobject device = open("SN-BLACK");
  ASSERT_NE(device, nullptr);
  std::vector<uint8_t> pixels(16 * 8 * 4, 0xFF);
  jnitest::OutputCapture quiet;
  EXPECT_EQ(vm.call(TOLO_NATIVE(*lib, SCREEN(sendFrame)), screen, vm.long_field(device, "usbInfoHandle"),
                    vm.new_direct_buffer(pixels.data(), jlong(pixels.size())), 16, 8, 2),
            0);
  quiet.finish();
  EXPECT_EQ(bus().last_image(id).pixels, std::vector<uint16_t>(16 * 8, 0));
  close(device);
}

// The conversion buffer of a large display cannot be had in a process short of
// address space: the frame is refused before anything is converted or sent.
TEST_F(ScreenNatives, ConversionBufferThatCannotBeAllocated) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves address space beyond any limit";
#endif
  // About 1 GiB of RGB565; the frame buffers alloc_buffers makes are reserved,
  // never touched, so they cost address space only.
  constexpr int kSide = 23170;
  const int id = bus().add_display("serial=SN-HUGE width=23170 height=23170");
  jobject device = open("SN-HUGE");
  ASSERT_NE(device, nullptr);
  const jlong handle = vm.long_field(device, "usbInfoHandle");
  bus().clear_requests(id);
  auto send_frame = TOLO_NATIVE(*lib, SCREEN(sendFrame));
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Room for what is mapped now and a little more, not for the conversion buffer.
    rlimit limit{};
    long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
      if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
      fclose(statm);
    }
    const rlim_t bytes =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    limit.rlim_cur = limit.rlim_max = bytes;
    setrlimit(RLIMIT_AS, &limit);
    uint8_t pixels[16] = {};
    jnitest::Vm child_vm;
    jnitest::OutputCapture capture;
    const jint result =
        child_vm.call(send_frame, nullptr, handle,
                      child_vm.new_direct_buffer(pixels, jlong{kSide} * kSide * 4), kSide, kSide, 2);
    const auto printed = capture.finish();
    const bool ok = pages != 0 && result == -7 && printed.err == "Failed to allocate RGB565 buffer\n" &&
                    child_vm.violations().empty();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_THAT(bus().requests(id), ::testing::IsEmpty()) << "nothing was sent";
  close(device);
}

}  // namespace
