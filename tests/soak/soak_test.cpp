// Long use of the shipped library's natives against the virtual devices:
// display and panel opened and closed over and over, and a stream of frames
// on one display, each checked on the device's side.
//
// The counts come from the environment so the same program serves the short
// run of every test build and scripts/soak.sh's long one:
//   TOLO_SOAK_DISPLAY_CYCLES  openDevice/closeDevice of a display   (default 40)
//   TOLO_SOAK_PANEL_CYCLES    openDevice/closeDevice of a panel     (default 40)
//   TOLO_SOAK_FRAMES          sendFrame on one display              (default 400)
//   TOLO_SOAK_WIDTH, _HEIGHT  that display's size                    (default 480 x 272)
// At ten checkpoints of each loop it writes "soak <loop> <done> rss_kb=<n>" to
// standard error; scripts/soak.sh judges the memory from those lines (and a
// sanitizer build's LeakSanitizer judges leaks at exit). No memory goal is
// checked here.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/tolo_classes.h"
#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen.h"
#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch.h"
#include "virtual_bus.h"

namespace {

#define SCREEN(name) Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen_##name
#define TOUCH(name) Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch_##name

long setting(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

long resident_kb() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) {
    return -1;
  }
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) {
      break;
    }
  }
  std::fclose(status);
  return kb;
}

// What the natives print goes to /dev/null while it lasts: thousands of
// handshakes would otherwise fill the log.
class Silence {
 public:
  Silence() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  ~Silence() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  int saved_ = -1;
};

// The bus records every transfer it sees; a long run would grow that record.
void forget_transfers() {
  for (int id : tolo::vusb::shared_bus().ids()) {
    tolo::vusb::shared_bus().clear_requests(id);
  }
}

void checkpoint(const char* loop, long done, long total) {
  forget_transfers();
  if (total < 10 || done % (total / 10) == 0 || done == total) {
    std::fprintf(stderr, "soak %s %ld rss_kb=%ld\n", loop, done, resident_kb());
  }
}

// A fresh stand-in every so often: it keeps every reference and call it saw,
// which would otherwise grow with the run and hide the library's own memory.
constexpr long kCallsPerVm = 200;

class Soak : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tolo::vusb::shared_bus(); }
  void SetUp() override { ASSERT_TRUE(lib->loaded()) << lib->path() << ": " << lib->error(); }
  void TearDown() override { tolo::vusb::shared_bus().remove_all(); }

  static std::unique_ptr<jnitest::Vm> fresh_vm() {
    auto vm = std::make_unique<jnitest::Vm>();
    jnitest::declare_tolo_classes(*vm);
    return vm;
  }

  jnitest::NativeLibrary* lib = &jnitest::shipped_library();
};

TEST_F(Soak, DisplayOpenCloseCycles) {
  const long cycles = setting("TOLO_SOAK_DISPLAY_CYCLES", 40);
  tolo::vusb::shared_bus().add_display("serial=SN-SOAK width=480 height=272 compress=1 scramble=1");
  auto open = TOLO_NATIVE(*lib, SCREEN(openDevice));
  auto close = TOLO_NATIVE(*lib, SCREEN(closeDevice));
  std::unique_ptr<jnitest::Vm> vm;
  for (long cycle = 1; cycle <= cycles; ++cycle) {
    if ((cycle - 1) % kCallsPerVm == 0) {
      vm.reset();
      vm = fresh_vm();
    }
    jobject device = nullptr;
    {
      Silence quiet;
      device = vm->call(open, vm->class_ref(jnitest::kScreenClass), vm->new_string("SN-SOAK"));
    }
    ASSERT_NE(device, nullptr) << "cycle " << cycle;
    vm->call(close, nullptr, vm->long_field(device, "usbInfoHandle"));
    ASSERT_TRUE(vm->violations().empty()) << vm->violations().front();
    checkpoint("display_cycles", cycle, cycles);
  }
}

TEST_F(Soak, PanelOpenCloseCycles) {
  const long cycles = setting("TOLO_SOAK_PANEL_CYCLES", 40);
  tolo::vusb::shared_bus().add_display("serial=SN-SOAK");
  auto open = TOLO_NATIVE(*lib, TOUCH(openDevice));
  auto close = TOLO_NATIVE(*lib, TOUCH(closeDevice));
  std::unique_ptr<jnitest::Vm> vm;
  for (long cycle = 1; cycle <= cycles; ++cycle) {
    if ((cycle - 1) % kCallsPerVm == 0) {
      vm.reset();
      vm = fresh_vm();
    }
    jobject panel = nullptr;
    {
      Silence quiet;
      panel = vm->call(open, vm->class_ref(jnitest::kTouchClass), vm->new_string("SN-SOAK"), 0x1FC9, 0x8335);
    }
    ASSERT_NE(panel, nullptr) << "cycle " << cycle;
    vm->call(close, nullptr, vm->long_field(panel, "hidDeviceHandle"));
    ASSERT_TRUE(vm->violations().empty()) << vm->violations().front();
    checkpoint("panel_cycles", cycle, cycles);
  }
}

TEST_F(Soak, FramesOnOneDisplay) {
  const long frames = setting("TOLO_SOAK_FRAMES", 400);
  const auto width = static_cast<int>(setting("TOLO_SOAK_WIDTH", 480));
  const auto height = static_cast<int>(setting("TOLO_SOAK_HEIGHT", 272));
  const int id = tolo::vusb::shared_bus().add_display(
      "serial=SN-SOAK compress=1 scramble=1 width=" + std::to_string(width) +
      " height=" + std::to_string(height));
  auto send = TOLO_NATIVE(*lib, SCREEN(sendFrame));
  std::unique_ptr<jnitest::Vm> vm = fresh_vm();
  jlong handle = 0;
  {
    Silence quiet;
    jobject device = vm->call(TOLO_NATIVE(*lib, SCREEN(openDevice)), vm->class_ref(jnitest::kScreenClass),
                              vm->new_string("SN-SOAK"));
    ASSERT_NE(device, nullptr);
    handle = vm->long_field(device, "usbInfoHandle");
  }

  // A flat field with a moving band: runs and literals both, different every frame.
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4, 0x40);
  jobject buffer = nullptr;
  for (long frame = 1; frame <= frames; ++frame) {
    if ((frame - 1) % kCallsPerVm == 0) {
      vm.reset();
      vm = fresh_vm();
      buffer = vm->new_direct_buffer(bgra.data(), static_cast<jlong>(bgra.size()));
    }
    const size_t row = static_cast<size_t>(frame % height) * static_cast<size_t>(width) * 4;
    for (size_t i = 0; i < static_cast<size_t>(width) * 4; ++i) {
      bgra[row + i] = static_cast<uint8_t>(frame + i);
    }
    jint result = 0;
    {
      Silence quiet;
      result = vm->call(send, nullptr, handle, buffer, width, height, 1);
    }
    ASSERT_EQ(result, 0) << "frame " << frame;
    const tolo::vusb::FrameInfo shown = tolo::vusb::shared_bus().last_frame(id);
    ASSERT_TRUE(shown.ok && shown.count == static_cast<uint64_t>(frame))
        << "frame " << frame << ": " << shown.reason;
    checkpoint("frames", frame, frames);
  }
  EXPECT_TRUE(vm->violations().empty());
  vm->call(TOLO_NATIVE(*lib, SCREEN(closeDevice)), nullptr, handle);
}

}  // namespace
