#include "jnienv/jni_vm.h"

#include "jnienv/tolo_classes.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

namespace jnitest {
namespace {

// ---------------------------------------------------------------------------
// The object model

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

struct Object;

struct Class {
  std::string name;
  Class* super = nullptr;
  std::vector<std::unique_ptr<Field>> fields;
  std::vector<std::unique_ptr<Constructor>> constructors;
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

bool is_reference_type(char c) { return c == 'L' || c == '['; }

// Parameter types of a method signature, one character each ('L' for any reference).
std::optional<std::string> parameter_types(std::string_view sig) {
  if (sig.empty() || sig[0] != '(') return std::nullopt;
  std::string types;
  size_t i = 1;
  while (i < sig.size() && sig[i] != ')') {
    size_t start = i;
    while (i < sig.size() && sig[i] == '[') ++i;
    if (i >= sig.size()) return std::nullopt;
    if (sig[i] == 'L') {
      i = sig.find(';', i);
      if (i == std::string_view::npos) return std::nullopt;
    } else if (std::string_view("ZBCSIJFD").find(sig[i]) == std::string_view::npos) {
      return std::nullopt;
    }
    ++i;
    types += (sig[start] == '[') ? 'L' : sig[start];
  }
  if (i >= sig.size()) return std::nullopt;
  return types;
}

// Modified UTF-8 as the JVM accepts it: 1- to 3-byte forms, NUL only as C0 80,
// supplementary characters only as surrogate pairs of 3-byte forms.
std::optional<std::string> modified_utf8_error(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  char buf[96];
  while (p[i] != 0) {
    unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    if (b >= 0xC0 && b <= 0xDF)
      len = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      len = 3;
    else {
      std::snprintf(buf, sizeof buf, "byte 0x%02X at offset %zu starts no modified UTF-8 sequence%s", b, i,
                    b >= 0xF0 ? " (4-byte forms are not modified UTF-8)" : "");
      return buf;
    }
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        std::snprintf(buf, sizeof buf, "sequence at offset %zu lacks continuation byte %zu", i, k);
        return buf;
      }
    }
    if (len == 2 && b < 0xC2 && !(b == 0xC0 && p[i + 1] == 0x80)) {
      std::snprintf(buf, sizeof buf, "overlong 2-byte form at offset %zu", i);
      return buf;
    }
    if (len == 3 && b == 0xE0 && p[i + 1] < 0xA0) {
      std::snprintf(buf, sizeof buf, "overlong 3-byte form at offset %zu", i);
      return buf;
    }
    i += len;
  }
  return std::nullopt;
}

// Number of UTF-16 units of valid modified UTF-8.
jsize utf16_length(const std::string& text) {
  jsize n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

const std::set<std::string, std::less<>> kAllowedWhilePending = {"ExceptionOccurred",
                                                                 "ExceptionDescribe",
                                                                 "ExceptionClear",
                                                                 "ExceptionCheck",
                                                                 "ReleaseStringChars",
                                                                 "ReleaseStringUTFChars",
                                                                 "ReleaseStringCritical",
                                                                 "ReleaseBooleanArrayElements",
                                                                 "ReleaseByteArrayElements",
                                                                 "ReleaseCharArrayElements",
                                                                 "ReleaseShortArrayElements",
                                                                 "ReleaseIntArrayElements",
                                                                 "ReleaseLongArrayElements",
                                                                 "ReleaseFloatArrayElements",
                                                                 "ReleaseDoubleArrayElements",
                                                                 "ReleasePrimitiveArrayCritical",
                                                                 "DeleteLocalRef",
                                                                 "DeleteGlobalRef",
                                                                 "DeleteWeakGlobalRef",
                                                                 "MonitorExit",
                                                                 "PushLocalFrame",
                                                                 "PopLocalFrame"};

constexpr uintptr_t kRefTag = 0x8;
constexpr int kRefShift = 4;

}  // namespace

// ---------------------------------------------------------------------------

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

  std::vector<Ref> refs{Ref{}};  // index 0 is never handed out
  std::vector<Frame> frames{Frame{{}, INT_MAX}};
  int local_capacity = 16;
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

  void violation(std::string_view fn, const std::string& what) {
    violations.push_back(std::string(fn) + ": " + what);
  }

  // Every JNI entry point starts here.
  void enter(const char* fn) {
    log.emplace_back(fn);
    ++counts[fn];
    if (pending && !kAllowedWhilePending.count(std::string_view(fn))) {
      violation(fn, "called while " + pending->cls->name + " is pending");
    }
  }

  bool injected_failure(Op op) {
    auto it = injections.find(op);
    if (it == injections.end()) return false;
    Injection& inj = it->second;
    if (inj.after > 0) {
      --inj.after;
      return false;
    }
    if (inj.count == 0) return false;
    if (inj.count > 0) --inj.count;
    return true;
  }

  // --- classes ---
  Class* find_class(std::string_view name) {
    auto it = classes.find(name);
    if (it != classes.end()) return it->second;
    if (!name.empty() && name[0] == '[') return array_class_for_name(name);
    return nullptr;
  }

  Class* array_class_for_name(std::string_view name) {
    std::string_view inner = name.substr(1);
    Class* element = nullptr;
    if (inner.size() > 2 && inner.front() == 'L' && inner.back() == ';') {
      element = find_class(inner.substr(1, inner.size() - 2));
    } else if (!inner.empty() && inner.front() == '[') {
      element = find_class(inner);
    }
    if (!element) return nullptr;
    return array_class(element);
  }

  Class* array_class(Class* element) {
    std::string name = element->name[0] == '[' ? "[" + element->name : "[L" + element->name + ";";
    auto it = classes.find(name);
    if (it != classes.end()) return it->second;
    Class* cls = add_class(name, classes.at("java/lang/Object"));
    cls->element = element;
    return cls;
  }

  Class* add_class(std::string_view name, Class* super) {
    auto cls = std::make_unique<Class>();
    cls->name = std::string(name);
    cls->super = super;
    auto mirror = std::make_shared<Object>();
    mirror->kind = Kind::ClassMirror;
    mirror->mirror_of = cls.get();
    cls->mirror = mirror;
    Class* raw = cls.get();
    all_classes.push_back(std::move(cls));
    classes[raw->name] = raw;
    auto klass = classes.find("java/lang/Class");
    for (auto& c : all_classes) {
      if (klass != classes.end() && !c->mirror->cls) c->mirror->cls = klass->second;
    }
    return raw;
  }

  static bool is_subclass(const Class* cls, const Class* of) {
    for (const Class* c = cls; c; c = c->super) {
      if (c == of) return true;
    }
    return false;
  }

  // Whether a value of `obj` may be stored where `type` (a JNI type signature) is expected.
  bool assignable(const Object* obj, std::string_view type) {
    if (!obj) return true;
    Class* target = nullptr;
    if (type.size() > 2 && type.front() == 'L') {
      target = find_class(type.substr(1, type.size() - 2));
    } else if (!type.empty() && type.front() == '[') {
      target = find_class(type);
    }
    if (!target) return false;
    if (target->name == "java/lang/Object") return true;
    return is_subclass(obj->cls, target);
  }

  Field* lookup_field(Class* cls, std::string_view name, std::string_view sig) {
    for (Class* c = cls; c; c = c->super) {
      for (auto& f : c->fields) {
        if (!f->removed && f->name == name && f->signature == sig) return f.get();
      }
    }
    return nullptr;
  }

  Field* field_by_name(Class* cls, std::string_view name) {
    for (Class* c = cls; c; c = c->super) {
      for (auto& f : c->fields) {
        if (f->name == name) return f.get();
      }
    }
    return nullptr;
  }

  // --- references ---
  jobject make_ref(std::shared_ptr<Object> obj, RefKind kind) {
    if (!obj) return nullptr;
    Ref ref;
    ref.obj = std::move(obj);
    ref.kind = kind;
    size_t index = refs.size();
    if (kind == RefKind::Local) {
      Frame& frame = frames.back();
      ref.frame = frames.size() - 1;
      frame.locals.push_back(index);
      ++frame.live;
      if (call_depth > 0) {
        int live = 0;
        for (size_t f = 1; f < frames.size(); ++f) live += frames[f].live;
        last_peak = std::max(last_peak, live);
      }
      if (frame.live > frame.capacity && !frame.over_capacity_reported) {
        frame.over_capacity_reported = true;
        violation(log.empty() ? "?" : log.back(),
                  "local references exceed the frame's capacity of " + std::to_string(frame.capacity));
      }
    }
    refs.push_back(std::move(ref));
    return reinterpret_cast<jobject>((static_cast<uintptr_t>(index) << kRefShift) | kRefTag);
  }

  jobject local(std::shared_ptr<Object> obj) { return make_ref(std::move(obj), RefKind::Local); }

  // The ref's index, or 0 (with a violation) when `ref` was never handed out.
  size_t index_of(jobject ref, std::string_view fn) {
    auto bits = reinterpret_cast<uintptr_t>(ref);
    size_t index = static_cast<size_t>(bits >> kRefShift);
    if ((bits & ((uintptr_t{1} << kRefShift) - 1)) != kRefTag || index == 0 || index >= refs.size()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%p is not a JNI reference", static_cast<void*>(ref));
      violation(fn, buf);
      return 0;
    }
    return index;
  }

  // The object behind a reference; null for a null ref. A dead or foreign ref is a violation.
  Object* resolve(jobject ref, std::string_view fn) {
    if (!ref) return nullptr;
    size_t index = index_of(ref, fn);
    if (index == 0) return nullptr;
    Ref& r = refs[index];
    if (!r.alive) {
      violation(fn, std::string("uses a ") + (r.kind == RefKind::Local ? "local" : "global") + " reference " +
                        r.fate);
      return nullptr;
    }
    return r.obj.get();
  }

  std::shared_ptr<Object> resolve_shared(jobject ref, std::string_view fn) {
    if (!resolve(ref, fn)) return nullptr;
    return refs[index_of(ref, fn)].obj;
  }

  // A non-null object of the given kind, or null with a violation.
  Object* need(jobject ref, std::string_view fn, std::string_view what) {
    if (!ref) {
      violation(fn, std::string(what) + " is null");
      return nullptr;
    }
    return resolve(ref, fn);
  }

  Class* need_class(jclass ref, std::string_view fn) {
    Object* obj = need(ref, fn, "the class");
    if (!obj) return nullptr;
    if (obj->kind != Kind::ClassMirror) {
      violation(fn, "the class argument is an object of " + obj->cls->name + ", not a class");
      return nullptr;
    }
    return obj->mirror_of;
  }

  void kill(size_t index, const char* fate) {
    Ref& r = refs[index];
    if (!r.alive) return;
    r.alive = false;
    r.fate = fate;
    if (r.kind == RefKind::Local && r.frame < frames.size()) --frames[r.frame].live;
  }

  int live_globals() const {
    int n = 0;
    for (const Ref& r : refs) n += (r.alive && r.kind == RefKind::Global && r.obj) ? 1 : 0;
    return n;
  }

  // Frees the locals of the top frame; returns how many were still alive.
  int pop_frame(const char* fate) {
    int alive = 0;
    for (size_t index : frames.back().locals) {
      if (refs[index].alive) {
        ++alive;
        kill(index, fate);
      }
    }
    frames.pop_back();
    return alive;
  }

  void move_to_frame(size_t index, size_t frame) {
    Ref& r = refs[index];
    auto& from = frames[r.frame].locals;
    from.erase(std::remove(from.begin(), from.end(), index), from.end());
    --frames[r.frame].live;
    r.frame = frame;
    frames[frame].locals.push_back(index);
    ++frames[frame].live;
  }

  // --- exceptions ---
  void raise(const char* cls_name, std::string message) {
    auto ex = std::make_shared<Object>();
    ex->cls = find_class(cls_name);
    ex->text = std::move(message);
    pending = std::move(ex);
  }

  // --- objects ---
  std::shared_ptr<Object> new_instance(Class* cls) {
    auto obj = std::make_shared<Object>();
    obj->cls = cls;
    return obj;
  }

  std::shared_ptr<Object> new_string(std::string text) {
    auto obj = std::make_shared<Object>();
    obj->kind = Kind::String;
    obj->cls = classes.at("java/lang/String");
    obj->text = std::move(text);
    return obj;
  }

  std::shared_ptr<Object> new_buffer(void* address, jlong capacity, bool direct) {
    auto obj = std::make_shared<Object>();
    obj->kind = Kind::Buffer;
    obj->cls = classes.at(direct ? "java/nio/DirectByteBuffer" : "java/nio/HeapByteBuffer");
    obj->address = address;
    obj->capacity = capacity;
    obj->direct = direct;
    return obj;
  }

  // --- fields ---
  // Checks a field id against the object and the accessor's type; null when unusable.
  Field* check_field(Object* obj, jfieldID id, char type, std::string_view fn) {
    auto* field = reinterpret_cast<Field*>(id);
    if (!id || !field_ids.count(field)) {
      violation(fn, "invalid field id");
      return nullptr;
    }
    if (!obj) return nullptr;
    if (!is_subclass(obj->cls, field->owner)) {
      violation(
          fn, "field " + field->owner->name + "." + field->name + " used on an object of " + obj->cls->name);
      return nullptr;
    }
    char actual = is_reference_type(field->signature[0]) ? 'L' : field->signature[0];
    if (actual != type) {
      violation(fn, "field " + field->name + " has signature " + field->signature);
      return nullptr;
    }
    return field;
  }

  void store(Object* obj, Field* field, Value value) {
    obj->values[field] = std::move(value);
    obj->writes.push_back(field->name);
  }

  // --- construction ---
  jobject construct(jclass clazz, jmethodID id, const std::vector<jvalue>& args, const char* fn) {
    Class* cls = need_class(clazz, fn);
    auto* ctor = reinterpret_cast<Constructor*>(id);
    if (!id || !method_ids.count(ctor)) {
      violation(fn, "invalid method id");
      return nullptr;
    }
    if (!cls) return nullptr;
    if (ctor->owner != cls) {
      violation(fn, "constructor of " + ctor->owner->name + " used to make a " + cls->name);
      return nullptr;
    }
    if (injected_failure(Op::NewObject)) {
      raise("java/lang/OutOfMemoryError", "Java heap space");
      return nullptr;
    }
    auto obj = new_instance(cls);
    obj->constructed_with = ctor->signature;
    std::string types = parameter_types(ctor->signature).value_or("");
    for (size_t i = 0; i < ctor->assigns.size() && i < args.size() && i < types.size(); ++i) {
      Field* field = field_by_name(cls, ctor->assigns[i]);
      if (!field) continue;
      Value v;
      if (types[i] == 'L') {
        v.ref = resolve_shared(args[i].l, fn);
      } else {
        v.primitive = args[i];
      }
      store(obj.get(), field, std::move(v));
    }
    return local(std::move(obj));
  }

  std::vector<jvalue> read_args(jmethodID id, va_list ap) {
    std::vector<jvalue> args;
    auto* ctor = reinterpret_cast<Constructor*>(id);
    if (!id || !method_ids.count(ctor)) return args;
    for (char t : parameter_types(ctor->signature).value_or("")) {
      jvalue v{};
      switch (t) {
        case 'Z':
          v.z = static_cast<jboolean>(va_arg(ap, int));
          break;
        case 'B':
          v.b = static_cast<jbyte>(va_arg(ap, int));
          break;
        case 'C':
          v.c = static_cast<jchar>(va_arg(ap, int));
          break;
        case 'S':
          v.s = static_cast<jshort>(va_arg(ap, int));
          break;
        case 'I':
          v.i = va_arg(ap, jint);
          break;
        case 'J':
          v.j = va_arg(ap, jlong);
          break;
        case 'F':
          v.f = static_cast<jfloat>(va_arg(ap, double));
          break;
        case 'D':
          v.d = va_arg(ap, double);
          break;
        default:
          v.l = va_arg(ap, jobject);
          break;
      }
      args.push_back(v);
    }
    return args;
  }

  // Test-side accessors report misuse as test failures, not as violations.
  Object* test_object(jobject ref, const char* what) {
    if (!ref) {
      ADD_FAILURE() << what << ": null object";
      return nullptr;
    }
    auto bits = reinterpret_cast<uintptr_t>(ref);
    size_t index = static_cast<size_t>(bits >> kRefShift);
    if ((bits & ((uintptr_t{1} << kRefShift) - 1)) != kRefTag || index == 0 || index >= refs.size()) {
      ADD_FAILURE() << what << ": not a JNI reference";
      return nullptr;
    }
    if (!refs[index].alive) {
      ADD_FAILURE() << what << ": reference " << refs[index].fate;
      return nullptr;
    }
    return refs[index].obj.get();
  }

  Field* test_field(Object* obj, std::string_view name, const char* what) {
    if (!obj) return nullptr;
    Field* f = field_by_name(obj->cls, name);
    if (!f) ADD_FAILURE() << what << ": " << obj->cls->name << " has no field " << name;
    return f;
  }

  const Value* test_value(jobject ref, std::string_view name, const char* what) {
    Object* obj = test_object(ref, what);
    Field* f = test_field(obj, name, what);
    if (!f) return nullptr;
    static const Value kDefault{};
    auto it = obj->values.find(f);
    return it == obj->values.end() ? &kDefault : &it->second;
  }
};

// ---------------------------------------------------------------------------
// The function table

namespace {
namespace slots {

using Impl = Vm::Impl;

#define ENTER(name)         \
  Impl& vm = Impl::of(env); \
  vm.enter(name)

jint JNICALL get_version(JNIEnv* env) {
  ENTER("GetVersion");
  return JNI_VERSION_10;
}

jclass JNICALL find_class(JNIEnv* env, const char* name) {
  ENTER("FindClass");
  if (!name) {
    vm.violation("FindClass", "name is null");
    return nullptr;
  }
  Class* cls = vm.find_class(name);
  if (vm.injected_failure(Op::FindClass) || !cls || cls->removed) {
    vm.raise("java/lang/NoClassDefFoundError", name);
    return nullptr;
  }
  return static_cast<jclass>(vm.local(cls->mirror));
}

jclass JNICALL get_superclass(JNIEnv* env, jclass sub) {
  ENTER("GetSuperclass");
  Class* cls = vm.need_class(sub, "GetSuperclass");
  if (!cls || !cls->super) return nullptr;
  return static_cast<jclass>(vm.local(cls->super->mirror));
}

jboolean JNICALL is_assignable_from(JNIEnv* env, jclass sub, jclass sup) {
  ENTER("IsAssignableFrom");
  Class* a = vm.need_class(sub, "IsAssignableFrom");
  Class* b = vm.need_class(sup, "IsAssignableFrom");
  return (a && b && Impl::is_subclass(a, b)) ? JNI_TRUE : JNI_FALSE;
}

jint JNICALL throw_object(JNIEnv* env, jthrowable obj) {
  ENTER("Throw");
  auto ex = vm.resolve_shared(obj, "Throw");
  if (!ex) {
    vm.violation("Throw", "the throwable is null");
    return -1;
  }
  vm.pending = ex;
  return 0;
}

jint JNICALL throw_new(JNIEnv* env, jclass clazz, const char* msg) {
  ENTER("ThrowNew");
  Class* cls = vm.need_class(clazz, "ThrowNew");
  if (!cls) return -1;
  auto ex = vm.new_instance(cls);
  ex->text = msg ? msg : "";
  vm.pending = std::move(ex);
  return 0;
}

jthrowable JNICALL exception_occurred(JNIEnv* env) {
  ENTER("ExceptionOccurred");
  return static_cast<jthrowable>(vm.local(vm.pending));
}

void JNICALL exception_describe(JNIEnv* env) {
  ENTER("ExceptionDescribe");
  if (vm.pending) {
    std::fprintf(stderr, "Exception in native: %s: %s\n", vm.pending->cls->name.c_str(),
                 vm.pending->text.c_str());
  }
}

void JNICALL exception_clear(JNIEnv* env) {
  ENTER("ExceptionClear");
  vm.pending.reset();
}

jboolean JNICALL exception_check(JNIEnv* env) {
  ENTER("ExceptionCheck");
  return vm.pending ? JNI_TRUE : JNI_FALSE;
}

jint JNICALL push_local_frame(JNIEnv* env, jint capacity) {
  ENTER("PushLocalFrame");
  if (capacity < 0) {
    vm.violation("PushLocalFrame", "negative capacity");
    return JNI_ERR;
  }
  Frame frame;
  frame.capacity = std::max(capacity, 16);
  frame.pushed = true;
  vm.frames.push_back(frame);
  return JNI_OK;
}

jobject JNICALL pop_local_frame(JNIEnv* env, jobject result) {
  ENTER("PopLocalFrame");
  if (!vm.frames.back().pushed) {
    vm.violation("PopLocalFrame", "no frame pushed by PushLocalFrame");
    return nullptr;
  }
  auto keep = vm.resolve_shared(result, "PopLocalFrame");
  vm.pop_frame("freed by PopLocalFrame");
  return vm.local(std::move(keep));
}

jobject JNICALL new_global_ref(JNIEnv* env, jobject ref) {
  ENTER("NewGlobalRef");
  auto obj = vm.resolve_shared(ref, "NewGlobalRef");
  if (!obj || vm.injected_failure(Op::NewGlobalRef)) return nullptr;
  return vm.make_ref(std::move(obj), RefKind::Global);
}

void JNICALL delete_global_ref(JNIEnv* env, jobject ref) {
  ENTER("DeleteGlobalRef");
  if (!ref) return;
  size_t index = vm.index_of(ref, "DeleteGlobalRef");
  if (index == 0) return;
  Ref& r = vm.refs[index];
  if (r.kind != RefKind::Global) {
    vm.violation("DeleteGlobalRef", "the reference is a local reference");
    return;
  }
  if (!r.alive) {
    vm.violation("DeleteGlobalRef", std::string("the reference was ") + r.fate);
    return;
  }
  vm.kill(index, "deleted by DeleteGlobalRef");
}

void JNICALL delete_local_ref(JNIEnv* env, jobject ref) {
  ENTER("DeleteLocalRef");
  if (!ref) return;
  size_t index = vm.index_of(ref, "DeleteLocalRef");
  if (index == 0) return;
  Ref& r = vm.refs[index];
  if (r.kind != RefKind::Local) {
    vm.violation("DeleteLocalRef", "the reference is a global reference");
    return;
  }
  if (!r.alive) {
    vm.violation("DeleteLocalRef", std::string("the reference was ") + r.fate);
    return;
  }
  vm.kill(index, "deleted by DeleteLocalRef");
}

jboolean JNICALL is_same_object(JNIEnv* env, jobject a, jobject b) {
  ENTER("IsSameObject");
  return vm.resolve(a, "IsSameObject") == vm.resolve(b, "IsSameObject") ? JNI_TRUE : JNI_FALSE;
}

jobject JNICALL new_local_ref(JNIEnv* env, jobject ref) {
  ENTER("NewLocalRef");
  return vm.local(vm.resolve_shared(ref, "NewLocalRef"));
}

jint JNICALL ensure_local_capacity(JNIEnv* env, jint capacity) {
  ENTER("EnsureLocalCapacity");
  if (capacity < 0) {
    vm.violation("EnsureLocalCapacity", "negative capacity");
    return JNI_ERR;
  }
  Frame& frame = vm.frames.back();
  frame.capacity = std::max(frame.capacity, frame.live + capacity);
  return JNI_OK;
}

jobject JNICALL alloc_object(JNIEnv* env, jclass clazz) {
  ENTER("AllocObject");
  Class* cls = vm.need_class(clazz, "AllocObject");
  if (!cls) return nullptr;
  if (vm.injected_failure(Op::AllocObject)) {
    vm.raise("java/lang/OutOfMemoryError", "Java heap space");
    return nullptr;
  }
  return vm.local(vm.new_instance(cls));
}

jobject JNICALL new_object(JNIEnv* env, jclass clazz, jmethodID id, ...) {
  ENTER("NewObject");
  va_list ap;
  va_start(ap, id);
  std::vector<jvalue> args = vm.read_args(id, ap);
  va_end(ap);
  return vm.construct(clazz, id, args, "NewObject");
}

jobject JNICALL new_object_v(JNIEnv* env, jclass clazz, jmethodID id, va_list ap) {
  ENTER("NewObjectV");
  va_list copy;
  va_copy(copy, ap);
  std::vector<jvalue> args = vm.read_args(id, copy);
  va_end(copy);
  return vm.construct(clazz, id, args, "NewObjectV");
}

jobject JNICALL new_object_a(JNIEnv* env, jclass clazz, jmethodID id, const jvalue* argv) {
  ENTER("NewObjectA");
  std::vector<jvalue> args;
  auto* ctor = reinterpret_cast<Constructor*>(id);
  if (id && vm.method_ids.count(ctor) && argv) {
    size_t n = parameter_types(ctor->signature).value_or("").size();
    args.assign(argv, argv + n);
  }
  return vm.construct(clazz, id, args, "NewObjectA");
}

jclass JNICALL get_object_class(JNIEnv* env, jobject obj) {
  ENTER("GetObjectClass");
  Object* o = vm.need(obj, "GetObjectClass", "the object");
  if (!o || vm.injected_failure(Op::GetObjectClass)) return nullptr;
  return static_cast<jclass>(vm.local(o->cls->mirror));
}

jboolean JNICALL is_instance_of(JNIEnv* env, jobject obj, jclass clazz) {
  ENTER("IsInstanceOf");
  Class* cls = vm.need_class(clazz, "IsInstanceOf");
  Object* o = vm.resolve(obj, "IsInstanceOf");
  if (!cls) return JNI_FALSE;
  return (!o || Impl::is_subclass(o->cls, cls)) ? JNI_TRUE : JNI_FALSE;
}

jmethodID JNICALL get_method_id(JNIEnv* env, jclass clazz, const char* name, const char* sig) {
  ENTER("GetMethodID");
  Class* cls = vm.need_class(clazz, "GetMethodID");
  if (!cls || !name || !sig) {
    if (cls) vm.violation("GetMethodID", "name or signature is null");
    return nullptr;
  }
  if (std::string_view(name) == "<init>") {
    for (auto& ctor : cls->constructors) {
      if (!ctor->removed && ctor->signature == sig) return reinterpret_cast<jmethodID>(ctor.get());
    }
  }
  vm.raise("java/lang/NoSuchMethodError", std::string(name) + sig);
  return nullptr;
}

jfieldID JNICALL get_field_id(JNIEnv* env, jclass clazz, const char* name, const char* sig) {
  ENTER("GetFieldID");
  Class* cls = vm.need_class(clazz, "GetFieldID");
  if (!cls || !name || !sig) {
    if (cls) vm.violation("GetFieldID", "name or signature is null");
    return nullptr;
  }
  Field* field = vm.lookup_field(cls, name, sig);
  if (!field) {
    vm.raise("java/lang/NoSuchFieldError", name);
    return nullptr;
  }
  return reinterpret_cast<jfieldID>(field);
}

template <class T>
T& member(jvalue& v) {
  if constexpr (std::is_same_v<T, jboolean>)
    return v.z;
  else if constexpr (std::is_same_v<T, jbyte>)
    return v.b;
  else if constexpr (std::is_same_v<T, jchar>)
    return v.c;
  else if constexpr (std::is_same_v<T, jshort>)
    return v.s;
  else if constexpr (std::is_same_v<T, jint>)
    return v.i;
  else if constexpr (std::is_same_v<T, jlong>)
    return v.j;
  else if constexpr (std::is_same_v<T, jfloat>)
    return v.f;
  else
    return v.d;
}

template <class T, char Type>
struct FieldAccess {
  static const char* get_name() {
    switch (Type) {
      case 'Z':
        return "GetBooleanField";
      case 'B':
        return "GetByteField";
      case 'C':
        return "GetCharField";
      case 'S':
        return "GetShortField";
      case 'I':
        return "GetIntField";
      case 'J':
        return "GetLongField";
      case 'F':
        return "GetFloatField";
      default:
        return "GetDoubleField";
    }
  }
  static const char* set_name() {
    switch (Type) {
      case 'Z':
        return "SetBooleanField";
      case 'B':
        return "SetByteField";
      case 'C':
        return "SetCharField";
      case 'S':
        return "SetShortField";
      case 'I':
        return "SetIntField";
      case 'J':
        return "SetLongField";
      case 'F':
        return "SetFloatField";
      default:
        return "SetDoubleField";
    }
  }
  static T JNICALL get(JNIEnv* env, jobject obj, jfieldID id) {
    ENTER(get_name());
    Object* o = vm.need(obj, get_name(), "the object");
    Field* f = vm.check_field(o, id, Type, get_name());
    if (!f) return T{};
    auto it = o->values.find(f);
    if (it == o->values.end()) return T{};
    return member<T>(it->second.primitive);
  }
  static void JNICALL set(JNIEnv* env, jobject obj, jfieldID id, T value) {
    ENTER(set_name());
    Object* o = vm.need(obj, set_name(), "the object");
    Field* f = vm.check_field(o, id, Type, set_name());
    if (!f) return;
    Value v;
    member<T>(v.primitive) = value;
    vm.store(o, f, std::move(v));
  }
};

jobject JNICALL get_object_field(JNIEnv* env, jobject obj, jfieldID id) {
  ENTER("GetObjectField");
  Object* o = vm.need(obj, "GetObjectField", "the object");
  Field* f = vm.check_field(o, id, 'L', "GetObjectField");
  if (!f) return nullptr;
  auto it = o->values.find(f);
  return it == o->values.end() ? nullptr : vm.local(it->second.ref);
}

void JNICALL set_object_field(JNIEnv* env, jobject obj, jfieldID id, jobject value) {
  ENTER("SetObjectField");
  Object* o = vm.need(obj, "SetObjectField", "the object");
  Field* f = vm.check_field(o, id, 'L', "SetObjectField");
  auto v = vm.resolve_shared(value, "SetObjectField");
  if (!f) return;
  if (!vm.assignable(v.get(), f->signature)) {
    vm.violation("SetObjectField",
                 "a " + v->cls->name + " stored in field " + f->name + " of type " + f->signature);
    return;
  }
  Value stored;
  stored.ref = std::move(v);
  vm.store(o, f, std::move(stored));
}

jstring JNICALL new_string_utf(JNIEnv* env, const char* bytes) {
  ENTER("NewStringUTF");
  if (!bytes) {
    vm.violation("NewStringUTF", "the text is null");
    return nullptr;
  }
  if (auto error = modified_utf8_error(bytes)) {
    vm.violation("NewStringUTF", "not modified UTF-8: " + *error);
  }
  if (vm.injected_failure(Op::NewStringUTF)) {
    vm.raise("java/lang/OutOfMemoryError", "Java heap space");
    return nullptr;
  }
  return static_cast<jstring>(vm.local(vm.new_string(bytes)));
}

Object* need_string(Impl& vm, jstring str, const char* fn) {
  Object* o = vm.need(str, fn, "the string");
  if (o && o->kind != Kind::String) {
    vm.violation(fn, "the argument is a " + o->cls->name + ", not a String");
    return nullptr;
  }
  return o;
}

jsize JNICALL get_string_length(JNIEnv* env, jstring str) {
  ENTER("GetStringLength");
  Object* o = need_string(vm, str, "GetStringLength");
  return o ? utf16_length(o->text) : 0;
}

jsize JNICALL get_string_utf_length(JNIEnv* env, jstring str) {
  ENTER("GetStringUTFLength");
  Object* o = need_string(vm, str, "GetStringUTFLength");
  return o ? static_cast<jsize>(o->text.size()) : 0;
}

const char* JNICALL get_string_utf_chars(JNIEnv* env, jstring str, jboolean* is_copy) {
  ENTER("GetStringUTFChars");
  Object* o = need_string(vm, str, "GetStringUTFChars");
  if (!o) return nullptr;
  if (vm.injected_failure(Op::GetStringUTFChars)) {
    vm.raise("java/lang/OutOfMemoryError", "Java heap space");
    return nullptr;
  }
  auto* copy = static_cast<char*>(std::malloc(o->text.size() + 1));
  std::memcpy(copy, o->text.c_str(), o->text.size() + 1);
  vm.chars[copy] = OutstandingChars{o, vm.call_depth};
  if (is_copy) *is_copy = JNI_TRUE;
  return copy;
}

void JNICALL release_string_utf_chars(JNIEnv* env, jstring str, const char* chars) {
  ENTER("ReleaseStringUTFChars");
  Object* o = vm.resolve(str, "ReleaseStringUTFChars");
  auto it = vm.chars.find(chars);
  if (it == vm.chars.end()) {
    vm.violation("ReleaseStringUTFChars", "the characters were not handed out by GetStringUTFChars");
    return;
  }
  if (o && it->second.string != o) {
    vm.violation("ReleaseStringUTFChars", "the characters belong to another string");
  }
  std::free(const_cast<char*>(it->first));
  vm.chars.erase(it);
}

jsize JNICALL get_array_length(JNIEnv* env, jarray array) {
  ENTER("GetArrayLength");
  Object* o = vm.need(array, "GetArrayLength", "the array");
  if (!o) return 0;
  if (o->kind != Kind::Array) {
    vm.violation("GetArrayLength", "the argument is a " + o->cls->name + ", not an array");
    return 0;
  }
  return static_cast<jsize>(o->items.size());
}

jobjectArray JNICALL new_object_array(JNIEnv* env, jsize length, jclass element_class, jobject initial) {
  ENTER("NewObjectArray");
  Class* element = vm.need_class(element_class, "NewObjectArray");
  auto init = vm.resolve_shared(initial, "NewObjectArray");
  if (!element) return nullptr;
  if (length < 0) {
    vm.raise("java/lang/NegativeArraySizeException", std::to_string(length));
    return nullptr;
  }
  if (init && !Impl::is_subclass(init->cls, element) && element->name != "java/lang/Object") {
    vm.raise("java/lang/ArrayStoreException", init->cls->name);
    return nullptr;
  }
  if (vm.injected_failure(Op::NewObjectArray)) {
    vm.raise("java/lang/OutOfMemoryError", "Java heap space");
    return nullptr;
  }
  auto arr = std::make_shared<Object>();
  arr->kind = Kind::Array;
  arr->cls = vm.array_class(element);
  arr->items.assign(static_cast<size_t>(length), init);
  return static_cast<jobjectArray>(vm.local(std::move(arr)));
}

Object* need_array(Impl& vm, jobjectArray array, jsize index, const char* fn) {
  Object* o = vm.need(array, fn, "the array");
  if (!o) return nullptr;
  if (o->kind != Kind::Array) {
    vm.violation(fn, "the argument is a " + o->cls->name + ", not an array");
    return nullptr;
  }
  if (index < 0 || static_cast<size_t>(index) >= o->items.size()) {
    vm.raise(
        "java/lang/ArrayIndexOutOfBoundsException",
        "Index " + std::to_string(index) + " out of bounds for length " + std::to_string(o->items.size()));
    return nullptr;
  }
  return o;
}

jobject JNICALL get_object_array_element(JNIEnv* env, jobjectArray array, jsize index) {
  ENTER("GetObjectArrayElement");
  Object* o = need_array(vm, array, index, "GetObjectArrayElement");
  return o ? vm.local(o->items[static_cast<size_t>(index)]) : nullptr;
}

void JNICALL set_object_array_element(JNIEnv* env, jobjectArray array, jsize index, jobject value) {
  ENTER("SetObjectArrayElement");
  auto v = vm.resolve_shared(value, "SetObjectArrayElement");
  Object* o = need_array(vm, array, index, "SetObjectArrayElement");
  if (!o) return;
  if (v && !Impl::is_subclass(v->cls, o->cls->element) && o->cls->element->name != "java/lang/Object") {
    vm.raise("java/lang/ArrayStoreException", v->cls->name);
    return;
  }
  o->items[static_cast<size_t>(index)] = std::move(v);
}

jobject JNICALL new_direct_byte_buffer(JNIEnv* env, void* address, jlong capacity) {
  ENTER("NewDirectByteBuffer");
  if (!address && capacity > 0) {
    vm.violation("NewDirectByteBuffer", "null address with a capacity of " + std::to_string(capacity));
  }
  if (capacity < 0 || capacity > INT_MAX) {
    vm.raise("java/lang/IllegalArgumentException", "capacity " + std::to_string(capacity));
    return nullptr;
  }
  if (vm.injected_failure(Op::NewDirectByteBuffer)) {
    vm.raise("java/lang/OutOfMemoryError", "Java heap space");
    return nullptr;
  }
  return vm.local(vm.new_buffer(address, capacity, true));
}

void* JNICALL get_direct_buffer_address(JNIEnv* env, jobject buf) {
  ENTER("GetDirectBufferAddress");
  Object* o = vm.resolve(buf, "GetDirectBufferAddress");
  return (o && o->kind == Kind::Buffer && o->direct) ? o->address : nullptr;
}

jlong JNICALL get_direct_buffer_capacity(JNIEnv* env, jobject buf) {
  ENTER("GetDirectBufferCapacity");
  Object* o = vm.resolve(buf, "GetDirectBufferCapacity");
  return (o && o->kind == Kind::Buffer && o->direct) ? o->capacity : -1;
}

jobjectRefType JNICALL get_object_ref_type(JNIEnv* env, jobject obj) {
  ENTER("GetObjectRefType");
  auto bits = reinterpret_cast<uintptr_t>(obj);
  size_t index = static_cast<size_t>(bits >> kRefShift);
  if (!obj || (bits & ((uintptr_t{1} << kRefShift) - 1)) != kRefTag || index == 0 ||
      index >= vm.refs.size() || !vm.refs[index].alive) {
    return JNIInvalidRefType;
  }
  return vm.refs[index].kind == RefKind::Local ? JNILocalRefType : JNIGlobalRefType;
}

#undef ENTER

}  // namespace slots

// --- traps for every other slot ---

constexpr const char* kSlotNames[] = {
#define JNI_SLOT(name) #name,
#include "jni_slots.inc"
#undef JNI_SLOT
};
constexpr size_t kSlotCount = sizeof(kSlotNames) / sizeof(kSlotNames[0]);
static_assert(sizeof(JNINativeInterface_) == kSlotCount * sizeof(void*),
              "jni_slots.inc does not match this jni.h");

[[noreturn]] void die() {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef _WIN32
  // abort() could hand the process to the system's crash reporting; end it plainly.
  std::_Exit(3);
#else
  std::abort();
#endif
}

template <size_t N>
void JNICALL trap() {
  std::fprintf(stderr, "JNI function %s is not implemented by the JNIEnv stand-in\n", kSlotNames[N]);
  die();
}

using TrapFn = void(JNICALL*)();

template <size_t... N>
constexpr std::array<TrapFn, sizeof...(N)> make_traps(std::index_sequence<N...>) {
  return {&trap<N>...};
}

constexpr auto kTraps = make_traps(std::make_index_sequence<kSlotCount>{});

}  // namespace

Vm::Impl::Impl() {
  // Every slot but the four reserved ones starts as a trap that names itself.
  auto* slots = reinterpret_cast<unsigned char*>(&table);
  for (size_t i = 4; i < kSlotCount; ++i) {
    std::memcpy(slots + i * sizeof(void*), &kTraps[i], sizeof(void*));
  }
  table.GetVersion = slots::get_version;
  table.FindClass = slots::find_class;
  table.GetSuperclass = slots::get_superclass;
  table.IsAssignableFrom = slots::is_assignable_from;
  table.Throw = slots::throw_object;
  table.ThrowNew = slots::throw_new;
  table.ExceptionOccurred = slots::exception_occurred;
  table.ExceptionDescribe = slots::exception_describe;
  table.ExceptionClear = slots::exception_clear;
  table.ExceptionCheck = slots::exception_check;
  table.PushLocalFrame = slots::push_local_frame;
  table.PopLocalFrame = slots::pop_local_frame;
  table.NewGlobalRef = slots::new_global_ref;
  table.DeleteGlobalRef = slots::delete_global_ref;
  table.DeleteLocalRef = slots::delete_local_ref;
  table.IsSameObject = slots::is_same_object;
  table.NewLocalRef = slots::new_local_ref;
  table.EnsureLocalCapacity = slots::ensure_local_capacity;
  table.AllocObject = slots::alloc_object;
  table.NewObject = slots::new_object;
  table.NewObjectV = slots::new_object_v;
  table.NewObjectA = slots::new_object_a;
  table.GetObjectClass = slots::get_object_class;
  table.IsInstanceOf = slots::is_instance_of;
  table.GetMethodID = slots::get_method_id;
  table.GetFieldID = slots::get_field_id;
  table.GetObjectField = slots::get_object_field;
  table.GetBooleanField = slots::FieldAccess<jboolean, 'Z'>::get;
  table.GetByteField = slots::FieldAccess<jbyte, 'B'>::get;
  table.GetCharField = slots::FieldAccess<jchar, 'C'>::get;
  table.GetShortField = slots::FieldAccess<jshort, 'S'>::get;
  table.GetIntField = slots::FieldAccess<jint, 'I'>::get;
  table.GetLongField = slots::FieldAccess<jlong, 'J'>::get;
  table.GetFloatField = slots::FieldAccess<jfloat, 'F'>::get;
  table.GetDoubleField = slots::FieldAccess<jdouble, 'D'>::get;
  table.SetObjectField = slots::set_object_field;
  table.SetBooleanField = slots::FieldAccess<jboolean, 'Z'>::set;
  table.SetByteField = slots::FieldAccess<jbyte, 'B'>::set;
  table.SetCharField = slots::FieldAccess<jchar, 'C'>::set;
  table.SetShortField = slots::FieldAccess<jshort, 'S'>::set;
  table.SetIntField = slots::FieldAccess<jint, 'I'>::set;
  table.SetLongField = slots::FieldAccess<jlong, 'J'>::set;
  table.SetFloatField = slots::FieldAccess<jfloat, 'F'>::set;
  table.SetDoubleField = slots::FieldAccess<jdouble, 'D'>::set;
  table.GetStringLength = slots::get_string_length;
  table.GetStringUTFLength = slots::get_string_utf_length;
  table.GetStringUTFChars = slots::get_string_utf_chars;
  table.ReleaseStringUTFChars = slots::release_string_utf_chars;
  table.GetArrayLength = slots::get_array_length;
  table.NewObjectArray = slots::new_object_array;
  table.GetObjectArrayElement = slots::get_object_array_element;
  table.SetObjectArrayElement = slots::set_object_array_element;
  table.NewStringUTF = slots::new_string_utf;
  table.NewDirectByteBuffer = slots::new_direct_byte_buffer;
  table.GetDirectBufferAddress = slots::get_direct_buffer_address;
  table.GetDirectBufferCapacity = slots::get_direct_buffer_capacity;
  table.GetObjectRefType = slots::get_object_ref_type;

  block.env.functions = &table;
  block.impl = this;

  Class* object = add_class("java/lang/Object", nullptr);
  add_class("java/lang/Class", object);
  add_class("java/lang/String", object);
  Class* buffer = add_class("java/nio/Buffer", object);
  Class* byte_buffer = add_class("java/nio/ByteBuffer", buffer);
  add_class("java/nio/DirectByteBuffer", byte_buffer);
  add_class("java/nio/HeapByteBuffer", byte_buffer);
  Class* throwable = add_class("java/lang/Throwable", object);
  for (const char* name :
       {"java/lang/NoClassDefFoundError", "java/lang/NoSuchFieldError", "java/lang/NoSuchMethodError",
        "java/lang/OutOfMemoryError", "java/lang/IllegalArgumentException",
        "java/lang/ArrayIndexOutOfBoundsException", "java/lang/ArrayStoreException",
        "java/lang/NegativeArraySizeException", "java/lang/RuntimeException"}) {
    add_class(name, throwable);
  }
  for (auto& c : all_classes)
    c->constructors.push_back(std::make_unique<Constructor>(Constructor{c.get(), "()V", {}}));
  for (auto& c : all_classes) method_ids.insert(c->constructors.back().get());
}

// ---------------------------------------------------------------------------
// Vm

Vm::Vm() : impl_(std::make_unique<Impl>()) {}

Vm::~Vm() {
  for (auto& [chars, owner] : impl_->chars) std::free(const_cast<char*>(chars));
}

JNIEnv* Vm::env() { return &impl_->block.env; }

void Vm::declare_class(std::string_view name, std::vector<FieldSpec> fields,
                       std::vector<ConstructorSpec> constructors, std::string_view super) {
  Class* parent = impl_->find_class(super.empty() ? "java/lang/Object" : super);
  if (!parent) {
    ADD_FAILURE() << "declare_class " << name << ": superclass " << super << " is not declared";
    parent = impl_->find_class("java/lang/Object");
  }
  Class* cls = impl_->add_class(name, parent);
  for (auto& f : fields) {
    auto field = std::make_unique<Field>(Field{cls, std::move(f.name), std::move(f.signature)});
    impl_->field_ids.insert(field.get());
    cls->fields.push_back(std::move(field));
  }
  for (auto& c : constructors) {
    if (!parameter_types(c.signature))
      ADD_FAILURE() << "declare_class " << name << ": bad signature " << c.signature;
    auto ctor = std::make_unique<Constructor>(Constructor{cls, std::move(c.signature), std::move(c.assigns)});
    impl_->method_ids.insert(ctor.get());
    cls->constructors.push_back(std::move(ctor));
  }
}

void Vm::remove_class(std::string_view name) {
  if (Class* cls = impl_->find_class(name)) {
    cls->removed = true;
  } else {
    ADD_FAILURE() << "remove_class: " << name << " is not declared";
  }
}

void Vm::remove_field(std::string_view cls, std::string_view field) {
  Class* c = impl_->find_class(cls);
  Field* f = c ? impl_->field_by_name(c, field) : nullptr;
  if (!f) {
    ADD_FAILURE() << "remove_field: " << cls << "." << field << " is not declared";
    return;
  }
  f->removed = true;
}

void Vm::remove_constructor(std::string_view cls, std::string_view signature) {
  Class* c = impl_->find_class(cls);
  if (c) {
    for (auto& ctor : c->constructors) {
      if (ctor->signature == signature) {
        ctor->removed = true;
        return;
      }
    }
  }
  ADD_FAILURE() << "remove_constructor: " << cls << " has no constructor " << signature;
}

void Vm::fail(Op op, int count, int after) { impl_->injections[op] = Injection{after, count}; }

void Vm::begin_call() {
  Impl& vm = *impl_;
  if (vm.pending) {
    vm.violation("(test)",
                 "native called with " + vm.pending->cls->name + " pending; clear_exception() first");
  }
  ++vm.call_depth;
  Frame frame;
  frame.capacity = vm.local_capacity;
  vm.frames.push_back(frame);
  vm.last_peak = 0;
}

void Vm::end_call(jobject result) {
  Impl& vm = *impl_;
  size_t call_frame = vm.frames.size() - 1;
  while (vm.frames.size() > 1 && vm.frames.back().pushed) {
    vm.violation("(return)", "the native returned without PopLocalFrame");
    vm.pop_frame("freed when the native returned");
    call_frame = vm.frames.size() - 1;
  }
  if (result) {
    size_t index = vm.index_of(result, "(return)");
    if (index != 0 && !vm.refs[index].alive) {
      vm.violation("(return)", std::string("the native returned a reference ") + vm.refs[index].fate);
    } else if (index != 0 && vm.refs[index].kind == RefKind::Local && vm.refs[index].frame == call_frame) {
      vm.move_to_frame(index, call_frame - 1);
    }
  }
  vm.last_leaked = vm.pop_frame("freed when the native that made it returned");
  for (auto it = vm.chars.begin(); it != vm.chars.end();) {
    if (it->second.call_depth == vm.call_depth) {
      vm.violation("(return)", "GetStringUTFChars result not released: \"" + std::string(it->first) + "\"");
      std::free(const_cast<char*>(it->first));
      it = vm.chars.erase(it);
    } else {
      ++it;
    }
  }
  --vm.call_depth;
}

int Vm::leaked_locals() const { return impl_->last_leaked; }
int Vm::peak_locals() const { return impl_->last_peak; }
int Vm::test_locals() const { return impl_->frames.front().live; }
int Vm::global_refs() const { return impl_->live_globals(); }

jclass Vm::class_ref(std::string_view name) {
  Class* cls = impl_->find_class(name);
  if (!cls) {
    ADD_FAILURE() << "class_ref: " << name << " is not declared";
    return nullptr;
  }
  return static_cast<jclass>(impl_->local(cls->mirror));
}

jobject Vm::new_object(std::string_view cls) {
  Class* c = impl_->find_class(cls);
  if (!c) {
    ADD_FAILURE() << "new_object: " << cls << " is not declared";
    return nullptr;
  }
  return impl_->local(impl_->new_instance(c));
}

jstring Vm::new_string(std::string_view modified_utf8) {
  return static_cast<jstring>(impl_->local(impl_->new_string(std::string(modified_utf8))));
}

jobject Vm::new_direct_buffer(void* address, jlong capacity) {
  return impl_->local(impl_->new_buffer(address, capacity, true));
}

jobject Vm::new_heap_buffer(jlong capacity) {
  return impl_->local(impl_->new_buffer(nullptr, capacity, false));
}

jobjectArray Vm::new_string_array(const std::vector<std::optional<std::string>>& items) {
  auto arr = std::make_shared<Object>();
  arr->kind = Kind::Array;
  arr->cls = impl_->array_class(impl_->classes.at("java/lang/String"));
  for (const auto& item : items) arr->items.push_back(item ? impl_->new_string(*item) : nullptr);
  return static_cast<jobjectArray>(impl_->local(std::move(arr)));
}

std::string Vm::class_name(jobject obj) {
  Object* o = impl_->test_object(obj, "class_name");
  return o ? o->cls->name : "";
}

bool Vm::same_object(jobject a, jobject b) {
  Object* x = a ? impl_->test_object(a, "same_object") : nullptr;
  Object* y = b ? impl_->test_object(b, "same_object") : nullptr;
  return x == y;
}

jint Vm::int_field(jobject obj, std::string_view field) {
  const Value* v = impl_->test_value(obj, field, "int_field");
  return v ? v->primitive.i : 0;
}

jlong Vm::long_field(jobject obj, std::string_view field) {
  const Value* v = impl_->test_value(obj, field, "long_field");
  return v ? v->primitive.j : 0;
}

bool Vm::bool_field(jobject obj, std::string_view field) {
  const Value* v = impl_->test_value(obj, field, "bool_field");
  return v && v->primitive.z != JNI_FALSE;
}

jobject Vm::object_field(jobject obj, std::string_view field) {
  const Value* v = impl_->test_value(obj, field, "object_field");
  return v ? impl_->local(v->ref) : nullptr;
}

std::optional<std::string> Vm::string_field(jobject obj, std::string_view field) {
  const Value* v = impl_->test_value(obj, field, "string_field");
  if (!v || !v->ref) return std::nullopt;
  if (v->ref->kind != Kind::String) {
    ADD_FAILURE() << "string_field: " << field << " holds a " << v->ref->cls->name;
    return std::nullopt;
  }
  return v->ref->text;
}

std::vector<std::string> Vm::field_writes(jobject obj) {
  Object* o = impl_->test_object(obj, "field_writes");
  return o ? o->writes : std::vector<std::string>{};
}

void Vm::set_int_field(jobject obj, std::string_view field, jint value) {
  Object* o = impl_->test_object(obj, "set_int_field");
  if (Field* f = impl_->test_field(o, field, "set_int_field")) o->values[f].primitive.i = value;
}

void Vm::set_long_field(jobject obj, std::string_view field, jlong value) {
  Object* o = impl_->test_object(obj, "set_long_field");
  if (Field* f = impl_->test_field(o, field, "set_long_field")) o->values[f].primitive.j = value;
}

void Vm::set_object_field(jobject obj, std::string_view field, jobject value) {
  Object* o = impl_->test_object(obj, "set_object_field");
  Field* f = impl_->test_field(o, field, "set_object_field");
  if (!f) return;
  o->values[f].ref = value ? impl_->refs[impl_->index_of(value, "set_object_field")].obj : nullptr;
}

std::optional<std::string> Vm::string_value(jobject str) {
  if (!str) return std::nullopt;
  Object* o = impl_->test_object(str, "string_value");
  if (!o) return std::nullopt;
  if (o->kind != Kind::String) {
    ADD_FAILURE() << "string_value: a " << o->cls->name << ", not a String";
    return std::nullopt;
  }
  return o->text;
}

jsize Vm::array_length(jobject array) {
  Object* o = impl_->test_object(array, "array_length");
  if (o && o->kind != Kind::Array) ADD_FAILURE() << "array_length: a " << o->cls->name << ", not an array";
  return (o && o->kind == Kind::Array) ? static_cast<jsize>(o->items.size()) : 0;
}

jobject Vm::array_element(jobject array, jsize index) {
  Object* o = impl_->test_object(array, "array_element");
  if (!o || o->kind != Kind::Array || index < 0 || static_cast<size_t>(index) >= o->items.size()) {
    ADD_FAILURE() << "array_element: no element " << index;
    return nullptr;
  }
  return impl_->local(o->items[static_cast<size_t>(index)]);
}

std::vector<std::optional<std::string>> Vm::string_array(jobject array) {
  std::vector<std::optional<std::string>> out;
  Object* o = impl_->test_object(array, "string_array");
  if (!o || o->kind != Kind::Array) {
    if (o) ADD_FAILURE() << "string_array: a " << o->cls->name << ", not an array";
    return out;
  }
  for (const auto& item : o->items) {
    if (item && item->kind != Kind::String) ADD_FAILURE() << "string_array: element is a " << item->cls->name;
    out.push_back(item ? std::optional<std::string>(item->text) : std::nullopt);
  }
  return out;
}

void* Vm::buffer_address(jobject buffer) {
  Object* o = impl_->test_object(buffer, "buffer_address");
  return (o && o->kind == Kind::Buffer) ? o->address : nullptr;
}

jlong Vm::buffer_capacity(jobject buffer) {
  Object* o = impl_->test_object(buffer, "buffer_capacity");
  return (o && o->kind == Kind::Buffer) ? o->capacity : -1;
}

bool Vm::is_direct_buffer(jobject buffer) {
  Object* o = impl_->test_object(buffer, "is_direct_buffer");
  return o && o->kind == Kind::Buffer && o->direct;
}

std::string Vm::constructed_with(jobject obj) {
  Object* o = impl_->test_object(obj, "constructed_with");
  return o ? o->constructed_with : "";
}

bool Vm::exception_pending() const { return impl_->pending != nullptr; }

std::string Vm::pending_exception() const { return impl_->pending ? impl_->pending->cls->name : ""; }

std::string Vm::pending_exception_message() const { return impl_->pending ? impl_->pending->text : ""; }

void Vm::clear_exception() { impl_->pending.reset(); }

const std::vector<std::string>& Vm::violations() const { return impl_->violations; }

std::vector<std::string> Vm::take_violations() { return std::exchange(impl_->violations, {}); }

int Vm::calls(std::string_view jni_function) const {
  auto it = impl_->counts.find(jni_function);
  return it == impl_->counts.end() ? 0 : it->second;
}

const std::vector<std::string>& Vm::call_log() const { return impl_->log; }

void Vm::set_local_capacity(int capacity) { impl_->local_capacity = capacity; }

JniTest::JniTest() { declare_tolo_classes(vm); }

void JniTest::TearDown() { EXPECT_THAT(vm.violations(), ::testing::IsEmpty()) << "JNI misuse"; }

}  // namespace jnitest
