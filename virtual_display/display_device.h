// The display and its touch panel as a device: the answers to the display's
// control requests and the panel's range report, the frames it decodes from
// bulk transfers, and the touch reports it hands to interrupt transfers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "frame_decoder.h"
#include "usbfs.h"
#include "virtual_bus.h"

namespace tolo::vusb {

struct Device {
  int id = 0;
  DisplayConfig config;
  // Fixed when added: they live in the sysfs descriptors.
  uint16_t vid = 0, pid = 0;
  bool has_serial = true;
  bool second_hid = false;
  Address address;
  std::string syspath;
  UsbfsNode node;
  bool gone = false;
  std::chrono::steady_clock::time_point gone_at;
  bool ioctl_attached = false;  // the node's ioctl handler (kept a while after removal)

  std::vector<Transfer> log;
  std::deque<std::vector<uint8_t>> touch[2];  // reports queued for interface 0 and 2

  uint32_t seed = 1;  // what a host uses before it has been handed a code
  FrameInfo frame;
  std::vector<uint16_t> image;
  uint16_t image_width = 0, image_height = 0;
  DecodeWork work;
};

enum class Outcome { done, held, no_device };

struct Setup {
  uint8_t bmRequestType, bRequest;
  uint16_t wValue, wIndex, wLength;
};

// Answers a control transfer; reply holds the data stage of an IN request,
// status the URB status when the outcome is done.
Outcome answer_control(Device& d, const Setup& s, std::vector<uint8_t>& reply, int& status);
// Takes a bulk transfer of len bytes on endpoint; actual: the bytes it moved.
Outcome answer_bulk(Device& d, uint8_t endpoint, const uint8_t* data, size_t len, int& status,
                    size_t& actual);
// Whether the panel refuses a read on that endpoint at submission (its touch
// answer fails with no_device: a panel the host may open but not read).
bool refuses_touch_read(const Device& d, uint8_t endpoint);
// Keeps an interrupt URB of a HID interface's endpoint until a report goes
// out in it (one already queued goes at once); false, urb untouched, for any
// other endpoint.
bool hold_for_touch(Device& d, Urb& urb);
// Sends the next report queued for that queue (0: interface 0, 1: interface 2)
// into a pending interrupt URB of its endpoint, if there is one.
bool deliver_touch(Device& d, size_t queue);

}  // namespace tolo::vusb
