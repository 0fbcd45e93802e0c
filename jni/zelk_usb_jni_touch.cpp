// Java natives of ZELKUSBDeviceTouch: open a display's touch panel, poll it, close it.
#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "device_text.h"
#include "native_handles.h"
#include "zelk_touch.h"

namespace {

// The record behind a panel handle: the device and what the read that
// openDevice makes brought, handed out by the first getTouchReport.
struct OpenPanel {
  TouchDeviceInfo info;
  int pending;  // get_touch_input's result of that read; 1: nothing kept
  TouchSample sample;
};

#ifdef _WIN32
constexpr const char* kUnreadableLine =
    "Touch panel %s cannot be read: another driver may hold it (the system's touch input)\n";
#else
constexpr const char* kUnreadableLine = "Touch panel %s cannot be read: another driver may hold it\n";
#endif

void discard_panel(OpenPanel* panel) noexcept {
  if (panel != nullptr) {
    close_touch_device(&panel->info);
    free(panel);
  }
}

// Opens, switches to non-blocking reads and makes one read: a panel that opens
// but cannot be read (no read access) fails here rather than on every poll.
OpenPanel* open_panel(const char* serial, jint vendor_id, jint product_id) noexcept {
  auto* panel = static_cast<OpenPanel*>(calloc(1, sizeof(OpenPanel)));
  if (panel == nullptr) {
    return nullptr;
  }
  if (connect_touch_device(&panel->info, static_cast<uint16_t>(vendor_id), static_cast<uint16_t>(product_id),
                           serial) != 0) {
    free(panel);
    return nullptr;
  }
  touch_set_nonblocking(&panel->info, 1);
  panel->pending = get_touch_input(&panel->info, &panel->sample);
  if (panel->pending == -2 || panel->pending == -4) {
    char path_text[sizeof panel->info.path];
    copy_device_text(path_text, sizeof path_text, panel->info.path);
    fprintf(stderr, kUnreadableLine, path_text);
    discard_panel(panel);
    return nullptr;
  }
  return panel;
}

jobject open_device(JNIEnv* env, jclass cls, jstring serial, jint vendor_id, jint product_id) noexcept {
  if (serial == nullptr) {
    return nullptr;
  }
  const char* chars = env->GetStringUTFChars(serial, nullptr);
  if (chars == nullptr) {
    return nullptr;
  }
  OpenPanel* panel = open_panel(chars, vendor_id, product_id);
  env->ReleaseStringUTFChars(serial, chars);
  if (panel == nullptr) {
    return nullptr;
  }

  const jobject object = env->AllocObject(cls);
  if (object == nullptr) {
    discard_panel(panel);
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
    discard_panel(panel);
    return nullptr;
  }
  const jlong handle = register_handle(HandleType::touch_panel, panel);
  if (handle == 0) {
    fprintf(stderr, "Too many open handles\n");
    env->DeleteLocalRef(object);
    discard_panel(panel);
    return nullptr;
  }
  const TouchDeviceInfo& info = panel->info;
  env->SetLongField(object, handle_field, handle);
  env->SetIntField(object, x_min_field, static_cast<jint>(info.x_min));
  env->SetIntField(object, y_min_field, static_cast<jint>(info.y_min));
  env->SetIntField(object, x_max_field, static_cast<jint>(info.x_max));
  env->SetIntField(object, y_max_field, static_cast<jint>(info.y_max));
  char path_text[sizeof info.path];
  copy_device_text(path_text, sizeof path_text, info.path);
  const jstring path = env->NewStringUTF(path_text);
  if (path != nullptr) {
    env->SetObjectField(object, path_field, path);
    env->DeleteLocalRef(path);
  } else if (env->ExceptionCheck()) {
    // Java sees the pending error, never this object: release the panel.
    env->DeleteLocalRef(object);
    discard_panel(static_cast<OpenPanel*>(close_handle(handle, HandleType::touch_panel)));
    return nullptr;
  }
  return object;
}

jint get_touch_report(JNIEnv* env, jlong handle, jobject report) noexcept {
  const HandleLease lease(handle, HandleType::touch_panel);
  if (!lease.found()) {
    return -10;
  }
  if (report == nullptr) {
    return -11;
  }
  auto* panel = lease.get<OpenPanel>();
  if (panel == nullptr) {
    return -1;  // closed while this call waited for it
  }
  TouchSample sample{};
  int result = 1;
  if (panel->pending != 1) {
    result = panel->pending;
    sample = panel->sample;
    panel->pending = 1;
  } else {
    result = get_touch_input(&panel->info, &sample);
  }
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
  discard_panel(static_cast<OpenPanel*>(close_handle(handle, HandleType::touch_panel)));
}

JNIEXPORT jint JNICALL Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceTouch_getTouchReport(
    JNIEnv* env, jclass, jlong handle, jobject report) {
  return get_touch_report(env, handle, report);
}

}  // extern "C"
