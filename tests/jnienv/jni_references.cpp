#include "jnienv/jni_references.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace jnitest {

namespace {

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

}  // namespace

void Vm::Impl::violation(std::string_view fn, const std::string& what) {
  violations.push_back(std::string(fn) + ": " + what);
}

void Vm::Impl::enter(const char* fn) {
  log.emplace_back(fn);
  ++counts[fn];
  if (pending && !kAllowedWhilePending.count(std::string_view(fn))) {
    violation(fn, "called while " + pending->cls->name + " is pending");
  }
}

bool Vm::Impl::injected_failure(Op op) {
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

jobject Vm::Impl::make_ref(std::shared_ptr<Object> obj, RefKind kind) {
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

size_t Vm::Impl::index_of(jobject ref, std::string_view fn) {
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

Object* Vm::Impl::resolve(jobject ref, std::string_view fn) {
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

std::shared_ptr<Object> Vm::Impl::resolve_shared(jobject ref, std::string_view fn) {
  if (!resolve(ref, fn)) return nullptr;
  return refs[index_of(ref, fn)].obj;
}

Object* Vm::Impl::need(jobject ref, std::string_view fn, std::string_view what) {
  if (!ref) {
    violation(fn, std::string(what) + " is null");
    return nullptr;
  }
  return resolve(ref, fn);
}

Class* Vm::Impl::need_class(jclass ref, std::string_view fn) {
  Object* obj = need(ref, fn, "the class");
  if (!obj) return nullptr;
  if (obj->kind != Kind::ClassMirror) {
    violation(fn, "the class argument is an object of " + obj->cls->name + ", not a class");
    return nullptr;
  }
  return obj->mirror_of;
}

void Vm::Impl::kill(size_t index, const char* fate) {
  Ref& r = refs[index];
  if (!r.alive) return;
  r.alive = false;
  r.fate = fate;
  r.obj.reset();
  if (r.kind == RefKind::Local && r.frame < frames.size()) --frames[r.frame].live;
}

int Vm::Impl::live_globals() const {
  int n = 0;
  for (const Ref& r : refs) n += (r.alive && r.kind == RefKind::Global && r.obj) ? 1 : 0;
  return n;
}

int Vm::Impl::pop_frame(const char* fate) {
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

void Vm::Impl::move_to_frame(size_t index, size_t frame) {
  Ref& r = refs[index];
  auto& from = frames[r.frame].locals;
  from.erase(std::remove(from.begin(), from.end(), index), from.end());
  --frames[r.frame].live;
  r.frame = frame;
  frames[frame].locals.push_back(index);
  ++frames[frame].live;
}

Object* Vm::Impl::test_object(jobject ref, const char* what) {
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

Field* Vm::Impl::test_field(Object* obj, std::string_view name, const char* what) {
  if (!obj) return nullptr;
  Field* f = field_by_name(obj->cls, name);
  if (!f) ADD_FAILURE() << what << ": " << obj->cls->name << " has no field " << name;
  return f;
}

const Value* Vm::Impl::test_value(jobject ref, std::string_view name, const char* what) {
  Object* obj = test_object(ref, what);
  Field* f = test_field(obj, name, what);
  if (!f) return nullptr;
  static const Value kDefault{};
  auto it = obj->values.find(f);
  return it == obj->values.end() ? &kDefault : &it->second;
}

}  // namespace jnitest
