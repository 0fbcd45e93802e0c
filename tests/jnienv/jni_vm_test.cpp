// The stand-in must catch what -Xcheck:jni catches, fail where it is told to, and
// model objects faithfully enough that binding tests can trust what they read.
#include "jnienv/jni_vm.h"
#include "jnienv/tolo_classes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>

namespace jnitest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;

constexpr const char* kTestClass = "test/Thing";

// Natives written for the tests: each is one JNI usage, right or wrong.
using NativeBody = std::function<jobject(JNIEnv*)>;
NativeBody* g_body = nullptr;
jobject JNICALL run_body(JNIEnv* env, jclass) { return (*g_body)(env); }

class VmTest : public ::testing::Test {
 protected:
  VmTest() {
    declare_tolo_classes(vm);
    vm.declare_class(kTestClass,
                     {{"count", "I"},
                      {"size", "J"},
                      {"on", "Z"},
                      {"name", "Ljava/lang/String;"},
                      {"buffer", "Ljava/nio/ByteBuffer;"}},
                     {{"()V"}, {"(IJLjava/lang/String;)V", {"count", "size", "name"}}});
  }
  jobject run(NativeBody body) {
    g_body = &body;
    jobject result = vm.call(run_body, vm.class_ref(kTestClass));
    g_body = nullptr;
    return result;
  }
  Vm vm;
};

// --- a binding that does everything right ---

TEST_F(VmTest, SoundNativeBuildsAnObjectWithoutViolations) {
  jobject made = run([](JNIEnv* env) {
    jclass cls = env->FindClass(kTestClass);
    jmethodID ctor = env->GetMethodID(cls, "<init>", "()V");
    jobject obj = env->NewObject(cls, ctor);
    env->SetIntField(obj, env->GetFieldID(cls, "count", "I"), -7);
    env->SetLongField(obj, env->GetFieldID(cls, "size", "J"), 1LL << 40);
    env->SetBooleanField(obj, env->GetFieldID(cls, "on", "Z"), JNI_TRUE);
    jstring name = env->NewStringUTF("caf\xC3\xA9");
    env->SetObjectField(obj, env->GetFieldID(cls, "name", "Ljava/lang/String;"), name);
    env->DeleteLocalRef(name);
    return obj;
  });
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(vm.class_name(made), kTestClass);
  EXPECT_EQ(vm.constructed_with(made), "()V");
  EXPECT_EQ(vm.int_field(made, "count"), -7);
  EXPECT_EQ(vm.long_field(made, "size"), 1LL << 40);
  EXPECT_TRUE(vm.bool_field(made, "on"));
  EXPECT_THAT(vm.string_field(made, "name"), Optional(std::string("caf\xC3\xA9")));
  EXPECT_THAT(vm.field_writes(made), ElementsAre("count", "size", "on", "name"));
  EXPECT_EQ(vm.leaked_locals(), 1);  // the class reference, freed at return as the JVM does
  EXPECT_FALSE(vm.exception_pending());
  EXPECT_THAT(vm.violations(), IsEmpty());
}

TEST_F(VmTest, ConstructorArgumentsReachTheirFieldsForEveryCallingForm) {
  struct Case {
    const char* form;
    std::function<jobject(JNIEnv*, jclass, jmethodID, jstring)> make;
  };
  const Case cases[] = {
      {"NewObject",
       [](JNIEnv* env, jclass c, jmethodID m, jstring s) {
         // The C++ wrapper env->NewObject goes through NewObjectV; take the slot itself.
         return env->functions->NewObject(env, c, m, 5, jlong{-9}, s);
       }},
      {"NewObjectA",
       [](JNIEnv* env, jclass c, jmethodID m, jstring s) {
         jvalue args[3];
         args[0].i = 5;
         args[1].j = -9;
         args[2].l = s;
         return env->NewObjectA(c, m, args);
       }},
      {"NewObjectV",
       [](JNIEnv* env, jclass c, jmethodID m, jstring s) {
         struct V {
           static jobject make(JNIEnv* e, jclass cl, jmethodID me, ...) {
             va_list ap;
             va_start(ap, me);
             jobject o = e->NewObjectV(cl, me, ap);
             va_end(ap);
             return o;
           }
         };
         return V::make(env, c, m, 5, jlong{-9}, s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    jobject made = run([&](JNIEnv* env) {
      jclass cls = env->FindClass(kTestClass);
      jmethodID ctor = env->GetMethodID(cls, "<init>", "(IJLjava/lang/String;)V");
      return c.make(env, cls, ctor, env->NewStringUTF("x"));
    });
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(vm.constructed_with(made), "(IJLjava/lang/String;)V");
    EXPECT_EQ(vm.int_field(made, "count"), 5);
    EXPECT_EQ(vm.long_field(made, "size"), -9);
    EXPECT_THAT(vm.string_field(made, "name"), Optional(std::string("x")));
  }
  EXPECT_THAT(vm.violations(), IsEmpty());
}

TEST_F(VmTest, TouchWindowConstructorStoresTheHandle) {
  jobject made = run([](JNIEnv* env) {
    jclass cls = env->FindClass(kTouchWindowClass);
    return env->NewObject(cls, env->GetMethodID(cls, "<init>", "(J)V"), jlong{0x123456789});
  });
  EXPECT_EQ(vm.long_field(made, "handle"), 0x123456789);
  EXPECT_THAT(vm.violations(), IsEmpty());
}

TEST_F(VmTest, ReturnedLocalStaysUsableAndOthersAreCountedAsLeft) {
  jobject kept = run([](JNIEnv* env) {
    env->NewStringUTF("left behind 1");
    env->NewStringUTF("left behind 2");
    jstring deleted = env->NewStringUTF("deleted");
    env->DeleteLocalRef(deleted);
    return env->NewStringUTF("returned");
  });
  EXPECT_EQ(vm.leaked_locals(), 2);
  EXPECT_EQ(vm.peak_locals(), 3);
  EXPECT_THAT(vm.string_value(kept), Optional(std::string("returned")));
  EXPECT_THAT(vm.violations(), IsEmpty());
}

TEST_F(VmTest, GlobalReferencesOutliveTheCallUntilDeleted) {
  jobject global = run([](JNIEnv* env) {
    jclass cls = env->FindClass(kTestClass);
    jobject g = env->NewGlobalRef(cls);
    env->DeleteLocalRef(cls);
    return g;
  });
  EXPECT_EQ(vm.global_refs(), 1);
  EXPECT_EQ(vm.leaked_locals(), 0);
  run([global](JNIEnv* env) {
    env->GetFieldID(static_cast<jclass>(global), "count", "I");
    env->DeleteGlobalRef(global);
    return nullptr;
  });
  EXPECT_EQ(vm.global_refs(), 0);
  EXPECT_THAT(vm.violations(), IsEmpty());
}

TEST_F(VmTest, ArraysAndBuffersBehaveAsInTheJvm) {
  unsigned char pixels[64];
  jobject arr = run([&pixels](JNIEnv* env) {
    jclass string_class = env->FindClass("java/lang/String");
    jobjectArray a = env->NewObjectArray(3, string_class, nullptr);
    jstring s = env->NewStringUTF("one");
    env->SetObjectArrayElement(a, 0, s);
    EXPECT_EQ(env->GetArrayLength(a), 3);
    EXPECT_TRUE(env->IsSameObject(env->GetObjectArrayElement(a, 0), s));
    env->SetObjectArrayElement(a, 3, s);  // out of bounds: the JVM throws
    EXPECT_TRUE(env->ExceptionCheck());
    env->ExceptionClear();

    jobject direct = env->NewDirectByteBuffer(pixels, sizeof pixels);
    EXPECT_EQ(env->GetDirectBufferAddress(direct), pixels);
    EXPECT_EQ(env->GetDirectBufferCapacity(direct), jlong{sizeof pixels});
    return a;
  });
  EXPECT_THAT(vm.string_array(arr), ElementsAre(Optional(std::string("one")), std::nullopt, std::nullopt));

  jobject heap = vm.new_heap_buffer(64);
  run([heap](JNIEnv* env) {
    EXPECT_EQ(env->GetDirectBufferAddress(heap), nullptr);
    EXPECT_EQ(env->GetDirectBufferCapacity(heap), -1);
    return nullptr;
  });
  EXPECT_THAT(vm.violations(), IsEmpty());
}

TEST_F(VmTest, ModifiedUtf8ThatTheJvmAcceptsPasses) {
  const char* texts[] = {"",
                         "plain ASCII",
                         "\xC3\xA9t\xC3\xA9",
                         "nul \xC0\x80 inside",
                         "\xE2\x82\xAC",
                         "\xED\xA0\xBD\xED\xB8\x80" /* U+1F600 as a surrogate pair */};
  for (const char* text : texts) {
    jobject s = run([text](JNIEnv* env) { return env->NewStringUTF(text); });
    EXPECT_THAT(vm.string_value(s), Optional(std::string(text)));
  }
  EXPECT_THAT(vm.violations(), IsEmpty());
}

TEST_F(VmTest, StringCharactersRoundTrip) {
  jstring arg = vm.new_string("SN-0042");
  run([arg](JNIEnv* env) {
    jboolean copy = JNI_FALSE;
    const char* chars = env->GetStringUTFChars(arg, &copy);
    EXPECT_STREQ(chars, "SN-0042");
    EXPECT_EQ(env->GetStringUTFLength(arg), 7);
    EXPECT_EQ(env->GetStringLength(arg), 7);
    env->ReleaseStringUTFChars(arg, chars);
    return nullptr;
  });
  EXPECT_THAT(vm.violations(), IsEmpty());
}

// --- lookups that fail leave the JVM's exception ---

TEST_F(VmTest, FailedLookupsLeaveTheJvmsException) {
  struct Case {
    const char* what;
    std::function<void(Vm&)> setup;
    std::function<bool(JNIEnv*)> lookup;  // true when it returned something
    const char* exception;
  };
  const Case cases[] = {
      {"unknown class", [](Vm&) {}, [](JNIEnv* env) { return env->FindClass("no/such/Class") != nullptr; },
       "java/lang/NoClassDefFoundError"},
      {"removed class", [](Vm& v) { v.remove_class(kAppWindowClass); },
       [](JNIEnv* env) { return env->FindClass(kAppWindowClass) != nullptr; },
       "java/lang/NoClassDefFoundError"},
      {"removed field", [](Vm& v) { v.remove_field(kAppWindowClass, "isParentMe"); },
       [](JNIEnv* env) {
         return env->GetFieldID(env->FindClass(kAppWindowClass), "isParentMe", "Z") != nullptr;
       },
       "java/lang/NoSuchFieldError"},
      {"field with another signature", [](Vm&) {},
       [](JNIEnv* env) {
         return env->GetFieldID(env->FindClass(kAppWindowClass), "windowHandle", "I") != nullptr;
       },
       "java/lang/NoSuchFieldError"},
      {"removed constructor", [](Vm& v) { v.remove_constructor(kTouchWindowClass, "(J)V"); },
       [](JNIEnv* env) {
         return env->GetMethodID(env->FindClass(kTouchWindowClass), "<init>", "(J)V") != nullptr;
       },
       "java/lang/NoSuchMethodError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vm fresh;
    declare_tolo_classes(fresh);
    c.setup(fresh);
    bool found = true;
    g_body = nullptr;
    NativeBody body = [&](JNIEnv* env) {
      found = c.lookup(env);
      return nullptr;
    };
    g_body = &body;
    fresh.call(run_body, nullptr);
    g_body = nullptr;
    EXPECT_FALSE(found);
    EXPECT_EQ(fresh.pending_exception(), c.exception);
    EXPECT_THAT(fresh.violations(), IsEmpty());
  }
}

TEST_F(VmTest, InjectedFailuresReturnNullWithTheJvmsException) {
  struct Case {
    Op op;
    std::function<bool(JNIEnv*, jclass)> attempt;  // true when it produced something
    const char* exception;                         // "" when the JVM leaves none
  };
  const Case cases[] = {
      {Op::FindClass, [](JNIEnv* env, jclass) { return env->FindClass(kTestClass) != nullptr; },
       "java/lang/NoClassDefFoundError"},
      {Op::NewObject,
       [](JNIEnv* env, jclass c) {
         return env->NewObject(c, env->GetMethodID(c, "<init>", "()V")) != nullptr;
       },
       "java/lang/OutOfMemoryError"},
      {Op::AllocObject, [](JNIEnv* env, jclass c) { return env->AllocObject(c) != nullptr; },
       "java/lang/OutOfMemoryError"},
      {Op::NewStringUTF, [](JNIEnv* env, jclass) { return env->NewStringUTF("x") != nullptr; },
       "java/lang/OutOfMemoryError"},
      {Op::NewObjectArray,
       [](JNIEnv* env, jclass c) { return env->NewObjectArray(1, c, nullptr) != nullptr; },
       "java/lang/OutOfMemoryError"},
      {Op::NewDirectByteBuffer,
       [](JNIEnv* env, jclass) {
         static char byte;
         return env->NewDirectByteBuffer(&byte, 1) != nullptr;
       },
       "java/lang/OutOfMemoryError"},
      {Op::GetStringUTFChars,
       [](JNIEnv* env, jclass) { return env->GetStringUTFChars(env->NewStringUTF("x"), nullptr) != nullptr; },
       "java/lang/OutOfMemoryError"},
      {Op::NewGlobalRef, [](JNIEnv* env, jclass c) { return env->NewGlobalRef(c) != nullptr; }, ""},
      {Op::GetObjectClass,
       [](JNIEnv* env, jclass c) { return env->GetObjectClass(env->AllocObject(c)) != nullptr; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    vm.fail(c.op);
    jclass cls = vm.class_ref(kTestClass);
    bool produced = true;
    run([&](JNIEnv* env) {
      produced = c.attempt(env, cls);
      return nullptr;
    });
    EXPECT_FALSE(produced);
    EXPECT_EQ(vm.pending_exception(), c.exception);
    vm.clear_exception();
    // One failure only: the next attempt succeeds.
    run([&](JNIEnv* env) {
      produced = c.attempt(env, cls);
      return nullptr;
    });
    EXPECT_TRUE(produced);
    EXPECT_FALSE(vm.exception_pending());
  }
  EXPECT_THAT(vm.take_violations(), ElementsAre(HasSubstr("GetStringUTFChars result not released")));
}

TEST_F(VmTest, InjectionCountsCallsBeforeFailing) {
  vm.fail(Op::NewStringUTF, 2, 1);  // first succeeds, next two fail, then success again
  std::vector<bool> made;
  run([&made](JNIEnv* env) {
    for (int i = 0; i < 4; ++i) {
      made.push_back(env->NewStringUTF("s") != nullptr);
      env->ExceptionClear();
    }
    return nullptr;
  });
  EXPECT_THAT(made, ElementsAre(true, false, false, true));
}

// --- misuse is recorded ---

TEST_F(VmTest, MisuseIsRecordedWithTheFunctionName) {
  static jobject stash = nullptr;
  struct Case {
    const char* what;
    NativeBody body;
    const char* expected;
  };
  const Case cases[] = {
      {"local used after DeleteLocalRef",
       [](JNIEnv* env) {
         jclass cls = env->FindClass(kTestClass);
         env->DeleteLocalRef(cls);
         env->GetFieldID(cls, "count", "I");
         return nullptr;
       },
       "GetFieldID: uses a local reference deleted by DeleteLocalRef"},
      {"local deleted twice",
       [](JNIEnv* env) {
         jclass cls = env->FindClass(kTestClass);
         env->DeleteLocalRef(cls);
         env->DeleteLocalRef(cls);
         return nullptr;
       },
       "DeleteLocalRef: the reference was deleted by DeleteLocalRef"},
      {"call with an exception pending",
       [](JNIEnv* env) {
         env->FindClass("no/such/Class");
         env->FindClass(kTestClass);
         env->ExceptionClear();
         return nullptr;
       },
       "FindClass: called while java/lang/NoClassDefFoundError is pending"},
      {"accessor of the wrong type",
       [](JNIEnv* env) {
         jclass cls = env->FindClass(kTestClass);
         env->SetIntField(env->AllocObject(cls), env->GetFieldID(cls, "size", "J"), 1);
         return nullptr;
       },
       "SetIntField: field size has signature J"},
      {"field id of another class",
       [](JNIEnv* env) {
         jclass mine = env->FindClass(kTestClass);
         jclass other = env->FindClass(kTouchReportClass);
         env->GetIntField(env->AllocObject(other), env->GetFieldID(mine, "count", "I"));
         return nullptr;
       },
       "GetIntField: field test/Thing.count used on an object of "
       "quorrel/tolofront/nativeinterface/TouchReport"},
      {"object of the wrong type in a field",
       [](JNIEnv* env) {
         jclass cls = env->FindClass(kTestClass);
         env->SetObjectField(env->AllocObject(cls), env->GetFieldID(cls, "buffer", "Ljava/nio/ByteBuffer;"),
                             env->NewStringUTF("not a buffer"));
         return nullptr;
       },
       "SetObjectField: a java/lang/String stored in field buffer of type Ljava/nio/ByteBuffer;"},
      {"four-byte UTF-8",
       [](JNIEnv* env) {
         env->NewStringUTF("emoji \xF0\x9F\x98\x80");
         return nullptr;
       },
       "NewStringUTF: not modified UTF-8: byte 0xF0 at offset 6"},
      {"truncated sequence",
       [](JNIEnv* env) {
         env->NewStringUTF("\xC3");
         return nullptr;
       },
       "NewStringUTF: not modified UTF-8: sequence at offset 0 lacks continuation byte 1"},
      {"overlong form",
       [](JNIEnv* env) {
         env->NewStringUTF("\xC1\x81");
         return nullptr;
       },
       "NewStringUTF: not modified UTF-8: overlong 2-byte form at offset 0"},
      {"null text",
       [](JNIEnv* env) {
         env->NewStringUTF(nullptr);
         return nullptr;
       },
       "NewStringUTF: the text is null"},
      {"DeleteGlobalRef on a local",
       [](JNIEnv* env) {
         env->DeleteGlobalRef(env->FindClass(kTestClass));
         return nullptr;
       },
       "DeleteGlobalRef: the reference is a local reference"},
      {"DeleteLocalRef on a global",
       [](JNIEnv* env) {
         jobject g = env->NewGlobalRef(env->FindClass(kTestClass));
         env->DeleteLocalRef(g);
         env->DeleteGlobalRef(g);
         return nullptr;
       },
       "DeleteLocalRef: the reference is a global reference"},
      {"characters never released",
       [](JNIEnv* env) {
         env->GetStringUTFChars(env->NewStringUTF("kept"), nullptr);
         return nullptr;
       },
       "(return): GetStringUTFChars result not released: \"kept\""},
      {"release of foreign characters",
       [](JNIEnv* env) {
         env->ReleaseStringUTFChars(env->NewStringUTF("s"), "not from GetStringUTFChars");
         return nullptr;
       },
       "ReleaseStringUTFChars: the characters were not handed out by GetStringUTFChars"},
      {"too many locals",
       [](JNIEnv* env) {
         for (int i = 0; i < 17; ++i) env->NewStringUTF("s");
         return nullptr;
       },
       "NewStringUTF: local references exceed the frame's capacity of 16"},
      {"constructor of another class",
       [](JNIEnv* env) {
         jclass report = env->FindClass(kTouchReportClass);
         env->NewObject(env->FindClass(kTestClass), env->GetMethodID(report, "<init>", "()V"));
         return nullptr;
       },
       "NewObjectV: constructor of quorrel/tolofront/nativeinterface/TouchReport used to make a test/Thing"},
      {"a pointer that is no reference",
       [](JNIEnv* env) {
         int local_variable = 0;
         env->GetObjectClass(reinterpret_cast<jobject>(&local_variable));
         return nullptr;
       },
       "GetObjectClass: "},
      {"local kept across calls: first call",
       [](JNIEnv* env) {
         stash = env->FindClass(kTestClass);
         return nullptr;
       },
       nullptr},
      {"local kept across calls: second call",
       [](JNIEnv* env) {
         env->GetFieldID(static_cast<jclass>(stash), "count", "I");
         return nullptr;
       },
       "GetFieldID: uses a local reference freed when the native that made it returned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run(c.body);
    vm.clear_exception();
    if (c.expected) {
      EXPECT_THAT(vm.take_violations(), ElementsAre(HasSubstr(c.expected)));
    } else {
      EXPECT_THAT(vm.take_violations(), IsEmpty());
    }
  }
}

TEST_F(VmTest, CallsJniAllowsWithAnExceptionPendingAreNoMisuse) {
  jstring arg = vm.new_string("x");
  run([arg](JNIEnv* env) {
    const char* chars = env->GetStringUTFChars(arg, nullptr);
    jclass cls = env->FindClass(kTestClass);
    env->GetFieldID(cls, "missing", "I");
    EXPECT_TRUE(env->ExceptionCheck());
    env->ReleaseStringUTFChars(arg, chars);
    env->DeleteLocalRef(cls);
    jthrowable pending = env->ExceptionOccurred();
    EXPECT_NE(pending, nullptr);
    env->DeleteLocalRef(pending);
    return nullptr;
  });
  EXPECT_EQ(vm.pending_exception(), "java/lang/NoSuchFieldError");
  EXPECT_EQ(vm.pending_exception_message(), "missing");
  EXPECT_THAT(vm.violations(), IsEmpty());
  vm.clear_exception();
}

TEST_F(VmTest, CallsAreCountedByJniName) {
  run([](JNIEnv* env) {
    env->FindClass(kTestClass);
    env->FindClass(kTestClass);
    env->NewStringUTF("x");
    return nullptr;
  });
  EXPECT_EQ(vm.calls("FindClass"), 2);
  EXPECT_EQ(vm.calls("NewStringUTF"), 1);
  EXPECT_EQ(vm.calls("GetFieldID"), 0);
  EXPECT_THAT(vm.call_log(), SizeIs(3));
}

TEST_F(VmTest, UnimplementedSlotEndsTheProcessNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        JNIEnv* env = vm.env();
        env->GetStaticFieldID(env->FindClass(kTestClass), "count", "I");
      },
      "JNI function GetStaticFieldID is not implemented");
}

}  // namespace
}  // namespace jnitest
