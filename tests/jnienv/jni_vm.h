// A JNIEnv stand-in for binding tests: drives natives without a JVM (the Windows
// build has none) and produces the JNI failures a real JVM cannot be made to.
//
//   jnitest::Vm vm;                     // java/lang/{Object,String,Class}, java/nio/ByteBuffer
//   jnitest::declare_tolo_classes(vm);  // the package's classes (tolo_classes.h)
//   jobject screen = vm.call(openDevice, vm.class_ref(jnitest::kScreenClass), vm.new_string("SN1"));
//   EXPECT_EQ(vm.int_field(screen, "screenWidth"), 480);
//   EXPECT_THAT(vm.violations(), IsEmpty());  // or derive the fixture from jnitest::JniTest
//
// Beside it: output_capture.h (what a native prints on stdout and stderr) and
// native_library.h (the shipped library loaded by path, natives by JNI name).
//
// Every JNI function the natives use is implemented over a small object model:
// classes with named, typed instance fields and constructors, plain objects,
// strings, object arrays, direct and heap byte buffers, local and global
// references; of static methods only ByteBuffer.allocateDirect (through
// GetStaticMethodID and CallStaticObjectMethod). An object lives while a live
// reference or a field reaches it, as if the collector ran at once: the memory
// of an allocateDirect buffer goes with it. Any other slot of the function table prints its JNI name and
// ends the process. In parts: jni_objects.h (the object model),
// jni_references.h (references, frames and the checks' state),
// jni_function_table.cpp (the JNI functions), jni_vm.cpp (this API).
//
// Checked as a JVM under -Xcheck:jni would, each breach recorded in violations():
//   - a JNI call other than the few JNI allows while an exception is pending;
//   - a reference used after DeleteLocalRef/DeleteGlobalRef, after the native that
//     made it returned, or one that was never handed out;
//   - DeleteLocalRef on a global reference and the other way round;
//   - a field id used on an object of another class, or with the wrong accessor
//     (GetIntField on a "J" field), or an object stored in a field or array whose
//     type does not admit it;
//   - NewStringUTF with a null pointer or text that is not modified UTF-8 (four-byte
//     sequences, overlong forms other than C0 80, stray or missing continuation bytes);
//   - a constructor id that is not one of the class's;
//   - more live local references in a native than its capacity (16 unless raised
//     with EnsureLocalCapacity or PushLocalFrame);
//   - GetStringUTFChars not released before the native returns, or a release of
//     characters that were not handed out for that string.
// Local references a native leaves behind (besides the one it returns) are freed
// at its return, as the JVM does, and counted in leaked_locals().
//
// Failed lookups leave the exception the JVM would leave: FindClass a
// NoClassDefFoundError, GetFieldID a NoSuchFieldError, GetMethodID a
// NoSuchMethodError. Injected failures (fail()) leave an OutOfMemoryError where the
// JVM would, except NewGlobalRef and GetObjectClass, which just return null.
#pragma once

#include <jni.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace jnitest {

// An instance field: name and JNI signature ("I", "J", "Z", "Ljava/lang/String;", ...).
struct FieldSpec {
  std::string name;
  std::string signature;
};

// A constructor: its JNI signature and the fields its arguments are stored in, in
// order (the Java body `this.handle = handle;` is {"(J)V", {"handle"}}).
struct ConstructorSpec {
  std::string signature;
  std::vector<std::string> assigns = {};
};

// JNI operations whose failure a test can ask for.
enum class Op {
  FindClass,            // NoClassDefFoundError
  GetObjectClass,       // returns null, nothing pending
  NewObject,            // NewObject, NewObjectV, NewObjectA: OutOfMemoryError
  AllocObject,          // OutOfMemoryError
  NewStringUTF,         // OutOfMemoryError
  GetStringUTFChars,    // OutOfMemoryError
  NewObjectArray,       // OutOfMemoryError
  NewDirectByteBuffer,  // OutOfMemoryError
  NewGlobalRef,         // returns null, nothing pending
  AllocateDirect,       // ByteBuffer.allocateDirect: OutOfMemoryError, direct memory used up
};

class Vm {
 public:
  Vm();
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  JNIEnv* env();

  // --- Classes -------------------------------------------------------------
  // Declares (or redeclares) a class. `super` names a declared superclass whose
  // fields it inherits; java/lang/Object when empty.
  void declare_class(std::string_view name, std::vector<FieldSpec> fields,
                     std::vector<ConstructorSpec> constructors = {{"()V"}}, std::string_view super = {});
  // From now on FindClass does not find the class (objects already made keep it).
  void remove_class(std::string_view name);
  // From now on GetFieldID does not find the field; ids handed out before stay usable.
  void remove_field(std::string_view cls, std::string_view field);
  void remove_constructor(std::string_view cls, std::string_view signature);

  // --- Failure injection ---------------------------------------------------
  // The next `after` calls of `op` succeed, then `count` calls fail (a negative
  // count: every later call).
  void fail(Op op, int count = 1, int after = 0);

  // --- Calling a native ----------------------------------------------------
  // Calls `native(env(), args...)` in a fresh local frame; on return frees the
  // locals it left (counted in leaked_locals()) and keeps the returned reference
  // alive in the test's frame.
  template <class R, class... P, class... A>
  R call(R(JNICALL* native)(JNIEnv*, P...), A&&... args) {
    begin_call();
    if constexpr (std::is_void_v<R>) {
      native(env(), static_cast<P>(std::forward<A>(args))...);
      end_call(nullptr);
    } else {
      R result = native(env(), static_cast<P>(std::forward<A>(args))...);
      if constexpr (std::is_convertible_v<R, jobject>) {
        end_call(result);
      } else {
        end_call(nullptr);
      }
      return result;
    }
  }
  // Locals made by the last call() and still alive at its return, besides its result.
  int leaked_locals() const;
  // Most locals alive at once during the last call().
  int peak_locals() const;
  int global_refs() const;

  // --- Making arguments (locals of the test's frame) -----------------------
  jclass class_ref(std::string_view name);
  // An instance made without running a constructor, fields at their defaults.
  jobject new_object(std::string_view cls);
  jstring new_string(std::string_view modified_utf8);
  jobject new_direct_buffer(void* address, jlong capacity);
  // A ByteBuffer on the Java heap: GetDirectBufferAddress gives null, capacity -1.
  jobject new_heap_buffer(jlong capacity);

  // --- Reading results -----------------------------------------------------
  std::string class_name(jobject obj);
  jint int_field(jobject obj, std::string_view field);
  jlong long_field(jobject obj, std::string_view field);
  bool bool_field(jobject obj, std::string_view field);
  // A new local of the test's frame, or null.
  jobject object_field(jobject obj, std::string_view field);
  // The text of a String field; nullopt when the field is null.
  std::optional<std::string> string_field(jobject obj, std::string_view field);
  // Names of the fields the natives wrote on `obj`, in the order written
  // (constructor assignments included).
  std::vector<std::string> field_writes(jobject obj);
  void set_long_field(jobject obj, std::string_view field, jlong value);
  // Stores `value` (null or a reference of the test) as Java code would.
  void set_object_field(jobject obj, std::string_view field, jobject value);

  std::optional<std::string> string_value(jobject str);  // nullopt for null
  jsize array_length(jobject array);
  jobject array_element(jobject array, jsize index);  // a new local, or null
  std::vector<std::optional<std::string>> string_array(jobject array);
  void* buffer_address(jobject buffer);  // null for a heap buffer
  jlong buffer_capacity(jobject buffer);
  bool is_direct_buffer(jobject buffer);
  // The constructor signature the object was made with; "" when AllocObject made it.
  std::string constructed_with(jobject obj);

  // --- Exceptions ----------------------------------------------------------
  bool exception_pending() const;
  // Class of the pending exception ("java/lang/NoSuchFieldError"), "" when none.
  std::string pending_exception() const;
  std::string pending_exception_message() const;
  void clear_exception();

  // --- What happened -------------------------------------------------------
  const std::vector<std::string>& violations() const;
  std::vector<std::string> take_violations();
  // How often a JNI function was called since the Vm was made ("FindClass").
  int calls(std::string_view jni_function) const;
  // Every JNI function call since the Vm was made, in order.
  const std::vector<std::string>& call_log() const;

  struct Impl;

 private:
  void begin_call();
  void end_call(jobject result);
  std::unique_ptr<Impl> impl_;
};

// Fixture: `vm` with the package's classes; the test fails on any recorded violation.
class JniTest : public ::testing::Test {
 protected:
  JniTest();
  void TearDown() override;
  Vm vm;
};

}  // namespace jnitest
