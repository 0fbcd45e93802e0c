// The display's HID touch panel: open by ids and serial, read its range,
// deliver six-byte touch samples without blocking.
#pragma once

#include <cstdint>

#include <hidapi.h>

struct TouchDeviceInfo {
  hid_device* handle;  // null when closed
  char path[256];
  uint32_t x_min;
  uint32_t x_max;
  uint32_t y_min;
  uint32_t y_max;
  // Non-zero once hidapi said the panel has left: reads answer -4 at once.
  uint8_t gone;
  // The failing read result whose repeats are not printed (0: none), and how
  // many were left out; one line tells that when a report arrives or on close.
  int32_t run_code;
  uint32_t run_left_out;
};

struct TouchSample {
  uint8_t report_id;
  uint8_t down_up;
  uint16_t x;
  uint16_t y;
};

inline constexpr unsigned char kTouchRangeReportId = 0x10;
inline constexpr int kTouchRangeReportSize = 9;
inline constexpr int kTouchReportBufferSize = 64;
inline constexpr int kTouchSampleSize = 6;

// 0; -1 no matching interface 0 or it cannot be opened; -2 the range report failed.
int connect_touch_device(TouchDeviceInfo* info, uint16_t vendor_id, uint16_t product_id, const char* serial);
void close_touch_device(TouchDeviceInfo* info);
void touch_set_nonblocking(TouchDeviceInfo* info, int nonblock);
// 0 filled; 1 nothing waiting; -1 not open; -2 read failed; -3 fewer than 6
// bytes; -4 the panel has left (every later read answers -4 at once).
int get_touch_input(TouchDeviceInfo* info, TouchSample* sample);
// Whether hidapi's Windows error text for a failed read says the device has
// gone: it carries the system error code as "(0x%08X)", and a removed HID
// device fails reads with ERROR_DEVICE_NOT_CONNECTED (0x48F).
bool hid_error_says_gone(const wchar_t* error);
void print_list_of_devices();
