// What the natives answer and print when the display or its panel leaves, and
// how an application gets them back: a table of events, each checked for its
// codes, its lines and the way back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "display_app.h"
#include "jnienv/device_natives.h"
#include "jnienv/output_capture.h"
#include "panel_touch.h"
#include "virtual_bus.h"

namespace {

using tolo::vusb::VirtualBus;

constexpr const char* kSerial = "SN-EVENT";
constexpr const char* kSettings = "serial=SN-EVENT width=64 height=32 compress=1 scramble=1";

enum class When { streaming, idle, opening };

struct Event {
  const char* name;
  When when;  // what the application is doing: sending frames, idle, or opening the display
  // What happens to the device; returns its id afterwards (0: it is not on the bus).
  int (*happen)(VirtualBus& bus, int id);
  // It comes back (if it left); returns its id.
  int (*come_back)(VirtualBus& bus, int id);
  int display_code;  // the display's first answer: sendFrame streaming, setBacklightBrightness idle
  int panel_code;    // the panel's first answer other than nothing waiting or a sample
  const char* err;   // standard error through the failure and the close ("N": a frame's length)
};

int unplug(VirtualBus& bus, int id) {
  bus.remove(id);
  return 0;
}
int plug_in_again(VirtualBus& bus, int) { return bus.add_display(kSettings); }

constexpr const char* kStreamingLines =
    "Transfer error: LIBUSB_ERROR_NO_DEVICE(0xfffffffc) (transferred: 0 / N)\n"
    "hid_read failed, the touch panel has left\n"
    "hid_read failed, the touch panel has left: 1 more of the same left out\n"
    "Transfer error: LIBUSB_ERROR_NO_DEVICE: 1 more of the same left out\n";

const Event kEvents[] = {
    {"unplug_while_streaming", When::streaming, unplug, plug_in_again, -806, -4, kStreamingLines},
    {"unplug_while_idle", When::idle, unplug, plug_in_again, -3, -4,
     "Control IN transfer failed: No such device (it may have been disconnected)\n"
     "hid_read failed, the touch panel has left\n"
     "hid_read failed, the touch panel has left: 1 more of the same left out\n"
     "Control IN transfer failed (set_backlight_brightness): LIBUSB_ERROR_NO_DEVICE: 1 more of the same left "
     "out\n"},
    // Leaves and is back at once, at a new address, with a new scrambling code.
    {"reset_with_a_new_code", When::streaming,
     [](VirtualBus& bus, int id) {
       bus.remove(id);
       return bus.add_display(std::string(kSettings) + " scrambling_code=0x2468ACE0");
     },
     [](VirtualBus&, int id) { return id; }, -806, -4, kStreamingLines},
    {"back_at_another_size", When::streaming, unplug,
     [](VirtualBus& bus, int) { return bus.add_display(std::string(kSettings) + " width=48 height=24"); },
     -806, -4, kStreamingLines},
    // The panel's interface stops (its reads are refused) while the display
    // goes on: the report in flight still arrives, then the panel is gone.
    {"panel_alone_gone", When::streaming,
     [](VirtualBus& bus, int id) {
       bus.configure(id, "fail.touch=no_device");
       bus.touch_pixel(id, true, 1, 1);
       return id;
     },
     [](VirtualBus& bus, int id) {
       bus.configure(id, "fail.touch=none");
       return id;
     },
     0, -4,
     "hid_read failed, the touch panel has left\n"
     "hid_read failed, the touch panel has left: 1 more of the same left out\n"},
    // Gone between two requests of openDevice's handshake.
    {"unplug_during_the_handshake", When::opening,
     [](VirtualBus& bus, int id) {
       bus.configure(id, "fail.get_screen_info=no_device");
       return id;
     },
     [](VirtualBus& bus, int id) {
       bus.remove(id);
       return bus.add_display(kSettings);
     },
     0, 0, "Control IN transfer failed: No such device (it may have been disconnected)\n"},
};

// "/ 1036)" becomes "/ N)": a frame's length depends on its content.
std::string with_lengths_hidden(std::string text) {
  for (size_t at = text.find("/ "); at != std::string::npos; at = text.find("/ ", at + 2)) {
    const size_t digits = text.find_first_not_of("0123456789", at + 2);
    if (digits != std::string::npos && digits > at + 2 && text[digits] == ')') {
      text.replace(at + 2, digits - at - 2, "N");
    }
  }
  return text;
}

class Events : public jnitest::DeviceNativesTest, public ::testing::WithParamInterface<Event> {};

TEST_P(Events, CodesLinesAndTheWayBack) {
  const Event& e = GetParam();
  unplug::DisplayApp app(*lib);
  int id = bus().add_display(kSettings);
  if (e.when != When::opening) {
    jnitest::OutputCapture quiet;
    ASSERT_TRUE(app.open(vm, kSerial));
    for (uint8_t shade = 0; e.when == When::streaming && shade < 3; ++shade) {
      ASSERT_EQ(app.frame(vm, shade), 0);
      ASSERT_EQ(app.poll(vm), 1);
    }
  }

  id = e.happen(bus(), id);
  jnitest::OutputCapture capture;
  int display_code = 0, display_again = 0, panel_code = 0, panel_again = 0;
  bool listed_meanwhile = false;
  double close_ms = 0;
  if (e.when == When::opening) {
    EXPECT_FALSE(app.open(vm, kSerial));
  } else {
    display_code = e.when == When::streaming ? app.frame(vm, 9) : app.backlight(vm, 60);
    display_again = e.when == When::streaming ? app.frame(vm, 10) : app.backlight(vm, 60);
    panel_code = app.poll_until_answer(vm, true);
    panel_again = app.poll(vm);
    listed_meanwhile = app.wait_listed(vm, kSerial, std::chrono::milliseconds(0));
    const auto closing = std::chrono::steady_clock::now();
    app.close(vm);
    close_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closing).count();
  }
  const jnitest::CapturedOutput printed = capture.finish();
  EXPECT_EQ(display_code, e.display_code);
  EXPECT_EQ(display_again, e.display_code) << "the same answer again, at once";
  EXPECT_EQ(panel_code, e.panel_code);
  EXPECT_EQ(panel_again, e.panel_code);
  EXPECT_EQ(with_lengths_hidden(printed.err), e.err);
  if (e.when != When::opening) {
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(listed_meanwhile, id != 0) << "listed exactly when a display with the serial is attached";
  }

  // The way back: look for the serial, open both again, and go on.
  id = e.come_back(bus(), id);
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.wait_listed(vm, kSerial, std::chrono::seconds(2)));
  {
    jnitest::OutputCapture quiet;
    ASSERT_TRUE(app.open(vm, kSerial));
  }
  const tolo::vusb::DisplayConfig now = bus().config(id);
  EXPECT_EQ(app.width, now.width);
  EXPECT_EQ(app.height, now.height);
  EXPECT_EQ(app.scrambling_code, now.scrambling_code);
  ASSERT_EQ(app.frame(vm, 0x55), 0);
  const tolo::vusb::Image shown = bus().last_image(id);
  EXPECT_EQ(shown.pixels, std::vector<uint16_t>(size_t(now.width) * now.height, unplug::shown_pixel(0x55)));
  bus().touch_pixel(id, true, now.width / 2, now.height / 2);
  ASSERT_EQ(app.poll_until_answer(vm), 0);
  EXPECT_EQ(app.x, tolo::vusb::pixel_to_panel(now.width / 2, now.width, now.x_min, now.x_max));
  std::printf("%s: closed in %.1f ms, back in %.1f ms\n", e.name, close_ms,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - back).count());
  jnitest::OutputCapture quiet;
  app.close(vm);
}

INSTANTIATE_TEST_SUITE_P(Table, Events, ::testing::ValuesIn(kEvents),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

class Unplug : public jnitest::DeviceNativesTest {};

// What sits at the open display's bus address is not taken for it once it has
// left: here the display there answers to another serial (as a different one
// would that got the address), and the open handle's frames fail as gone.
TEST_F(Unplug, SerialsOfADisplayThatHasLeftComeFromTheBus) {
  const int id = bus().add_display(kSettings);
  unplug::DisplayApp app(*lib);
  {
    jnitest::OutputCapture quiet;
    ASSERT_TRUE(app.open(vm, kSerial));
  }
  bus().configure(id, "serial=SN-OTHER fail.bulk=no_device");
  jnitest::OutputCapture quiet;
  EXPECT_EQ(app.frame(vm, 1), -806);
  EXPECT_TRUE(app.wait_listed(vm, "SN-OTHER", std::chrono::milliseconds(0)));
  EXPECT_FALSE(app.wait_listed(vm, kSerial, std::chrono::milliseconds(0)));
  app.close(vm);
}

// Failures that pass keep their codes and the handle: the first of a run
// prints its line, repeats nothing, and the next success tells how many were
// left out.
struct PassingFault {
  const char* name;
  const char* fault;   // settings that break the call
  const char* repair;  // settings that mend it
  int (*call)(unplug::DisplayApp& app, jnitest::Vm& vm);
  int code;
  const char* first;    // the first failure's line ("N": a frame's length)
  const char* summary;  // the line on the next success, on the stream of the first
};

int send_one(unplug::DisplayApp& app, jnitest::Vm& vm) { return app.frame(vm, 3); }

const PassingFault kPassingFaults[] = {
    {"frame_stall", "fail.bulk=stall", "fail.bulk=none", send_one, -606,
     "Transfer error: LIBUSB_ERROR_PIPE(0xfffffff7) (transferred: 0 / N)\n",
     "Transfer error: LIBUSB_ERROR_PIPE: 2 more of the same left out\n"},
    {"frame_io_error", "fail.bulk=io", "fail.bulk=none", send_one, -606,
     "Transfer error: LIBUSB_ERROR_IO(0xffffffff) (transferred: 0 / N)\n",
     "Transfer error: LIBUSB_ERROR_IO: 2 more of the same left out\n"},
    {"frame_short", "length.bulk=4", "length.bulk=full", send_one, -606,
     "Transfer error: LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED(0x0) (transferred: 4 / N)\n",
     "Transfer error: LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED: 2 more of the same left out\n"},
    {"default_screen_stall", "fail.set_default_screen=stall", "fail.set_default_screen=none",
     [](unplug::DisplayApp& app, jnitest::Vm& vm) { return app.default_screen(vm); }, -102,
     "Control IN transfer failed: Pipe error\n",
     "Control IN transfer failed (set_default_screen): LIBUSB_ERROR_PIPE: 2 more of the same left out\n"},
    {"backlight_response_code", "code.set_backlight_brightness=0x0102", "code.set_backlight_brightness=0",
     [](unplug::DisplayApp& app, jnitest::Vm& vm) { return app.backlight(vm, 50); }, -2,
     "Failed to set back light brightness response code: 258\n",
     "set_backlight_brightness response code 258: 2 more of the same left out\n"},
};

class PassingFaults : public jnitest::DeviceNativesTest,
                      public ::testing::WithParamInterface<PassingFault> {};

TEST_P(PassingFaults, KeepTheirCodesAndPrintOncePerRun) {
  const PassingFault& f = GetParam();
  const int id = bus().add_display(kSettings);
  unplug::DisplayApp app(*lib);
  {
    jnitest::OutputCapture quiet;
    ASSERT_TRUE(app.open(vm, kSerial));
  }
  bus().configure(id, f.fault);
  jnitest::OutputCapture failing;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f.call(app, vm), f.code) << "call " << i;
  }
  const jnitest::CapturedOutput run = failing.finish();
  EXPECT_EQ(with_lengths_hidden(run.out + run.err), f.first);

  bus().configure(id, f.repair);
  jnitest::OutputCapture mended;
  EXPECT_EQ(f.call(app, vm), 0);
  EXPECT_EQ(f.call(app, vm), 0);
  const jnitest::CapturedOutput after = mended.finish();
  EXPECT_EQ(run.out.empty() ? after.err : after.out, f.summary);
  app.close(vm);
}

INSTANTIATE_TEST_SUITE_P(Table, PassingFaults, ::testing::ValuesIn(kPassingFaults),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A panel that sends short reports: one line for the run, one for its end.
TEST_F(Unplug, ShortReportsPrintOncePerRun) {
  const int id = bus().add_display(kSettings);
  unplug::DisplayApp app(*lib);
  {
    jnitest::OutputCapture quiet;
    ASSERT_TRUE(app.open(vm, kSerial));
  }
  jnitest::OutputCapture capture;
  for (int i = 0; i < 3; ++i) {
    bus().inject_touch(id, {1, 1, 2, 3, 4});
    EXPECT_EQ(app.poll_until_answer(vm), -3);
  }
  bus().touch_pixel(id, true, 5, 5);
  EXPECT_EQ(app.poll_until_answer(vm), 0);
  bus().inject_touch(id, {1, 1, 2, 3, 4});
  EXPECT_EQ(app.poll_until_answer(vm), -3);
  app.close(vm);
  const jnitest::CapturedOutput printed = capture.finish();
  EXPECT_EQ(printed.out,
            "short report: 5 bytes\n"
            "short report: 2 more of the same left out\n"
            "short report: 5 bytes\n");
  EXPECT_EQ(printed.err, "");
}

}  // namespace
