// The usbfs side of a virtual device: the ioctls libusb sends to a device
// node (submit, reap and discard URBs, claim interfaces, ...) answered through
// umockdev's ioctl handler.
//
// libusb polls a usbfs descriptor for POLLOUT to learn that a URB can be
// reaped. umockdev's device node is a plain file, always writable, which would
// keep every libusb event loop spinning; the node is a FIFO instead, kept full
// (not writable) while nothing waits to be reaped and drained when something does.
#pragma once

#include <umockdev.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <linux/usbdevice_fs.h>

namespace tolo::vusb {

struct Device;

// One URB between submission and reaping, with the references that keep its
// client-side copy alive.
class Urb {
 public:
  Urb(UMockdevIoctlClient* client, UMockdevIoctlData* urb, UMockdevIoctlData* buffer);
  Urb(Urb&& other) noexcept;
  Urb& operator=(Urb&& other) noexcept;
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
  void reset();

  UMockdevIoctlClient* client_;
  UMockdevIoctlData* urb_;
  UMockdevIoctlData* buffer_;
};

// A device node and the URBs on it.
struct UsbfsNode {
  std::string path;  // /dev/bus/usb/BBB/DDD, below the testbed's root
  UMockdevIoctlBase* handler = nullptr;
  unsigned long handler_signal = 0;
  int fifo = -1;
  bool fifo_ready = false;
  std::deque<Urb> done;   // answered, waiting to be reaped
  std::vector<Urb> held;  // not answered yet: input waiting for a report, or a timeout
};

// Makes the node's FIFO at root + node.path, kept full. Throws std::runtime_error.
void open_node_fifo(UsbfsNode& node, const std::string& root);

// Hands the URB back to be reaped with this status and length.
void complete_done(Device& d, Urb urb, int status, size_t actual);
// Drops URBs whose process has gone.
void drop_dead_clients(Device& d);
// Makes the node readable exactly while something waits to be reaped; closes
// it once a removed device has handed everything back.
void update_ready(Device& d);

// Answers one ioctl on the device's node.
void serve_usbfs(Device& d, UMockdevIoctlClient* client);

}  // namespace tolo::vusb
