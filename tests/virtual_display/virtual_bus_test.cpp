// Sanity of the virtual display itself, through raw libusb and hidapi.
#include <dirent.h>
#include <gtest/gtest.h>
#include <hidapi.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control_protocol.h"
#include "frame_decoder.h"
#include "virtual_bus.h"

namespace tolo::vusb {
namespace {

class VirtualUsb : public ::testing::Test {
 protected:
  // The bus comes first: a libusb context only sees the testbed that exists when it starts.
  void SetUp() override {
    bus();
    ASSERT_EQ(libusb_init(&ctx_), 0);
  }
  void TearDown() override {
    if (handle_ != nullptr) libusb_close(handle_);
    libusb_exit(ctx_);
    bus().remove_all();
  }

  static VirtualBus& bus() { return shared_bus(); }

  // Opens the libusb device that sits at the bus device's address.
  libusb_device_handle* open(int id) {
    Address at = bus().address(id);
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < n; ++i) {
      if (libusb_get_bus_number(list[i]) == at.bus && libusb_get_device_address(list[i]) == at.devnum) {
        EXPECT_EQ(libusb_open(list[i], &handle), 0);
      }
    }
    libusb_free_device_list(list, 1);
    return handle;
  }

  libusb_context* ctx_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

std::vector<uint8_t> control_in(libusb_device_handle* h, uint8_t type, uint8_t request, uint16_t value,
                                uint16_t index, int* result) {
  std::vector<uint8_t> buf(48, 0xEE);
  *result = libusb_control_transfer(h, type, request, value, index, buf.data(), uint16_t(buf.size()), 1000);
  return buf;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

TEST(Keystream, MatchesTheCheckValues) {
  Keystream seed1(1);
  // The first four table words, read little-endian from the first window.
  auto word = [&](uint64_t at) {
    return uint32_t(seed1.byte_at(at)) | uint32_t(seed1.byte_at(at + 1)) << 8 |
           uint32_t(seed1.byte_at(at + 2)) << 16 | uint32_t(seed1.byte_at(at + 3)) << 24;
  };
  EXPECT_EQ(word(0), 0xD8AD7483u);
  EXPECT_EQ(word(4), 0xB6C0D8A2u);
  EXPECT_EQ(word(8), 0x68C00782u);
  EXPECT_EQ(word(12), 0xDB6DB451u);
  const uint8_t first[] = {0x83, 0x74, 0xAD, 0xD8, 0xA2, 0xD8, 0xC0, 0xB6,
                           0x82, 0x07, 0xC0, 0x68, 0x51, 0xB4, 0x6D, 0xDB};
  for (size_t k = 0; k < sizeof first; ++k) EXPECT_EQ(seed1.byte_at(k), first[k]) << k;
  const uint8_t second_window[] = {0xA2, 0xD8, 0xC0, 0xB6};
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(seed1.byte_at(1024 + k), second_window[k]);
  const Keystream seed0(0);
  for (uint64_t k = 0; k < 257 * 1024; k += 7) ASSERT_EQ(seed0.byte_at(k), seed1.byte_at(k)) << k;
  // apply() walks the same windows as byte_at(), wrapping after 257 of them.
  std::vector<uint8_t> stream(257 * 1024 + 8, 0);
  seed1.apply(stream.data(), stream.size());
  for (size_t k : {size_t(0), size_t(1023), size_t(1024), size_t(256 * 1024 + 5), size_t(257 * 1024 + 3)}) {
    EXPECT_EQ(stream[k], seed1.byte_at(k)) << k;
  }
  EXPECT_EQ(stream[257 * 1024], stream[0]);
}

struct DescriptorCase {
  const char* name;
  const char* settings;
  uint16_t vid, pid;
  bool has_serial;
  std::string serial;  // what libusb's ASCII reader gives back
};

class Descriptors : public VirtualUsb, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(Descriptors, ReadBackThroughLibusb) {
  const DescriptorCase& c = GetParam();
  int id = bus().add_display(c.settings);
  handle_ = open(id);
  ASSERT_NE(handle_, nullptr);
  libusb_device_descriptor desc{};
  ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle_), &desc), 0);
  EXPECT_EQ(desc.idVendor, c.vid);
  EXPECT_EQ(desc.idProduct, c.pid);
  EXPECT_EQ(desc.iSerialNumber != 0, c.has_serial);
  if (c.has_serial) {
    unsigned char text[256] = {};
    int n = libusb_get_string_descriptor_ascii(handle_, desc.iSerialNumber, text, sizeof text);
    EXPECT_EQ(n, int(c.serial.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text)), c.serial);
  }
  libusb_config_descriptor* config = nullptr;
  ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(handle_), &config), 0);
  ASSERT_EQ(config->bNumInterfaces, 2);
  EXPECT_EQ(config->interface[0].altsetting[0].bInterfaceClass, LIBUSB_CLASS_HID);
  EXPECT_EQ(config->interface[0].altsetting[0].endpoint[0].bEndpointAddress, 0x81);
  EXPECT_EQ(config->interface[1].altsetting[0].bInterfaceClass, LIBUSB_CLASS_VENDOR_SPEC);
  EXPECT_EQ(config->interface[1].altsetting[0].endpoint[0].bEndpointAddress, 0x03);
  libusb_free_config_descriptor(config);
  EXPECT_EQ(libusb_claim_interface(handle_, 1), 0);
}

const std::string serial60(60, 'S');

INSTANTIATE_TEST_SUITE_P(
    Cases, Descriptors,
    ::testing::Values(
        DescriptorCase{"entry0", "serial=A1", 0x1FC9, 0x8335, true, "A1"},
        DescriptorCase{"entry1", "vid=0x04D8 pid=0xE43C serial=B2", 0x04D8, 0xE43C, true, "B2"},
        DescriptorCase{"foreign", "vid=0x1234 pid=0x5678 serial=C3", 0x1234, 0x5678, true, "C3"},
        DescriptorCase{"no_serial", "no_serial=1", 0x1FC9, 0x8335, false, ""},
        DescriptorCase{"empty_serial", "serial=", 0x1FC9, 0x8335, true, ""},
        DescriptorCase{"long_serial", "serial=SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS",
                       0x1FC9, 0x8335, true, serial60},
        DescriptorCase{"escaped", "serial=a%20b%2Cc", 0x1FC9, 0x8335, true, "a b,c"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(VirtualUsb, AnswersAndRecordsTheDisplayRequests) {
  int id = bus().add_display(
      "fw=2.12.7 hw_major=3 hw_minor=4 model=ABCDEFGHIJKLMNOP width=320 height=240 pixel_format=1 "
      "scramble=1 compress=1 scrambling_code=0x89ABCDEF");
  handle_ = open(id);
  ASSERT_NE(handle_, nullptr);
  int r = 0;
  auto version = control_in(handle_, 0xC0, 1, 0, 0, &r);
  ASSERT_EQ(r, 48);
  EXPECT_EQ(version[0] | version[1] << 8, 0);
  EXPECT_EQ(le32(version, 3), 2u);
  EXPECT_EQ(le32(version, 7), 12u);
  EXPECT_EQ(le32(version, 11), 7u);
  EXPECT_EQ(version[15], 3);
  EXPECT_EQ(version[16], 4);
  EXPECT_EQ(std::string(version.begin() + 17, version.begin() + 33), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(version[33], 0);

  auto info = control_in(handle_, 0xA1, 2, 0, 1, &r);
  ASSERT_EQ(r, 48);
  EXPECT_EQ(info[3] | info[4] << 8, 320);
  EXPECT_EQ(info[5] | info[6] << 8, 240);
  EXPECT_EQ(info[7], 1);
  EXPECT_EQ(info[8], 1);
  EXPECT_EQ(info[9], 1);

  auto reset = control_in(handle_, 0xA1, 1, 0, 1, &r);
  ASSERT_EQ(r, 48);
  EXPECT_EQ(le32(reset, 3), 0x89ABCDEFu);

  control_in(handle_, 0xA1, 4, 77, 1, &r);
  EXPECT_EQ(r, 48);
  std::vector<Transfer> log = bus().requests(id);
  ASSERT_GE(log.size(), 4u);
  const Transfer& last = log.back();
  EXPECT_EQ(last.kind, Transfer::Kind::control);
  EXPECT_EQ(last.bmRequestType, 0xA1);
  EXPECT_EQ(last.bRequest, 4);
  EXPECT_EQ(last.wValue, 77);
  EXPECT_EQ(last.wIndex, 1);
  EXPECT_EQ(last.wLength, 48);
}

// A panel the host may open but not read: its interrupt reads are refused at
// submission, and read normally again once allowed.
TEST_F(VirtualUsb, RefusesTouchReadsWhenConfigured) {
  int id = bus().add_display("fail.touch=no_device");
  handle_ = open(id);
  ASSERT_NE(handle_, nullptr);
  ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
  unsigned char report[64];
  int moved = 0;
  EXPECT_EQ(libusb_interrupt_transfer(handle_, 0x81, report, sizeof report, &moved, 1000),
            LIBUSB_ERROR_NO_DEVICE);
  bus().configure(id, "fail.touch=none");
  bus().inject_touch(id, {1, 1, 2, 0, 3, 0});
  EXPECT_EQ(libusb_interrupt_transfer(handle_, 0x81, report, sizeof report, &moved, 1000), 0);
  EXPECT_EQ(moved, 6);
  libusb_release_interface(handle_, 0);
}

TEST_F(VirtualUsb, ShapesAnswersAsConfigured) {
  int id = bus().add_display(
      "code.set_default_screen=0x0102 length.get_version=3 fail.get_screen_info=stall "
      "fail.set_backlight_brightness=io fail.reset_screen_offset=no_device");
  handle_ = open(id);
  ASSERT_NE(handle_, nullptr);
  int r = 0;
  auto answer = control_in(handle_, 0xA1, 3, 0, 1, &r);
  EXPECT_EQ(r, 48);
  EXPECT_EQ(answer[0] | answer[1] << 8, 0x0102);
  answer = control_in(handle_, 0xC0, 1, 0, 0, &r);
  EXPECT_EQ(r, 3);
  EXPECT_EQ(answer[3], 0xEE);  // nothing beyond the three bytes was written
  control_in(handle_, 0xA1, 2, 0, 1, &r);
  EXPECT_EQ(r, LIBUSB_ERROR_PIPE);
  control_in(handle_, 0xA1, 4, 50, 1, &r);
  EXPECT_EQ(r, LIBUSB_ERROR_IO);
  control_in(handle_, 0xA1, 1, 0, 1, &r);
  EXPECT_EQ(r, LIBUSB_ERROR_NO_DEVICE);
  bus().configure(id, "fail.get_version=timeout");
  unsigned char buf[48];
  EXPECT_EQ(libusb_control_transfer(handle_, 0xC0, 1, 0, 0, buf, 48, 50), LIBUSB_ERROR_TIMEOUT);

  bus().configure(id, "fail.get_screen_info=none length.get_version=full fail.get_version=none");
  control_in(handle_, 0xA1, 2, 0, 1, &r);
  EXPECT_EQ(r, 48);
  control_in(handle_, 0xC0, 1, 0, 0, &r);
  EXPECT_EQ(r, 48);
}

// A 4 x 2 display gets four words; the compressed form is a run of three and
// a one-word literal: 128, a, 0, b.
constexpr uint32_t word_a = 0xF800001F;  // red, blue
constexpr uint32_t word_b = 0x07E0FFFF;  // white, green

std::vector<uint8_t> frame_bytes(const std::vector<uint32_t>& payload_words, uint32_t scramble_seed) {
  std::vector<uint8_t> frame(frame_magic.begin(), frame_magic.end());
  uint32_t len = uint32_t(payload_words.size() * 4);
  for (int i = 0; i < 4; ++i) frame.push_back(uint8_t(len >> (8 * i)));
  for (uint32_t w : payload_words) {
    for (int i = 0; i < 4; ++i) frame.push_back(uint8_t(w >> (8 * i)));
  }
  if (scramble_seed != 0) Keystream(scramble_seed).apply(frame.data() + frame_header_size, len);
  return frame;
}

struct FrameCase {
  const char* name;
  const char* settings;
  std::vector<uint32_t> payload;
  uint32_t seed;  // 0: sent unscrambled
  bool ok;
  const char* reason;  // start of the refusal
};

class Frames : public VirtualUsb, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, DecodeAsTheDisplayWould) {
  const FrameCase& c = GetParam();
  int id = bus().add_display(std::string("width=4 height=2 scrambling_code=0x89ABCDEF ") + c.settings);
  handle_ = open(id);
  ASSERT_NE(handle_, nullptr);
  int r = 0;
  control_in(handle_, 0xA1, 1, 0, 1, &r);  // hands out the scrambling code
  ASSERT_EQ(r, 48);
  std::vector<uint8_t> frame = frame_bytes(c.payload, c.seed);
  int moved = 0;
  ASSERT_EQ(libusb_bulk_transfer(handle_, 0x03, frame.data(), int(frame.size()), &moved, 1000), 0);
  EXPECT_EQ(moved, int(frame.size()));

  FrameInfo f = bus().last_frame(id);
  EXPECT_EQ(f.count, 1u);
  EXPECT_EQ(f.transfer_length, frame.size());
  EXPECT_EQ(f.ok, c.ok) << f.reason;
  EXPECT_EQ(f.reason.rfind(c.reason, 0), 0u) << f.reason;
  if (c.ok) {
    const std::vector<uint16_t> expected = {0x001F, 0xF800, 0x001F, 0xF800, 0x001F, 0xF800, 0xFFFF, 0x07E0};
    Image image = bus().last_image(id);
    EXPECT_EQ(image.width, 4);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.pixels, expected);
    EXPECT_EQ(f.crc32, crc32_of(expected.data(), expected.size() * 2));
    EXPECT_DOUBLE_EQ(f.ratio, 16.0 / double(c.payload.size() * 4));
  } else {
    EXPECT_TRUE(bus().last_image(id).pixels.empty());
  }
  std::vector<Transfer> log = bus().requests(id);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().kind, Transfer::Kind::bulk);
  EXPECT_EQ(log.back().endpoint, 0x03);
  EXPECT_EQ(log.back().length, frame.size());
}

const std::vector<uint32_t> raw_words = {word_a, word_a, word_a, word_b};
const std::vector<uint32_t> rle_words = {128, word_a, 0, word_b};

INSTANTIATE_TEST_SUITE_P(
    Cases, Frames,
    ::testing::Values(
        FrameCase{"plain", "", raw_words, 0, true, ""},
        FrameCase{"compressed", "compress=1", rle_words, 0, true, ""},
        FrameCase{"scrambled", "scramble=1", raw_words, 0x89ABCDEF, true, ""},
        FrameCase{"scrambled_compressed", "scramble=1 compress=1", rle_words, 0x89ABCDEF, true, ""},
        // Firmware 1.8 never offered the settings, so it takes frames plain.
        FrameCase{"old_firmware", "fw=1.8.5 scramble=1 compress=1", raw_words, 0, true, ""},
        FrameCase{"wrong_keystream", "scramble=1 compress=1", rle_words, 1, false, "RLE32"},
        FrameCase{"short_payload", "", {word_a, word_a, word_a}, 0, false, "payload bytes 12, expected 16"},
        FrameCase{"truncated_rle", "compress=1", {128}, 0, false, "RLE32"},
        FrameCase{"rle_too_long", "compress=1", {130, word_a}, 0, false, "RLE32 stream runs past the image"},
        FrameCase{"rle_too_short", "compress=1", {128, word_a}, 0, false, "decoded bytes 12, expected 16"},
        FrameCase{"compression_2", "compress=2", raw_words, 0, false, "unknown compression type 2"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(VirtualUsb, RefusesBadHeadersAndAnswersBulkAsConfigured) {
  int id = bus().add_display("width=4 height=2");
  handle_ = open(id);
  ASSERT_NE(handle_, nullptr);
  std::vector<uint8_t> frame = frame_bytes(raw_words, 0);
  std::vector<uint8_t> bad_magic = frame;
  bad_magic[0] ^= 1;
  std::vector<uint8_t> bad_length = frame;
  bad_length[8] += 4;
  int moved = 0;
  ASSERT_EQ(libusb_bulk_transfer(handle_, 0x03, bad_magic.data(), int(bad_magic.size()), &moved, 1000), 0);
  EXPECT_EQ(bus().last_frame(id).reason, "bad magic");
  ASSERT_EQ(libusb_bulk_transfer(handle_, 0x03, bad_length.data(), int(bad_length.size()), &moved, 1000), 0);
  EXPECT_EQ(bus().last_frame(id).reason, "length field 20, expected 16");

  bus().configure(id, "length.bulk=10");
  EXPECT_EQ(libusb_bulk_transfer(handle_, 0x03, frame.data(), int(frame.size()), &moved, 1000), 0);
  EXPECT_EQ(moved, 10);
  EXPECT_EQ(bus().last_frame(id).transfer_length, 10u);
  EXPECT_FALSE(bus().last_frame(id).ok);
  bus().configure(id, "length.bulk=full fail.bulk=stall");
  EXPECT_EQ(libusb_bulk_transfer(handle_, 0x03, frame.data(), int(frame.size()), &moved, 1000),
            LIBUSB_ERROR_PIPE);
  bus().configure(id, "fail.bulk=none");
  ASSERT_EQ(libusb_bulk_transfer(handle_, 0x03, frame.data(), int(frame.size()), &moved, 1000), 0);
  EXPECT_TRUE(bus().last_frame(id).ok);
  EXPECT_EQ(bus().last_frame(id).count, 4u);

  // Pixels of one RGB565 value in the decoded image (word_a is blue, then red).
  const std::string n = std::to_string(id);
  EXPECT_EQ(run_control_command(bus(), "colour " + n + " f800"), "ok 3\n");
  EXPECT_EQ(run_control_command(bus(), "colour " + n + " FFFF"), "ok 1\n");
  EXPECT_EQ(run_control_command(bus(), "colour " + n + " 1234"), "ok 0\n");
  for (const std::string& refused : {"colour " + n, "colour " + n + " 10000", "colour " + n + " f8x0"}) {
    EXPECT_EQ(run_control_command(bus(), refused).rfind("error ", 0), 0u) << refused;
  }

  std::string png = ::testing::TempDir() + "vusb_frame.png";
  ASSERT_TRUE(bus().write_png(id, png));
  std::ifstream in(png, std::ios::binary);
  std::vector<unsigned char> head(24);
  in.read(reinterpret_cast<char*>(head.data()), 24);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), head.begin()));
  EXPECT_EQ(head[19], 4);  // IHDR width, big-endian
  EXPECT_EQ(head[23], 2);  // IHDR height
  std::remove(png.c_str());
}

struct HidEntry {
  std::string path;
  int interface_number;
  std::wstring serial;
};

std::vector<HidEntry> hid_list(uint16_t vid, uint16_t pid) {
  std::vector<HidEntry> entries;
  hid_device_info* list = hid_enumerate(vid, pid);
  for (hid_device_info* d = list; d != nullptr; d = d->next) {
    entries.push_back(
        {d->path, d->interface_number, d->serial_number != nullptr ? d->serial_number : L"(none)"});
  }
  hid_free_enumeration(list);
  return entries;
}

// hidapi's reader thread reaps the input URB a moment after the bus fills it.
int read_report(hid_device* dev, unsigned char* buf, size_t size) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int n = 0;
  while ((n = hid_read(dev, buf, size)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return n;
}

TEST_F(VirtualUsb, TouchPanelThroughHidapi) {
  int id = bus().add_display(
      "vid=0x04D8 pid=0xE43C serial=PANEL second_hid=1 x_min=0x1234 x_max=800 y_min=7 y_max=600");
  bus().add_display("vid=0x04D8 pid=0xE43C no_serial=1");
  std::vector<HidEntry> entries = hid_list(0x04D8, 0xE43C);
  ASSERT_EQ(entries.size(), 3u);
  int with_serial = 0;
  for (const HidEntry& e : entries) {
    if (e.serial == L"PANEL") {
      ++with_serial;
      EXPECT_TRUE(e.interface_number == 0 || e.interface_number == 2) << e.interface_number;
    } else {
      EXPECT_EQ(e.serial, L"(none)");
    }
  }
  EXPECT_EQ(with_serial, 2);

  std::string path;
  for (const HidEntry& e : entries) {
    if (e.serial == L"PANEL" && e.interface_number == 0) path = e.path;
  }
  hid_device* dev = hid_open_path(path.c_str());
  ASSERT_NE(dev, nullptr);
  unsigned char buf[64] = {0x10};
  ASSERT_EQ(hid_get_feature_report(dev, buf, sizeof buf), 9);
  const unsigned char range[] = {0x10, 0x34, 0x12, 0x20, 0x03, 0x07, 0x00, 0x58, 0x02};
  EXPECT_TRUE(std::equal(std::begin(range), std::end(range), buf));
  std::vector<Transfer> log = bus().requests(id);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().bmRequestType, 0xA1);
  EXPECT_EQ(log.back().wValue, 0x0310);
  EXPECT_EQ(log.back().wIndex, 0);

  for (const char* settings : {"length.range=8", "length.range=10"}) {
    bus().configure(id, settings);
    buf[0] = 0x10;
    EXPECT_EQ(hid_get_feature_report(dev, buf, sizeof buf), settings[13] == '8' ? 8 : 10) << settings;
  }
  bus().configure(id, "fail.range=stall");
  buf[0] = 0x10;
  EXPECT_EQ(hid_get_feature_report(dev, buf, sizeof buf), -1);

  ASSERT_EQ(hid_set_nonblocking(dev, 1), 0);
  EXPECT_EQ(hid_read(dev, buf, sizeof buf), 0);
  bus().inject_touch(id, {0x01, 0x01, 0x20, 0x03, 0x58, 0x02});
  bus().inject_touch(id, {0x01, 0x00, 0x10});
  std::vector<uint8_t> long_report(64);
  for (size_t i = 0; i < long_report.size(); ++i) long_report[i] = uint8_t(i);
  bus().inject_touch(id, long_report);
  bus().inject_touch(id, {0x09}, 2);  // the other interface's reader is not open: never seen here
  ASSERT_EQ(read_report(dev, buf, sizeof buf), 6);
  EXPECT_EQ(buf[2], 0x20);
  EXPECT_EQ(buf[5], 0x02);
  ASSERT_EQ(read_report(dev, buf, sizeof buf), 3);
  EXPECT_EQ(buf[1], 0x00);
  ASSERT_EQ(read_report(dev, buf, sizeof buf), 64);
  EXPECT_EQ(buf[63], 63);
  EXPECT_EQ(bus().pending_touch(id), 0u);
  EXPECT_EQ(bus().pending_touch(id, 2), 1u);
  EXPECT_EQ(hid_read(dev, buf, sizeof buf), 0);
  hid_close(dev);
}

// A touch sample as hidapi hands it over: down, x, y.
struct Sample {
  int down, x, y;
  bool operator==(const Sample&) const = default;
};

std::vector<Sample> read_samples(hid_device* dev, size_t count) {
  std::vector<Sample> samples;
  unsigned char buf[64];
  for (size_t i = 0; i < count && read_report(dev, buf, sizeof buf) == 6; ++i)
    samples.push_back({buf[1], buf[2] | buf[3] << 8, buf[4] | buf[5] << 8});
  return samples;
}

// tap and drag speak display pixels; the panel reports 100..4000 by 50..3000
// over 800 x 480, so the screen's edges land on the ends of its range.
TEST_F(VirtualUsb, TapAndDragInDisplayPixels) {
  const int id = bus().add_display(
      "vid=0x04D8 pid=0xE43C serial=TAPS width=800 height=480 x_min=100 x_max=4000 y_min=50 y_max=3000");
  std::string path;
  for (const HidEntry& e : hid_list(0x04D8, 0xE43C)) {
    if (e.serial == L"TAPS" && e.interface_number == 0) path = e.path;
  }
  hid_device* dev = hid_open_path(path.c_str());
  ASSERT_NE(dev, nullptr);
  ASSERT_EQ(hid_set_nonblocking(dev, 1), 0);
  const std::string n = std::to_string(id);

  EXPECT_EQ(run_control_command(bus(), "tap " + n + " 0 479"), "ok\n");
  EXPECT_EQ(read_samples(dev, 2), (std::vector<Sample>{{1, 100, 3000}, {0, 100, 3000}}));
  EXPECT_EQ(run_control_command(bus(), "tap " + n + " 400 240"), "ok\n");
  EXPECT_EQ(read_samples(dev, 2), (std::vector<Sample>{{1, 2052, 1528}, {0, 2052, 1528}}));

  // Four steps from x 0 to 799: the points between round to the nearest pixel;
  // a point off the screen counts as its edge.
  EXPECT_EQ(run_control_command(bus(), "drag " + n + " 0 -5 799 0 4"), "ok\n");
  EXPECT_EQ(read_samples(dev, 6),
            (std::vector<Sample>{
                {1, 100, 50}, {1, 1076, 50}, {1, 2052, 50}, {1, 3024, 50}, {1, 4000, 50}, {0, 4000, 50}}));
  EXPECT_EQ(run_control_command(bus(), "drag " + n + " 799 479 0 479"), "ok\n");  // eight steps
  EXPECT_EQ(read_samples(dev, 10).size(), 10u);

  for (const std::string& refused :
       {"tap " + n + " 1", "tap " + n + " 1 y", std::string("tap 999 1 1"), "drag " + n + " 0 0 1 1 0",
        "drag " + n + " 0 0 1 1 25", "drag " + n + " 0 0 1"}) {
    EXPECT_EQ(run_control_command(bus(), refused).rfind("error ", 0), 0u) << refused;
  }
  EXPECT_EQ(bus().pending_touch(id), 0u);
  unsigned char buf[64];
  EXPECT_EQ(hid_read(dev, buf, sizeof buf), 0);
  hid_close(dev);
}

TEST_F(VirtualUsb, RemovedDeviceFailsWithNoDevice) {
  int id = bus().add_display();
  handle_ = open(id);
  ASSERT_NE(handle_, nullptr);
  bus().remove(id);
  int r = 0;
  control_in(handle_, 0xC0, 1, 0, 0, &r);
  EXPECT_EQ(r, LIBUSB_ERROR_NO_DEVICE);
  libusb_device** list = nullptr;
  EXPECT_EQ(libusb_get_device_list(ctx_, &list), 0);
  libusb_free_device_list(list, 1);
}

TEST_F(VirtualUsb, ManyDevicesEnumerate) {
  for (int i = 0; i < 101; ++i) bus().add_display();
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx_, &list);
  EXPECT_EQ(n, 101);
  // Every device in libusb's list maps back to a bus device.
  for (ssize_t i = 0; i < n; ++i) {
    EXPECT_NE(bus().find(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i])), 0);
  }
  libusb_free_device_list(list, 1);
}

int open_descriptors() {
  int n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir) != nullptr) ++n;
  closedir(dir);
  return n;
}

// Waits up to two seconds for the count to come to want.
int descriptors_when(int want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int n = open_descriptors();
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = open_descriptors();
  }
  return n;
}

// The count once it has not changed for 600 ms (at most three seconds): longer
// than a removed display keeps its socket, so an earlier test's removals are over.
int steady_descriptors() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int n = open_descriptors();
  for (int same = 0; same < 60 && std::chrono::steady_clock::now() < deadline; ++same) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int m = std::exchange(n, open_descriptors());
    if (m != n) same = -1;
  }
  return n;
}

// Removed displays keep their ioctl sockets half a second for racing opens,
// then give them back by themselves: a bus that sees many removals does not
// run out of descriptors.
TEST_F(VirtualUsb, RemovedDisplaysGiveBackTheirDescriptors) {
  const int before = steady_descriptors();
  for (int i = 0; i < 5; ++i) bus().remove(bus().add_display());
  EXPECT_EQ(open_descriptors(), before + 5);
  EXPECT_EQ(descriptors_when(before), before);
}

// A display that leaves and comes back: unplug and replug (with new settings),
// or a reset. It keeps its id and serial, sits at a new address, starts afresh,
// and a handle opened before keeps failing as for a device that has gone.
struct ComeBackCase {
  const char* name;
  std::vector<std::string> commands;  // "%" stands for the id
  uint16_t width;
  bool new_code;  // the scrambling code differs from the one before
};

class ComesBack : public VirtualUsb, public ::testing::WithParamInterface<ComeBackCase> {};

TEST_P(ComesBack, UnderItsSerialAtANewAddress) {
  const ComeBackCase& c = GetParam();
  int id = bus().add_display("serial=BACK1 scrambling_code=0x11223344");
  handle_ = open(id);
  ASSERT_NE(handle_, nullptr);
  int r = 0;
  control_in(handle_, 0xC0, 1, 0, 0, &r);
  ASSERT_GE(r, 0);
  Address before = bus().address(id);
  for (const std::string& command : c.commands) {
    std::string line = command;
    line.replace(line.find('%'), 1, std::to_string(id));
    EXPECT_EQ(run_control_command(bus(), line).rfind("ok", 0), 0u) << line;
  }
  control_in(handle_, 0xC0, 1, 0, 0, &r);
  EXPECT_EQ(r, LIBUSB_ERROR_NO_DEVICE);
  libusb_close(handle_);
  handle_ = nullptr;

  Address after = bus().address(id);
  EXPECT_NE(after.devnum, before.devnum);
  EXPECT_EQ(bus().ids(), std::vector<int>{id});
  EXPECT_EQ(bus().config(id).width, c.width);
  EXPECT_EQ(bus().config(id).scrambling_code != 0x11223344u, c.new_code);
  EXPECT_TRUE(bus().requests(id).empty());
  EXPECT_EQ(bus().last_frame(id).count, 0u);
  handle_ = open(id);
  ASSERT_NE(handle_, nullptr);
  libusb_device_descriptor desc{};
  ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle_), &desc), 0);
  unsigned char text[64] = {};
  EXPECT_GT(libusb_get_string_descriptor_ascii(handle_, desc.iSerialNumber, text, sizeof text), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text)), "BACK1");
  control_in(handle_, 0xC0, 1, 0, 0, &r);
  EXPECT_GE(r, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComesBack,
    ::testing::Values(ComeBackCase{"replug", {"unplug %", "replug %"}, 800, false},
                      ComeBackCase{
                          "replug_changed",
                          {"unplug %", "replug % width=1024 height=600 fw=1.10.0 scrambling_code=0x55"},
                          1024,
                          true},
                      ComeBackCase{"reset", {"reset %"}, 800, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(VirtualUsb, ReplugOnlyWhatHasLeft) {
  int id = bus().add_display();
  std::string n = std::to_string(id);
  for (const std::string& refused :
       {"replug " + n, std::string("replug 999999"), std::string("reset 999999"), std::string("replug")})
    EXPECT_EQ(run_control_command(bus(), refused).rfind("error ", 0), 0u) << refused;
  EXPECT_EQ(run_control_command(bus(), "unplug " + n), "ok\n");
  EXPECT_EQ(run_control_command(bus(), "reset " + n).rfind("error ", 0), 0u);
  EXPECT_EQ(run_control_command(bus(), "replug " + n + " width=wide").rfind("error ", 0), 0u);
  EXPECT_TRUE(bus().ids().empty());
}

// A display leaving the bus while the host opens it: the opens may fail, but the
// process must live on. umockdev's preload connects to the node's ioctl socket
// right after open(2) and aborts when that connection is dropped unaccepted, as
// happens when the socket goes while umockdev's worker thread is busy: here
// with a transfer on a handle opened earlier, held up by the removal itself.
// While the handler was detached at removal, nearly every run of this test aborted.
TEST_F(VirtualUsb, RemovalRacingOpenLeavesTheProcessAlive) {
  for (int round = 0; round < 40; ++round) {
    int id = bus().add_display();
    handle_ = open(id);
    ASSERT_NE(handle_, nullptr);
    libusb_device* device = libusb_get_device(handle_);
    std::atomic<int> opens{0};
    std::thread busy([&] {
      unsigned char buf[48];
      int r = 0;
      while (r >= 0 || r == LIBUSB_ERROR_TIMEOUT)
        r = libusb_control_transfer(handle_, 0xC0, 1, 0, 0, buf, sizeof buf, 1000);
    });
    auto open_until_gone = [&] {
      libusb_device_handle* h = nullptr;
      while (libusb_open(device, &h) == 0) {
        libusb_close(h);
        opens++;
      }
    };
    std::thread openers[] = {std::thread(open_until_gone), std::thread(open_until_gone)};
    while (opens.load() < 1 + round % 3) std::this_thread::yield();
    bus().remove(id);
    for (std::thread& t : openers) t.join();
    busy.join();
    libusb_close(handle_);
    handle_ = nullptr;
  }
}

}  // namespace
}  // namespace tolo::vusb
