// virtual-usb-ctl [--socket <path>] <command> [args...]
//
// Sends one command of the control protocol (control_protocol.h) to the
// virtual-usb-run that hosts this shell's devices (TOLO_VUSB_CONTROL) and
// prints the answer. For scripts and for poking the virtual display by hand:
//   virtual-usb-ctl touch 1 010100080004     a touch down at x 2048, y 1024
//   virtual-usb-ctl tap 1 400 240            a tap at display pixel (400, 240)
//   virtual-usb-ctl drag 1 200 300 560 300   a drag between two display pixels
//   virtual-usb-ctl png 1 /tmp/shown.png     what the display shows now
//   virtual-usb-ctl unplug 1                 the display leaves the bus
//   virtual-usb-ctl replug 1 width=1024 height=600   and comes back, here at another size
//   virtual-usb-ctl reset 1                  leaves and comes back with a new scrambling code
// Exits 0 on "ok", 1 on "error", 2 when the command cannot be sent.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "socket_io.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: virtual-usb-ctl [--socket <path>] <command> [args...]\n");
  return 2;
}

// Reads up to and including the next '\n'; false at the end of the stream.
bool read_line(int fd, std::string& pending, std::string& line) {
  for (;;) {
    size_t end = pending.find('\n');
    if (end != std::string::npos) {
      line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      return true;
    }
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, size_t(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  const char* path = std::getenv("TOLO_VUSB_CONTROL");
  if (i + 1 < argc && std::strcmp(argv[i], "--socket") == 0) {
    path = argv[i + 1];
    i += 2;
  }
  if (i >= argc) return usage();
  if (path == nullptr || *path == 0) {
    std::fprintf(
        stderr,
        "virtual-usb-ctl: TOLO_VUSB_CONTROL is not set: run under virtual-usb-run, or pass --socket\n");
    return 2;
  }
  std::string command;
  for (int k = i; k < argc; ++k) {
    if (k > i) command += ' ';
    command += argv[k];
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || std::strlen(path) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "virtual-usb-ctl: cannot use socket %s\n", path);
    return 2;
  }
  std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "virtual-usb-ctl: cannot reach %s: %s\n", path, std::strerror(errno));
    close(fd);
    return 2;
  }
  std::string pending, line;
  if (!tolo::vusb::send_all(fd, command + "\n") || !read_line(fd, pending, line)) {
    std::fprintf(stderr, "virtual-usb-ctl: no answer to '%s'\n", command.c_str());
    close(fd);
    return 2;
  }
  std::fputs(line.c_str(), stdout);
  bool ok = line.rfind("ok", 0) == 0;
  // "requests" answers with a count, then one line per transfer.
  if (ok && argc - i >= 1 && std::strcmp(argv[i], "requests") == 0) {
    long count = std::strtol(line.c_str() + 2, nullptr, 10);
    for (long k = 0; k < count && read_line(fd, pending, line); ++k) std::fputs(line.c_str(), stdout);
  }
  close(fd);
  return ok ? 0 : 1;
}
