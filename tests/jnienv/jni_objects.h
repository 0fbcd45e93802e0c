// The JNIEnv stand-in's object model: classes with named, typed instance
// fields and constructors, and the objects made of them (plain objects, class
// mirrors, strings, object arrays, byte buffers); the signature and modified
// UTF-8 rules the JNI functions check against.
#pragma once

#include <jni.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jnitest {

struct Class;

struct Field {
  Class* owner;
  std::string name;
  std::string signature;
  bool removed = false;
};

struct Constructor {
  Class* owner;
  std::string signature;
  std::vector<std::string> assigns;
  bool removed = false;
};

// A static method; the stand-in runs the few the natives call (jni_function_table.cpp).
struct StaticMethod {
  Class* owner;
  std::string name;
  std::string signature;
};

struct Object;

struct Class {
  std::string name;
  Class* super = nullptr;
  std::vector<std::unique_ptr<Field>> fields;
  std::vector<std::unique_ptr<Constructor>> constructors;
  std::vector<std::unique_ptr<StaticMethod>> static_methods;
  bool removed = false;
  std::shared_ptr<Object> mirror;  // the java.lang.Class instance
  Class* element = nullptr;        // array classes: the element class
};

enum class Kind { Plain, ClassMirror, String, Array, Buffer };

struct Value {
  jvalue primitive{};
  std::shared_ptr<Object> ref;
};

struct Object {
  Kind kind = Kind::Plain;
  Class* cls = nullptr;
  std::map<const Field*, Value> values;
  std::vector<std::string> writes;
  std::string constructed_with;
  Class* mirror_of = nullptr;                  // ClassMirror
  std::string text;                            // String (modified UTF-8); Throwable message
  std::vector<std::shared_ptr<Object>> items;  // Array
  void* address = nullptr;                     // Buffer
  jlong capacity = 0;
  bool direct = false;
};

inline bool is_reference_type(char c) { return c == 'L' || c == '['; }

// Parameter types of a method signature, one character each ('L' for any reference).
std::optional<std::string> parameter_types(std::string_view sig);

// Modified UTF-8 as the JVM accepts it: 1- to 3-byte forms, NUL only as C0 80,
// supplementary characters only as surrogate pairs of 3-byte forms. Why text is not, or nullopt.
std::optional<std::string> modified_utf8_error(const char* text);

// Number of UTF-16 units of valid modified UTF-8.
jsize utf16_length(const std::string& text);

}  // namespace jnitest
