#include "usb_descriptors.h"

#include <glib.h>

#include <algorithm>
#include <iterator>

namespace tolo::vusb {

namespace {

constexpr uint8_t report_descriptor[] = {
    0x05, 0x0D,  // usage page: digitizer
    0x09, 0x04,  // usage: touch screen
    0xA1, 0x01,  // collection: application
    0x85, 0x01,  //   report id 1: the touch sample
    0x09, 0x22,  //   usage: finger
    0xA1, 0x02,  //   collection: logical
    0x09, 0x42,  //     usage: tip switch
    0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x75,
    0x07, 0x95, 0x01, 0x81, 0x03,        // padding to a byte
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31,  // x, y
    0x15, 0x00, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02,
    0xC0,        //   end collection
    0x85, 0x10,  //   report id 16: coordinate range (feature)
    0x06, 0x00, 0xFF, 0x09, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x7F, 0x75,
    0x10, 0x95, 0x04, 0xB1, 0x02,
    0xC0,  // end collection
};

}  // namespace

void put16(std::vector<uint8_t>& v, size_t at, uint32_t value) {
  v[at] = uint8_t(value);
  v[at + 1] = uint8_t(value >> 8);
}

void put32(std::vector<uint8_t>& v, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) v[at + i] = uint8_t(value >> (8 * i));
}

uint32_t get_le(const std::vector<uint8_t>& v, size_t at, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value |= uint32_t(at + i < v.size() ? v[at + i] : 0) << (8 * i);
  return value;
}

std::vector<uint8_t> device_descriptor(uint16_t vid, uint16_t pid, bool has_serial) {
  std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, 1, 2, 0, 1};
  put16(d, 8, vid);
  put16(d, 10, pid);
  d[16] = has_serial ? 3 : 0;
  return d;
}

namespace {

void append_hid_interface(std::vector<uint8_t>& c, uint8_t number, uint8_t endpoint) {
  const auto report_len = uint8_t(sizeof(report_descriptor));
  const uint8_t bytes[] = {
      9, 4,    number,   0,    1,  0x03, 0,    0,          0,  // interface: HID
      9, 0x21, 0x11,     0x01, 0,  1,    0x22, report_len, 0,  // HID 1.11, one report descriptor
      7, 5,    endpoint, 0x03, 64, 0,    1,                    // interrupt IN, 64 bytes
  };
  // Resize and copy rather than insert: GCC 12 at -O3 misreads insert's reallocation path
  // as writing past the old buffer (-Warray-bounds).
  const size_t at = c.size();
  c.resize(at + sizeof(bytes));
  std::copy(std::begin(bytes), std::end(bytes), c.begin() + std::ptrdiff_t(at));
}

}  // namespace

std::vector<uint8_t> config_descriptor(bool second_hid) {
  std::vector<uint8_t> c = {9, 2, 0, 0, uint8_t(second_hid ? 3 : 2), 1, 0, 0x80, 50};
  append_hid_interface(c, 0, ep_touch);
  const uint8_t display[] = {
      9, 4, interface_display, 0,    1,    0xFF, 0, 0, 0,  // interface: vendor specific
      7, 5, ep_display,        0x02, 0x00, 0x02, 0,        // bulk OUT, 512 bytes
  };
  c.insert(c.end(), std::begin(display), std::end(display));
  if (second_hid) append_hid_interface(c, interface_touch2, ep_touch2);
  put16(c, 2, uint32_t(c.size()));
  return c;
}

std::vector<uint8_t> string_descriptor(const std::string& text) {
  std::vector<uint16_t> units;
  glong count = 0;
  gunichar2* utf16 = g_utf8_to_utf16(text.c_str(), glong(text.size()), nullptr, &count, nullptr);
  if (utf16 != nullptr) {
    units.assign(utf16, utf16 + count);
    g_free(utf16);
  } else {
    for (unsigned char ch : text) units.push_back(ch);
  }
  std::vector<uint8_t> d(2 + 2 * units.size());
  d[0] = uint8_t(std::min<size_t>(d.size(), 254));
  d[1] = 3;
  for (size_t i = 0; i < units.size(); ++i) put16(d, 2 + 2 * i, units[i]);
  return d;
}

std::vector<uint8_t> touch_report_descriptor() {
  return std::vector<uint8_t>(std::begin(report_descriptor), std::end(report_descriptor));
}

}  // namespace tolo::vusb
