// Java natives of TouchWindow, written once over the input injection contract:
// touches of the panel as mouse input for one window.
#include "input_injection.h"

#include "quorrel_tolofront_nativeinterface_TouchWindow.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "native_handles.h"

extern "C" {

JNIEXPORT jobject JNICALL Java_quorrel_tolofront_nativeinterface_TouchWindow_open(JNIEnv* env, jclass clazz,
                                                                                  jlong window_handle,
                                                                                  jint touch_width,
                                                                                  jint touch_height) {
  try {
    const NativeWindow window = window_from_handle(window_handle);
    const TouchTarget target = check_touch_target(window);
    // Without a desktop the backend has said so already.
    if (target == TouchTarget::no_desktop) return nullptr;
    if (target != TouchTarget::ok) {
      std::fputs("TouchWindow.open failed: invalid hwnd\n", stdout);
      std::fflush(stdout);
      return nullptr;
    }
    auto* state = static_cast<TouchWindowState*>(std::calloc(1, sizeof(TouchWindowState)));
    if (state == nullptr) return nullptr;
    state->window = window;
    state->touch_width = touch_width;
    state->touch_height = touch_height;
    update_window_size(*state);

    const jmethodID constructor = env->GetMethodID(clazz, "<init>", "(J)V");
    if (constructor == nullptr) {
      std::free(state);
      return nullptr;
    }
    const jlong handle = register_handle(HandleType::touch_target, state);
    if (handle == 0) {
      std::free(state);
      return nullptr;
    }
    const jobject object = env->NewObject(clazz, constructor, handle);
    if (object == nullptr) {
      std::free(close_handle(handle, HandleType::touch_target));
      return nullptr;
    }
    return object;
  } catch (...) {
    return nullptr;
  }
}

JNIEXPORT void JNICALL Java_quorrel_tolofront_nativeinterface_TouchWindow_touch_1event(JNIEnv*, jclass,
                                                                                       jlong handle,
                                                                                       jboolean pressed,
                                                                                       jint x, jint y) {
  try {
    const HandleLease lease(handle, HandleType::touch_target);
    TouchWindowState* state = lease.get<TouchWindowState>();
    if (state == nullptr) return;
    touch_event(*state, pressed != JNI_FALSE, x, y);
  } catch (...) {
  }
}

JNIEXPORT void JNICALL Java_quorrel_tolofront_nativeinterface_TouchWindow_close(JNIEnv*, jclass,
                                                                                jlong handle) {
  try {
    std::free(close_handle(handle, HandleType::touch_target));
  } catch (...) {
  }
}

}  // extern "C"
