// Long use of the shipped library's natives against the virtual devices:
// display and panel opened and closed over and over, and a stream of frames
// on one display, each checked on the device's side.
//
// The counts come from the environment so the same program serves the short
// run of every test build and scripts/soak.sh's long one:
//   TOLO_SOAK_DISPLAY_CYCLES  openDevice/closeDevice of a display   (default 40)
//   TOLO_SOAK_PANEL_CYCLES    openDevice/closeDevice of a panel     (default 40)
//   TOLO_SOAK_FRAMES          sendFrame on one display              (default 400)
//   TOLO_SOAK_UNPLUG_CYCLES   unplug/replug of a display while frames stream and
//                             the panel is polled, recovered as an application
//                             does (default 50)
//   TOLO_SOAK_WIDTH, _HEIGHT  that display's size                    (default 480 x 272)
//   TOLO_SOAK_CHECKPOINTS     checkpoints per loop                  (default 10)
//   TOLO_SOAK_PLANTED_LEAK    bytes the test itself leaks per operation (default 0):
//                             shows what the judge of scripts/soak.sh catches
// At each checkpoint of a loop it writes "soak <loop> <done> rss_kb=<n>" to
// standard error; scripts/soak.sh judges the memory from those lines: the growth
// per operation, from the slope across the checkpoints (and a sanitizer build's
// LeakSanitizer judges leaks at exit). No memory goal is checked here.
//
// Each loop compares the process's open file descriptors and threads after its
// last operation with those after its first (which may set up process-wide state
// once, such as hidapi's own libusb context): there may be no more. It writes
// "soak <loop> fds <before> <after> threads <before> <after>".
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
#include "display_app.h"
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
  explicit Silence(int fd = STDOUT_FILENO) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = dup(fd_);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, fd_);
    close(null);
  }
  ~Silence() {
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
  }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

 private:
  int fd_;
  int saved_ = -1;
};

// Entries of a /proc folder, without "." and "..".
long entries(const char* folder) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) {
    return -1;
  }
  long count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

struct Resources {
  long fds;
  long threads;
};

// Less the descriptor that reads /proc/self/fd itself.
Resources resources() { return {entries("/proc/self/fd") - 1, entries("/proc/self/task")}; }

// The bus records every transfer it sees; a long run would grow that record.
void forget_transfers() {
  for (int id : tolo::vusb::shared_bus().ids()) {
    tolo::vusb::shared_bus().clear_requests(id);
  }
}

// A fresh stand-in every so often: it keeps every reference and call it saw,
// which would otherwise grow with the run and hide the library's own memory.
constexpr long kCallsPerVm = 100;

// One loop's bookkeeping: a fresh stand-in every kCallsPerVm operations and at each
// checkpoint, the memory measured right after the old one is gone, and the
// process's descriptors and threads after the first and the last operation.
class Loop {
 public:
  Loop(const char* name, long total) : name_(name), total_(total) {
    const long checkpoints = std::max(1L, setting("TOLO_SOAK_CHECKPOINTS", 10));
    every_ = std::max(1L, total / checkpoints);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Called before operation `done + 1`: the stand-in to use for it.
  jnitest::Vm& vm(long done) {
    if (!vm_ || done % kCallsPerVm == 0) {
      fresh_vm();
    }
    return *vm_;
  }

  // Called after operation `done`.
  void after(long done) {
    forget_transfers();
    if (planted_leak_ > 0) {
      planted_.emplace_back(static_cast<size_t>(planted_leak_), '\x5A');
    }
    if (done == 1) {
      first_ = resources();
    }
    if (done % every_ == 0 || done == total_) {
      vm_.reset();
      std::fprintf(stderr, "soak %s %ld rss_kb=%ld\n", name_, done, resident_kb());
      fresh_vm();
    }
  }

  // After the last operation: no more descriptors and threads than after the first.
  // Some close a moment late (the bus's and hidapi's threads end on their own
  // time), so a surplus gets a second to go before it counts.
  void expect_no_resources_left() {
    Resources last = resources();
    for (int wait = 0; wait < 20 && (last.fds > first_.fds || last.threads > first_.threads); ++wait) {
      usleep(50 * 1000);
      last = resources();
    }
    std::fprintf(stderr, "soak %s fds %ld %ld threads %ld %ld\n", name_, first_.fds, last.fds, first_.threads,
                 last.threads);
    EXPECT_LE(last.fds, first_.fds) << name_ << ": open file descriptors";
    EXPECT_LE(last.threads, first_.threads) << name_ << ": threads";
  }

 private:
  void fresh_vm() {
    vm_.reset();
    vm_ = std::make_unique<jnitest::Vm>();
    jnitest::declare_tolo_classes(*vm_);
  }

  const char* name_;
  long total_;
  long every_ = 1;
  Resources first_{};
  std::unique_ptr<jnitest::Vm> vm_;
  const long planted_leak_ = setting("TOLO_SOAK_PLANTED_LEAK", 0);
  std::vector<std::string> planted_;
};

class Soak : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // glibc raises its mmap threshold after a large block is freed, so the frame
    // buffers of a later open land on the heap, which then grows by their size once,
    // at a random point of the run. A fixed threshold keeps every large block mapped
    // and returned when freed: the resident memory then moves only with what stays.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    tolo::vusb::shared_bus();
  }
  void SetUp() override { ASSERT_TRUE(lib->loaded()) << lib->path() << ": " << lib->error(); }
  void TearDown() override { tolo::vusb::shared_bus().remove_all(); }

  jnitest::NativeLibrary* lib = &jnitest::shipped_library();
};

TEST_F(Soak, DisplayOpenCloseCycles) {
  const long cycles = setting("TOLO_SOAK_DISPLAY_CYCLES", 40);
  tolo::vusb::shared_bus().add_display("serial=SN-SOAK width=480 height=272 compress=1 scramble=1");
  auto open = TOLO_NATIVE(*lib, SCREEN(openDevice));
  auto close = TOLO_NATIVE(*lib, SCREEN(closeDevice));
  Loop loop("display_cycles", cycles);
  for (long cycle = 1; cycle <= cycles; ++cycle) {
    jnitest::Vm& vm = loop.vm(cycle - 1);
    jobject device = nullptr;
    {
      Silence quiet;
      device = vm.call(open, vm.class_ref(jnitest::kScreenClass), vm.new_string("SN-SOAK"));
    }
    ASSERT_NE(device, nullptr) << "cycle " << cycle;
    vm.call(close, nullptr, vm.long_field(device, "usbInfoHandle"));
    ASSERT_TRUE(vm.violations().empty()) << vm.violations().front();
    loop.after(cycle);
  }
  loop.expect_no_resources_left();
}

TEST_F(Soak, PanelOpenCloseCycles) {
  const long cycles = setting("TOLO_SOAK_PANEL_CYCLES", 40);
  tolo::vusb::shared_bus().add_display("serial=SN-SOAK");
  auto open = TOLO_NATIVE(*lib, TOUCH(openDevice));
  auto close = TOLO_NATIVE(*lib, TOUCH(closeDevice));
  Loop loop("panel_cycles", cycles);
  for (long cycle = 1; cycle <= cycles; ++cycle) {
    jnitest::Vm& vm = loop.vm(cycle - 1);
    jobject panel = nullptr;
    {
      Silence quiet;
      panel = vm.call(open, vm.class_ref(jnitest::kTouchClass), vm.new_string("SN-SOAK"), 0x1FC9, 0x8335);
    }
    ASSERT_NE(panel, nullptr) << "cycle " << cycle;
    vm.call(close, nullptr, vm.long_field(panel, "hidDeviceHandle"));
    ASSERT_TRUE(vm.violations().empty()) << vm.violations().front();
    loop.after(cycle);
  }
  loop.expect_no_resources_left();
}

TEST_F(Soak, FramesOnOneDisplay) {
  const long frames = setting("TOLO_SOAK_FRAMES", 400);
  const auto width = static_cast<int>(setting("TOLO_SOAK_WIDTH", 480));
  const auto height = static_cast<int>(setting("TOLO_SOAK_HEIGHT", 272));
  const int id = tolo::vusb::shared_bus().add_display(
      "serial=SN-SOAK compress=1 scramble=1 width=" + std::to_string(width) +
      " height=" + std::to_string(height));
  auto send = TOLO_NATIVE(*lib, SCREEN(sendFrame));
  jlong handle = 0;
  {
    Silence quiet;
    jnitest::Vm vm;
    jnitest::declare_tolo_classes(vm);
    jobject device = vm.call(TOLO_NATIVE(*lib, SCREEN(openDevice)), vm.class_ref(jnitest::kScreenClass),
                             vm.new_string("SN-SOAK"));
    ASSERT_NE(device, nullptr);
    handle = vm.long_field(device, "usbInfoHandle");
  }

  // A flat field with a moving band: runs and literals both, different every frame.
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4, 0x40);
  Loop loop("frames", frames);
  for (long frame = 1; frame <= frames; ++frame) {
    jnitest::Vm& vm = loop.vm(frame - 1);
    const size_t row = static_cast<size_t>(frame % height) * static_cast<size_t>(width) * 4;
    for (size_t i = 0; i < static_cast<size_t>(width) * 4; ++i) {
      bgra[row + i] = static_cast<uint8_t>(frame + i);
    }
    jint result = 0;
    {
      Silence quiet;
      jobject buffer = vm.new_direct_buffer(bgra.data(), static_cast<jlong>(bgra.size()));
      result = vm.call(send, nullptr, handle, buffer, width, height, 1);
    }
    ASSERT_EQ(result, 0) << "frame " << frame;
    ASSERT_TRUE(vm.violations().empty()) << vm.violations().front();
    const tolo::vusb::FrameInfo shown = tolo::vusb::shared_bus().last_frame(id);
    ASSERT_TRUE(shown.ok && shown.count == static_cast<uint64_t>(frame))
        << "frame " << frame << ": " << shown.reason;
    loop.after(frame);
  }
  loop.expect_no_resources_left();
  jnitest::Vm& vm = loop.vm(0);
  vm.call(TOLO_NATIVE(*lib, SCREEN(closeDevice)), nullptr, handle);
}

// The display leaves while frames stream and the panel is polled, and comes
// back at a new address; the application sees the gone answers, closes both,
// waits for the serial and opens both again. Every cycle must come back with
// a frame the display shows and a touch that arrives.
TEST_F(Soak, UnplugReplugCycles) {
  const long cycles = setting("TOLO_SOAK_UNPLUG_CYCLES", 50);
  constexpr const char* kSettings = "serial=SN-SOAK width=160 height=96 compress=1 scramble=1";
  tolo::vusb::VirtualBus& bus = tolo::vusb::shared_bus();
  int id = bus.add_display(kSettings);
  unplug::DisplayApp app(*lib);
  std::vector<double> recovery_ms;
  Loop loop("unplug_cycles", cycles);
  for (long cycle = 1; cycle <= cycles; ++cycle) {
    jnitest::Vm& vm = loop.vm(cycle - 1);
    if (!app.is_open()) {
      Silence quiet;
      ASSERT_TRUE(app.open(vm, "SN-SOAK")) << "cycle " << cycle;
    }
    {
      Silence quiet_errors(STDERR_FILENO);
      for (int frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(app.frame(vm, static_cast<uint8_t>(cycle + frame)), 0) << "cycle " << cycle;
        ASSERT_EQ(app.poll(vm), 1) << "cycle " << cycle;
      }
      bus.remove(id);
      bus.clear_requests(id);
      ASSERT_TRUE(unplug::display_gone(app.frame(vm, 0))) << "cycle " << cycle;
      ASSERT_TRUE(unplug::panel_gone(app.poll_until_answer(vm))) << "cycle " << cycle;
      app.close(vm);
    }

    id = bus.add_display(kSettings);
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.wait_listed(vm, "SN-SOAK", std::chrono::seconds(2))) << "cycle " << cycle;
    {
      Silence quiet;
      ASSERT_TRUE(app.open(vm, "SN-SOAK")) << "cycle " << cycle;
    }
    ASSERT_EQ(app.frame(vm, 0x55), 0) << "cycle " << cycle;
    recovery_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - back).count());
    const tolo::vusb::FrameInfo shown = bus.last_frame(id);
    ASSERT_TRUE(shown.ok && shown.count == 1) << "cycle " << cycle << ": " << shown.reason;
    bus.touch_pixel(id, true, 80, 48);
    ASSERT_EQ(app.poll_until_answer(vm), 0) << "cycle " << cycle;
    ASSERT_TRUE(vm.violations().empty()) << vm.violations().front();
    loop.after(cycle);
  }
  loop.expect_no_resources_left();
  std::sort(recovery_ms.begin(), recovery_ms.end());
  std::fprintf(stderr, "soak unplug_cycles back in %.1f ms median, %.1f ms at most\n",
               recovery_ms[recovery_ms.size() / 2], recovery_ms.back());
  app.close(loop.vm(0));
}

}  // namespace
