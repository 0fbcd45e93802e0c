// Java natives of ZELKUSBDeviceScreen: list, open, configure, close and feed a display.
#include "quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_text.h"
#include "fast_convert.h"
#include "native_handles.h"
#include "zelk_screen.h"

// Nothing here throws; noexcept keeps it so at the JNI boundary.
namespace {

constexpr int kMaxSerials = 100;
constexpr const char* kScreenClass = "quorrel/tolofront/nativeinterface/ZELKUSBDeviceScreen";

void flush_streams() noexcept {
  fflush(stdout);
  fflush(stderr);
}

void discard_device(DeviceInfo* info) noexcept {
  close_device(info);
  free(info);
}

// Writes the seventeen fields in order. Stops at the first failed lookup or
// string: the JNI error then stays pending and no further JNI call is made.
bool write_fields(JNIEnv* env, jclass cls, jobject object, const DeviceInfo* info, jlong handle,
                  const VersionResponse& version) noexcept {
  const auto set_int = [&](const char* name, jint value) {
    const jfieldID field = env->GetFieldID(cls, name, "I");
    if (field == nullptr) {
      return false;
    }
    env->SetIntField(object, field, value);
    return true;
  };
  const auto set_bool = [&](const char* name, bool value) {
    const jfieldID field = env->GetFieldID(cls, name, "Z");
    if (field == nullptr) {
      return false;
    }
    env->SetBooleanField(object, field, value ? JNI_TRUE : JNI_FALSE);
    return true;
  };
  const auto set_long = [&](const char* name, jlong value) {
    const jfieldID field = env->GetFieldID(cls, name, "J");
    if (field == nullptr) {
      return false;
    }
    env->SetLongField(object, field, value);
    return true;
  };
  const auto set_string = [&](const char* name, const char* text) {
    const jfieldID field = env->GetFieldID(cls, name, "Ljava/lang/String;");
    if (field == nullptr) {
      return false;
    }
    const jstring value = env->NewStringUTF(text);
    if (value == nullptr) {
      return false;
    }
    env->SetObjectField(object, field, value);
    env->DeleteLocalRef(value);
    return true;
  };

  // Bytes 17..32 of the version response, up to the first NUL.
  char raw_model[17] = {};
  memcpy(raw_model, version.bytes + 17, 16);
  char model[sizeof raw_model];
  copy_device_text(model, sizeof model, raw_model);
  char serial[sizeof info->serial];
  copy_device_text(serial, sizeof serial, info->serial);

  return set_int("firmwareMajorVersion", static_cast<jint>(info->fw_major)) &&
         set_int("firmwareMinorVersion", static_cast<jint>(info->fw_minor)) &&
         set_int("firmwarePatchVersion", static_cast<jint>(info->fw_patch)) &&
         set_int("scramblingCode", static_cast<jint>(info->scrambling_code)) &&
         set_bool("scrambleEnabled", info->scramble_enabled != 0) &&
         set_bool("dataCompressed", info->compress_type != 0) && set_int("screenWidth", info->width) &&
         set_int("screenHeight", info->height) && set_int("screenPixelFormat", info->pixel_format) &&
         set_int("vid", static_cast<jint>(info->vid)) && set_int("pid", static_cast<jint>(info->pid)) &&
         set_int("hwMajorVersion", version.bytes[15]) && set_int("hwMinorVersion", version.bytes[16]) &&
         set_long("usbHandle", static_cast<jlong>(reinterpret_cast<intptr_t>(info->handle))) &&
         set_long("usbInfoHandle", handle) && set_string("serialNumber", serial) &&
         set_string("deviceName", model);
}

// Connects and runs the whole handshake; nullptr when any step fails (the
// record is released and freed then).
DeviceInfo* open_display(const char* serial, VersionResponse& version) noexcept {
  auto* info = static_cast<DeviceInfo*>(calloc(1, sizeof(DeviceInfo)));
  if (info == nullptr) {
    return nullptr;
  }
  if (connect_device(info, serial, 0, 0) != 0) {
    free(info);
    return nullptr;
  }
  ScreenInfoResponse screen{};
  ResetOffsetResponse reset{};
  if (get_version(info, &version) != 0 || get_screen_info(info, &screen) != 0 ||
      reset_screen_offset(info, &reset) != 0 || alloc_buffers(info) != 0) {
    discard_device(info);
    return nullptr;
  }
  return info;
}

jobject open_device(JNIEnv* env, jstring serial) noexcept {
  if (serial == nullptr) {
    return nullptr;
  }
  const char* chars = env->GetStringUTFChars(serial, nullptr);
  if (chars == nullptr) {
    return nullptr;
  }
  VersionResponse version{};
  DeviceInfo* info = open_display(chars, version);
  env->ReleaseStringUTFChars(serial, chars);
  if (info == nullptr) {
    flush_streams();
    return nullptr;
  }

  const jlong handle = register_handle(HandleType::display, info);
  if (handle == 0) {
    fprintf(stderr, "Too many open handles\n");
    discard_device(info);
    flush_streams();
    return nullptr;
  }
  const jclass cls = env->FindClass(kScreenClass);
  const jmethodID constructor = cls != nullptr ? env->GetMethodID(cls, "<init>", "()V") : nullptr;
  const jobject object = constructor != nullptr ? env->NewObject(cls, constructor) : nullptr;
  if (object == nullptr || !write_fields(env, cls, object, info, handle, version)) {
    // Java sees the pending JNI error, never this object: release the record.
    if (object != nullptr) {
      env->DeleteLocalRef(object);
    }
    if (cls != nullptr) {
      env->DeleteLocalRef(cls);
    }
    discard_device(static_cast<DeviceInfo*>(close_handle(handle, HandleType::display)));
    flush_streams();
    return nullptr;
  }
  env->DeleteLocalRef(cls);
  print_simd_support_condition();
  flush_streams();
  return object;
}

struct OpenDisplays {
  OpenDisplaySite sites[kMaxSerials];
  int count;
};

// Reads only what stays fixed while a display is open (its serial and its
// device) and whether it has left. A display that has left is not named from
// its record: whatever now sits at its bus address is read like any device.
void note_open_display(const void* record, void* context) noexcept {
  const auto* info = static_cast<const DeviceInfo*>(record);
  auto* open = static_cast<OpenDisplays*>(context);
  if (open->count == kMaxSerials || info->handle == nullptr || display_gone(info)) {
    return;
  }
  libusb_device* device = libusb_get_device(info->handle);
  OpenDisplaySite& site = open->sites[open->count++];
  site.bus = libusb_get_bus_number(device);
  site.address = libusb_get_device_address(device);
  site.vid = static_cast<uint16_t>(info->vid);
  site.pid = static_cast<uint16_t>(info->pid);
  memcpy(site.serial, info->serial, sizeof site.serial);
}

jobjectArray get_serial_numbers(JNIEnv* env) noexcept {
  OpenDisplays open{};
  for_each_open_record(HandleType::display, note_open_display, &open);
  char serials[kMaxSerials][kSerialSlotSize] = {};
  int count = 0;
  if (get_matching_usb_serials(serials, kMaxSerials, &count, open.sites, open.count) != 0) {
    return nullptr;
  }
  const jclass string_class = env->FindClass("java/lang/String");
  if (string_class == nullptr) {
    return nullptr;
  }
  const jobjectArray array = env->NewObjectArray(count, string_class, nullptr);
  env->DeleteLocalRef(string_class);
  if (array == nullptr) {
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    char text[kSerialSlotSize];
    copy_device_text(text, sizeof text, serials[i]);
    const jstring serial = env->NewStringUTF(text);
    if (serial == nullptr) {
      env->DeleteLocalRef(array);
      return nullptr;
    }
    env->SetObjectArrayElement(array, i, serial);
    env->DeleteLocalRef(serial);
  }
  return array;
}

jint send_frame(JNIEnv* env, jlong handle, jobject buffer, jint width, jint height, jint mode) noexcept {
  const HandleLease lease(handle, HandleType::display);
  if (!lease.found()) {
    return -4;
  }
  DeviceInfo* info = lease.get<DeviceInfo>();
  if (info == nullptr) {
    return -106;  // closed while this call waited for it
  }
  if (display_gone(info)) {
    // Answered at once: nothing converted, built or sent, and nothing printed.
    return send_sync(info, nullptr, 0, nullptr) * 100 - 6;
  }
  if (buffer == nullptr) {
    return -1;
  }
  if (width != info->width || height != info->height) {
    return -5;
  }
  auto* pixels = static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer));
  if (pixels == nullptr) {
    return -2;
  }
  const int64_t pixel_count = int64_t{width} * height;
  if (env->GetDirectBufferCapacity(buffer) < pixel_count * 4) {
    return -3;
  }
  if (info->pixel_format != 1) {
    return -5;
  }
  if (info->rgb565_buf == nullptr) {
    // One spare pixel so an empty screen still gets a buffer.
    info->rgb565_buf = static_cast<uint16_t*>(calloc(static_cast<size_t>(pixel_count) + 1, sizeof(uint16_t)));
    if (info->rgb565_buf == nullptr) {
      fprintf(stderr, "Failed to allocate RGB565 buffer\n");
      flush_streams();
      return -7;
    }
  }
  // The display's size passed alloc_buffers, so its byte length fits an int.
  const int length = static_cast<int>(pixel_count * 2);
  uint32_t sent = 0;
  int result = 0;
  if (mode == 1) {
    // Converted into rgb565_buf and built in one pass; mode 2 repeats that image.
    result = send_sync_bgra(info, pixels, length, &sent);
  } else {
    result = send_sync(info, mode == 0 ? pixels : reinterpret_cast<const uint8_t*>(info->rgb565_buf), length,
                       &sent);
  }
  flush_streams();
  return result == 0 ? 0 : result * 100 - 6;
}

}  // namespace

extern "C" {

JNIEXPORT jobjectArray JNICALL
Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen_getSerialNumbers(JNIEnv* env, jclass) {
  return get_serial_numbers(env);
}

JNIEXPORT jobject JNICALL
Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen_openDevice(JNIEnv* env, jclass, jstring serial) {
  return open_device(env, serial);
}

JNIEXPORT void JNICALL Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen_closeDevice(JNIEnv*, jclass,
                                                                                              jlong handle) {
  auto* info = static_cast<DeviceInfo*>(close_handle(handle, HandleType::display));
  if (info != nullptr) {
    discard_device(info);
  }
}

JNIEXPORT jint JNICALL
Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen_setDefaultScreen(JNIEnv*, jclass, jlong handle) {
  const HandleLease lease(handle, HandleType::display);
  if (!lease.found()) {
    return -1;
  }
  // A record closed while this call waited reads as not open (-101).
  const int result = set_default_screen(lease.get<DeviceInfo>());
  return result == 0 ? 0 : result - 100;
}

JNIEXPORT jint JNICALL Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen_setBacklightBrightness(
    JNIEnv*, jclass, jlong handle, jint brightness) {
  const HandleLease lease(handle, HandleType::display);
  DeviceInfo* info = lease.get<DeviceInfo>();
  if (info == nullptr) {
    return -1;  // handle 0, not a display, or closed while this call waited
  }
  const jint level = brightness < 0 ? 0 : (brightness > 100 ? 100 : brightness);
  return set_backlight_brightness(info, static_cast<uint16_t>(level));
}

JNIEXPORT jint JNICALL Java_quorrel_tolofront_nativeinterface_ZELKUSBDeviceScreen_sendFrame(
    JNIEnv* env, jclass, jlong handle, jobject buffer, jint width, jint height, jint mode) {
  return send_frame(env, handle, buffer, width, height, mode);
}

}  // extern "C"
