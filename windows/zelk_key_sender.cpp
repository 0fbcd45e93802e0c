#include "zelk_key_sender.h"

#include <windows.h>

#include <array>
#include <cstdint>

namespace {

// Modifiers in the order they are pressed; released in reverse.
constexpr std::array<uint16_t, 4> modifier_keys{VK_SHIFT, VK_CONTROL, VK_MENU, VK_LWIN};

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
