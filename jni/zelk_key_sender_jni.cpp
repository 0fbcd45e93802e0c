// Java native of KeySender, written once over the input injection contract: a
// named key, optionally inside a modifier chord.
#include "input_injection.h"

#include "quorrel_tolofront_nativeinterface_KeySender.h"

#include <cstdint>

extern "C" JNIEXPORT void JNICALL Java_quorrel_tolofront_nativeinterface_KeySender_sendKey(
    JNIEnv* env, jclass, jstring key_name, jint shift, jint ctrl, jint alt, jint win) {
  try {
    if (key_name == nullptr) return;
    const char* chars = env->GetStringUTFChars(key_name, nullptr);
    if (chars == nullptr) return;
    const uint16_t vk = keyname_to_vk(chars);
    env->ReleaseStringUTFChars(key_name, chars);
    send_key_chord(vk, shift, ctrl, alt, win);
  } catch (...) {
  }
}
