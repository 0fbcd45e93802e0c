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

// Win32: the only call this unit makes to the system; its result is not checked.
void send_input(const INPUT& input) {
  INPUT copy = input;
  SendInput(1, &copy, sizeof(INPUT));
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
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.wScan = 0;
  input.ki.dwFlags = down != 0 ? 0 : KEYEVENTF_KEYUP;
  input.ki.time = 0;
  input.ki.dwExtraInfo = 0;
  send_input(input);
}

void send_key_chord(uint16_t vk, int32_t shift, int32_t ctrl, int32_t alt, int32_t win) {
  if (vk == 0) return;
  const std::array<bool, 4> held{shift != 0, ctrl != 0, alt != 0, win != 0};
  for (size_t i = 0; i < modifier_keys.size(); ++i) {
    if (held[i]) send_vk(modifier_keys[i], 1);
  }
  send_vk(vk, 1);
  send_vk(vk, 0);
  for (size_t i = modifier_keys.size(); i-- > 0;) {
    if (held[i]) send_vk(modifier_keys[i], 0);
  }
}
