// The JNIEnv stand-in's state: local and global references with their frames,
// the pending exception, injected failures and the record of violations, over
// the object model (jni_objects.h). Shared by the function table
// (jni_function_table.cpp) and the test-side API (jni_vm.cpp).
#pragma once

#include <jni.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "jnienv/jni_objects.h"
#include "jnienv/jni_vm.h"

namespace jnitest {

enum class RefKind { Local, Global };

struct Ref {
  std::shared_ptr<Object> obj;
  RefKind kind = RefKind::Local;
  bool alive = true;
  size_t frame = 0;
  const char* fate = "";
};

struct Frame {
  std::vector<size_t> locals;
  int capacity = 16;
  int live = 0;
  bool over_capacity_reported = false;
  bool pushed = false;  // made by PushLocalFrame
};

struct Injection {
  int after = 0;
  int count = 0;
};

struct OutstandingChars {
  const Object* string;
  size_t call_depth;
};

// A reference handed to a native: its index in Vm::Impl::refs, shifted, with a tag.
inline constexpr uintptr_t kRefTag = 0x8;
inline constexpr int kRefShift = 4;

struct Vm::Impl {
  struct EnvBlock {
    JNIEnv env;
    Impl* impl;
  };

  JNINativeInterface_ table{};
  EnvBlock block{};

  std::vector<std::unique_ptr<Class>> all_classes;
  std::map<std::string, Class*, std::less<>> classes;
  std::unordered_set<const Field*> field_ids;
  std::unordered_set<const Constructor*> method_ids;
  std::unordered_set<const StaticMethod*> static_method_ids;

  std::vector<Ref> refs{Ref{}};  // index 0 is never handed out
  std::vector<Frame> frames{Frame{{}, INT_MAX}};
  static constexpr int local_capacity = 16;  // of a native's frame, as the JVM gives it
  int last_leaked = 0;
  int last_peak = 0;
  size_t call_depth = 0;

  std::shared_ptr<Object> pending;
  std::map<Op, Injection> injections;
  std::map<const char*, OutstandingChars> chars;

  std::vector<std::string> violations;
  std::vector<std::string> log;
  std::map<std::string, int, std::less<>> counts;

  Impl();

  static Impl& of(JNIEnv* env) { return *reinterpret_cast<EnvBlock*>(env)->impl; }

  // --- checks on every call ---
  void violation(std::string_view fn, const std::string& what);
  // Every JNI entry point starts here.
  void enter(const char* fn);
  bool injected_failure(Op op);

  // --- test-side accessors: misuse is a test failure, not a violation ---
  Object* test_object(jobject ref, const char* what);
  Field* test_field(Object* obj, std::string_view name, const char* what);
  const Value* test_value(jobject ref, std::string_view name, const char* what);

  // --- classes ---
  Class* find_class(std::string_view name);
  Class* array_class_for_name(std::string_view name);
  Class* array_class(Class* element);
  Class* add_class(std::string_view name, Class* super);
  static bool is_subclass(const Class* cls, const Class* of);
  // Whether a value of `obj` may be stored where `type` (a JNI type signature) is expected.
  bool assignable(const Object* obj, std::string_view type);
  Field* lookup_field(Class* cls, std::string_view name, std::string_view sig);
  Field* field_by_name(Class* cls, std::string_view name);

  // --- references ---
  jobject make_ref(std::shared_ptr<Object> obj, RefKind kind);
  // The ref's index, or 0 (with a violation) when `ref` was never handed out.
  size_t index_of(jobject ref, std::string_view fn);
  // The object behind a reference; null for a null ref. A dead or foreign ref is a violation.
  Object* resolve(jobject ref, std::string_view fn);
  std::shared_ptr<Object> resolve_shared(jobject ref, std::string_view fn);
  // A non-null object of the given kind, or null with a violation.
  Object* need(jobject ref, std::string_view fn, std::string_view what);
  Class* need_class(jclass ref, std::string_view fn);
  // Ends a reference; its object goes once nothing else reaches it.
  void kill(size_t index, const char* fate);
  int live_globals() const;
  // Frees the locals of the top frame; returns how many were still alive.
  int pop_frame(const char* fate);
  void move_to_frame(size_t index, size_t frame);

  jobject local(std::shared_ptr<Object> obj) { return make_ref(std::move(obj), RefKind::Local); }

  // --- exceptions ---
  void raise(const char* cls_name, std::string message);

  // --- objects ---
  std::shared_ptr<Object> new_instance(Class* cls);
  std::shared_ptr<Object> new_string(std::string text);
  std::shared_ptr<Object> new_buffer(void* address, jlong capacity, bool direct);

  // --- fields ---
  // Checks a field id against the object and the accessor's type; null when unusable.
  Field* check_field(Object* obj, jfieldID id, char type, std::string_view fn);
  void store(Object* obj, Field* field, Value value);

  // --- construction ---
  jobject construct(jclass clazz, jmethodID id, const std::vector<jvalue>& args, const char* fn);
  std::vector<jvalue> read_args(jmethodID id, va_list ap);
  static std::vector<jvalue> read_args(std::string_view signature, va_list ap);
};

}  // namespace jnitest
