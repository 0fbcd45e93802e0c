// The virtual display on umockdev: sysfs entries and descriptors for libusb's
// enumeration, and a usbfs ioctl handler per device that answers URBs.
//
// libusb polls a usbfs descriptor for POLLOUT to learn that a URB can be
// reaped. umockdev's device node is a plain file, always writable, which would
// keep every libusb event loop spinning; the node is a FIFO instead, kept full
// (not writable) while nothing waits to be reaped and drained when something does.
#include <fcntl.h>
#include <glib.h>
#include <glob.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <glib/gstdio.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "device_codec.h"
#include "png_writer.h"
#include "virtual_usb.h"

namespace tolo::vusb {

namespace {

constexpr uint8_t ep_touch = 0x81;
constexpr uint8_t ep_touch2 = 0x82;
constexpr uint8_t ep_display = 0x03;
constexpr uint8_t interface_display = 1;
constexpr uint8_t interface_touch2 = 2;
constexpr size_t response_size = 48;
constexpr size_t range_report_size = 9;
constexpr size_t devices_per_bus = 126;

constexpr uint8_t touch_report_descriptor[] = {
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

const char* const manufacturer_text = "Virtual USB Bench";
const char* const product_text = "Virtual Touch Display";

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

void append_hid_interface(std::vector<uint8_t>& c, uint8_t number, uint8_t endpoint) {
  const auto report_len = uint8_t(sizeof(touch_report_descriptor));
  const uint8_t bytes[] = {
      9, 4,    number,   0,    1,  0x03, 0,    0,          0,  // interface: HID
      9, 0x21, 0x11,     0x01, 0,  1,    0x22, report_len, 0,  // HID 1.11, one report descriptor
      7, 5,    endpoint, 0x03, 64, 0,    1,                    // interrupt IN, 64 bytes
  };
  c.insert(c.end(), std::begin(bytes), std::end(bytes));
}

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

// A string descriptor. Its one-byte bLength cannot cover more than 126
// characters; longer texts still go out whole, as far as the host asks.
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

// One URB between submission and reaping, with the references that keep its
// client-side copy alive.
class Urb {
 public:
  Urb(UMockdevIoctlClient* client, UMockdevIoctlData* urb, UMockdevIoctlData* buffer)
      : client_(client), urb_(urb), buffer_(buffer) {
    g_object_ref(client_);
  }
  Urb(Urb&& other) noexcept
      : client_(std::exchange(other.client_, nullptr)),
        urb_(std::exchange(other.urb_, nullptr)),
        buffer_(std::exchange(other.buffer_, nullptr)) {}
  Urb& operator=(Urb&& other) noexcept {
    if (this != &other) {
      reset();
      client_ = std::exchange(other.client_, nullptr);
      urb_ = std::exchange(other.urb_, nullptr);
      buffer_ = std::exchange(other.buffer_, nullptr);
    }
    return *this;
  }
  Urb(const Urb&) = delete;
  Urb& operator=(const Urb&) = delete;
  ~Urb() { reset(); }

  usbdevfs_urb* get() const { return reinterpret_cast<usbdevfs_urb*>(urb_->data); }
  UMockdevIoctlData* data_object() const { return urb_; }
  UMockdevIoctlClient* client() const { return client_; }
  uint8_t* buffer() const { return buffer_ != nullptr ? buffer_->data : nullptr; }
  size_t buffer_length() const { return buffer_ != nullptr ? size_t(get()->buffer_length) : 0; }
  uint8_t endpoint() const { return get()->endpoint; }
  bool connected() const { return umockdev_ioctl_client_get_connected(client_) != FALSE; }
  void finish(int status, size_t actual) {
    get()->status = status;
    get()->actual_length = int(actual);
  }

 private:
  void reset() {
    if (buffer_ != nullptr) g_object_unref(buffer_);
    if (urb_ != nullptr) g_object_unref(urb_);
    if (client_ != nullptr) g_object_unref(client_);
    buffer_ = nullptr;
    urb_ = nullptr;
    client_ = nullptr;
  }

  UMockdevIoctlClient* client_;
  UMockdevIoctlData* urb_;
  UMockdevIoctlData* buffer_;
};

struct Device {
  int id = 0;
  DisplayConfig config;
  // Fixed when added: they live in the sysfs descriptors.
  uint16_t vid = 0, pid = 0;
  bool has_serial = true;
  bool second_hid = false;
  Address address;
  std::string syspath;
  std::string devnode;
  UMockdevIoctlBase* handler = nullptr;
  gulong handler_signal = 0;
  int fifo = -1;
  bool fifo_ready = false;
  bool gone = false;

  std::vector<Transfer> log;
  std::deque<Urb> done;   // answered, waiting to be reaped
  std::vector<Urb> held;  // not answered yet: input waiting for a report, or a timeout
  std::deque<std::vector<uint8_t>> touch[2];

  uint32_t seed = 1;  // what a host uses before it has been handed a code
  FrameInfo frame;
  std::vector<uint16_t> image;
  uint16_t image_width = 0, image_height = 0;
  DecodeWork work;
};

void fill_fifo(int fd) {
  static const char block[4096] = {};
  while (write(fd, block, sizeof block) > 0) {
  }
}

void drain_fifo(int fd) {
  char block[4096];
  while (read(fd, block, sizeof block) > 0) {
  }
}

}  // namespace

struct Bench::Shared {
  std::mutex mu;
  bool open = true;
  UMockdevTestbed* testbed = nullptr;
  std::string root;
  std::map<int, std::unique_ptr<Device>> devices;  // removed ones stay to answer their open handles
  int next_id = 1;
  size_t next_slot = 0;
};

namespace {

using Shared = Bench::Shared;

struct Route {
  std::weak_ptr<Shared> shared;
  int id;
};

void update_ready(Device& d) {
  bool want = !d.done.empty();
  if (d.fifo >= 0 && want != d.fifo_ready) {
    if (want)
      drain_fifo(d.fifo);
    else
      fill_fifo(d.fifo);
    d.fifo_ready = want;
  }
  // Once a removed device has handed back everything, its node keeps
  // reading as busy without us.
  if (d.gone && d.done.empty() && d.held.empty() && d.fifo >= 0) {
    close(d.fifo);
    d.fifo = -1;
  }
}

void complete_done(Device& d, Urb urb, int status, size_t actual) {
  urb.finish(status, actual);
  d.done.push_back(std::move(urb));
}

void drop_dead_clients(Device& d) {
  std::erase_if(d.held, [](const Urb& u) { return !u.connected(); });
  std::erase_if(d.done, [](const Urb& u) { return !u.connected(); });
}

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

// Sends an input report into a pending interrupt URB of that interface, if any.
bool deliver_touch(Device& d, size_t queue) {
  if (d.touch[queue].empty()) return false;
  uint8_t endpoint = queue == 0 ? ep_touch : ep_touch2;
  auto it = std::find_if(d.held.begin(), d.held.end(),
                         [&](const Urb& u) { return u.endpoint() == endpoint && u.connected(); });
  if (it == d.held.end()) return false;
  Urb urb = std::move(*it);
  d.held.erase(it);
  const std::vector<uint8_t>& report = d.touch[queue].front();
  size_t n = std::min(report.size(), urb.buffer_length());
  if (n != 0) std::memcpy(urb.buffer(), report.data(), n);
  d.touch[queue].pop_front();
  complete_done(d, std::move(urb), 0, n);
  return true;
}

// The display's five requests: response layouts and the code they hand out.
std::vector<uint8_t> display_response(Device& d, Op op) {
  const DisplayConfig& c = d.config;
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

enum class Outcome { done, held, no_device };

struct Setup {
  uint8_t bmRequestType, bRequest;
  uint16_t wValue, wIndex, wLength;
};

// Answers a control URB. reply holds the data stage for IN requests.
Outcome answer_control(Device& d, const Setup& s, std::vector<uint8_t>& reply, int& status) {
  const DisplayConfig& c = d.config;
  std::optional<Op> op;
  bool known = true;
  const uint8_t type = s.bmRequestType;
  if (type == 0xC0 && s.bRequest == 1) {
    op = Op::get_version;
  } else if (type == 0xA1 && s.wIndex == interface_display && s.bRequest >= 1 && s.bRequest <= 4) {
    static constexpr Op ops[] = {Op::reset_screen_offset, Op::get_screen_info, Op::set_default_screen,
                                 Op::set_backlight_brightness};
    op = ops[s.bRequest - 1];
  } else if (type == 0xA1 && is_hid_interface(d, s.wIndex) && s.bRequest == 0x01 && s.wValue == 0x0310) {
    op = Op::range_report;
  } else if (type == 0x80 && s.bRequest == 6) {
    uint8_t index = uint8_t(s.wValue);
    switch (s.wValue >> 8) {
      case 1:
        reply = device_descriptor(d.vid, d.pid, d.has_serial);
        break;
      case 2:
        reply = config_descriptor(d.second_hid);
        break;
      case 3:
        if (index == 0)
          reply = {4, 3, 0x09, 0x04};
        else if (index == 1)
          reply = string_descriptor(manufacturer_text);
        else if (index == 2)
          reply = string_descriptor(product_text);
        else if (index == 3 && d.has_serial)
          reply = string_descriptor(c.serial.value_or(""));
        else
          known = false;
        break;
      default:
        known = false;
    }
  } else if (type == 0x81 && s.bRequest == 6 && s.wValue == 0x2200 && is_hid_interface(d, s.wIndex)) {
    reply.assign(std::begin(touch_report_descriptor), std::end(touch_report_descriptor));
  } else if (type == 0x80 && s.bRequest == 0) {
    reply = {0, 0};
  } else if ((type == 0x00 && s.bRequest == 9) || (type == 0x01 && s.bRequest == 11) ||
             (type == 0x21 && s.bRequest == 0x0A && is_hid_interface(d, s.wIndex))) {
    reply.clear();  // set configuration, set interface, set idle
  } else {
    known = false;
  }
  if (!known) {
    status = -EPIPE;
    return Outcome::done;
  }
  if (op) {
    const Answer& a = c.answer(*op);
    if (a.failure == Failure::no_device) return Outcome::no_device;
    if (a.failure == Failure::timeout) return Outcome::held;
    if (a.failure != Failure::none) {
      status = failure_status(a.failure);
      return Outcome::done;
    }
    reply = *op == Op::range_report ? range_response(c) : display_response(d, *op);
    if (a.length >= 0) reply.resize(size_t(a.length), 0);
  }
  reply.resize(std::min(reply.size(), size_t(s.wLength)));
  if (op == Op::reset_screen_offset && get_le(reply, 0, 2) == 0) {
    // What the host read is what it will scramble with; bytes not sent read as zero.
    d.seed = get_le(reply, 3, 4);
  }
  status = 0;
  return Outcome::done;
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

Outcome answer_bulk(Device& d, Urb& urb, int& status, size_t& actual) {
  size_t len = urb.buffer_length();
  d.log.push_back(Transfer{Transfer::Kind::bulk, 0, 0, 0, 0, 0, urb.endpoint(), uint32_t(len)});
  if (urb.endpoint() != ep_display) {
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
  decode_bulk(d, urb.buffer(), actual);
  status = 0;
  return Outcome::done;
}

void complete(UMockdevIoctlClient* client, long result, int error) {
  umockdev_ioctl_client_complete(client, result, error);
}

void submit(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (urb_data == nullptr) return complete(client, -1, EFAULT);
  auto* raw = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
  UMockdevIoctlData* buffer = nullptr;
  if (raw->buffer_length > 0) {
    buffer = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer), size_t(raw->buffer_length),
                                         nullptr);
    if (buffer == nullptr) {
      g_object_unref(urb_data);
      return complete(client, -1, EFAULT);
    }
  }
  Urb urb(client, urb_data, buffer);
  if (d.gone) return complete(client, -1, ENODEV);

  int status = 0;
  size_t actual = 0;
  Outcome outcome = Outcome::done;
  switch (urb.get()->type) {
    case USBDEVFS_URB_TYPE_CONTROL: {
      if (urb.buffer_length() < 8) return complete(client, -1, EINVAL);
      const uint8_t* p = urb.buffer();
      Setup s{p[0], p[1], uint16_t(p[2] | p[3] << 8), uint16_t(p[4] | p[5] << 8), uint16_t(p[6] | p[7] << 8)};
      d.log.push_back(Transfer{Transfer::Kind::control, s.bmRequestType, s.bRequest, s.wValue, s.wIndex,
                               s.wLength, 0, 0});
      std::vector<uint8_t> reply;
      outcome = answer_control(d, s, reply, status);
      if (outcome == Outcome::done && status == 0) {
        if ((s.bmRequestType & 0x80) != 0) {
          actual = std::min(reply.size(), urb.buffer_length() - 8);
          if (actual != 0) std::memcpy(urb.buffer() + 8, reply.data(), actual);
        } else {
          actual = std::min<size_t>(s.wLength, urb.buffer_length() - 8);
        }
      }
      break;
    }
    case USBDEVFS_URB_TYPE_BULK:
      outcome = answer_bulk(d, urb, status, actual);
      break;
    case USBDEVFS_URB_TYPE_INTERRUPT:
      if (urb.endpoint() == ep_touch || (d.second_hid && urb.endpoint() == ep_touch2)) {
        d.held.push_back(std::move(urb));
        deliver_touch(d, d.held.back().endpoint() == ep_touch ? 0 : 1);
        update_ready(d);
        return complete(client, 0, 0);
      }
      status = -EPIPE;
      break;
    default:
      return complete(client, -1, EINVAL);
  }
  switch (outcome) {
    case Outcome::no_device:
      return complete(client, -1, ENODEV);
    case Outcome::held:
      d.held.push_back(std::move(urb));
      break;
    case Outcome::done:
      complete_done(d, std::move(urb), status, actual);
      break;
  }
  update_ready(d);
  complete(client, 0, 0);
}

void reap(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  auto it = std::find_if(d.done.begin(), d.done.end(), [&](const Urb& u) { return u.client() == client; });
  if (it == d.done.end()) {
    drop_dead_clients(d);
    update_ready(d);
    return complete(client, -1, d.gone ? ENODEV : EAGAIN);
  }
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
  if (slot == nullptr) return complete(client, -1, EFAULT);
  umockdev_ioctl_data_set_ptr(slot, 0, it->data_object());
  g_object_unref(slot);
  d.done.erase(it);
  update_ready(d);
  complete(client, 0, 0);
}

void discard(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  gulong address = 0;
  std::memcpy(&address, arg->data, std::min(sizeof address, size_t(arg->data_len)));
  auto it = std::find_if(d.held.begin(), d.held.end(), [&](const Urb& u) {
    return u.client() == client && u.data_object()->client_addr == address;
  });
  if (it == d.held.end()) return complete(client, -1, EINVAL);
  Urb urb = std::move(*it);
  d.held.erase(it);
  complete_done(d, std::move(urb), -ENOENT, 0);
  update_ready(d);
  complete(client, 0, 0);
}

void serve(Device& d, UMockdevIoctlClient* client) {
  gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  switch (request) {
    case USBDEVFS_SUBMITURB:
      return submit(d, client, arg);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      return reap(d, client, arg);
    case USBDEVFS_DISCARDURB:
      return discard(d, client, arg);
    default:
      break;
  }
  if (d.gone) return complete(client, -1, ENODEV);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
      if (caps == nullptr) return complete(client, -1, EFAULT);
      guint32 value = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                      USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      std::memcpy(caps->data, &value, sizeof value);
      g_object_unref(caps);
      return complete(client, 0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
      return complete(client, 0, 0);
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
      return complete(client, -1, ENODATA);  // no kernel driver bound
    default:
      return complete(client, -1, ENOTTY);
  }
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* route = static_cast<Route*>(data);
  std::shared_ptr<Shared> shared = route->shared.lock();
  if (!shared) {
    complete(client, -1, ENODEV);
    return TRUE;
  }
  std::lock_guard lock(shared->mu);
  auto it = shared->devices.find(route->id);
  if (!shared->open || it == shared->devices.end()) {
    complete(client, -1, ENODEV);
    return TRUE;
  }
  serve(*it->second, client);
  return TRUE;
}

void forget_route(gpointer data, GClosure*) { delete static_cast<Route*>(data); }

std::string format(const char* pattern, unsigned a, unsigned b) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

std::string format(const char* pattern, unsigned a) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a);
  return text;
}

Device& live(Shared& s, int id) {
  auto it = s.devices.find(id);
  if (it == s.devices.end() || it->second->gone)
    throw std::out_of_range("no virtual display " + std::to_string(id));
  return *it->second;
}

const Device& known(const Shared& s, int id) {
  auto it = s.devices.find(id);
  if (it == s.devices.end()) throw std::out_of_range("no virtual display " + std::to_string(id));
  return *it->second;
}

// umockdev's uevent sender aborts the whole process when a listener's queue
// is full, and a Unix datagram queue holds only net.unix.max_dgram_qlen (10)
// messages: libusb's monitor thread falls behind a burst of adds. So every
// event waits until each listener can take one more.
bool wait_for_event_listeners(const std::string& root) {
  std::string pattern = root + "/event[0-9]*";
  glob_t found{};
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) != 0) return true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool drained = true;
  for (size_t i = 0; i < found.gl_pathc; ++i) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, found.gl_pathv[i], sizeof addr.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd p{fd, POLLOUT, 0};
      while (poll(&p, 1, 10) == 0 && std::chrono::steady_clock::now() < deadline) {
      }
      drained = drained && (p.revents & POLLOUT) != 0;
    }
    if (fd >= 0) close(fd);
  }
  globfree(&found);
  return drained;
}

void unplug(Shared& s, Device& d) {
  if (d.gone) return;
  d.gone = true;
  for (Urb& urb : d.held) complete_done(d, std::move(urb), -ESHUTDOWN, 0);
  d.held.clear();
  d.touch[0].clear();
  d.touch[1].clear();
  // The event first, so long-lived libusb contexts drop the device.
  // A listener that stopped taking events does not get this one.
  if (wait_for_event_listeners(s.root)) umockdev_testbed_uevent(s.testbed, d.syspath.c_str(), "remove");
  umockdev_testbed_remove_device(s.testbed, d.syspath.c_str());
  umockdev_testbed_detach_ioctl(s.testbed, d.devnode.c_str(), nullptr);
  g_unlink((s.root + d.devnode).c_str());
  d.image = {};
  d.work = DecodeWork{};
  update_ready(d);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (!g_file_set_contents(path.c_str(), reinterpret_cast<const gchar*>(bytes.data()), gssize(bytes.size()),
                           nullptr)) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace

Bench::Bench() : shared_(std::make_shared<Shared>()) {
  shared_->testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(shared_->testbed);
  shared_->root = root;
  g_free(root);
}

Bench::~Bench() {
  std::lock_guard lock(shared_->mu);
  shared_->open = false;
  for (auto& [id, device] : shared_->devices) {
    unplug(*shared_, *device);
    device->done.clear();
    if (device->fifo >= 0) close(device->fifo);
    g_signal_handler_disconnect(device->handler, device->handler_signal);
    g_object_unref(device->handler);
  }
  shared_->devices.clear();
  g_object_unref(shared_->testbed);
  shared_->testbed = nullptr;
}

int Bench::add_display(const DisplayConfig& config) {
  std::lock_guard lock(shared_->mu);
  Shared& s = *shared_;
  size_t slot = s.next_slot;
  auto bus = unsigned(1 + slot / devices_per_bus);
  auto devnum = unsigned(2 + slot % devices_per_bus);
  if (bus > 255) throw std::length_error("no bus address left for another virtual display");
  // Adding sends an event at the end; nothing is built unless it can go out.
  if (!wait_for_event_listeners(s.root))
    throw std::runtime_error("a uevent listener of the testbed does not take events");

  auto d = std::make_unique<Device>();
  d->id = s.next_id;
  d->config = config;
  if (!d->config.serial) d->config.serial = format("VUSB%04u", unsigned(d->id));
  d->vid = config.vid;
  d->pid = config.pid;
  d->has_serial = !config.no_serial;
  d->second_hid = config.second_hid;
  d->address = Address{uint8_t(bus), uint8_t(devnum)};
  std::string name = format("%u-%u", bus, devnum - 1);
  d->syspath = "/sys/devices/" + name;
  d->devnode = format("/dev/bus/usb/%03u/%03u", bus, devnum);

  // Descriptors before the device itself: the add event makes libusb read them at once.
  std::string sysdir = s.root + d->syspath;
  g_mkdir_with_parents(sysdir.c_str(), 0755);
  std::vector<uint8_t> descriptors = device_descriptor(d->vid, d->pid, d->has_serial);
  std::vector<uint8_t> config_desc = config_descriptor(d->second_hid);
  descriptors.insert(descriptors.end(), config_desc.begin(), config_desc.end());
  write_file(sysdir + "/descriptors", descriptors);

  std::string node = s.root + d->devnode;
  gchar* node_dir = g_path_get_dirname(node.c_str());
  g_mkdir_with_parents(node_dir, 0755);
  g_free(node_dir);
  if (mkfifo(node.c_str(), 0666) != 0)
    throw std::runtime_error("mkfifo " + node + ": " + std::strerror(errno));
  d->fifo = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (d->fifo < 0) throw std::runtime_error("open " + node + ": " + std::strerror(errno));
  fcntl(d->fifo, F_SETPIPE_SZ, 4096);
  fill_fifo(d->fifo);

  d->handler = umockdev_ioctl_base_new();
  d->handler_signal = g_signal_connect_data(d->handler, "handle-ioctl", G_CALLBACK(on_ioctl),
                                            new Route{shared_, d->id}, forget_route, GConnectFlags(0));
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(s.testbed, d->devnode.c_str(), d->handler, &error)) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    g_object_unref(d->handler);
    close(d->fifo);
    throw std::runtime_error("cannot attach ioctl handler to " + d->devnode + ": " + message);
  }

  // Real sysfs attributes end in a newline; libusb warns about any that does not.
  std::string busnum = std::to_string(bus) + "\n", devnum_text = std::to_string(devnum) + "\n";
  std::string busnum3 = format("%03u", bus), devnum3 = format("%03u", devnum);
  std::string id_vendor = format("%04x", d->vid), id_product = format("%04x", d->pid);
  const gchar* attributes[] = {
      "busnum",    busnum.c_str(),        "devnum", devnum_text.c_str(), "speed",
      "480\n",     "bConfigurationValue", "1\n",    "idVendor",          id_vendor.c_str(),
      "idProduct", id_product.c_str(),    nullptr};
  const gchar* properties[] = {
      "SUBSYSTEM", "usb",           "DEVTYPE", "usb_device",    "DEVNAME", d->devnode.c_str(),
      "BUSNUM",    busnum3.c_str(), "DEVNUM",  devnum3.c_str(), nullptr};
  gchar* syspath =
      umockdev_testbed_add_devicev(s.testbed, "usb", name.c_str(), nullptr, const_cast<gchar**>(attributes),
                                   const_cast<gchar**>(properties));
  g_free(syspath);

  int id = d->id;
  s.devices.emplace(id, std::move(d));
  s.next_id += 1;
  s.next_slot += 1;
  return id;
}

int Bench::add_display(std::string_view settings) {
  DisplayConfig config;
  std::string error;
  if (!apply_settings(settings, config, &error)) throw std::invalid_argument(error);
  return add_display(config);
}

void Bench::remove(int id) {
  std::lock_guard lock(shared_->mu);
  unplug(*shared_, live(*shared_, id));
}

void Bench::remove_all() {
  std::lock_guard lock(shared_->mu);
  for (auto& [id, device] : shared_->devices) unplug(*shared_, *device);
}

std::vector<int> Bench::ids() const {
  std::lock_guard lock(shared_->mu);
  std::vector<int> ids;
  for (const auto& [id, device] : shared_->devices) {
    if (!device->gone) ids.push_back(id);
  }
  return ids;
}

void Bench::configure(int id, const std::function<void(DisplayConfig&)>& edit) {
  std::lock_guard lock(shared_->mu);
  Device& d = live(*shared_, id);
  edit(d.config);
  if (!d.config.serial) d.config.serial = format("VUSB%04u", unsigned(d.id));
}

void Bench::configure(int id, std::string_view settings) {
  std::string error;
  std::lock_guard lock(shared_->mu);
  Device& d = live(*shared_, id);
  if (!apply_settings(settings, d.config, &error)) throw std::invalid_argument(error);
}

DisplayConfig Bench::config(int id) const {
  std::lock_guard lock(shared_->mu);
  return known(*shared_, id).config;
}

Address Bench::address(int id) const {
  std::lock_guard lock(shared_->mu);
  return known(*shared_, id).address;
}

int Bench::find(uint8_t bus, uint8_t devnum) const {
  std::lock_guard lock(shared_->mu);
  for (const auto& [id, device] : shared_->devices) {
    if (!device->gone && device->address.bus == bus && device->address.devnum == devnum) return id;
  }
  return 0;
}

std::vector<Transfer> Bench::requests(int id) const {
  std::lock_guard lock(shared_->mu);
  return known(*shared_, id).log;
}

void Bench::clear_requests(int id) {
  std::lock_guard lock(shared_->mu);
  auto it = shared_->devices.find(id);
  if (it == shared_->devices.end()) throw std::out_of_range("no virtual display " + std::to_string(id));
  it->second->log.clear();
}

FrameInfo Bench::last_frame(int id) const {
  std::lock_guard lock(shared_->mu);
  return known(*shared_, id).frame;
}

Image Bench::last_image(int id) const {
  std::lock_guard lock(shared_->mu);
  const Device& d = known(*shared_, id);
  return Image{d.image_width, d.image_height, d.image};
}

bool Bench::last_image(int id, Image& into) const {
  std::lock_guard lock(shared_->mu);
  const Device& d = known(*shared_, id);
  into.width = d.image_width;
  into.height = d.image_height;
  into.pixels.assign(d.image.begin(), d.image.end());
  return !into.pixels.empty();
}

bool Bench::write_png(int id, const std::string& path) const {
  Image image = last_image(id);
  if (image.pixels.empty()) return false;
  return write_rgb565_png(path, image.pixels.data(), image.width, image.height);
}

void Bench::inject_touch(int id, std::vector<uint8_t> report, int interface_number) {
  std::lock_guard lock(shared_->mu);
  Device& d = live(*shared_, id);
  size_t queue = 0;
  if (interface_number == interface_touch2 && d.second_hid)
    queue = 1;
  else if (interface_number != 0)
    throw std::out_of_range("no HID interface " + std::to_string(interface_number));
  d.touch[queue].push_back(std::move(report));
  drop_dead_clients(d);
  while (deliver_touch(d, queue)) {
  }
  update_ready(d);
}

size_t Bench::pending_touch(int id, int interface_number) const {
  std::lock_guard lock(shared_->mu);
  const Device& d = known(*shared_, id);
  return d.touch[interface_number == interface_touch2 ? 1 : 0].size();
}

std::string Bench::root_dir() const {
  std::lock_guard lock(shared_->mu);
  return shared_->root;
}

Bench& shared_bench() {
  static Bench bench;
  return bench;
}

}  // namespace tolo::vusb
