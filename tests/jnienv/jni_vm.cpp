#include "jnienv/jni_vm.h"

#include <gmock/gmock.h>

#include <utility>

#include "jnienv/jni_references.h"
#include "jnienv/tolo_classes.h"

namespace jnitest {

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

std::string Vm::class_name(jobject obj) {
  Object* o = impl_->test_object(obj, "class_name");
  return o ? o->cls->name : "";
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

void Vm::set_object_field(jobject obj, std::string_view field, jobject value) {
  Object* o = impl_->test_object(obj, "set_object_field");
  Field* f = impl_->test_field(o, field, "set_object_field");
  if (!f) return;
  Value stored;
  if (value != nullptr && impl_->test_object(value, "set_object_field") != nullptr) {
    stored.ref = impl_->refs[static_cast<size_t>(reinterpret_cast<uintptr_t>(value) >> kRefShift)].obj;
  }
  o->values[f] = std::move(stored);
}

void Vm::set_long_field(jobject obj, std::string_view field, jlong value) {
  Object* o = impl_->test_object(obj, "set_long_field");
  if (Field* f = impl_->test_field(o, field, "set_long_field")) o->values[f].primitive.j = value;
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

JniTest::JniTest() { declare_tolo_classes(vm); }

void JniTest::TearDown() { EXPECT_THAT(vm.violations(), ::testing::IsEmpty()) << "JNI misuse"; }

}  // namespace jnitest
