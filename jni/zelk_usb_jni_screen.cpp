#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen.h"

JNIEXPORT void JNICALL Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen_closeDevice(JNIEnv*, jclass, jlong) {}
