#include "zelk_screen.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_text.h"
#include "fast_convert.h"
#include "fast_rle_compress.h"

namespace {

constexpr int kResponseSize = 48;
constexpr uint8_t kVendorDeviceIn = 0xC0;
constexpr uint8_t kClassInterfaceIn = 0xA1;
constexpr uint8_t kFrameMagic[8] = {0xEF, 0xBE, 0xAD, 0xDE, 0xEE, 0xDA, 0xEB, 0xFE};

uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void write_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

struct ControlRequest {
  uint8_t op;  // index into kControlNames
  uint8_t request_type;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  const char* failure_message;  // printed on stdout with the response code
};

constexpr const char* kControlNames[] = {"get_version", "get_screen_info", "reset_screen_offset",
                                         "set_default_screen", "set_backlight_brightness"};

// Where a failure line comes from, for telling repeats apart (DeviceInfo::run_site).
enum FailureSite : uint8_t {
  kNoRun = 0,
  kFrameRefused = 1,     // code: send_sync's own code
  kFrameTransfer = 2,    // code: the libusb result (0 for a short transfer)
  kControlTransfer = 8,  // + op; code: the libusb result
  kControlResponse = 16  // + op; code: the response code
};

void mark_gone(DeviceInfo* info) { std::atomic_ref<uint8_t>(info->gone).store(1, std::memory_order_relaxed); }

// One line for the repeats of the run that ends, on the stream its lines went to.
void end_failure_run(DeviceInfo* info) {
  if (info->run_site != kNoRun && info->run_left_out > 0) {
    const unsigned left_out = info->run_left_out;
    const uint8_t site = info->run_site;
    if (site == kFrameRefused) {
      fprintf(stderr, "Frame refused (%d): %u more of the same left out\n", info->run_code, left_out);
    } else if (site == kFrameTransfer) {
      fprintf(stderr, "Transfer error: %s: %u more of the same left out\n", libusb_error_name(info->run_code),
              left_out);
    } else if (site >= kControlResponse) {
      printf("%s response code %d: %u more of the same left out\n", kControlNames[site - kControlResponse],
             info->run_code, left_out);
    } else {
      fprintf(stderr, "Control IN transfer failed (%s): %s: %u more of the same left out\n",
              kControlNames[site - kControlTransfer], libusb_error_name(info->run_code), left_out);
    }
  }
  info->run_site = kNoRun;
  info->run_code = 0;
  info->run_left_out = 0;
}

// A failure that would print its line: true when it starts a run (print it),
// false when it repeats the run's failure (left out, counted).
bool failure_starts_run(DeviceInfo* info, uint8_t site, int code) {
  if (info->run_site == site && info->run_code == code) {
    ++info->run_left_out;
    return false;
  }
  end_failure_run(info);
  info->run_site = site;
  info->run_code = code;
  return true;
}

// A call answered at once because the display has left repeats the failure
// that told so.
void note_gone_answer(DeviceInfo* info) {
  if (info->run_site != kNoRun) {
    ++info->run_left_out;
  }
}

// The common course of the five control operations: 0 with the response in
// `response` and its first head_size bytes copied to head (when given), -1
// without a handle, -2 when the transfer fails or the device answers a
// non-zero response code, -3 when the display has left (said by libusb now,
// or known already: then answered without a transfer).
int control_in(DeviceInfo* info, const ControlRequest& request, uint8_t (&response)[kResponseSize],
               uint8_t* head = nullptr, size_t head_size = 0) {
  if (info == nullptr || info->handle == nullptr) {
    fprintf(stderr, "Invalid argument: info or handle is NULL\n");
    return -1;
  }
  if (display_gone(info)) {
    note_gone_answer(info);
    return -3;
  }
  memset(response, 0, sizeof response);
  const int result =
      libusb_control_transfer(info->handle, request.request_type, request.request, request.value,
                              request.index, response, kResponseSize, kUsbTimeoutMs);
  if (result < 0) {
    if (failure_starts_run(info, kControlTransfer + request.op, result)) {
      fprintf(stderr, "Control IN transfer failed: %s\n", libusb_strerror(result));
    }
    if (result == LIBUSB_ERROR_NO_DEVICE) {
      mark_gone(info);
      return -3;
    }
    return -2;
  }
  const unsigned code = read_u16(response);
  if (code != 0) {
    if (failure_starts_run(info, kControlResponse + request.op, static_cast<int>(code))) {
      printf(request.failure_message, code);
    }
    return -2;
  }
  end_failure_run(info);
  if (head != nullptr) {
    memcpy(head, response, head_size);
  }
  return 0;
}

void release_handle_and_context(DeviceInfo* info) {
  if (info->handle != nullptr) {
    libusb_close(info->handle);
    info->handle = nullptr;
  }
  if (info->ctx != nullptr) {
    libusb_exit(info->ctx);
    info->ctx = nullptr;
  }
}

// Reads the serial string of the open device into serial_buf (at most
// buf_size - 1 characters). 0 on success, -1 otherwise (reason on stderr).
int read_serial_number(libusb_device_handle* handle, char* serial_buf, int buf_size) {
  if (handle == nullptr || serial_buf == nullptr || buf_size <= 0) {
    fprintf(stderr, "Invalid argument: info, handle or serial_buf is NULL, or buf_size is 0\n");
    return -1;
  }
  memset(serial_buf, 0, static_cast<size_t>(buf_size));
  libusb_device_descriptor descriptor{};
  const int result = libusb_get_device_descriptor(libusb_get_device(handle), &descriptor);
  if (result < 0) {
    fprintf(stderr, "Failed to get device descriptor: %s\n", libusb_error_name(result));
    return -1;
  }
  if (descriptor.iSerialNumber == 0) {
    fprintf(stderr, "Device does not have a serial number\n");
    return -1;
  }
  const int length = libusb_get_string_descriptor_ascii(
      handle, descriptor.iSerialNumber, reinterpret_cast<unsigned char*>(serial_buf), buf_size);
  if (length < 0) {
    fprintf(stderr, "Failed to get serial number string descriptor: %s\n", libusb_error_name(length));
    return -1;
  }
  char printable[sizeof DeviceInfo::serial];
  copy_device_text(printable, sizeof printable, serial_buf);
  printf("Device Serial Number: %s\n", printable);
  return 0;
}

// Prints where the device sits: bus, depth and port path.
void print_device_place(libusb_device* device, const libusb_device_descriptor& descriptor) {
  uint8_t ports[8];
  const int depth = libusb_get_port_numbers(device, ports, 8);
  const int count = depth > 0 ? depth : 0;
  printf("Device: VID=0x%04X PID=0x%04X Bus=%d, depth=%d Port Path=", descriptor.idVendor,
         descriptor.idProduct, libusb_get_bus_number(device), depth);
  for (int i = 0; i < count; ++i) {
    printf("[%d%s]", ports[i], i + 1 < count ? "." : "");
  }
  printf("\n");
}

// No serial and no IDs: the first display in list order.
int open_first_target_device(DeviceInfo* info) {
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(info->ctx, &list);
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) < 0 || !is_target_device(&descriptor)) {
      continue;
    }
    print_device_place(list[i], descriptor);
    const int result = libusb_open(list[i], &info->handle);
    if (result < 0) {
      fprintf(stderr, "libusb_open failed: %s (%d)\n", libusb_error_name(result), result);
      info->handle = nullptr;
      libusb_free_device_list(list, 1);
      fprintf(stderr, "Target device not found\n");
      return -1;
    }
    printf("Opened device!\n");
    libusb_free_device_list(list, 1);
    info->vid = descriptor.idVendor;
    info->pid = descriptor.idProduct;
    return 0;
  }
  if (count >= 0) {
    libusb_free_device_list(list, 1);
  }
  fprintf(stderr, "Target device not found\n");
  return -1;
}

}  // namespace

bool display_gone(const DeviceInfo* info) {
  return std::atomic_ref<uint8_t>(const_cast<DeviceInfo*>(info)->gone).load(std::memory_order_relaxed) != 0;
}

int is_target_device(const libusb_device_descriptor* descriptor) {
  for (const auto& entry : kDeviceMatchTable) {
    if (descriptor->idVendor == entry[0] && descriptor->idProduct == entry[1]) {
      return 1;
    }
  }
  return 0;
}

int connect_device(DeviceInfo* info, const char* serial, int vid, int pid) {
  if (info == nullptr) {
    fprintf(stderr, "Invalid argument: info is NULL\n");
    return -1;
  }
  memset(info, 0, sizeof *info);
  const int init = libusb_init(&info->ctx);
  if (init < 0) {
    fprintf(stderr, "libusb init error: %s\n", libusb_error_name(init));
    info->ctx = nullptr;
    return -2;
  }
  libusb_set_option(info->ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_INFO);

  if (serial != nullptr) {
    if (open_device_by_serial(serial, info) != 0) {
      fputs("Device with serial ", stderr);
      put_device_text(stderr, serial);
      fputs(" not found\n", stderr);
      release_handle_and_context(info);
      return -3;
    }
  } else if (vid != 0 && pid != 0) {
    info->handle =
        libusb_open_device_with_vid_pid(info->ctx, static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
    if (info->handle == nullptr) {
      fprintf(stderr, "Device not found\n");
      release_handle_and_context(info);
      return -3;
    }
    info->vid = static_cast<uint16_t>(vid);
    info->pid = static_cast<uint16_t>(pid);
  } else if (open_first_target_device(info) != 0) {
    release_handle_and_context(info);
    return -3;
  }

  if (read_serial_number(info->handle, info->serial, sizeof info->serial) != 0) {
    fprintf(stderr, "Failed to get serial number\n");
    release_handle_and_context(info);
    return -4;
  }
  const int claim = libusb_claim_interface(info->handle, kDisplayInterface);
  if (claim < 0) {
    fprintf(stderr, "Cannot claim interface: %s\n", libusb_error_name(claim));
    release_handle_and_context(info);
    return -5;
  }
  host_scrambler_init(&info->scrambler, 1);
  return 0;
}

int open_device_by_serial(const char* serial, DeviceInfo* info) {
  if (serial == nullptr || info == nullptr || info->ctx == nullptr) {
    return -1;
  }
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(info->ctx, &list);
  if (count < 0) {
    return -2;
  }
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) < 0 || !is_target_device(&descriptor) ||
        descriptor.iSerialNumber == 0) {
      continue;
    }
    libusb_device_handle* handle = nullptr;
    if (libusb_open(list[i], &handle) < 0) {
      continue;
    }
    unsigned char text[256] = {};
    const int length =
        libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
    if (length > 0 && strcmp(reinterpret_cast<const char*>(text), serial) == 0) {
      info->handle = handle;
      info->vid = descriptor.idVendor;
      info->pid = descriptor.idProduct;
      libusb_free_device_list(list, 1);
      return 0;
    }
    libusb_close(handle);
  }
  libusb_free_device_list(list, 1);
  return -3;
}

int get_version(DeviceInfo* info, VersionResponse* response) {
  uint8_t raw[kResponseSize];
  const int result =
      control_in(info, {0, kVendorDeviceIn, 1, 0, 0, "Failed to get version, response code: %d\n"}, raw,
                 response != nullptr ? response->bytes : nullptr, sizeof(VersionResponse::bytes));
  if (result != 0) {
    return result;
  }
  info->fw_major = read_u32(raw + 3);
  info->fw_minor = read_u32(raw + 7);
  info->fw_patch = read_u32(raw + 11);
  printf("Get version is successful.\n");
  printf("Device version: %d.%d.%d\n", static_cast<int>(info->fw_major), static_cast<int>(info->fw_minor),
         static_cast<int>(info->fw_patch));
  if (info->fw_minor > 8) {
    // The model name may fill all 16 bytes without a NUL.
    char model[17];
    copy_device_text(model, sizeof model, reinterpret_cast<const char*>(raw + 17));
    printf("device_model:%s hw_major:%d hw_minor:%d\n", model, raw[15], raw[16]);
  }
  return 0;
}

int get_screen_info(DeviceInfo* info, ScreenInfoResponse* response) {
  uint8_t raw[kResponseSize];
  const int result =
      control_in(info, {1, kClassInterfaceIn, 2, 0, 1, "Failed to get screen info, response code: %d\n"}, raw,
                 response != nullptr ? response->bytes : nullptr, sizeof(ScreenInfoResponse::bytes));
  if (result != 0) {
    return result;
  }
  info->width = read_u16(raw + 3);
  info->height = read_u16(raw + 5);
  info->pixel_format = raw[7];
  // Only firmware with a minor version above 8 carries the scramble and compression bytes.
  if (info->fw_minor > 8) {
    printf(
        "Sent get screen info control request, got response: %d, w:%d h:%d "
        "scramble_enabled:%d compress_type:%d\n",
        0, info->width, info->height, raw[8], raw[9]);
    info->scramble_enabled = raw[8];
    info->compress_type = raw[9];
  } else {
    printf(
        "Sent get screen info control request, got response: %d, w:%d h:%d "
        "scramble_enabled,compress_type not supported version\n",
        0, info->width, info->height);
  }
  return 0;
}

int reset_screen_offset(DeviceInfo* info, ResetOffsetResponse* response) {
  uint8_t raw[kResponseSize];
  const int result =
      control_in(info, {2, kClassInterfaceIn, 1, 0, 1, "Failed to reset screen offset, response code: %d\n"},
                 raw, response != nullptr ? response->bytes : nullptr, sizeof(ResetOffsetResponse::bytes));
  if (result != 0) {
    return result;
  }
  info->scrambling_code = read_u32(raw + 3);
  host_scrambler_init(&info->scrambler, info->scrambling_code);
  printf("Screen offset reset successfully.\n");
  printf("Received scrambling code: 0x%08x\n", info->scrambling_code);
  return 0;
}

int set_default_screen(DeviceInfo* info) {
  uint8_t raw[kResponseSize];
  const int result = control_in(
      info, {3, kClassInterfaceIn, 3, 0, 1, "Failed to set default screen, response code: %d\n"}, raw);
  if (result == 0) {
    printf("Set default screen is successful.\n");
  }
  return result;
}

int set_backlight_brightness(DeviceInfo* info, uint16_t brightness) {
  uint8_t raw[kResponseSize];
  return control_in(
      info,
      {4, kClassInterfaceIn, 4, brightness, 1, "Failed to set back light brightness response code: %d\n"},
      raw);
}

int alloc_buffers(DeviceInfo* info) {
  if (info == nullptr) {
    fprintf(stderr, "Invalid argument: info is NULL\n");
    return -1;
  }
  // 64-bit: a 65535 x 65535 display overflows 32 bits. A whole transfer,
  // header and payload (5 % larger when compressed), must fit the int that
  // send_sync and libusb carry its length in, which also keeps
  // send_buf_size in 32 bits.
  const uint64_t raw = uint64_t{info->width} * info->height * 2;
  uint64_t size = raw;
  if (info->compress_type == 1) {
    size = static_cast<uint64_t>(static_cast<double>(raw) * 1.05);
    size = (size + 3) & ~uint64_t{3};
  }
  if (size + kFrameHeaderSize > INT32_MAX) {
    fprintf(stderr, "Screen %ux%u is too large for frame buffers\n", static_cast<unsigned>(info->width),
            static_cast<unsigned>(info->height));
    return -2;
  }
  if (info->compress_type == 1) {
    info->compressed_cap = static_cast<uint32_t>(size);
  }
  // At least one byte, so an empty screen still gets a buffer rather than
  // whatever malloc(0) gives.
  info->compressed_buf = static_cast<uint8_t*>(calloc(size != 0 ? size : 1, 1));
  if (info->compressed_buf == nullptr) {
    fprintf(stderr, "Failed to allocate compressed buffer\n");
    return -2;
  }
  info->send_buf_size = static_cast<uint32_t>(size + kFrameHeaderSize);
  info->send_buf = static_cast<uint8_t*>(calloc(info->send_buf_size, 1));
  if (info->send_buf == nullptr) {
    fprintf(stderr, "Failed to allocate data to send buffer\n");
    free(info->compressed_buf);
    info->compressed_buf = nullptr;
    return -3;
  }
  return 0;
}

void close_device(DeviceInfo* info) {
  if (info == nullptr) {
    return;
  }
  end_failure_run(info);
  if (info->handle != nullptr) {
    libusb_release_interface(info->handle, kDisplayInterface);
    libusb_close(info->handle);
    info->handle = nullptr;
  }
  if (info->ctx != nullptr) {
    libusb_exit(info->ctx);
    info->ctx = nullptr;
  }
  free(info->compressed_buf);
  info->compressed_buf = nullptr;
  free(info->send_buf);
  info->send_buf = nullptr;
  free(info->rgb565_buf);
  info->rgb565_buf = nullptr;
}

namespace {

const OpenDisplaySite* find_open_site(libusb_device* device, const libusb_device_descriptor& descriptor,
                                      const OpenDisplaySite* open, int open_count) {
  const uint8_t bus = libusb_get_bus_number(device);
  const uint8_t address = libusb_get_device_address(device);
  for (int i = 0; i < open_count; ++i) {
    if (open[i].bus == bus && open[i].address == address && open[i].vid == descriptor.idVendor &&
        open[i].pid == descriptor.idProduct) {
      return &open[i];
    }
  }
  return nullptr;
}

}  // namespace

int get_matching_usb_serials(char (*serials)[kSerialSlotSize], int max, int* count,
                             const OpenDisplaySite* open, int open_count) {
  if (count == nullptr || max < 1 || serials == nullptr) {
    return -100;
  }
  *count = 0;
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) {
    return -1;
  }
  libusb_device** list = nullptr;
  const ssize_t devices = libusb_get_device_list(ctx, &list);
  if (devices < 0) {
    libusb_exit(ctx);
    return -2;
  }
  for (ssize_t i = 0; i < devices && *count < max; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) < 0 || !is_target_device(&descriptor) ||
        descriptor.iSerialNumber == 0) {
      continue;
    }
    if (const OpenDisplaySite* site = find_open_site(list[i], descriptor, open, open_count)) {
      memcpy(serials[*count], site->serial, kSerialSlotSize);
      serials[*count][kSerialSlotSize - 1] = '\0';
      ++*count;
      continue;
    }
    libusb_device_handle* handle = nullptr;
    if (libusb_open(list[i], &handle) < 0) {
      continue;
    }
    unsigned char text[kSerialSlotSize] = {};
    const int length =
        libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
    if (length > 0) {
      char* slot = serials[*count];
      memcpy(slot, text, kSerialSlotSize - 1);
      slot[kSerialSlotSize - 1] = '\0';
      ++*count;
    }
    libusb_close(handle);
  }
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return 0;
}

namespace {

// The frame in send_buf from RGB565 data, a tile at a time: with bgra given,
// each tile is first converted into image (which is then data). The encoder
// writes straight behind the header and its new words are scrambled in place
// at their stream offset, so the bytes equal those of whole-frame passes.
int64_t build_in_tiles(DeviceInfo* info, const uint8_t* bgra, uint16_t* image, const uint8_t* data, int len,
                       int tile_pixels) {
  uint8_t* const payload = info->send_buf + kFrameHeaderSize;
  memcpy(info->send_buf, kFrameMagic, sizeof kFrameMagic);
  const size_t total = static_cast<size_t>(len);
  const size_t tile = 2 * static_cast<size_t>(tile_pixels < 2 ? 2 : tile_pixels & ~1);
  HostScrambler* const scrambler = info->scramble_enabled ? &info->scrambler : nullptr;
  host_scrambler_reset_offset(scrambler);
  const bool compress = info->compress_type == 1;
  auto* const words = reinterpret_cast<uint32_t*>(payload);
  const size_t capacity = info->compressed_cap / 4;
  Rle32Cursor cursor{0, 0};
  size_t scrambled = 0;  // payload bytes scrambled so far
  bool fits = true;
  for (size_t done = 0; done < total;) {
    const size_t step = total - done < tile ? total - done : tile;
    if (bgra != nullptr) {
      bgra_to_rgb565_simd16(bgra + 2 * done, image + done / 2, static_cast<int32_t>(step / 2));
    }
    const size_t end = done + step;
    if (!compress) {
      if (scrambler != nullptr) {
        host_scramble_any_to(scrambler, data + done, payload + done, step);
      } else {
        memcpy(payload + done, data + done, step);
      }
    } else if (fits) {
      // A frame that outgrows the capacity is still converted to its end.
      fits = fast_rle32_compress_some(data, end / 4, end == total, words, capacity, &cursor);
      if (fits && scrambler != nullptr) {
        // Whole keystream windows only, until the last tile: each call then
        // starts a window and takes the scrambler's loop without window
        // bookkeeping; the few bytes held back are still cached for the next.
        const size_t encoded = 4 * cursor.out;
        const size_t ready = end == total ? encoded : encoded / kScrambleWindowBytes * kScrambleWindowBytes;
        host_scramble_any_inplace(scrambler, payload + scrambled, ready - scrambled);
        scrambled = ready;
      }
    }
    done = end;
  }
  size_t length = total;
  if (compress) {
    if (!fits || cursor.out == 0) {
      return -1;
    }
    length = 4 * cursor.out;
  }
  write_u32(info->send_buf + 8, static_cast<uint32_t>(length));
  return static_cast<int64_t>(length);
}

// What send_sync refuses, with its line on stderr (once per run of repeats);
// 0 when the frame may be built. A display that has left is -8, silently.
int refusal(DeviceInfo* info, int len) {
  if (info == nullptr || info->handle == nullptr) {
    fprintf(stderr, "Invalid argument: info or handle is NULL\n");
    return -1;
  }
  if (display_gone(info)) {
    note_gone_answer(info);
    return -8;
  }
  int code = 0;
  if (len <= 0 || len % 4 != 0) {
    code = -2;
  } else if (info->pixel_format != 1) {
    code = -3;
  } else if (info->compress_type > 1) {
    code = -4;
  } else if (info->compressed_buf == nullptr || info->send_buf == nullptr) {
    code = -5;
  }
  if (code == 0 || !failure_starts_run(info, kFrameRefused, code)) {
    return code;
  }
  if (code == -2) {
    fprintf(stderr, "Invalid argument: length should be positive and multiple of 4\n");
  } else if (code == -3) {
    fprintf(stderr, "Unsupported pixel format: %d\n", info->pixel_format);
  } else if (code == -4) {
    fprintf(stderr, "Unsupported compression type: %d\n", info->compress_type);
  } else {
    fprintf(stderr, "Buffers not allocated. Call alloc_buffers() first.\n");
  }
  return code;
}

// The built frame in one bulk transfer; 0, or -6 / -7 / -8 with their lines.
int transfer_frame(DeviceInfo* info, int64_t payload, int len, uint32_t* sent) {
  if (payload < 0) {
    // Sending an empty frame here would report success for a frame the display never got.
    if (failure_starts_run(info, kFrameRefused, -7)) {
      fprintf(stderr, "Compressed frame does not fit the buffer (%d bytes raw)\n", len);
    }
    return -7;
  }
  const int total = static_cast<int>(payload) + static_cast<int>(kFrameHeaderSize);
  int transferred = 0;
  const int result =
      libusb_bulk_transfer(info->handle, kFrameEndpoint, info->send_buf, total, &transferred, kUsbTimeoutMs);
  if (result == 0 && transferred == total) {
    if (sent != nullptr) {
      *sent = static_cast<uint32_t>(total);
    }
    end_failure_run(info);
    return 0;
  }
  if (failure_starts_run(info, kFrameTransfer, result)) {
    fprintf(stderr, "Transfer error: %s(0x%x) (transferred: %d / %d)\n", libusb_error_name(result),
            static_cast<unsigned>(result), transferred, total);
  }
  if (result == LIBUSB_ERROR_NO_DEVICE) {
    mark_gone(info);
    return -8;
  }
  return -6;
}

}  // namespace

int64_t build_frame(DeviceInfo* info, const uint8_t* data, int len) {
  return build_in_tiles(info, nullptr, nullptr, data, len, kFrameTilePixels);
}

int64_t build_frame_bgra(DeviceInfo* info, const uint8_t* bgra, int len, int tile_pixels) {
  return build_in_tiles(info, bgra, info->rgb565_buf, reinterpret_cast<const uint8_t*>(info->rgb565_buf), len,
                        tile_pixels);
}

int send_sync(DeviceInfo* info, const uint8_t* data, int len, uint32_t* sent) {
  const int refused = refusal(info, len);
  if (refused != 0) {
    return refused;
  }
  return transfer_frame(info, build_frame(info, data, len), len, sent);
}

int send_sync_bgra(DeviceInfo* info, const uint8_t* bgra, int len, uint32_t* sent) {
  const int refused = refusal(info, len);
  if (refused == 0 && info->rgb565_buf == nullptr) {
    if (failure_starts_run(info, kFrameRefused, -5)) {
      fprintf(stderr, "Buffers not allocated. Call alloc_buffers() first.\n");
    }
    return -5;
  }
  if (refused == -8) {
    return refused;  // nothing is converted for a display that has left
  }
  if (refused != 0) {
    // The image still follows the latest frame, as converting before send_sync did.
    if (info != nullptr && info->rgb565_buf != nullptr && len > 0) {
      bgra_to_rgb565_simd16(bgra, info->rgb565_buf, len / 2);
    }
    return refused;
  }
  return transfer_frame(info, build_frame_bgra(info, bgra, len), len, sent);
}

int send_async(DeviceInfo* info, const uint8_t* data, int len, libusb_transfer* transfer,
               libusb_transfer_cb_fn callback, uint32_t* sent, void* user_data) {
  if (display_gone(info)) {
    return LIBUSB_ERROR_NO_DEVICE;
  }
  const int64_t payload = build_frame(info, data, len);
  if (payload < 0) {
    fprintf(stderr, "Compressed frame does not fit the buffer (%d bytes raw)\n", len);
    return LIBUSB_ERROR_OVERFLOW;
  }
  const int total = static_cast<int>(payload) + static_cast<int>(kFrameHeaderSize);
  transfer->dev_handle = info->handle;
  transfer->endpoint = kFrameEndpoint;
  transfer->type = LIBUSB_TRANSFER_TYPE_BULK;
  transfer->timeout = kUsbTimeoutMs;
  transfer->buffer = info->send_buf;
  transfer->length = total;
  transfer->callback = callback;
  transfer->user_data = user_data;
  const int result = libusb_submit_transfer(transfer);
  if (result == 0 && sent != nullptr) {
    *sent = static_cast<uint32_t>(total);
  }
  if (result == LIBUSB_ERROR_NO_DEVICE) {
    mark_gone(info);
  }
  return result;
}
