// An application's use of a display and its panel through the shipped
// library's natives, and its way back after the display or the panel has left:
// close both, look for the serial every few milliseconds, open both again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/tolo_classes.h"
#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen.h"
#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch.h"

namespace unplug {

#define TOLO_APP_SCREEN(name) Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen_##name
#define TOLO_APP_TOUCH(name) Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch_##name

// The answers that mean "close and open again".
inline bool display_gone(int code) { return code == -806 || code == -103 || code == -3; }
inline bool panel_gone(int code) { return code == -4; }

// The RGB565 pixel the display shows for the app's frames of one shade.
inline uint16_t shown_pixel(uint8_t shade) {
  return static_cast<uint16_t>(((0xF0 >> 3) << 11) | ((shade >> 2) << 5) | (0x10 >> 3));
}

class DisplayApp {
 public:
  explicit DisplayApp(jnitest::NativeLibrary& lib) : lib_(lib) {}

  // openDevice, setDefaultScreen, the backlight and the panel, in the calling
  // order. False when any fails (nothing stays open).
  bool open(jnitest::Vm& vm, const std::string& serial) {
    jobject display = vm.call(TOLO_NATIVE(lib_, TOLO_APP_SCREEN(openDevice)),
                              vm.class_ref(jnitest::kScreenClass), vm.new_string(serial));
    if (display == nullptr) {
      return false;
    }
    display_ = vm.long_field(display, "usbInfoHandle");
    width = vm.int_field(display, "screenWidth");
    height = vm.int_field(display, "screenHeight");
    scrambling_code = static_cast<uint32_t>(vm.int_field(display, "scramblingCode"));
    const jint vid = vm.int_field(display, "vid");
    const jint pid = vm.int_field(display, "pid");
    if (default_screen(vm) != 0 || backlight(vm, 80) != 0) {
      close(vm);
      return false;
    }
    jobject panel = vm.call(TOLO_NATIVE(lib_, TOLO_APP_TOUCH(openDevice)), vm.class_ref(jnitest::kTouchClass),
                            vm.new_string(serial), vid, pid);
    if (panel == nullptr) {
      close(vm);
      return false;
    }
    panel_ = vm.long_field(panel, "hidDeviceHandle");
    frame_.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
    return true;
  }

  // One frame of one shade (BGRA), mode 1.
  int frame(jnitest::Vm& vm, uint8_t shade) {
    for (size_t i = 0; i + 3 < frame_.size(); i += 4) {
      frame_[i] = 0x10;
      frame_[i + 1] = shade;
      frame_[i + 2] = 0xF0;
      frame_[i + 3] = 0xFF;
    }
    jobject buffer = vm.new_direct_buffer(frame_.data(), static_cast<jlong>(frame_.size()));
    return vm.call(TOLO_NATIVE(lib_, TOLO_APP_SCREEN(sendFrame)), nullptr, display_, buffer, width, height,
                   1);
  }

  int default_screen(jnitest::Vm& vm) {
    return vm.call(TOLO_NATIVE(lib_, TOLO_APP_SCREEN(setDefaultScreen)), nullptr, display_);
  }

  int backlight(jnitest::Vm& vm, int level) {
    return vm.call(TOLO_NATIVE(lib_, TOLO_APP_SCREEN(setBacklightBrightness)), nullptr, display_, level);
  }

  // One poll; a sample lands in x and y.
  int poll(jnitest::Vm& vm) {
    jobject report = vm.new_object(jnitest::kTouchReportClass);
    const int result = vm.call(TOLO_NATIVE(lib_, TOLO_APP_TOUCH(getTouchReport)), nullptr, panel_, report);
    if (result == 0) {
      x = vm.int_field(report, "x");
      y = vm.int_field(report, "y");
    }
    return result;
  }

  // Polls until something other than "nothing waiting" (or a sample, when
  // skip_samples) comes, for at most two seconds: hidapi's reader thread
  // notices a change a moment after it happens.
  int poll_until_answer(jnitest::Vm& vm, bool skip_samples = false) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int result = poll(vm);
    while ((result == 1 || (skip_samples && result == 0)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      result = poll(vm);
    }
    return result;
  }

  // Panel first, then the display, as an application shuts down.
  void close(jnitest::Vm& vm) {
    if (panel_ != 0) {
      vm.call(TOLO_NATIVE(lib_, TOLO_APP_TOUCH(closeDevice)), nullptr, panel_);
      panel_ = 0;
    }
    if (display_ != 0) {
      vm.call(TOLO_NATIVE(lib_, TOLO_APP_SCREEN(closeDevice)), nullptr, display_);
      display_ = 0;
    }
  }

  // getSerialNumbers every millisecond until it lists the serial (true) or
  // the time is up.
  bool wait_listed(jnitest::Vm& vm, const std::string& serial, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      jobject serials = vm.call(TOLO_NATIVE(lib_, TOLO_APP_SCREEN(getSerialNumbers)), nullptr);
      if (serials != nullptr) {
        for (const std::optional<std::string>& listed : vm.string_array(serials)) {
          if (listed == serial) {
            return true;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  bool is_open() const { return display_ != 0 || panel_ != 0; }

  jint width = 0, height = 0;
  uint32_t scrambling_code = 0;
  jint x = -1, y = -1;

 private:
  jnitest::NativeLibrary& lib_;
  jlong display_ = 0;
  jlong panel_ = 0;
  std::vector<uint8_t> frame_;
};

}  // namespace unplug
