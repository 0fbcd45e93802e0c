// The USB display: discovery by serial number, the control handshake and
// frame transfer over libusb. One DeviceInfo per open display.
#pragma once

#include <cstdint>

#include <libusb.h>

#include "host_scramble.h"

struct DeviceInfo {
  libusb_context* ctx;
  libusb_device_handle* handle;
  uint32_t fw_major;
  uint32_t fw_minor;
  uint32_t fw_patch;
  uint32_t scrambling_code;
  uint8_t scramble_enabled;
  uint8_t compress_type;  // 0 none, 1 RLE32, anything else refused per frame
  uint16_t width;
  uint16_t height;
  uint8_t pixel_format;  // 1 = RGB565
  uint8_t* compressed_buf;
  uint32_t compressed_cap;
  uint8_t* send_buf;
  uint32_t send_buf_size;
  uint16_t* rgb565_buf;
  HostScrambler scrambler;
  uint32_t vid;
  uint32_t pid;
  char serial[48];
  // Non-zero once libusb said the display has left (LIBUSB_ERROR_NO_DEVICE):
  // from then on every call answers at once without touching USB. Read it
  // through display_gone, which another thread may do while a call runs.
  uint8_t gone;
  // The failure whose repeats are not printed (FailureSite, 0 none), its code
  // and how many repeats were left out; one line tells that when the run ends.
  uint8_t run_site;
  int32_t run_code;
  uint32_t run_left_out;
};

// Heads of the control responses, copied byte for byte.
struct VersionResponse {
  uint8_t bytes[33];
};
struct ScreenInfoResponse {
  uint8_t bytes[10];
};
struct ResetOffsetResponse {
  uint8_t bytes[7];
};

inline constexpr uint16_t kDeviceMatchTable[2][2] = {{0x1FC9, 0x8335}, {0x04D8, 0xE43C}};
inline constexpr int kDisplayInterface = 1;
inline constexpr unsigned char kFrameEndpoint = 0x03;
inline constexpr unsigned int kUsbTimeoutMs = 5000;
inline constexpr int kSerialSlotSize = 48;
inline constexpr uint32_t kFrameHeaderSize = 12;

int is_target_device(const libusb_device_descriptor* descriptor);

// Whether the display has left: libusb answered LIBUSB_ERROR_NO_DEVICE on it.
// Safe to call while another thread runs a call on the record.
bool display_gone(const DeviceInfo* info);

int connect_device(DeviceInfo* info, const char* serial, int vid, int pid);
int open_device_by_serial(const char* serial, DeviceInfo* info);
int get_version(DeviceInfo* info, VersionResponse* response);
int get_screen_info(DeviceInfo* info, ScreenInfoResponse* response);
int reset_screen_offset(DeviceInfo* info, ResetOffsetResponse* response);
// The five control operations: 0; -1 no record or handle; -2 the transfer
// failed or the response code is not 0; -3 the display has left.
int set_default_screen(DeviceInfo* info);
int set_backlight_brightness(DeviceInfo* info, uint16_t brightness);
int alloc_buffers(DeviceInfo* info);
void close_device(DeviceInfo* info);
// A display this process has open, recognised on the bus by where it sits: a
// platform that lets one handle open a device at a time (WinUSB) would refuse
// to open it again for its serial.
struct OpenDisplaySite {
  uint8_t bus;
  uint8_t address;
  uint16_t vid;
  uint16_t pid;
  char serial[kSerialSlotSize];
};

// The serials of the attached displays in device-list order; a display listed in
// `open` is named from there without being opened again.
int get_matching_usb_serials(char (*serials)[kSerialSlotSize], int max, int* count,
                             const OpenDisplaySite* open = nullptr, int open_count = 0);

// Pixels per tile of the frame build: the frame is converted, encoded and
// scrambled a tile at a time while the tile is still in the first-level cache.
inline constexpr int kFrameTilePixels = 4096;

// Frame transfer: header, RLE32 and scrambling as the display asked, one bulk transfer.
// build_frame is its first half: the frame in send_buf, without the transfer. It
// returns the payload length in bytes, or -1 when a compressed frame does not
// fit the compression capacity. The caller has checked what send_sync checks.
int64_t build_frame(DeviceInfo* info, const uint8_t* data, int len);
// 0 sent; -1 no record or handle; -2 bad length; -3 pixel format; -4 compression
// type; -5 buffers missing; -6 transfer failed, timed out or short; -7 compressed
// frame outgrew its buffer; -8 the display has left (nothing built or sent).
int send_sync(DeviceInfo* info, const uint8_t* data, int len, uint32_t* sent);
// The same for BGRA pixels (len / 2 of them, len being the RGB565 length in
// bytes): one pass converts each tile into rgb565_buf, which keeps the image,
// and builds the frame from it. The bytes sent are exactly those of converting
// first and then calling send_sync with rgb565_buf; a refused frame is still
// converted. tile_pixels (even, at least 2) is for tests.
int64_t build_frame_bgra(DeviceInfo* info, const uint8_t* bgra, int len, int tile_pixels = kFrameTilePixels);
int send_sync_bgra(DeviceInfo* info, const uint8_t* bgra, int len, uint32_t* sent);
int send_async(DeviceInfo* info, const uint8_t* data, int len, libusb_transfer* transfer,
               libusb_transfer_cb_fn callback, uint32_t* sent, void* user_data);
