// virtual-usb-run end to end: a child process reaches the devices and the
// control socket, and the wrapper hands back the child's exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

int run(const std::string& arguments) {
  int status = std::system((std::string(VIRTUAL_USB_RUN) + " " + arguments).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(VirtualUsbRun, ChildReachesTheDevicesAndTheControlSocket) {
  EXPECT_EQ(run("--device 'vid=0x04D8 pid=0xE43C serial=FROM%20ARG' -- " VIRTUAL_USB_RUN_PROBE), 0);
}

TEST(VirtualUsbRun, HandsBackTheChildsStatus) {
  EXPECT_EQ(run("-- sh -c 'test -n \"$TOLO_VUSB_CONTROL\" && test -d \"$UMOCKDEV_DIR\" && exit 7'"), 7);
  EXPECT_EQ(run("-- /nonexistent/command 2>/dev/null"), 127);
}

TEST(VirtualUsbRun, RefusesABadDeviceSetting) {
  EXPECT_EQ(run("--device width=wide -- true 2>/dev/null"), 2);
}

}  // namespace
