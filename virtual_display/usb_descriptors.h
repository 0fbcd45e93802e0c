// What libusb reads before it talks to the device: the device, configuration,
// string and HID report descriptors of the composite display, and the
// endpoint and interface numbers they announce.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolo::vusb {

// Interface 0: the HID touch panel; 1: the display; 2: the optional second HID interface.
inline constexpr uint8_t ep_touch = 0x81;
inline constexpr uint8_t ep_touch2 = 0x82;
inline constexpr uint8_t ep_display = 0x03;
inline constexpr uint8_t interface_display = 1;
inline constexpr uint8_t interface_touch2 = 2;

inline constexpr char manufacturer_text[] = "Virtual USB";
inline constexpr char product_text[] = "Virtual Touch Display";

// Little-endian fields of descriptors and answers; get_le reads bytes past the end as zero.
void put16(std::vector<uint8_t>& v, size_t at, uint32_t value);
void put32(std::vector<uint8_t>& v, size_t at, uint32_t value);
uint32_t get_le(const std::vector<uint8_t>& v, size_t at, size_t bytes);

std::vector<uint8_t> device_descriptor(uint16_t vid, uint16_t pid, bool has_serial);
std::vector<uint8_t> config_descriptor(bool second_hid);
// A string descriptor. Its one-byte bLength cannot cover more than 126
// characters; longer texts still go out whole, as far as the host asks.
std::vector<uint8_t> string_descriptor(const std::string& text);
// The touch panel's HID report descriptor: report 1 the touch sample, feature report 16 the range.
std::vector<uint8_t> touch_report_descriptor();

}  // namespace tolo::vusb
