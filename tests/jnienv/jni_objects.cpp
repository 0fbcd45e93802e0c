#include "jnienv/jni_objects.h"

#include <cstdarg>
#include <cstdio>

#include "jnienv/jni_references.h"

namespace jnitest {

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

jsize utf16_length(const std::string& text) {
  jsize n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Classes, objects, fields and construction in the stand-in's state

Class* Vm::Impl::find_class(std::string_view name) {
  auto it = classes.find(name);
  if (it != classes.end()) return it->second;
  if (!name.empty() && name[0] == '[') return array_class_for_name(name);
  return nullptr;
}

Class* Vm::Impl::array_class_for_name(std::string_view name) {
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

Class* Vm::Impl::array_class(Class* element) {
  std::string name = element->name[0] == '[' ? "[" + element->name : "[L" + element->name + ";";
  auto it = classes.find(name);
  if (it != classes.end()) return it->second;
  Class* cls = add_class(name, classes.at("java/lang/Object"));
  cls->element = element;
  return cls;
}

Class* Vm::Impl::add_class(std::string_view name, Class* super) {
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

bool Vm::Impl::is_subclass(const Class* cls, const Class* of) {
  for (const Class* c = cls; c; c = c->super) {
    if (c == of) return true;
  }
  return false;
}

bool Vm::Impl::assignable(const Object* obj, std::string_view type) {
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

Field* Vm::Impl::lookup_field(Class* cls, std::string_view name, std::string_view sig) {
  for (Class* c = cls; c; c = c->super) {
    for (auto& f : c->fields) {
      if (!f->removed && f->name == name && f->signature == sig) return f.get();
    }
  }
  return nullptr;
}

Field* Vm::Impl::field_by_name(Class* cls, std::string_view name) {
  for (Class* c = cls; c; c = c->super) {
    for (auto& f : c->fields) {
      if (f->name == name) return f.get();
    }
  }
  return nullptr;
}

void Vm::Impl::raise(const char* cls_name, std::string message) {
  auto ex = std::make_shared<Object>();
  ex->cls = find_class(cls_name);
  ex->text = std::move(message);
  pending = std::move(ex);
}

std::shared_ptr<Object> Vm::Impl::new_instance(Class* cls) {
  auto obj = std::make_shared<Object>();
  obj->cls = cls;
  return obj;
}

std::shared_ptr<Object> Vm::Impl::new_string(std::string text) {
  auto obj = std::make_shared<Object>();
  obj->kind = Kind::String;
  obj->cls = classes.at("java/lang/String");
  obj->text = std::move(text);
  return obj;
}

std::shared_ptr<Object> Vm::Impl::new_buffer(void* address, jlong capacity, bool direct) {
  auto obj = std::make_shared<Object>();
  obj->kind = Kind::Buffer;
  obj->cls = classes.at(direct ? "java/nio/DirectByteBuffer" : "java/nio/HeapByteBuffer");
  obj->address = address;
  obj->capacity = capacity;
  obj->direct = direct;
  return obj;
}

Field* Vm::Impl::check_field(Object* obj, jfieldID id, char type, std::string_view fn) {
  auto* field = reinterpret_cast<Field*>(id);
  if (!id || !field_ids.count(field)) {
    violation(fn, "invalid field id");
    return nullptr;
  }
  if (!obj) return nullptr;
  if (!is_subclass(obj->cls, field->owner)) {
    violation(fn,
              "field " + field->owner->name + "." + field->name + " used on an object of " + obj->cls->name);
    return nullptr;
  }
  char actual = is_reference_type(field->signature[0]) ? 'L' : field->signature[0];
  if (actual != type) {
    violation(fn, "field " + field->name + " has signature " + field->signature);
    return nullptr;
  }
  return field;
}

void Vm::Impl::store(Object* obj, Field* field, Value value) {
  obj->values[field] = std::move(value);
  obj->writes.push_back(field->name);
}

jobject Vm::Impl::construct(jclass clazz, jmethodID id, const std::vector<jvalue>& args, const char* fn) {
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

std::vector<jvalue> Vm::Impl::read_args(jmethodID id, va_list ap) {
  auto* ctor = reinterpret_cast<Constructor*>(id);
  if (!id || !method_ids.count(ctor)) return {};
  return read_args(ctor->signature, ap);
}

std::vector<jvalue> Vm::Impl::read_args(std::string_view signature, va_list ap) {
  std::vector<jvalue> args;
  for (char t : parameter_types(signature).value_or("")) {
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

}  // namespace jnitest
