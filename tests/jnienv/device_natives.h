// The fixture of tests that drive the shipped library's display and panel
// natives against the virtual display: the bus exists before the first libusb
// context (which sees only the testbed of its start), and every display is
// unplugged after each case.
#pragma once

#include <gtest/gtest.h>

#include "jnienv/natives_test.h"
#include "virtual_bus.h"

namespace jnitest {

class DeviceNativesTest : public NativesTest {
 protected:
  static void SetUpTestSuite() { tolo::vusb::shared_bus(); }
  void TearDown() override {
    bus().remove_all();
    NativesTest::TearDown();
  }
  static tolo::vusb::VirtualBus& bus() { return tolo::vusb::shared_bus(); }
};

}  // namespace jnitest
