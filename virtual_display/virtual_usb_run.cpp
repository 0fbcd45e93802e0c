// virtual-usb-run [--device <settings>]... [--live-view[=<id>]] [--] <command> [args...]
//
// Hosts virtual displays and runs a command against them, the way
// umockdev-wrapper does: the child gets LD_PRELOAD=libumockdev-preload.so.0
// and UMOCKDEV_DIR, and TOLO_VUSB_CONTROL names a Unix socket that speaks the
// line protocol of control_protocol.h. Exits with the command's status.
// --live-view shows a display in a window on the desktop and turns mouse
// presses in it into touches (live_view.h); closing the window ends the command.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "control_protocol.h"
#include "live_view.h"
#include "socket_io.h"
#include "virtual_bus.h"

extern char** environ;

namespace {

volatile sig_atomic_t child_pid = 0;

void forward_signal(int sig) {
  if (child_pid > 0) kill(pid_t(child_pid), sig);
}

int usage() {
  std::fprintf(
      stderr,
      "usage: virtual-usb-run [--device <settings>]... [--live-view[=<id>]] [--] <command> [args...]\n");
  return 2;
}

// Serves the control socket until stop_fd becomes readable.
class ControlServer {
 public:
  ControlServer(tolo::vusb::VirtualBus& bus, std::string path) : bus_(bus), path_(std::move(path)) {}
  ~ControlServer() { stop(); }

  bool start() {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path_.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    unlink(path_.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    if (listen(listener_, 16) != 0) return false;
    if (pipe2(wake_, O_CLOEXEC) != 0) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() {
    if (thread_.joinable()) {
      char byte = 0;
      (void)!write(wake_[1], &byte, 1);
      thread_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) close(fd);
    }
    listener_ = wake_[0] = wake_[1] = -1;
    unlink(path_.c_str());
  }

 private:
  struct Connection {
    int fd;
    std::string pending;
  };

  void run() {
    std::vector<Connection> connections;
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if ((fds[1].revents & POLLIN) != 0) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections.push_back({fd, {}});
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Connection& c = connections[i - 2];
        if (!serve(c)) {
          close(c.fd);
          c.fd = -1;
        }
      }
      std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    }
    for (const Connection& c : connections) close(c.fd);
  }

  bool serve(Connection& c) {
    char buffer[4096];
    ssize_t n = read(c.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    c.pending.append(buffer, size_t(n));
    size_t end;
    while ((end = c.pending.find('\n')) != std::string::npos) {
      std::string line = c.pending.substr(0, end);
      c.pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!tolo::vusb::send_all(c.fd, tolo::vusb::run_control_command(bus_, line))) return false;
    }
    return true;
  }

  tolo::vusb::VirtualBus& bus_;
  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Our own environment already carries the preload (see main).
std::vector<std::string> child_environment(const std::string& root, const std::string& control) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("UMOCKDEV_DIR=", 0) != 0 && entry.rfind("TOLO_VUSB_CONTROL=", 0) != 0) {
      env.push_back(std::move(entry));
    }
  }
  env.push_back("UMOCKDEV_DIR=" + root);
  env.push_back("TOLO_VUSB_CONTROL=" + control);
  return env;
}

int run(int argc, char** argv) {
  std::vector<std::string> devices;
  bool live_view = false;
  tolo::vusb::LiveViewOptions view_options;
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--device" && i + 1 < argc) {
      devices.emplace_back(argv[++i]);
    } else if (arg.rfind("--device=", 0) == 0) {
      devices.push_back(arg.substr(9));
    } else if (arg == "--live-view") {
      live_view = true;
    } else if (arg.rfind("--live-view=", 0) == 0) {
      live_view = true;
      view_options.display_id = std::atoi(arg.c_str() + 12);
      if (view_options.display_id <= 0) return usage();
    } else if (arg.rfind("--", 0) == 0) {
      return usage();
    } else {
      break;
    }
  }
  if (i >= argc) return usage();

  tolo::vusb::VirtualBus bus;
  for (const std::string& settings : devices) {
    try {
      bus.add_display(settings);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "virtual-usb-run: --device '%s': %s\n", settings.c_str(), e.what());
      return 2;
    }
  }
  std::string root = bus.root_dir();
  std::string control = root + "/control.sock";
  ControlServer server(bus, control);
  if (!server.start()) {
    std::fprintf(stderr, "virtual-usb-run: cannot serve %s: %s\n", control.c_str(), std::strerror(errno));
    return 1;
  }

  std::vector<std::string> env = child_environment(root, control);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &forward, nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    std::perror("virtual-usb-run: fork");
    return 1;
  }
  if (pid == 0) {
    execvpe(argv[i], argv + i, envp.data());
    std::fprintf(stderr, "virtual-usb-run: cannot run %s: %s\n", argv[i], std::strerror(errno));
    _exit(127);
  }
  child_pid = pid;
  int status = 0;
  bool reaped = false;
  if (live_view) {
    auto finished = [&] {
      if (!reaped && waitpid(pid, &status, WNOHANG) == pid) reaped = true;
      return reaped;
    };
    // Without a desktop the command still runs, headless.
    tolo::vusb::run_live_view(bus, view_options, finished, [&] { kill(pid, SIGTERM); });
  }
  while (!reaped && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  child_pid = 0;
  server.stop();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

// The testbed announces devices through libudev, which must see the
// testbed's /sys as the child does: the wrapper runs under the preload too.
bool preloaded() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

int main(int argc, char** argv) {
  if (!preloaded() && std::getenv("TOLO_VUSB_REEXEC") == nullptr) {
    const char* old = std::getenv("LD_PRELOAD");
    std::string preload = std::string("libumockdev-preload.so.0") + (old != nullptr && *old != 0 ? ":" : "") +
                          (old != nullptr ? old : "");
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("TOLO_VUSB_REEXEC", "1", 1);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "virtual-usb-run: cannot restart under the umockdev preload: %s\n",
                 std::strerror(errno));
    return 1;
  }
  unsetenv("TOLO_VUSB_REEXEC");
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "virtual-usb-run: %s\n", e.what());
    return 1;
  }
}
