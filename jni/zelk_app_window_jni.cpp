// Java natives of AppWindow, written once over the window catalogue contract:
// the candidate windows, the foreground window and the application's own
// window, each handed to Java as an AppWindow record.
#include "app_window_records.h"
#include "window_catalogue.h"

#include "quorrel_tolofront_nativeinterface_AppWindow.h"

#include <new>

#include "native_handles.h"

namespace {

// Behind the handle of initGetCurrentAppWindow; allocated zero-filled.
struct AppWindowTracker {
  AppWindowJniIds ids;
  IconHashCache cache;
};

jobject create_record(JNIEnv* env, const AppWindowJniIds& ids, NativeWindow window, const WindowFacts& facts,
                      uint64_t icon_hash, bool is_parent_me) {
  return create_app_window(env, &ids, facts.class_name, facts.exec_path, facts.title, icon_hash,
                           window_to_handle(window), is_parent_me ? JNI_TRUE : JNI_FALSE);
}

jobjectArray list_app_windows(JNIEnv* env) {
  if (!catalogue_available()) return nullptr;
  WindowList list{};
  list_windows(list);

  AppWindowJniIds ids{};
  if (init_app_window_jni(env, &ids) != 0) return nullptr;
  jobjectArray array = env->NewObjectArray(list.count, ids.app_window_class, nullptr);
  if (array == nullptr) {
    release_app_window_jni(env, &ids);
    return nullptr;
  }
  WindowFacts facts;
  for (int32_t i = 0; i < list.count; ++i) {
    const NativeWindow window = list.handles[i];
    read_window_facts(window, facts);
    const uint64_t icon_hash = calc_window_icon_hash(window);
    jobject record = create_record(env, ids, window, facts, icon_hash, false);
    if (record != nullptr) {
      env->SetObjectArrayElement(array, i, record);
      env->DeleteLocalRef(record);
    }
    // A pending error forbids further JNI work; Java sees the error, not the array.
    if (env->ExceptionCheck()) {
      env->DeleteLocalRef(array);
      release_app_window_jni(env, &ids);
      return nullptr;
    }
  }
  release_app_window_jni(env, &ids);
  // A desktop lost during the listing (its X server gone) gives no half list.
  if (!catalogue_available()) {
    env->DeleteLocalRef(array);
    return nullptr;
  }
  return array;
}

jlong create_tracker(JNIEnv* env) {
  if (!catalogue_available()) return 0;
  auto* tracker = new (std::nothrow) AppWindowTracker{};
  if (tracker == nullptr) return 0;
  if (init_app_window_jni(env, &tracker->ids) != 0) {
    delete tracker;
    return 0;
  }
  const jlong handle = register_handle(HandleType::window_tracker, tracker);
  if (handle == 0) {
    release_app_window_jni(env, &tracker->ids);
    delete tracker;
  }
  return handle;
}

jobject describe_foreground_window(JNIEnv* env, jlong tracker_handle, jlong own_window) {
  const HandleLease lease(tracker_handle, HandleType::window_tracker);
  auto* tracker = lease.get<AppWindowTracker>();
  if (tracker == nullptr) return nullptr;
  const NativeWindow window = foreground_window();
  if (window == NativeWindow{}) return nullptr;
  WindowFacts facts;
  read_window_facts(window, facts);
  const uint64_t icon_hash = get_cached_icon_hash(&tracker->cache, window);
  const bool mine = window_belongs_to_me(window, window_from_handle(own_window));
  return create_record(env, tracker->ids, window, facts, icon_hash, mine);
}

void release_tracker(JNIEnv* env, jlong tracker_handle) {
  auto* tracker = static_cast<AppWindowTracker*>(close_handle(tracker_handle, HandleType::window_tracker));
  if (tracker == nullptr) return;
  release_app_window_jni(env, &tracker->ids);
  delete tracker;
}

jobject describe_own_window(JNIEnv* env) {
  if (!catalogue_available()) return nullptr;
  const NativeWindow window = find_own_window();
  if (window == NativeWindow{}) return nullptr;
  WindowFacts facts;
  read_window_facts(window, facts);
  const uint64_t icon_hash = calc_window_icon_hash(window);

  AppWindowJniIds ids{};
  if (init_app_window_jni(env, &ids) != 0) return nullptr;
  jobject record = create_record(env, ids, window, facts, icon_hash, true);
  release_app_window_jni(env, &ids);
  return record;
}

}  // namespace

int32_t init_app_window_jni(JNIEnv* env, AppWindowJniIds* ids) {
  if (env == nullptr || ids == nullptr) return -1;
  *ids = {};
  jclass local = env->FindClass("quorrel/tolofront/nativeinterface/AppWindow");
  if (local == nullptr) return -1;
  ids->app_window_class = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (ids->app_window_class == nullptr) return -1;

  const jclass cls = ids->app_window_class;
  // Each failed lookup leaves its error pending, so the first one ends the work.
  bool ok = (ids->constructor = env->GetMethodID(cls, "<init>", "()V")) != nullptr &&
            (ids->wm_class_name = env->GetFieldID(cls, "wmClassName", "Ljava/lang/String;")) &&
            (ids->exec_path = env->GetFieldID(cls, "execPath", "Ljava/lang/String;")) &&
            (ids->window_handle = env->GetFieldID(cls, "windowHandle", "J"));
  if (ok) {
    ids->is_parent_me = env->GetFieldID(cls, "isParentMe", "Z");
    // The field is optional: clear the lookup's NoSuchFieldError so the rest may go on.
    if (ids->is_parent_me == nullptr && env->ExceptionCheck()) env->ExceptionClear();
    ok = (ids->window_title = env->GetFieldID(cls, "windowTitle", "Ljava/lang/String;")) &&
         (ids->icon_hash = env->GetFieldID(cls, "iconHash", "J"));
  }
  if (!ok) {
    release_app_window_jni(env, ids);
    return -1;
  }
  return 0;
}

void release_app_window_jni(JNIEnv* env, AppWindowJniIds* ids) {
  if (ids == nullptr) return;
  if (env != nullptr && ids->app_window_class != nullptr) env->DeleteGlobalRef(ids->app_window_class);
  *ids = {};
}

jobject create_app_window(JNIEnv* env, const AppWindowJniIds* ids, const char* class_name,
                          const char* exec_path, const char* title, uint64_t icon_hash, int64_t window_handle,
                          jboolean is_parent_me) {
  if (env == nullptr || ids == nullptr || ids->app_window_class == nullptr || ids->constructor == nullptr ||
      ids->wm_class_name == nullptr || ids->exec_path == nullptr || ids->window_handle == nullptr ||
      ids->window_title == nullptr || ids->icon_hash == nullptr) {
    return nullptr;
  }
  jobject record = env->NewObject(ids->app_window_class, ids->constructor);
  if (record == nullptr) return nullptr;

  const char* const texts[3] = {class_name, exec_path, title};
  const jfieldID fields[3] = {ids->wm_class_name, ids->exec_path, ids->window_title};
  jstring strings[3] = {};
  for (int i = 0; i < 3; ++i) {
    strings[i] = env->NewStringUTF(texts[i] != nullptr ? texts[i] : "");
    if (strings[i] == nullptr && env->ExceptionCheck()) {
      for (jstring made : strings) {
        if (made != nullptr) env->DeleteLocalRef(made);
      }
      env->DeleteLocalRef(record);
      return nullptr;
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (strings[i] == nullptr) continue;
    env->SetObjectField(record, fields[i], strings[i]);
    env->DeleteLocalRef(strings[i]);
  }
  env->SetLongField(record, ids->window_handle, static_cast<jlong>(window_handle));
  if (ids->is_parent_me != nullptr) env->SetBooleanField(record, ids->is_parent_me, is_parent_me);
  env->SetLongField(record, ids->icon_hash, static_cast<jlong>(icon_hash));
  return record;
}

// The natives: nothing thrown in C++ may reach the JVM.

extern "C" {

JNIEXPORT jobjectArray JNICALL
Java_quorrel_tolofront_nativeinterface_AppWindow_getCurrentAppWindows(JNIEnv* env, jclass) {
  try {
    return list_app_windows(env);
  } catch (...) {
    return nullptr;
  }
}

JNIEXPORT jlong JNICALL Java_quorrel_tolofront_nativeinterface_AppWindow_initGetCurrentAppWindow(JNIEnv* env,
                                                                                                 jclass) {
  try {
    return create_tracker(env);
  } catch (...) {
    return 0;
  }
}

JNIEXPORT jobject JNICALL Java_quorrel_tolofront_nativeinterface_AppWindow_getCurrentAppWindow(
    JNIEnv* env, jclass, jlong tracker, jlong own_window) {
  try {
    return describe_foreground_window(env, tracker, own_window);
  } catch (...) {
    return nullptr;
  }
}

JNIEXPORT void JNICALL Java_quorrel_tolofront_nativeinterface_AppWindow_releaseGetCurrentAppWindow(
    JNIEnv* env, jclass, jlong tracker) {
  try {
    release_tracker(env, tracker);
  } catch (...) {
  }
}

JNIEXPORT jobject JNICALL Java_quorrel_tolofront_nativeinterface_AppWindow_getMyselfAppWindow(JNIEnv* env,
                                                                                              jclass) {
  try {
    return describe_own_window(env);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
