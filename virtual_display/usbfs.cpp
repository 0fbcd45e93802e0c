#include "usbfs.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "display_device.h"

namespace tolo::vusb {

Urb::Urb(UMockdevIoctlClient* client, UMockdevIoctlData* urb, UMockdevIoctlData* buffer)
    : client_(client), urb_(urb), buffer_(buffer) {
  g_object_ref(client_);
}

Urb::Urb(Urb&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)),
      urb_(std::exchange(other.urb_, nullptr)),
      buffer_(std::exchange(other.buffer_, nullptr)) {}

Urb& Urb::operator=(Urb&& other) noexcept {
  if (this != &other) {
    reset();
    client_ = std::exchange(other.client_, nullptr);
    urb_ = std::exchange(other.urb_, nullptr);
    buffer_ = std::exchange(other.buffer_, nullptr);
  }
  return *this;
}

void Urb::reset() {
  if (buffer_ != nullptr) g_object_unref(buffer_);
  if (urb_ != nullptr) g_object_unref(urb_);
  if (client_ != nullptr) g_object_unref(client_);
  buffer_ = nullptr;
  urb_ = nullptr;
  client_ = nullptr;
}

namespace {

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
      outcome = answer_bulk(d, urb.endpoint(), urb.buffer(), urb.buffer_length(), status, actual);
      break;
    case USBDEVFS_URB_TYPE_INTERRUPT:
      if (refuses_touch_read(d, urb.endpoint())) return complete(client, -1, ENODEV);
      if (hold_for_touch(d, urb)) {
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
      d.node.held.push_back(std::move(urb));
      break;
    case Outcome::done:
      complete_done(d, std::move(urb), status, actual);
      break;
  }
  update_ready(d);
  complete(client, 0, 0);
}

void reap(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  std::deque<Urb>& done = d.node.done;
  auto it = std::find_if(done.begin(), done.end(), [&](const Urb& u) { return u.client() == client; });
  if (it == done.end()) {
    drop_dead_clients(d);
    update_ready(d);
    return complete(client, -1, d.gone ? ENODEV : EAGAIN);
  }
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
  if (slot == nullptr) return complete(client, -1, EFAULT);
  umockdev_ioctl_data_set_ptr(slot, 0, it->data_object());
  g_object_unref(slot);
  done.erase(it);
  update_ready(d);
  complete(client, 0, 0);
}

void discard(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  gulong address = 0;
  std::memcpy(&address, arg->data, std::min(sizeof address, size_t(arg->data_len)));
  std::vector<Urb>& held = d.node.held;
  auto it = std::find_if(held.begin(), held.end(), [&](const Urb& u) {
    return u.client() == client && u.data_object()->client_addr == address;
  });
  if (it == held.end()) return complete(client, -1, EINVAL);
  Urb urb = std::move(*it);
  held.erase(it);
  complete_done(d, std::move(urb), -ENOENT, 0);
  update_ready(d);
  complete(client, 0, 0);
}

}  // namespace

void open_node_fifo(UsbfsNode& node, const std::string& root) {
  std::string path = root + node.path;
  gchar* dir = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(dir, 0755);
  g_free(dir);
  if (mkfifo(path.c_str(), 0666) != 0)
    throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
  node.fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (node.fifo < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  fcntl(node.fifo, F_SETPIPE_SZ, 4096);
  fill_fifo(node.fifo);
}

void complete_done(Device& d, Urb urb, int status, size_t actual) {
  urb.finish(status, actual);
  d.node.done.push_back(std::move(urb));
}

void drop_dead_clients(Device& d) {
  std::erase_if(d.node.held, [](const Urb& u) { return !u.connected(); });
  std::erase_if(d.node.done, [](const Urb& u) { return !u.connected(); });
}

void update_ready(Device& d) {
  UsbfsNode& n = d.node;
  bool want = !n.done.empty();
  if (n.fifo >= 0 && want != n.fifo_ready) {
    if (want)
      drain_fifo(n.fifo);
    else
      fill_fifo(n.fifo);
    n.fifo_ready = want;
  }
  // Once a removed device has handed back everything, its node keeps
  // reading as busy without us.
  if (d.gone && n.done.empty() && n.held.empty() && n.fifo >= 0) {
    close(n.fifo);
    n.fifo = -1;
  }
}

void serve_usbfs(Device& d, UMockdevIoctlClient* client) {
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

}  // namespace tolo::vusb
