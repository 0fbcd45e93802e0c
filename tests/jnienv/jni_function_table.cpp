// The JNI function table: the functions the natives use, each checked as a
// JVM under -Xcheck:jni would, over the stand-in's state (jni_references.h);
// every other slot prints its JNI name and ends the process.
#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "jnienv/jni_references.h"

namespace jnitest {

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

jmethodID JNICALL get_static_method_id(JNIEnv* env, jclass clazz, const char* name, const char* sig) {
  ENTER("GetStaticMethodID");
  Class* cls = vm.need_class(clazz, "GetStaticMethodID");
  if (!cls || !name || !sig) {
    if (cls) vm.violation("GetStaticMethodID", "name or signature is null");
    return nullptr;
  }
  for (Class* c = cls; c != nullptr; c = c->super) {
    for (auto& method : c->static_methods) {
      if (method->name == name && method->signature == sig) return reinterpret_cast<jmethodID>(method.get());
    }
  }
  vm.raise("java/lang/NoSuchMethodError", std::string(name) + sig);
  return nullptr;
}

// ByteBuffer.allocateDirect(int) as its Javadoc has it: a direct buffer of that
// capacity, every byte zero; IllegalArgumentException for a negative capacity.
// OutOfMemoryError once the direct memory limit is reached (Op::AllocateDirect),
// as java.nio.Bits.reserveMemory raises it.
jobject allocate_direct(Impl& vm, jint capacity) {
  if (capacity < 0) {
    vm.raise("java/lang/IllegalArgumentException", "capacity < 0: (" + std::to_string(capacity) + " < 0)");
    return nullptr;
  }
  if (vm.injected_failure(Op::AllocateDirect)) {
    vm.raise("java/lang/OutOfMemoryError",
             "Cannot reserve " + std::to_string(capacity) + " bytes of direct buffer memory");
    return nullptr;
  }
  std::shared_ptr<uint8_t[]> storage(new uint8_t[static_cast<size_t>(capacity) + 1]());
  std::shared_ptr<Object> buffer = vm.new_buffer(storage.get(), capacity, true);
  // Every holder shares this owner; the memory goes with its last one.
  Object* object = buffer.get();
  std::shared_ptr<Object> owner(object,
                                [buffer = std::move(buffer), storage = std::move(storage)](Object*) {});
  return vm.local(std::move(owner));
}

jobject call_static(Impl& vm, jclass clazz, jmethodID id, va_list ap, const char* fn) {
  Class* cls = vm.need_class(clazz, fn);
  auto* method = reinterpret_cast<StaticMethod*>(id);
  if (!cls) return nullptr;
  if (!id || !vm.static_method_ids.count(method)) {
    vm.violation(fn, "not a static method id");
    return nullptr;
  }
  if (!Impl::is_subclass(cls, method->owner)) {
    vm.violation(fn, "the method is not one of " + cls->name);
    return nullptr;
  }
  std::vector<jvalue> args = Impl::read_args(method->signature, ap);
  // The only static method the stand-in declares.
  return allocate_direct(vm, args.at(0).i);
}

jobject JNICALL call_static_object_method(JNIEnv* env, jclass clazz, jmethodID id, ...) {
  ENTER("CallStaticObjectMethod");
  va_list ap;
  va_start(ap, id);
  jobject result = call_static(vm, clazz, id, ap, "CallStaticObjectMethod");
  va_end(ap);
  return result;
}

jobject JNICALL call_static_object_method_v(JNIEnv* env, jclass clazz, jmethodID id, va_list ap) {
  ENTER("CallStaticObjectMethodV");
  va_list copy;
  va_copy(copy, ap);
  jobject result = call_static(vm, clazz, id, copy, "CallStaticObjectMethodV");
  va_end(copy);
  return result;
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
  table.GetStaticMethodID = slots::get_static_method_id;
  table.CallStaticObjectMethod = slots::call_static_object_method;
  table.CallStaticObjectMethodV = slots::call_static_object_method_v;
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
  byte_buffer->static_methods.push_back(std::make_unique<StaticMethod>(
      StaticMethod{byte_buffer, "allocateDirect", "(I)Ljava/nio/ByteBuffer;"}));
  static_method_ids.insert(byte_buffer->static_methods.back().get());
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

}  // namespace jnitest
