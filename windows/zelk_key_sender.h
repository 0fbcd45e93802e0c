// The Win32 backend of the key sender: named keys, optionally inside a chord of
// Shift, Ctrl, Alt and the Windows key, injected into the system's input stream
// for the focused window.
#pragma once

#include <windows.h>

#include <cstdint>

#include "input_injection.h"

// One SendInput call with one keyboard record: a press when down is nonzero, else a release.
void send_vk(uint16_t vk, int32_t down);

// send_key_chord (input_injection.h) makes one SendInput call with every event of
// the chord; when the system accepts only part of them, every key that went down
// is released again.

// SendInput's signature: the seam through which tests model a system that accepts
// only part of a chord.
using KeyInputSender = UINT(WINAPI*)(UINT count, LPINPUT inputs, int size);

// send_key_chord through `send` instead of SendInput.
void send_key_chord_through(KeyInputSender send, uint16_t vk, int32_t shift, int32_t ctrl, int32_t alt,
                            int32_t win);
