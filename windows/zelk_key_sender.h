// The Win32 backend of the key sender: named keys, optionally inside a chord of
// Shift, Ctrl, Alt and the Windows key, injected into the system's input stream
// for the focused window.
#pragma once

#include <cstdint>

#include "input_injection.h"

// One SendInput call with one keyboard record: a press when down is nonzero, else a release.
void send_vk(uint16_t vk, int32_t down);
