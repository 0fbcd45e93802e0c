// Java natives of CaptureWindow: a capture of one window into a direct buffer,
// always in output mode 1 (BGRA, rows packed, top row first), the layout that
// sendFrame takes.
#include "quorrel_tolofront_nativeinterface_CaptureWindow.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "capture.h"
#include "native_handles.h"

namespace {

constexpr int32_t kOutputModeBgra = 1;
constexpr int64_t kBytesPerPixel = 4;

// The native record behind one CaptureWindow object. The pixel memory is
// Java's: a direct buffer that the record holds while the capture is open, so
// a caller that keeps the buffer past the close still holds live memory.
struct CaptureWindowState {
  CaptureContext* capture;
  uint8_t* pixels;  // the buffer's memory, written through while `buffer` holds it
  int32_t size;
  jobject buffer;  // global reference to the capture buffer
};

// DeleteGlobalRef is allowed with an exception pending.
void release_state(JNIEnv* env, CaptureWindowState* state) {
  if (state != nullptr) {
    if (state->capture != nullptr) {
      capture_deinit(state->capture);
    }
    if (state->buffer != nullptr) {
      env->DeleteGlobalRef(state->buffer);
    }
    free(state);
  }
}

void print_line(const char* text) {
  printf("%s\n", text);
  fflush(stdout);
}

jfieldID get_field(JNIEnv* env, jclass cls, const char* name, const char* signature) {
  jfieldID field = env->GetFieldID(cls, name, signature);
  if (field == nullptr) {
    printf("GetFieldID failed: %s\n", name);
    fflush(stdout);
  }
  return field;
}

// The byte size width x height x 4, when it is positive and fits 32 bits.
bool capture_byte_size(jint width, jint height, int32_t* size) {
  if (width <= 0 || height <= 0) {
    return false;
  }
  const int64_t bytes = static_cast<int64_t>(width) * height * kBytesPerPixel;
  if (bytes > INT32_MAX) {
    return false;
  }
  *size = static_cast<int32_t>(bytes);
  return true;
}

// The session's start and frame functions catch platform errors only; anything
// else stops here and becomes `failure`.
template <typename Call>
int guarded(const char* what, int failure, Call call) {
  try {
    return call();
  } catch (const std::exception& error) {
    printf("%s std exception: %s\n", what, error.what());
  } catch (...) {
    printf("%s unknown exception\n", what);
  }
  fflush(stdout);
  return failure;
}

// A zero-filled direct buffer of `size` bytes from ByteBuffer.allocateDirect,
// as a local reference; null with Java's error pending (OutOfMemoryError when
// the direct memory limit is reached).
jobject allocate_java_buffer(JNIEnv* env, int32_t size) {
  jclass byte_buffer = env->FindClass("java/nio/ByteBuffer");
  if (byte_buffer == nullptr) {
    return nullptr;
  }
  jmethodID allocate_direct =
      env->GetStaticMethodID(byte_buffer, "allocateDirect", "(I)Ljava/nio/ByteBuffer;");
  jobject buffer = nullptr;
  bool failed = true;
  if (allocate_direct != nullptr) {
    buffer = env->CallStaticObjectMethod(byte_buffer, allocate_direct, static_cast<jint>(size));
    // Checked first: Java code ran, and the JVM expects the check before any other call.
    failed = env->ExceptionCheck() || buffer == nullptr;
  }
  env->DeleteLocalRef(byte_buffer);
  if (failed && buffer != nullptr) {
    env->DeleteLocalRef(buffer);
    buffer = nullptr;
  }
  return buffer;
}

void discard(JNIEnv* env, CaptureContext* capture, jobject buffer) {
  if (buffer != nullptr) {
    env->DeleteLocalRef(buffer);
  }
  capture_deinit(capture);
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_quorrel_tolofront_nativeinterface_CaptureWindow_initCaptureWindow(
    JNIEnv* env, jclass cls, jint width, jint height, jlong window) {
  int32_t size = 0;
  if (!capture_byte_size(width, height, &size)) {
    printf("initCaptureWindow: invalid size %d x %d\n", static_cast<int>(width), static_cast<int>(height));
    fflush(stdout);
    return nullptr;
  }

  CaptureContext* capture = capture_init(width, height, kOutputModeBgra);
  if (capture == nullptr) {
    print_line("capture_init failed");
    return nullptr;
  }
  const int started = guarded("capture_start_hwnd", -2,
                              [&] { return capture_start_hwnd(capture, window_from_handle(window)); });
  if (started != 0) {
    printf("capture_start_hwnd failed: %d\n", started);
    fflush(stdout);
    capture_deinit(capture);
    return nullptr;
  }

  jobject buffer = allocate_java_buffer(env, size);
  if (buffer == nullptr) {
    print_line("malloc capture buffer failed");
    capture_deinit(capture);
    return nullptr;
  }
  auto* pixels = static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer));
  if (pixels == nullptr) {
    discard(env, capture, buffer);
    return nullptr;
  }

  jobject object = env->AllocObject(cls);
  if (object == nullptr) {
    discard(env, capture, buffer);
    return nullptr;
  }
  // A failed lookup leaves its error pending, so the second waits on the first.
  jfieldID handle_field = get_field(env, cls, "handle", "J");
  if (handle_field == nullptr) {
    discard(env, capture, buffer);
    return nullptr;
  }
  jfieldID buffer_field = get_field(env, cls, "captureBuffer", "Ljava/nio/ByteBuffer;");
  if (buffer_field == nullptr) {
    discard(env, capture, buffer);
    return nullptr;
  }
  auto* state = static_cast<CaptureWindowState*>(calloc(1, sizeof(CaptureWindowState)));
  if (state == nullptr) {
    discard(env, capture, buffer);
    return nullptr;
  }
  state->capture = capture;
  state->pixels = pixels;
  state->size = size;
  // Held while the capture writes into it, whatever Java does with its field.
  state->buffer = env->NewGlobalRef(buffer);
  if (state->buffer == nullptr) {
    release_state(env, state);
    env->DeleteLocalRef(buffer);
    return nullptr;
  }
  const jlong handle = register_handle(HandleType::capture, state);
  if (handle == 0) {
    print_line("too many open handles");
    release_state(env, state);
    env->DeleteLocalRef(buffer);
    return nullptr;
  }

  env->SetLongField(object, handle_field, handle);
  env->SetObjectField(object, buffer_field, buffer);
  return object;
}

JNIEXPORT jint JNICALL Java_quorrel_tolofront_nativeinterface_CaptureWindow_captureWindow(
    JNIEnv* env, jclass cls, jobject capture_window) {
  if (capture_window == nullptr) {
    return -1;
  }
  jfieldID handle_field = get_field(env, cls, "handle", "J");
  if (handle_field == nullptr) {
    return -2;
  }
  const HandleLease lease(env->GetLongField(capture_window, handle_field), HandleType::capture);
  auto* state = lease.get<CaptureWindowState>();
  if (state == nullptr || state->capture == nullptr || state->pixels == nullptr) {
    return -3;
  }
  return guarded("capture_frame", -3, [&] { return capture_frame(state->capture, state->pixels); });
}

JNIEXPORT void JNICALL Java_quorrel_tolofront_nativeinterface_CaptureWindow_closeCaptureWindow(
    JNIEnv* env, jclass cls, jobject capture_window) {
  if (capture_window == nullptr) {
    return;
  }
  jfieldID handle_field = get_field(env, cls, "handle", "J");
  if (handle_field == nullptr) {
    return;
  }
  const jlong handle = env->GetLongField(capture_window, handle_field);
  // The buffer keeps its memory and its last frame for whoever still holds it.
  release_state(env, static_cast<CaptureWindowState*>(close_handle(handle, HandleType::capture)));
  env->SetLongField(capture_window, handle_field, 0);
  // Looked up only now: a missing field leaves an error pending, after which
  // the handle could no longer be cleared.
  jfieldID buffer_field = get_field(env, cls, "captureBuffer", "Ljava/nio/ByteBuffer;");
  if (buffer_field != nullptr) {
    env->SetObjectField(capture_window, buffer_field, nullptr);
  }
}

}  // extern "C"
