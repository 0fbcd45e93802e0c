// Frames through send_sync and send_async, decoded by the virtual display.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "jnienv/output_capture.h"
#include "virtual_bus.h"
#include "zelk_screen.h"

namespace {

using ::testing::HasSubstr;
using tolo::vusb::DisplayConfig;
using tolo::vusb::Failure;
using tolo::vusb::FrameInfo;
using tolo::vusb::Transfer;
using tolo::vusb::VirtualBus;

// RGB565 pixels with flat areas and detail, so runs and literals both occur.
std::vector<uint16_t> test_pattern(int width, int height, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint16_t> pixels(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint16_t value = static_cast<uint16_t>(y < height / 2 ? 0x1234 : random());
      if (x % 7 == 0) value = static_cast<uint16_t>(x * 31 + y);
      pixels[static_cast<size_t>(y) * width + x] = value;
    }
  }
  return pixels;
}

struct Mode {
  uint8_t compress;
  uint8_t scramble;
};

class FrameTransfer : public ::testing::Test {
 protected:
  void SetUp() override { tolo::vusb::shared_bus(); }
  void TearDown() override {
    close_device(&info_);
    bus().remove_all();
  }
  static VirtualBus& bus() { return tolo::vusb::shared_bus(); }

  int open(uint16_t width, uint16_t height, Mode mode, uint32_t code = 0x2468ACE1) {
    DisplayConfig config;
    config.serial = "SN-FRAME";
    config.width = width;
    config.height = height;
    config.compress = mode.compress;
    config.scramble = mode.scramble;
    config.scrambling_code = code;
    const int id = bus().add_display(config);
    jnitest::OutputCapture quiet;
    EXPECT_EQ(connect_device(&info_, "SN-FRAME", 0, 0), 0);
    EXPECT_EQ(get_version(&info_, nullptr), 0);
    EXPECT_EQ(get_screen_info(&info_, nullptr), 0);
    EXPECT_EQ(reset_screen_offset(&info_, nullptr), 0);
    EXPECT_EQ(alloc_buffers(&info_), 0);
    fflush(stdout);
    quiet.finish();
    return id;
  }

  int send(const std::vector<uint16_t>& pixels, uint32_t* sent = nullptr) {
    uint32_t ignored = 0;
    return send_sync(&info_, reinterpret_cast<const uint8_t*>(pixels.data()),
                     static_cast<int>(pixels.size() * 2), sent ? sent : &ignored);
  }

  DeviceInfo info_{};
};

class FrameModes : public FrameTransfer, public ::testing::WithParamInterface<Mode> {};

TEST_P(FrameModes, DisplayShowsExactlyThePixelsSent) {
  const Mode mode = GetParam();
  const int id = open(64, 40, mode);
  for (uint32_t seed : {1u, 2u}) {
    const auto pixels = test_pattern(64, 40, seed);
    uint32_t sent = 0;
    ASSERT_EQ(send(pixels, &sent), 0);
    const FrameInfo frame = bus().last_frame(id);
    ASSERT_TRUE(frame.ok) << frame.reason;
    EXPECT_EQ(frame.scrambled, mode.scramble != 0);
    EXPECT_EQ(frame.compressed, mode.compress != 0);
    EXPECT_EQ(sent, frame.transfer_length);
    EXPECT_EQ(frame.transfer_length, frame.payload_length + 12);
    if (mode.compress == 0) {
      EXPECT_EQ(frame.payload_length, pixels.size() * 2);
    }
    EXPECT_EQ(bus().last_image(id).pixels, pixels);
  }
}

TEST_P(FrameModes, IdenticalFramesGiveIdenticalPayloads) {
  const Mode mode = GetParam();
  open(32, 16, mode);
  const auto pixels = test_pattern(32, 16, 7);
  ASSERT_EQ(send(pixels), 0);
  const std::vector<uint8_t> first(info_.send_buf, info_.send_buf + info_.send_buf_size);
  ASSERT_EQ(send(pixels), 0);
  EXPECT_EQ(std::vector<uint8_t>(info_.send_buf, info_.send_buf + info_.send_buf_size), first);
}

// BGRA pixels whose conversion gives exactly `pixels`, alpha and dropped bits set.
std::vector<uint8_t> bgra_of(const std::vector<uint16_t>& pixels) {
  std::vector<uint8_t> out;
  for (uint16_t v : pixels) {
    out.push_back(static_cast<uint8_t>(((v & 0x1F) << 3) | 5));
    out.push_back(static_cast<uint8_t>((((v >> 5) & 0x3F) << 2) | 2));
    out.push_back(static_cast<uint8_t>(((v >> 11) << 3) | 6));
    out.push_back(0x80);
  }
  return out;
}

// The one-pass build from BGRA, over more than one tile: the display shows the
// converted pixels, and the record keeps them for a repeat.
TEST_P(FrameModes, BgraFramesInOnePassShowTheConvertedPixels) {
  const Mode mode = GetParam();
  const int id = open(200, 50, mode);  // 10,000 pixels: two full tiles and a part
  info_.rgb565_buf = static_cast<uint16_t*>(calloc(200 * 50 + 1, sizeof(uint16_t)));
  ASSERT_NE(info_.rgb565_buf, nullptr);
  for (uint32_t seed : {4u, 5u}) {
    const auto pixels = test_pattern(200, 50, seed);
    const auto bgra = bgra_of(pixels);
    uint32_t sent = 0;
    ASSERT_EQ(send_sync_bgra(&info_, bgra.data(), static_cast<int>(pixels.size() * 2), &sent), 0);
    const FrameInfo frame = bus().last_frame(id);
    ASSERT_TRUE(frame.ok) << frame.reason;
    EXPECT_EQ(sent, frame.transfer_length);
    EXPECT_EQ(bus().last_image(id).pixels, pixels);
    EXPECT_EQ(std::vector<uint16_t>(info_.rgb565_buf, info_.rgb565_buf + pixels.size()), pixels);
  }
}

INSTANTIATE_TEST_SUITE_P(CompressScramble, FrameModes,
                         ::testing::Values(Mode{0, 0}, Mode{0, 1}, Mode{1, 0}, Mode{1, 1}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.compress ? "rle" : "raw") +
                                  (param_info.param.scramble ? "_scrambled" : "_plain");
                         });

TEST_F(FrameTransfer, UniformFrameCompressesToAFewWords) {
  const int id = open(800, 480, Mode{1, 1});
  const std::vector<uint16_t> pixels(800 * 480, 0xF800);
  ASSERT_EQ(send(pixels), 0);
  // 192,000 equal words: 1476 full runs of 130 and a run of 100, two words each.
  const uint32_t payload = (1476 + 1) * 2 * 4;
  uint32_t header_length = 0;
  memcpy(&header_length, info_.send_buf + 8, 4);
  EXPECT_EQ(header_length, payload);
  const FrameInfo frame = bus().last_frame(id);
  ASSERT_TRUE(frame.ok) << frame.reason;
  EXPECT_EQ(frame.payload_length, payload);
  EXPECT_EQ(bus().last_image(id).pixels, pixels);
}

TEST_F(FrameTransfer, HeaderIsMagicAndLength) {
  open(4, 2, Mode{0, 1});
  const auto pixels = test_pattern(4, 2, 3);
  ASSERT_EQ(send(pixels), 0);
  const uint8_t header[12] = {0xEF, 0xBE, 0xAD, 0xDE, 0xEE, 0xDA, 0xEB, 0xFE, 16, 0, 0, 0};
  EXPECT_EQ(memcmp(info_.send_buf, header, 12), 0) << "scrambling never touches the header";
}

TEST_F(FrameTransfer, RefusesWhatTheDisplayCannotTake) {
  const int id = open(8, 2, Mode{0, 0});
  const auto pixels = test_pattern(8, 2, 1);
  const auto* bytes = reinterpret_cast<const uint8_t*>(pixels.data());
  uint32_t sent = 77;

  struct Case {
    const char* name;
    void (*prepare)(DeviceInfo&);
    int length;
    int result;
    const char* line;
  };
  const Case cases[] = {
      {"odd length", [](DeviceInfo&) {}, 30, -2,
       "Invalid argument: length should be positive and multiple of 4\n"},
      {"zero length", [](DeviceInfo&) {}, 0, -2,
       "Invalid argument: length should be positive and multiple of 4\n"},
      {"pixel format", [](DeviceInfo& d) { d.pixel_format = 2; }, 32, -3, "Unsupported pixel format: 2\n"},
      {"compression", [](DeviceInfo& d) { d.compress_type = 2; }, 32, -4,
       "Unsupported compression type: 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceInfo copy = info_;
    c.prepare(copy);
    const auto result = jnitest::capture_output([&] { return send_sync(&copy, bytes, c.length, &sent); });
    EXPECT_EQ(result.result, c.result);
    EXPECT_EQ(result.printed.err, c.line);
  }
  DeviceInfo no_buffers = info_;
  no_buffers.send_buf = nullptr;
  auto result = jnitest::capture_output([&] { return send_sync(&no_buffers, bytes, 32, &sent); });
  EXPECT_EQ(result.result, -5);
  EXPECT_EQ(result.printed.err, "Buffers not allocated. Call alloc_buffers() first.\n");
  DeviceInfo closed = info_;
  closed.handle = nullptr;
  result = jnitest::capture_output([&] { return send_sync(&closed, bytes, 32, &sent); });
  EXPECT_EQ(result.result, -1);
  EXPECT_EQ(result.printed.err, "Invalid argument: info or handle is NULL\n");
  EXPECT_EQ(jnitest::capture_output([&] { return send_sync(nullptr, bytes, 32, &sent); }).result, -1);

  EXPECT_EQ(sent, 77u) << "a refused frame reports nothing sent";
  for (const Transfer& t : bus().requests(id)) {
    EXPECT_NE(t.kind, Transfer::Kind::bulk) << "nothing went on the wire";
  }
}

TEST_F(FrameTransfer, FailedOrShortTransferIsAnError) {
  const int id = open(8, 2, Mode{0, 0});
  const auto pixels = test_pattern(8, 2, 1);
  uint32_t sent = 77;

  bus().configure(id, [](DisplayConfig& c) { c.bulk.length = 20; });
  auto result = jnitest::capture_output([&] { return send(pixels, &sent); });
  EXPECT_EQ(result.result, -6);
  EXPECT_EQ(result.printed.err,
            std::string("Transfer error: ") + libusb_error_name(0) + "(0x0) (transferred: 20 / 44)\n");

  bus().configure(id, [](DisplayConfig& c) {
    c.bulk.length = -1;
    c.bulk.failure = Failure::io;
  });
  result = jnitest::capture_output([&] { return send(pixels, &sent); });
  EXPECT_EQ(result.result, -6);
  EXPECT_THAT(result.printed.err, HasSubstr("Transfer error: LIBUSB_ERROR_IO(0xffffffff) (transferred: "));
  EXPECT_EQ(sent, 77u);

  bus().configure(id, [](DisplayConfig& c) { c.bulk.failure = Failure::none; });
  EXPECT_EQ(send(pixels, &sent), 0) << "the next frame starts afresh";
  EXPECT_EQ(sent, 44u);
}

// An odd pixel count is refused from BGRA as from RGB565, with the same line,
// and the image still follows the frame.
TEST_F(FrameTransfer, OddPixelCountFromBgraIsRefused) {
  const int id = open(7, 5, Mode{1, 1});
  info_.rgb565_buf = static_cast<uint16_t*>(calloc(7 * 5 + 1, sizeof(uint16_t)));
  ASSERT_NE(info_.rgb565_buf, nullptr);
  const auto pixels = test_pattern(7, 5, 2);
  const auto bgra = bgra_of(pixels);
  uint32_t sent = 77;
  const auto result = jnitest::capture_output([&] { return send_sync_bgra(&info_, bgra.data(), 70, &sent); });
  EXPECT_EQ(result.result, -2);
  EXPECT_EQ(result.printed.err, "Invalid argument: length should be positive and multiple of 4\n");
  EXPECT_EQ(sent, 77u);
  EXPECT_EQ(std::vector<uint16_t>(info_.rgb565_buf, info_.rgb565_buf + pixels.size()), pixels);
  for (const Transfer& t : bus().requests(id)) {
    EXPECT_NE(t.kind, Transfer::Kind::bulk);
  }
}

// A frame of 1 to 4 words can outgrow the compression buffer; it is refused,
// never sent as an empty frame reported as success.
TEST_F(FrameTransfer, CompressedFrameThatDoesNotFitIsRefused) {
  const int id = open(2, 1, Mode{1, 1});  // one word, capacity one word, needs two
  const std::vector<uint16_t> pixels = {0x1111, 0x2222};
  uint32_t sent = 77;
  const auto result = jnitest::capture_output([&] { return send(pixels, &sent); });
  EXPECT_EQ(result.result, -7);
  EXPECT_EQ(result.printed.err, "Compressed frame does not fit the buffer (4 bytes raw)\n");
  EXPECT_EQ(sent, 77u);
  for (const Transfer& t : bus().requests(id)) {
    EXPECT_NE(t.kind, Transfer::Kind::bulk);
  }
}

TEST_F(FrameTransfer, SmallCompressedFramesThatFitAreSent) {
  const int id = open(6, 1, Mode{1, 0});  // three words, capacity three words
  const std::vector<uint16_t> pixels(6, 0x0F0F);
  ASSERT_EQ(send(pixels), 0);
  EXPECT_EQ(bus().last_frame(id).payload_length, 8u);
  EXPECT_EQ(bus().last_image(id).pixels, pixels);
}

TEST_F(FrameTransfer, AsyncSendCompletesThroughTheCallersEventLoop) {
  const int id = open(16, 8, Mode{1, 1});
  const auto pixels = test_pattern(16, 8, 9);
  libusb_transfer* transfer = libusb_alloc_transfer(0);
  ASSERT_NE(transfer, nullptr);
  transfer->flags = 0;
  struct Completion {
    bool done = false;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int actual = 0;
  } completion;
  uint32_t sent = 0;
  const int result = send_async(
      &info_, reinterpret_cast<const uint8_t*>(pixels.data()), static_cast<int>(pixels.size() * 2), transfer,
      [](libusb_transfer* t) {
        auto* c = static_cast<Completion*>(t->user_data);
        c->done = true;
        c->status = t->status;
        c->actual = t->actual_length;
      },
      &sent, &completion);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(transfer->endpoint, 0x03);
  EXPECT_EQ(transfer->type, LIBUSB_TRANSFER_TYPE_BULK);
  EXPECT_EQ(transfer->timeout, 5000u);
  EXPECT_EQ(transfer->buffer, info_.send_buf);
  EXPECT_EQ(static_cast<uint32_t>(transfer->length), sent);

  for (int i = 0; i < 100 && !completion.done; ++i) {
    timeval tv{0, 100000};
    libusb_handle_events_timeout_completed(info_.ctx, &tv, nullptr);
  }
  ASSERT_TRUE(completion.done);
  EXPECT_EQ(completion.status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(static_cast<uint32_t>(completion.actual), sent);
  const FrameInfo frame = bus().last_frame(id);
  ASSERT_TRUE(frame.ok) << frame.reason;
  EXPECT_EQ(bus().last_image(id).pixels, pixels);
  libusb_free_transfer(transfer);
}

}  // namespace
