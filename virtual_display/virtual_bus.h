// A virtual USB display with its touch panel, emulated below the real libusb
// and hidapi with umockdev. The program under test must run under
// umockdev-wrapper or virtual-usb-run; libusb then finds these devices on the
// bus and talks to them exactly as to hardware.
//
// Each device is composite: interface 0 is the HID touch panel (interrupt IN
// 0x81), interface 1 the display (bulk OUT 0x03), interface 2 an optional
// second HID interface (interrupt IN 0x82) with the same serial number.
//
// Transfers are answered on umockdev's worker thread, at submission, so by the
// time a synchronous libusb call returns the device has recorded and decoded it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolo::vusb {

// How a transfer fails instead of being answered.
enum class Failure : uint8_t {
  none,
  stall,      // endpoint stalls: libusb reports LIBUSB_ERROR_PIPE
  io,         // protocol error: LIBUSB_ERROR_IO
  no_device,  // the device is gone: LIBUSB_ERROR_NO_DEVICE
  timeout,    // never answered: libusb gives up at its own timeout
};

// Requests whose answer can be shaped: the display's five control requests
// and the touch panel's range feature report.
enum class Op : uint8_t {
  get_version,
  get_screen_info,
  reset_screen_offset,
  set_default_screen,
  set_backlight_brightness,
  range_report,
};
inline constexpr size_t op_count = 6;

struct Answer {
  uint16_t code = 0;  // response code in bytes 0-1 (not used by range_report)
  int length = -1;    // bytes in the data stage, at most wLength; -1: the whole layout
                      // (48 for the display, 9 for the range report; 10 adds a zero byte)
  Failure failure = Failure::none;
};

struct DisplayConfig {
  uint16_t vid = 0x1FC9;
  uint16_t pid = 0x8335;
  // Unset: "VUSB" and the id in four digits. Strings longer than 126
  // characters do not fit a descriptor's one-byte bLength: the data stage then
  // still carries the whole text (up to wLength) while bLength says 254.
  std::optional<std::string> serial;
  bool no_serial = false;  // iSerialNumber 0
  uint32_t fw_major = 1, fw_minor = 9, fw_patch = 0;
  uint8_t hw_major = 1, hw_minor = 0;
  std::string model = "VUSB-DISPLAY";  // first 16 bytes are sent, NUL-padded
  uint16_t width = 800, height = 480;
  uint8_t pixel_format = 1;
  // Sent in screen info bytes 8 and 9. The display applies them to frames only
  // when fw_minor > 8, as a host ignores them otherwise.
  uint8_t scramble = 0;
  uint8_t compress = 0;
  uint32_t scrambling_code = 0x13572468;
  std::array<Answer, op_count> answers{};
  Answer bulk;  // bulk OUT 0x03: length >= 0 reports at most that many bytes moved
  // Interrupt IN 0x81: failure no_device refuses every read of the panel at
  // submission, as for a panel the host may open but not read; nothing else applies.
  Answer touch;
  uint16_t x_min = 0, x_max = 4095, y_min = 0, y_max = 4095;
  bool second_hid = false;  // read when the device is added

  Answer& answer(Op op) { return answers[size_t(op)]; }
  const Answer& answer(Op op) const { return answers[size_t(op)]; }
};

// Applies "key=value key=value ..." (separated by spaces or commas, values
// %XX-escaped where needed). Keys: vid pid serial no_serial fw (major.minor.patch)
// fw_major fw_minor fw_patch hw_major hw_minor model width height pixel_format
// scramble compress scrambling_code x_min x_max y_min y_max second_hid, and per
// request code.<op> length.<op> fail.<op> with <op> one of get_version
// get_screen_info reset_screen_offset set_default_screen
// set_backlight_brightness range bulk touch; fail values none stall io no_device timeout.
// Numbers are decimal or 0x-hex. Returns false and says why on a bad setting.
bool apply_settings(std::string_view text, DisplayConfig& config, std::string* error = nullptr);

// One transfer as it reached the device.
struct Transfer {
  enum class Kind : uint8_t { control, bulk } kind = Kind::control;
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  uint8_t endpoint = 0;  // bulk
  uint32_t length = 0;   // bulk: bytes submitted
};

// The display's verdict on the last bulk transfer it received.
struct FrameInfo {
  uint64_t count = 0;  // frames received so far; 0: none yet
  uint32_t transfer_length = 0;
  uint32_t payload_length = 0;  // from the header
  bool scrambled = false;
  bool compressed = false;
  double ratio = 0;  // raw image bytes / payload bytes (0 for an empty payload)
  bool ok = false;
  std::string reason;  // why it was refused
  uint16_t width = 0, height = 0;
  uint32_t crc32 = 0;  // CRC-32 of the decoded RGB565 pixels, little-endian bytes
};

struct Image {
  uint16_t width = 0, height = 0;
  std::vector<uint16_t> pixels;  // RGB565, row after row; empty before the first good frame
};

struct Address {
  uint8_t bus = 0;
  uint8_t devnum = 0;
};

// A umockdev testbed: a USB bus on which virtual displays are plugged in and out.
class VirtualBus {
 public:
  VirtualBus();
  ~VirtualBus();
  VirtualBus(const VirtualBus&) = delete;
  VirtualBus& operator=(const VirtualBus&) = delete;

  // Plugs in a display; returns its id (1, 2, ... never reused).
  int add_display(const DisplayConfig& config = {});
  // Same from settings text; throws std::invalid_argument on a bad setting.
  int add_display(std::string_view settings);
  // Unplugs: the device leaves the bus, and handles still open fail with
  // LIBUSB_ERROR_NO_DEVICE, also after a replug. An open racing the removal
  // fails the same way: the node's ioctl socket stays half a second (one file
  // descriptor), as umockdev's preload aborts the host when it goes under such
  // an open. A thread of the bus gives it back.
  void remove(int id);
  void remove_all();
  // Plugs an unplugged display in again under the same id and serial, at a new
  // bus address, as a device that has seen no request or frame yet. edit may
  // change any setting (scrambling code, firmware, size, even descriptor fields);
  // it runs under the bus's lock and must not call the bus. Throws
  // std::logic_error while the display is on the bus.
  void replug(int id, const std::function<void(DisplayConfig&)>& edit = {});
  void replug(int id, std::string_view settings);  // also throws std::invalid_argument
  // Leaves the bus and comes back at once with a new scrambling code, as a
  // display does when it resets.
  void reset(int id);
  std::vector<int> ids() const;

  // Changes behaviour at run time (answers, strings, screen, range...).
  // Descriptor fields (vid, pid, no_serial, second_hid) stay as added. edit
  // runs under the bus's lock and must not call the bus.
  void configure(int id, const std::function<void(DisplayConfig&)>& edit);
  void configure(int id, std::string_view settings);  // throws std::invalid_argument
  DisplayConfig config(int id) const;

  Address address(int id) const;
  int find(uint8_t bus, uint8_t devnum) const;  // 0 when no live device sits there

  std::vector<Transfer> requests(int id) const;  // every control and bulk transfer, in order
  void clear_requests(int id);

  FrameInfo last_frame(int id) const;
  Image last_image(int id) const;
  // The same into an image whose storage is reused; false before the first good frame.
  bool last_image(int id, Image& into) const;
  // PNG, RGB888 expanded from RGB565; false when there is no image or writing fails.
  bool write_png(int id, const std::string& path) const;

  // Queues an input report for the HID interface (0 or 2); it goes out with
  // the next interrupt IN URB the host has pending. Any length; URBs shorter
  // than the report get its head.
  void inject_touch(int id, std::vector<uint8_t> report, int interface_number = 0);
  size_t pending_touch(int id, int interface_number = 0) const;  // injected, not yet delivered
  // Queues a touch sample (down or up) at display pixel (x, y) for interface 0,
  // in the panel's own coordinate range (pixel_to_panel); outside the screen
  // counts as its nearest edge.
  void touch_pixel(int id, bool down, int x, int y);

  // The testbed's directory (UMOCKDEV_DIR for processes started against it).
  std::string root_dir() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// One bus for the whole program, made on first use. A libusb context sees
// only the testbed that existed when the context was created (hidapi keeps
// its context until hid_exit), so call this before the first libusb_init or
// hidapi call, share it between cases and call remove_all() after each.
VirtualBus& shared_bus();

}  // namespace tolo::vusb
