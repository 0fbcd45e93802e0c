#include "zelk_key_sender.h"

#include <windows.h>

#include <array>
#include <cstdint>

namespace {

// Modifiers in the order they are pressed; released in reverse.
constexpr std::array<uint16_t, 4> modifier_keys{VK_SHIFT, VK_CONTROL, VK_MENU, VK_LWIN};

// Win32: the only call this unit makes to the system; its result is not checked.
void send_input(const INPUT& input) {
  INPUT copy = input;
  SendInput(1, &copy, sizeof(INPUT));
}

}  // namespace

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
