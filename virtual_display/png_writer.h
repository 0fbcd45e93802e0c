#pragma once

#include <cstdint>
#include <string>

namespace tolo::vusb {

// Writes RGB565 pixels as an 8-bit RGB PNG; each channel widened by bit
// replication so full scale stays full scale.
bool write_rgb565_png(const std::string& path, const uint16_t* pixels, uint16_t width, uint16_t height);

}  // namespace tolo::vusb
