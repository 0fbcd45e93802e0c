// Key names to key codes, shared by the backends. The codes are the Windows
// virtual-key values, which the X11 backend maps to keysyms.
#include "input_injection.h"

#include <array>

namespace {

struct NamedKey {
  const char* name;
  uint16_t vk;
};

// Punctuation names give the layout's OEM keys, not characters.
constexpr std::array<NamedKey, 29> named_keys{{
    {"ENTER", 0x0D},          // VK_RETURN
    {"ESC", 0x1B},            // VK_ESCAPE
    {"ESCAPE", 0x1B},         // VK_ESCAPE
    {"TAB", 0x09},            // VK_TAB
    {"SPACE", 0x20},          // VK_SPACE
    {"BACKSPACE", 0x08},      // VK_BACK
    {"DELETE", 0x2E},         // VK_DELETE
    {"INSERT", 0x2D},         // VK_INSERT
    {"HOME", 0x24},           // VK_HOME
    {"END", 0x23},            // VK_END
    {"PAGE_UP", 0x21},        // VK_PRIOR
    {"PAGE_DOWN", 0x22},      // VK_NEXT
    {"LEFT", 0x25},           // VK_LEFT
    {"RIGHT", 0x27},          // VK_RIGHT
    {"UP", 0x26},             // VK_UP
    {"DOWN", 0x28},           // VK_DOWN
    {"PRINT_SCREEN", 0x2C},   // VK_SNAPSHOT
    {"PAUSE", 0x13},          // VK_PAUSE
    {"PLUS", 0xBB},           // VK_OEM_PLUS
    {"MINUS", 0xBD},          // VK_OEM_MINUS
    {"COMMA", 0xBC},          // VK_OEM_COMMA
    {"PERIOD", 0xBE},         // VK_OEM_PERIOD
    {"SLASH", 0xBF},          // VK_OEM_2
    {"BACKSLASH", 0xDC},      // VK_OEM_5
    {"SEMICOLON", 0xBA},      // VK_OEM_1
    {"QUOTE", 0xDE},          // VK_OEM_7
    {"OPEN_BRACKET", 0xDB},   // VK_OEM_4
    {"CLOSE_BRACKET", 0xDD},  // VK_OEM_6
    {"BACK_QUOTE", 0xC0},     // VK_OEM_3
}};

constexpr uint16_t vk_f1 = 0x70;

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

}  // namespace

uint16_t keyname_to_vk(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;

  if (name[1] == '\0') {
    const char c = ascii_upper(name[0]);
    if ((c >= 'A' && c <= 'Z') || is_digit(c)) return static_cast<uint16_t>(c);
  }

  if ((name[0] == 'F' || name[0] == 'f') && is_digit(name[1])) {
    const int number = leading_number(name + 1);
    if (number >= 1 && number <= 24) return static_cast<uint16_t>(vk_f1 - 1 + number);
  }

  for (const NamedKey& key : named_keys) {
    if (ascii_iequal(name, key.name)) return key.vk;
  }
  return 0;
}
