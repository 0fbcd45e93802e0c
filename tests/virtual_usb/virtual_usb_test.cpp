// Sanity of the virtual display itself, through raw libusb and hidapi.
#include <gtest/gtest.h>
#include <hidapi.h>
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "device_codec.h"
#include "virtual_usb.h"

namespace tolo::vusb {
namespace {

class VirtualUsb : public ::testing::Test {
 protected:
  // The bench comes first: a libusb context only sees the testbed that exists when it starts.
  void SetUp() override {
    bench();
    ASSERT_EQ(libusb_init(&ctx_), 0);
  }
  void TearDown() override {
    if (handle_ != nullptr) libusb_close(handle_);
    libusb_exit(ctx_);
    bench().remove_all();
  }

  static Bench& bench() { return shared_bench(); }

  // Opens the libusb device that sits at the bench device's address.
  libusb_device_handle* open(int id) {
    Address at = bench().address(id);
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
  EXPECT_EQ(seed1.table()[0], 0xD8AD7483u);
  EXPECT_EQ(seed1.table()[1], 0xB6C0D8A2u);
  EXPECT_EQ(seed1.table()[2], 0x68C00782u);
  EXPECT_EQ(seed1.table()[3], 0xDB6DB451u);
  const uint8_t first[] = {0x83, 0x74, 0xAD, 0xD8, 0xA2, 0xD8, 0xC0, 0xB6,
                           0x82, 0x07, 0xC0, 0x68, 0x51, 0xB4, 0x6D, 0xDB};
  for (size_t k = 0; k < sizeof first; ++k) EXPECT_EQ(seed1.byte_at(k), first[k]) << k;
  const uint8_t second_window[] = {0xA2, 0xD8, 0xC0, 0xB6};
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(seed1.byte_at(1024 + k), second_window[k]);
  EXPECT_EQ(Keystream(0).table(), seed1.table());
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
  int id = bench().add_display(c.settings);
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
    ::testing::Values(DescriptorCase{"entry0", "serial=A1", 0x1FC9, 0x8335, true, "A1"},
                      DescriptorCase{"entry1", "vid=0x04D8 pid=0xE43C serial=B2", 0x04D8, 0xE43C, true, "B2"},
                      DescriptorCase{"foreign", "vid=0x1234 pid=0x5678 serial=C3", 0x1234, 0x5678, true, "C3"},
                      DescriptorCase{"no_serial", "no_serial=1", 0x1FC9, 0x8335, false, ""},
                      DescriptorCase{"empty_serial", "serial=", 0x1FC9, 0x8335, true, ""},
                      DescriptorCase{"long_serial", "serial=SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS",
                                     0x1FC9, 0x8335, true, serial60},
                      DescriptorCase{"escaped", "serial=a%20b%2Cc", 0x1FC9, 0x8335, true, "a b,c"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(VirtualUsb, AnswersAndRecordsTheDisplayRequests) {
  int id = bench().add_display(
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
  std::vector<Transfer> log = bench().requests(id);
  ASSERT_GE(log.size(), 4u);
  const Transfer& last = log.back();
  EXPECT_EQ(last.kind, Transfer::Kind::control);
  EXPECT_EQ(last.bmRequestType, 0xA1);
  EXPECT_EQ(last.bRequest, 4);
  EXPECT_EQ(last.wValue, 77);
  EXPECT_EQ(last.wIndex, 1);
  EXPECT_EQ(last.wLength, 48);
}

TEST_F(VirtualUsb, ShapesAnswersAsConfigured) {
  int id = bench().add_display("code.set_default_screen=0x0102 length.get_version=3 fail.get_screen_info=stall "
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

  bench().configure(id, "fail.get_screen_info=none length.get_version=full");
  control_in(handle_, 0xA1, 2, 0, 1, &r);
  EXPECT_EQ(r, 48);
  control_in(handle_, 0xC0, 1, 0, 0, &r);
  EXPECT_EQ(r, 48);
}

TEST_F(VirtualUsb, RemovedDeviceFailsWithNoDevice) {
  int id = bench().add_display();
  handle_ = open(id);
  ASSERT_NE(handle_, nullptr);
  bench().remove(id);
  int r = 0;
  control_in(handle_, 0xC0, 1, 0, 0, &r);
  EXPECT_EQ(r, LIBUSB_ERROR_NO_DEVICE);
  libusb_device** list = nullptr;
  EXPECT_EQ(libusb_get_device_list(ctx_, &list), 0);
  libusb_free_device_list(list, 1);
}

TEST_F(VirtualUsb, ManyDevicesEnumerate) {
  for (int i = 0; i < 101; ++i) bench().add_display();
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx_, &list);
  EXPECT_EQ(n, 101);
  // Every device in libusb's list maps back to a bench device.
  for (ssize_t i = 0; i < n; ++i) {
    EXPECT_NE(bench().find(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i])), 0);
  }
  libusb_free_device_list(list, 1);
}

}  // namespace
}  // namespace tolo::vusb
