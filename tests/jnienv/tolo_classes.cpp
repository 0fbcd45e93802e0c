#include "jnienv/tolo_classes.h"

namespace jnitest {

void declare_tolo_classes(Vm& vm) {
  vm.declare_class(kScreenClass, {{"firmwareMajorVersion", "I"},
                                  {"firmwareMinorVersion", "I"},
                                  {"firmwarePatchVersion", "I"},
                                  {"scramblingCode", "I"},
                                  {"scrambleEnabled", "Z"},
                                  {"dataCompressed", "Z"},
                                  {"screenWidth", "I"},
                                  {"screenHeight", "I"},
                                  {"screenPixelFormat", "I"},
                                  {"vid", "I"},
                                  {"pid", "I"},
                                  {"hwMajorVersion", "I"},
                                  {"hwMinorVersion", "I"},
                                  {"usbHandle", "J"},
                                  {"usbInfoHandle", "J"},
                                  {"serialNumber", "Ljava/lang/String;"},
                                  {"deviceName", "Ljava/lang/String;"}});
  vm.declare_class(kTouchClass, {{"hidDeviceHandle", "J"},
                                 {"xMin", "I"},
                                 {"yMin", "I"},
                                 {"xMax", "I"},
                                 {"yMax", "I"},
                                 {"path", "Ljava/lang/String;"}});
  vm.declare_class(kTouchReportClass, {{"reportId", "I"}, {"x", "I"}, {"y", "I"}, {"downUp", "I"}});
  vm.declare_class(kAppWindowClass, {{"wmClassName", "Ljava/lang/String;"},
                                     {"execPath", "Ljava/lang/String;"},
                                     {"windowHandle", "J"},
                                     {"isParentMe", "Z"},
                                     {"windowTitle", "Ljava/lang/String;"},
                                     {"iconHash", "J"}});
  vm.declare_class(kCaptureWindowClass, {{"handle", "J"}, {"captureBuffer", "Ljava/nio/ByteBuffer;"}});
  vm.declare_class(kTouchWindowClass, {{"handle", "J"}}, {{"(J)V", {"handle"}}});
  vm.declare_class(kKeySenderClass, {});
}

}  // namespace jnitest
