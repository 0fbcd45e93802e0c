#include "zelk_touch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "device_text.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// hidapi keeps process-wide state (its context, on Windows its function
// pointers) that enumerate, open and close touch without a lock of their own.
std::mutex hid_lock;
bool hid_ready = false;

#ifdef _WIN32
// hidapi loads these by bare name, which searches the program's folder first;
// once the system copies are loaded, the bare names resolve to them.
void load_system_hid_libraries() {
  LoadLibraryExW(L"hid.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  LoadLibraryExW(L"cfgmgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}
#else
void load_system_hid_libraries() {}
#endif

// Once per process, before hidapi's first call. Holds hid_lock.
void ensure_hid_ready() {
  if (!hid_ready) {
    load_system_hid_libraries();
    hid_ready = hid_init() == 0;
  }
}

constexpr size_t kWideSerialSize = 256;

uint16_t read_u16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The narrow serial as a wide string in the current locale. False when it
// cannot be converted whole (a longer serial would be compared cut short).
bool to_wide_serial(const char* serial, wchar_t (&wide)[kWideSerialSize]) {
  std::mbstate_t state{};
  const char* source = serial;
  const size_t converted = mbsrtowcs(wide, &source, kWideSerialSize, &state);
  return converted != static_cast<size_t>(-1) && converted < kWideSerialSize && source == nullptr;
}

// One line for the repeats of the run that ends, on the stream its lines went to.
void end_failure_run(TouchDeviceInfo* info) {
  if (info->run_code != 0 && info->run_left_out > 0) {
    const unsigned left_out = info->run_left_out;
    if (info->run_code == -3) {
      printf("short report: %u more of the same left out\n", left_out);
    } else if (info->run_code == -4) {
      fprintf(stderr, "hid_read failed, the touch panel has left: %u more of the same left out\n", left_out);
    } else {
      fprintf(stderr, "hid_read failed: %u more of the same left out\n", left_out);
    }
  }
  info->run_code = 0;
  info->run_left_out = 0;
}

// A failed read: true when it starts a run (print its line), false when it
// repeats the run's failure (counted). A report ends the run; nothing waiting does not.
bool failure_starts_run(TouchDeviceInfo* info, int code) {
  if (info->run_code == code) {
    ++info->run_left_out;
    return false;
  }
  end_failure_run(info);
  info->run_code = code;
  return true;
}

// After hid_read failed: whether the panel has left.
bool read_failure_means_gone(hid_device* handle) {
#ifdef _WIN32
  return hid_error_says_gone(hid_error(handle));
#else
  // hidapi's libusb backend fails a read only once its reader thread has
  // stopped, which it does when libusb reports the device gone (the read
  // transfer ends with LIBUSB_TRANSFER_NO_DEVICE or cannot be resubmitted);
  // no read on this handle succeeds again, and hid_error tells nothing more.
  (void)handle;
  return true;
#endif
}

const hid_device_info* find_panel(const hid_device_info* devices, const wchar_t* serial) {
  for (const hid_device_info* d = devices; d != nullptr; d = d->next) {
    if (d->serial_number != nullptr && wcscmp(d->serial_number, serial) == 0 && d->interface_number == 0) {
      return d;
    }
  }
  return nullptr;
}

}  // namespace

int connect_touch_device(TouchDeviceInfo* info, uint16_t vendor_id, uint16_t product_id, const char* serial) {
  // An empty serial would match a panel that reports none.
  if (info == nullptr || serial == nullptr || serial[0] == '\0') {
    return -1;
  }
  info->gone = 0;
  info->run_code = 0;
  info->run_left_out = 0;
  {
    const std::lock_guard lock(hid_lock);
    ensure_hid_ready();
    hid_device_info* devices = hid_enumerate(vendor_id, product_id);
    wchar_t wide_serial[kWideSerialSize];
    const hid_device_info* panel =
        to_wide_serial(serial, wide_serial) ? find_panel(devices, wide_serial) : nullptr;
    if (panel == nullptr) {
      hid_free_enumeration(devices);
      return -1;
    }
    info->handle = hid_open_path(panel->path);
    if (info->handle == nullptr) {
      fputs("Failed to open HID device at path ", stderr);
      put_device_text(stderr, panel->path);
      fputs("\n", stderr);
      hid_free_enumeration(devices);
      return -1;
    }
    snprintf(info->path, sizeof info->path, "%s", panel->path);
    hid_free_enumeration(devices);
  }

  unsigned char report[kTouchReportBufferSize] = {kTouchRangeReportId};
  const int size = hid_get_feature_report(info->handle, report, sizeof report);
  if (size != kTouchRangeReportSize) {
    if (size <= 0) {
      fprintf(stderr, "hid_get_feature_report failed\n");
    } else {
      fprintf(stderr, "Unexpected feature report size: %d\n", size);
    }
    fprintf(stderr, "Failed to get touch feature report\n");
    close_touch_device(info);
    return -2;
  }
  info->x_min = read_u16(report + 1);
  info->x_max = read_u16(report + 3);
  info->y_min = read_u16(report + 5);
  info->y_max = read_u16(report + 7);
  printf("touch feature report_id=%d x_min=%u x_max=%u y_min=%u y_max=%u\n", report[0], info->x_min,
         info->x_max, info->y_min, info->y_max);
  return 0;
}

void close_touch_device(TouchDeviceInfo* info) {
  if (info == nullptr || info->handle == nullptr) {
    return;
  }
  end_failure_run(info);
  const std::lock_guard lock(hid_lock);
  hid_close(info->handle);
  info->handle = nullptr;
  info->gone = 0;
}

void touch_set_nonblocking(TouchDeviceInfo* info, int nonblock) {
  if (info == nullptr || info->handle == nullptr) {
    return;
  }
  hid_set_nonblocking(info->handle, nonblock);
}

int get_touch_input(TouchDeviceInfo* info, TouchSample* sample) {
  if (info == nullptr || info->handle == nullptr) {
    return -1;
  }
  if (info->gone != 0) {
    failure_starts_run(info, -4);
    return -4;
  }
  unsigned char report[kTouchReportBufferSize];
  const int size = hid_read(info->handle, report, sizeof report);
  if (size == 0) {
    return 1;
  }
  if (size < 0) {
    if (read_failure_means_gone(info->handle)) {
      info->gone = 1;
      if (failure_starts_run(info, -4)) {
        fprintf(stderr, "hid_read failed, the touch panel has left\n");
      }
      return -4;
    }
    if (failure_starts_run(info, -2)) {
      fprintf(stderr, "hid_read failed\n");
    }
    return -2;
  }
  if (size < kTouchSampleSize) {
    if (failure_starts_run(info, -3)) {
      printf("short report: %d bytes\n", size);
    }
    return -3;
  }
  end_failure_run(info);
  sample->report_id = report[0];
  sample->down_up = report[1];
  sample->x = read_u16(report + 2);
  sample->y = read_u16(report + 4);
  return 0;
}

bool hid_error_says_gone(const wchar_t* error) {
  return error != nullptr && wcsstr(error, L"(0x0000048F)") != nullptr;
}

void print_list_of_devices() {
  const std::lock_guard lock(hid_lock);
  ensure_hid_ready();
  hid_device_info* devices = hid_enumerate(0, 0);
  for (const hid_device_info* d = devices; d != nullptr; d = d->next) {
    fputs("path=", stdout);
    put_device_text(stdout, d->path);
    fputs("\n", stdout);
    printf("vid=%04hx pid=%04hx\n", d->vendor_id, d->product_id);
    printf("iface=%d\n", d->interface_number);
    if (d->serial_number != nullptr) {
      fputs("serial=", stdout);
      for (const wchar_t* c = d->serial_number; *c != L'\0'; ++c) {
        fputc(*c >= 0x20 && *c <= 0x7E ? static_cast<int>(*c) : '?', stdout);
      }
      fputs("\n", stdout);
    }
    printf("\n");
  }
  hid_free_enumeration(devices);
}
