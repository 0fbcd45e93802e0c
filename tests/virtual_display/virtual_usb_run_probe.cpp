// Child of virtual_usb_run_test, started under virtual-usb-run: checks from
// the other side of the process boundary that the devices and the control
// socket work. Prints each failed check and exits with their count.
#include <libusb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "probe: %s\n", what);
    ++failures;
  }
}

class Control {
 public:
  explicit Control(const char* path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    check(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
          "connect to the control socket");
  }
  ~Control() { close(fd_); }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  std::string line(const std::string& command) {
    std::string text = command + "\n";
    if (write(fd_, text.data(), text.size()) != ssize_t(text.size())) return "";
    return read_line();
  }

  std::string read_line() {
    std::string answer;
    char c = 0;
    while (read(fd_, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

 private:
  int fd_ = -1;
};

ssize_t count_devices(libusb_context* ctx) {
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  libusb_free_device_list(list, 1);
  return n;
}

}  // namespace

int main() {
  const char* path = std::getenv("TOLO_VUSB_CONTROL");
  check(path != nullptr, "TOLO_VUSB_CONTROL is set");
  if (path == nullptr) return 1;

  libusb_context* ctx = nullptr;
  check(libusb_init(&ctx) == 0, "libusb_init");
  check(count_devices(ctx) == 1, "the --device display is on the bus");
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(ctx, 0x04D8, 0xE43C);
  check(handle != nullptr, "open the --device display");
  if (handle == nullptr) return failures;
  unsigned char text[64] = {};
  libusb_device_descriptor desc{};
  libusb_get_device_descriptor(libusb_get_device(handle), &desc);
  check(libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text, sizeof text) > 0 &&
            std::string(reinterpret_cast<char*>(text)) == "FROM ARG",
        "serial string of the --device display");
  unsigned char response[48];
  check(libusb_control_transfer(handle, 0xA1, 4, 42, 1, response, 48, 1000) == 48,
        "backlight request answered");

  Control control(path);
  check(control.line("add serial=LATER") == "ok 2", "add through the socket");
  check(count_devices(ctx) == 2, "a context made earlier sees the added display");
  std::string count = control.line("requests 1");
  std::string last;
  for (int i = 0, n = count.size() > 3 ? std::atoi(count.c_str() + 3) : 0; i < n; ++i)
    last = control.read_line();
  check(last == "control bmRequestType=161 bRequest=4 wValue=42 wIndex=1 wLength=48",
        "recorded backlight request");
  check(control.line("remove 2") == "ok", "remove through the socket");
  check(count_devices(ctx) == 1, "the removed display leaves the bus");
  check(control.line("nonsense").rfind("error ", 0) == 0, "unknown command refused");

  libusb_close(handle);
  libusb_exit(ctx);
  return failures;
}
