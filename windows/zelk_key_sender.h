// Key sender: named keys, optionally inside a chord of Shift, Ctrl, Alt and the
// Windows key, injected into the system's input stream for the focused window.
#pragma once

#include <cstdint>

// Virtual-key code for a key name, 0 when no rule matches (also for null or empty).
uint16_t keyname_to_vk(const char* name);

// One SendInput call with one keyboard record: a press when down is nonzero, else a release.
void send_vk(uint16_t vk, int32_t down);

// Modifiers held (nonzero flag) in the order Shift, Ctrl, Alt, Win, the key pressed and
// released, the modifiers released in reverse, all in one SendInput call. When the
// system accepts only part of them, every key that went down is released again.
// Nothing at all for vk 0.
void send_key_chord(uint16_t vk, int32_t shift, int32_t ctrl, int32_t alt, int32_t win);

#ifdef _WIN32
#include <windows.h>

// SendInput's signature: the seam through which tests model a system that accepts
// only part of a chord.
using KeyInputSender = UINT(WINAPI*)(UINT count, LPINPUT inputs, int size);

// send_key_chord through `send` instead of SendInput.
void send_key_chord_through(KeyInputSender send, uint16_t vk, int32_t shift, int32_t ctrl, int32_t alt,
                            int32_t win);
#endif
