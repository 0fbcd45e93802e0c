// The fixture of tests that call the shipped library's natives through the
// JNIEnv stand-in: fails the case when the library did not load.
#pragma once

#include <gtest/gtest.h>

#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"

namespace jnitest {

class NativesTest : public JniTest {
 protected:
  void SetUp() override { ASSERT_TRUE(lib->loaded()) << lib->path() << ": " << lib->error(); }

  NativeLibrary* lib = &shipped_library();
};

}  // namespace jnitest
