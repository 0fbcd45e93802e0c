// The package's Java classes as the natives see them: the members declared in
// java/src/quorrel/tolofront/nativeinterface/*.java that a native reads, writes or
// constructs with.
#pragma once

#include "jnienv/jni_vm.h"

namespace jnitest {

inline constexpr const char* kScreenClass = "quorrel/tolofront/nativeinterface/ZELKUSBDeviceScreen";
inline constexpr const char* kTouchClass = "quorrel/tolofront/nativeinterface/ZELKUSBDeviceTouch";
inline constexpr const char* kTouchReportClass = "quorrel/tolofront/nativeinterface/TouchReport";
inline constexpr const char* kAppWindowClass = "quorrel/tolofront/nativeinterface/AppWindow";
inline constexpr const char* kCaptureWindowClass = "quorrel/tolofront/nativeinterface/CaptureWindow";
inline constexpr const char* kTouchWindowClass = "quorrel/tolofront/nativeinterface/TouchWindow";
inline constexpr const char* kKeySenderClass = "quorrel/tolofront/nativeinterface/KeySender";

// Declares the seven classes above on `vm`.
void declare_tolo_classes(Vm& vm);

}  // namespace jnitest
