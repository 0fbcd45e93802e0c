// AppWindow records: the JNI ids of the Java class and the building of one record.
#pragma once

#include <jni.h>

#include <cstdint>

// All zero when not looked up.
struct AppWindowJniIds {
  jclass app_window_class;  // global reference
  jmethodID constructor;
  jfieldID wm_class_name;
  jfieldID exec_path;
  jfieldID window_handle;
  jfieldID is_parent_me;  // optional: stays null when the class lacks the field
  jfieldID window_title;
  jfieldID icon_hash;
};

// 0 with every required id set; -1 with the ids released and the JNI error
// that caused it left pending.
int32_t init_app_window_jni(JNIEnv* env, AppWindowJniIds* ids);
// Drops the global class reference; safe on zeroed ids and with an exception pending.
void release_app_window_jni(JNIEnv* env, AppWindowJniIds* ids);
// A new local reference, or null with the JNI error that caused it left
// pending. Null texts become "".
jobject create_app_window(JNIEnv* env, const AppWindowJniIds* ids, const char* class_name,
                          const char* exec_path, const char* title, uint64_t icon_hash, int64_t window_handle,
                          jboolean is_parent_me);
