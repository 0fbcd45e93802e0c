// Java natives of ZELKUSBDeviceTouch: open a display's touch panel, poll it, close it.
#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch.h"

#include <cstdint>
#include <cstdlib>

#include "zelk_touch.h"

namespace {

TouchDeviceInfo* from_handle(jlong handle) noexcept {
  return reinterpret_cast<TouchDeviceInfo*>(static_cast<intptr_t>(handle));
}

void discard_panel(TouchDeviceInfo* info) noexcept {
  close_touch_device(info);
  free(info);
}

jobject open_device(JNIEnv* env, jclass cls, jstring serial, jint vendor_id, jint product_id) noexcept {
  if (serial == nullptr) {
    return nullptr;
  }
  const char* chars = env->GetStringUTFChars(serial, nullptr);
  if (chars == nullptr) {
    return nullptr;
  }
  auto* info = static_cast<TouchDeviceInfo*>(calloc(1, sizeof(TouchDeviceInfo)));
  if (info == nullptr) {
    env->ReleaseStringUTFChars(serial, chars);
    return nullptr;
  }
  const int connected =
      connect_touch_device(info, static_cast<uint16_t>(vendor_id), static_cast<uint16_t>(product_id), chars);
  env->ReleaseStringUTFChars(serial, chars);
  if (connected != 0) {
    free(info);
    return nullptr;
  }

  const jobject object = env->AllocObject(cls);
  if (object == nullptr) {
    discard_panel(info);
    return nullptr;
  }
  const jfieldID handle_field = env->GetFieldID(cls, "hidDeviceHandle", "J");
  const jfieldID x_min_field = handle_field ? env->GetFieldID(cls, "xMin", "I") : nullptr;
  const jfieldID y_min_field = x_min_field ? env->GetFieldID(cls, "yMin", "I") : nullptr;
  const jfieldID x_max_field = y_min_field ? env->GetFieldID(cls, "xMax", "I") : nullptr;
  const jfieldID y_max_field = x_max_field ? env->GetFieldID(cls, "yMax", "I") : nullptr;
  const jfieldID path_field = y_max_field ? env->GetFieldID(cls, "path", "Ljava/lang/String;") : nullptr;
  if (path_field == nullptr) {
    env->DeleteLocalRef(object);
    discard_panel(info);
    return nullptr;
  }
  env->SetLongField(object, handle_field, static_cast<jlong>(reinterpret_cast<intptr_t>(info)));
  env->SetIntField(object, x_min_field, static_cast<jint>(info->x_min));
  env->SetIntField(object, y_min_field, static_cast<jint>(info->y_min));
  env->SetIntField(object, x_max_field, static_cast<jint>(info->x_max));
  env->SetIntField(object, y_max_field, static_cast<jint>(info->y_max));
  const jstring path = env->NewStringUTF(info->path);
  if (path != nullptr) {
    env->SetObjectField(object, path_field, path);
    env->DeleteLocalRef(path);
  } else if (env->ExceptionCheck()) {
    // Java sees the pending error, never this object: release the panel.
    env->DeleteLocalRef(object);
    discard_panel(info);
    return nullptr;
  }
  touch_set_nonblocking(info, 1);
  return object;
}

jint get_touch_report(JNIEnv* env, jlong handle, jobject report) noexcept {
  if (handle == 0) {
    return -10;
  }
  if (report == nullptr) {
    return -11;
  }
  TouchSample sample{};
  const int result = get_touch_input(from_handle(handle), &sample);
  if (result != 0) {
    return result;
  }
  const jclass cls = env->GetObjectClass(report);
  if (cls == nullptr) {
    return -12;
  }
  const jfieldID report_id_field = env->GetFieldID(cls, "reportId", "I");
  const jfieldID x_field = report_id_field ? env->GetFieldID(cls, "x", "I") : nullptr;
  const jfieldID y_field = x_field ? env->GetFieldID(cls, "y", "I") : nullptr;
  const jfieldID down_up_field = y_field ? env->GetFieldID(cls, "downUp", "I") : nullptr;
  env->DeleteLocalRef(cls);
  if (down_up_field == nullptr) {
    return -13;
  }
  env->SetIntField(report, report_id_field, sample.report_id);
  env->SetIntField(report, x_field, sample.x);
  env->SetIntField(report, y_field, sample.y);
  env->SetIntField(report, down_up_field, sample.down_up);
  return 0;
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch_openDevice(
    JNIEnv* env, jclass cls, jstring serial, jint vendor_id, jint product_id) {
  return open_device(env, cls, serial, vendor_id, product_id);
}

JNIEXPORT void JNICALL Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch_closeDevice(JNIEnv*, jclass,
                                                                                             jlong handle) {
  if (handle != 0) {
    discard_panel(from_handle(handle));
  }
}

JNIEXPORT jint JNICALL Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch_getTouchReport(
    JNIEnv* env, jclass, jlong handle, jobject report) {
  return get_touch_report(env, handle, report);
}

}  // extern "C"
