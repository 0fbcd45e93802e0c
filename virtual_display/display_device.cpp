#include "display_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "usb_descriptors.h"

namespace tolo::vusb {

namespace {

constexpr size_t response_size = 48;
constexpr size_t range_report_size = 9;

int failure_status(Failure f) {
  switch (f) {
    case Failure::stall:
      return -EPIPE;
    case Failure::io:
      return -EPROTO;
    default:
      return 0;
  }
}

// The display's five requests: response layouts and the code they hand out.
std::vector<uint8_t> display_response(const DisplayConfig& c, Op op) {
  std::vector<uint8_t> r(response_size, 0);
  put16(r, 0, c.answer(op).code);
  switch (op) {
    case Op::get_version:
      put32(r, 3, c.fw_major);
      put32(r, 7, c.fw_minor);
      put32(r, 11, c.fw_patch);
      r[15] = c.hw_major;
      r[16] = c.hw_minor;
      std::memcpy(r.data() + 17, c.model.data(), std::min<size_t>(c.model.size(), 16));
      break;
    case Op::get_screen_info:
      put16(r, 3, c.width);
      put16(r, 5, c.height);
      r[7] = c.pixel_format;
      r[8] = c.scramble;
      r[9] = c.compress;
      break;
    case Op::reset_screen_offset:
      put32(r, 3, c.scrambling_code);
      break;
    default:
      break;
  }
  return r;
}

std::vector<uint8_t> range_response(const DisplayConfig& c) {
  std::vector<uint8_t> r(range_report_size, 0);
  r[0] = 0x10;
  put16(r, 1, c.x_min);
  put16(r, 3, c.x_max);
  put16(r, 5, c.y_min);
  put16(r, 7, c.y_max);
  return r;
}

bool is_hid_interface(const Device& d, uint16_t w_index) {
  return w_index == 0 || (d.second_hid && w_index == interface_touch2);
}

// Standard requests: descriptors, status, configuration. False for one the device does not know.
bool answer_standard(const Device& d, const Setup& s, std::vector<uint8_t>& reply) {
  const uint8_t type = s.bmRequestType;
  if (type == 0x80 && s.bRequest == 6) {
    const auto index = uint8_t(s.wValue);
    switch (s.wValue >> 8) {
      case 1:
        reply = device_descriptor(d.vid, d.pid, d.has_serial);
        return true;
      case 2:
        reply = config_descriptor(d.second_hid);
        return true;
      case 3:
        if (index == 0)
          reply = {4, 3, 0x09, 0x04};
        else if (index == 1)
          reply = string_descriptor(manufacturer_text);
        else if (index == 2)
          reply = string_descriptor(product_text);
        else if (index == 3 && d.has_serial)
          reply = string_descriptor(d.config.serial.value_or(""));
        else
          return false;
        return true;
      default:
        return false;
    }
  }
  if (type == 0x81 && s.bRequest == 6 && s.wValue == 0x2200 && is_hid_interface(d, s.wIndex)) {
    reply = touch_report_descriptor();
    return true;
  }
  if (type == 0x80 && s.bRequest == 0) {
    reply = {0, 0};
    return true;
  }
  if ((type == 0x00 && s.bRequest == 9) || (type == 0x01 && s.bRequest == 11) ||
      (type == 0x21 && s.bRequest == 0x0A && is_hid_interface(d, s.wIndex))) {
    reply.clear();  // set configuration, set interface, set idle
    return true;
  }
  return false;
}

// The requests whose answers a configuration shapes.
std::optional<Op> shaped_request(const Device& d, const Setup& s) {
  const uint8_t type = s.bmRequestType;
  if (type == 0xC0 && s.bRequest == 1) return Op::get_version;
  if (type == 0xA1 && s.wIndex == interface_display && s.bRequest >= 1 && s.bRequest <= 4) {
    static constexpr Op ops[] = {Op::reset_screen_offset, Op::get_screen_info, Op::set_default_screen,
                                 Op::set_backlight_brightness};
    return ops[s.bRequest - 1];
  }
  if (type == 0xA1 && is_hid_interface(d, s.wIndex) && s.bRequest == 0x01 && s.wValue == 0x0310)
    return Op::range_report;
  return std::nullopt;
}

void decode_bulk(Device& d, const uint8_t* data, size_t len) {
  const DisplayConfig& c = d.config;
  bool extended = c.fw_minor > 8;
  DecodeSettings settings;
  settings.width = c.width;
  settings.height = c.height;
  settings.pixel_format = c.pixel_format;
  settings.scramble = extended ? c.scramble : 0;
  settings.compress = extended ? c.compress : 0;
  settings.seed = d.seed;

  DecodeResult r = decode_frame(data, len, settings, d.image, d.work);
  FrameInfo& f = d.frame;
  f.count += 1;
  f.transfer_length = uint32_t(len);
  f.payload_length = r.payload_length;
  f.scrambled = settings.scramble != 0;
  f.compressed = settings.compress != 0;
  f.width = c.width;
  f.height = c.height;
  f.ratio = r.payload_length != 0 ? double(size_t(c.width) * c.height * 2) / double(r.payload_length) : 0.0;
  f.ok = r.ok;
  f.reason = r.reason;
  f.crc32 = 0;
  if (r.ok) {
    d.image_width = c.width;
    d.image_height = c.height;
    f.crc32 = crc32_of(d.image.data(), d.image.size() * 2);
  }
}

}  // namespace

Outcome answer_control(Device& d, const Setup& s, std::vector<uint8_t>& reply, int& status) {
  const std::optional<Op> op = shaped_request(d, s);
  if (op) {
    const Answer& a = d.config.answer(*op);
    if (a.failure == Failure::no_device) return Outcome::no_device;
    if (a.failure == Failure::timeout) return Outcome::held;
    if (a.failure != Failure::none) {
      status = failure_status(a.failure);
      return Outcome::done;
    }
    reply = *op == Op::range_report ? range_response(d.config) : display_response(d.config, *op);
    if (a.length >= 0) reply.resize(size_t(a.length), 0);
  } else if (!answer_standard(d, s, reply)) {
    status = -EPIPE;
    return Outcome::done;
  }
  reply.resize(std::min(reply.size(), size_t(s.wLength)));
  if (op == Op::reset_screen_offset && get_le(reply, 0, 2) == 0) {
    // What the host read is what it will scramble with; bytes not sent read as zero.
    d.seed = get_le(reply, 3, 4);
  }
  status = 0;
  return Outcome::done;
}

Outcome answer_bulk(Device& d, uint8_t endpoint, const uint8_t* data, size_t len, int& status,
                    size_t& actual) {
  d.log.push_back(Transfer{Transfer::Kind::bulk, 0, 0, 0, 0, 0, endpoint, uint32_t(len)});
  if (endpoint != ep_display) {
    status = -EPIPE;
    return Outcome::done;
  }
  const Answer& a = d.config.bulk;
  if (a.failure == Failure::no_device) return Outcome::no_device;
  if (a.failure == Failure::timeout) return Outcome::held;
  if (a.failure != Failure::none) {
    status = failure_status(a.failure);
    return Outcome::done;
  }
  actual = a.length >= 0 ? std::min(len, size_t(a.length)) : len;
  decode_bulk(d, data, actual);
  status = 0;
  return Outcome::done;
}

bool refuses_touch_read(const Device& d, uint8_t endpoint) {
  return endpoint == ep_touch && d.config.touch.failure == Failure::no_device;
}

bool hold_for_touch(Device& d, Urb& urb) {
  const uint8_t endpoint = urb.endpoint();
  if (endpoint != ep_touch && !(d.second_hid && endpoint == ep_touch2)) return false;
  d.node.held.push_back(std::move(urb));
  deliver_touch(d, endpoint == ep_touch ? 0 : 1);
  return true;
}

bool deliver_touch(Device& d, size_t queue) {
  if (d.touch[queue].empty()) return false;
  const uint8_t endpoint = queue == 0 ? ep_touch : ep_touch2;
  auto it = std::find_if(d.node.held.begin(), d.node.held.end(),
                         [&](const Urb& u) { return u.endpoint() == endpoint && u.connected(); });
  if (it == d.node.held.end()) return false;
  Urb urb = std::move(*it);
  d.node.held.erase(it);
  const std::vector<uint8_t>& report = d.touch[queue].front();
  size_t n = std::min(report.size(), urb.buffer_length());
  if (n != 0) std::memcpy(urb.buffer(), report.data(), n);
  d.touch[queue].pop_front();
  complete_done(d, std::move(urb), 0, n);
  return true;
}

}  // namespace tolo::vusb
