#include "zelk_key_sender.h"

#include "quorrel_tolofront_nativeinterface_KeySender.h"

#include <windows.h>

#include <array>
#include <cstdint>

namespace {

struct NamedKey {
  const char* name;
  uint16_t vk;
};

// Punctuation names give the layout's OEM keys, not characters.
constexpr std::array<NamedKey, 29> named_keys{{
    {"ENTER", VK_RETURN},
    {"ESC", VK_ESCAPE},
    {"ESCAPE", VK_ESCAPE},
    {"TAB", VK_TAB},
    {"SPACE", VK_SPACE},
    {"BACKSPACE", VK_BACK},
    {"DELETE", VK_DELETE},
    {"INSERT", VK_INSERT},
    {"HOME", VK_HOME},
    {"END", VK_END},
    {"PAGE_UP", VK_PRIOR},
    {"PAGE_DOWN", VK_NEXT},
    {"LEFT", VK_LEFT},
    {"RIGHT", VK_RIGHT},
    {"UP", VK_UP},
    {"DOWN", VK_DOWN},
    {"PRINT_SCREEN", VK_SNAPSHOT},
    {"PAUSE", VK_PAUSE},
    {"PLUS", VK_OEM_PLUS},
    {"MINUS", VK_OEM_MINUS},
    {"COMMA", VK_OEM_COMMA},
    {"PERIOD", VK_OEM_PERIOD},
    {"SLASH", VK_OEM_2},
    {"BACKSLASH", VK_OEM_5},
    {"SEMICOLON", VK_OEM_1},
    {"QUOTE", VK_OEM_7},
    {"OPEN_BRACKET", VK_OEM_4},
    {"CLOSE_BRACKET", VK_OEM_6},
    {"BACK_QUOTE", VK_OEM_3},
}};

// Modifiers in the order they are pressed; released in reverse.
constexpr std::array<uint16_t, 4> modifier_keys{VK_SHIFT, VK_CONTROL, VK_MENU, VK_LWIN};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Case-insensitive for ASCII letters only, whatever the C runtime's locale.
bool ascii_iequal(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (ascii_upper(*a) != ascii_upper(*b)) return false;
  }
  return *a == *b;
}

// Leading decimal digits as atoi reads them, but saturating instead of overflowing.
int leading_number(const char* text) {
  constexpr int cap = 1000;
  int value = 0;
  for (; is_digit(*text); ++text) {
    value = value * 10 + (*text - '0');
    if (value > cap) value = cap;
  }
  return value;
}

INPUT keyboard_input(uint16_t vk, bool down) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.wScan = 0;
  input.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  input.ki.time = 0;
  input.ki.dwExtraInfo = 0;
  return input;
}

}  // namespace

uint16_t keyname_to_vk(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;

  if (name[1] == '\0') {
    const char c = ascii_upper(name[0]);
    if ((c >= 'A' && c <= 'Z') || is_digit(c)) return static_cast<uint16_t>(c);
  }

  if ((name[0] == 'F' || name[0] == 'f') && is_digit(name[1])) {
    const int number = leading_number(name + 1);
    if (number >= 1 && number <= 24) return static_cast<uint16_t>(VK_F1 - 1 + number);
  }

  for (const NamedKey& key : named_keys) {
    if (ascii_iequal(name, key.name)) return key.vk;
  }
  return 0;
}

void send_vk(uint16_t vk, int32_t down) {
  INPUT input = keyboard_input(vk, down != 0);
  SendInput(1, &input, sizeof(INPUT));
}

void send_key_chord(uint16_t vk, int32_t shift, int32_t ctrl, int32_t alt, int32_t win) {
  send_key_chord_through(SendInput, vk, shift, ctrl, alt, win);
}

void send_key_chord_through(KeyInputSender send, uint16_t vk, int32_t shift, int32_t ctrl, int32_t alt,
                            int32_t win) {
  if (vk == 0) return;
  // Every press and its release in one array: one SendInput call inserts them as one
  // unbroken sequence, so no other input can land between the events of the chord.
  std::array<INPUT, 2 * (modifier_keys.size() + 1)> events{};
  size_t count = 0;
  const std::array<bool, 4> held{shift != 0, ctrl != 0, alt != 0, win != 0};
  for (size_t i = 0; i < modifier_keys.size(); ++i) {
    if (held[i]) events[count++] = keyboard_input(modifier_keys[i], true);
  }
  events[count++] = keyboard_input(vk, true);
  events[count++] = keyboard_input(vk, false);
  for (size_t i = modifier_keys.size(); i-- > 0;) {
    if (held[i]) events[count++] = keyboard_input(modifier_keys[i], false);
  }
  const UINT accepted = send(static_cast<UINT>(count), events.data(), sizeof(INPUT));
  if (accepted >= count) return;

  // SendInput inserts events in order and stops at the first it cannot insert (for
  // example input blocked by a window of higher integrity): the accepted ones are a
  // prefix. Release every key that prefix left down, the last pressed first, so no
  // modifier stays logically held.
  std::array<INPUT, modifier_keys.size() + 1> releases{};
  size_t release_count = 0;
  for (size_t i = accepted; i-- > 0;) {
    const INPUT& event = events[i];
    if ((event.ki.dwFlags & KEYEVENTF_KEYUP) != 0) continue;
    bool released = false;
    for (size_t j = i + 1; j < accepted; ++j) {
      released =
          released || (events[j].ki.wVk == event.ki.wVk && (events[j].ki.dwFlags & KEYEVENTF_KEYUP) != 0);
    }
    if (!released) releases[release_count++] = keyboard_input(event.ki.wVk, false);
  }
  if (release_count > 0) send(static_cast<UINT>(release_count), releases.data(), sizeof(INPUT));
}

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
