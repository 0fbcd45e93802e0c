// The whole mirroring loop as a user pays for it: a window whose content
// changes every frame, captured at the display's 800 x 480 and sent as
// sendFrame mode 1 sends it (one pass: conversion, RLE32 and scrambling as the
// display asks, one bulk transfer), frame after frame at a fixed poll rate.
//
// Reported, each as a ratio measured in this run:
// - CPU time of this process (user + system, all threads) per mirrored frame
//   at 30 frames per second, against memcpy of the window's BGRA source, for a
//   1920 x 1080 window (scaled to 800 x 480) and a 800 x 480 one (not scaled);
//   and the share of one core that mirroring at 30 frames per second takes;
// - the delay from a change in the window (the application's request flushed)
//   to the display having decoded a frame that shows it (a marker colour found
//   in its decoded picture), against the poll interval, at 30 and 60 polls
//   per second: median and 99th percentile.
//
// The application is a child process with its own X connection, so its
// drawing is not counted as ours. The display is the virtual one: run as
//   scripts/run-under-xvfb.sh -- build/bench/virtual_display/virtual-usb-run
//     --device "width=800 height=480 compress=1 scramble=1" -- build/bench/bench/mirror_loop_bench
// (one line).
// It calls what the natives call: the capture functions behind
// CaptureWindow.captureWindow and send_sync_bgra, which sendFrame mode 1 runs
// after its argument checks.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture_x11.h"
#include "zelk_screen.h"

namespace {

constexpr int kDisplayWidth = 800;
constexpr int kDisplayHeight = 480;
// Magenta: nothing else in the window has it, and it stays 0xF81F through the
// scaler's averages (a level or two darker at most) and RGB565.
constexpr unsigned long kMarkerPixel = 0xFF00FF;
constexpr const char* kMarkerRgb565 = "f81f";

struct WindowSize {
  int width;
  int height;
  const char* name;
};
const WindowSize kWindows[] = {{1920, 1080, "1920x1080"}, {800, 480, "800x480"}};

int64_t now_ns(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct ProcessCpu {
  int64_t user_ns;
  int64_t system_ns;
};

ProcessCpu process_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {int64_t{usage.ru_utime.tv_sec} * 1000000000 + int64_t{usage.ru_utime.tv_usec} * 1000,
          int64_t{usage.ru_stime.tv_sec} * 1000000000 + int64_t{usage.ru_stime.tv_usec} * 1000};
}

void sleep_until(int64_t deadline_ns) {
  timespec ts{static_cast<time_t>(deadline_ns / 1000000000), static_cast<long>(deadline_ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

double percentile_of(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

// ---- the pipes between the two processes ----

// To the application: which window to animate, marker on or off.
struct Command {
  char op;  // 'w' animate window arg, 'm' draw the marker within arg ns, 'c' clear it, 'q' quit
  int64_t arg;
};
// From the application: its windows, and when each marker's request was flushed.
struct Report {
  char kind;  // 'W' window id (arg: index, value: id), 'T' marker flushed at value (CLOCK_MONOTONIC ns)
  int64_t arg;
  int64_t value;
};

bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// ---- the application ----

// Desktop-like content that moves every frame: lines of text being rewritten,
// a scrolling pane, a video-like region, and a status bar where the marker
// appears at a new place each time.
class Application {
 public:
  Application(Display* display, const WindowSize& size) : display_(display), size_(size) {
    const int screen = DefaultScreen(display);
    window_ =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(size.width),
                            static_cast<unsigned>(size.height), 0, 0, 0xF4F4F4);
    XStoreName(display, window_, "mirror loop");
    XMapRaised(display, window_);
    gc_ = XCreateGC(display, window_, 0, nullptr);
    XSetGraphicsExposures(display, gc_, False);  // nobody reads the events XCopyArea would queue
    video_w_ = size.width / 4;
    video_h_ = size.height / 4;
    video_pixels_.resize(static_cast<size_t>(video_w_) * static_cast<size_t>(video_h_));
    video_ = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                          reinterpret_cast<char*>(video_pixels_.data()), static_cast<unsigned>(video_w_),
                          static_cast<unsigned>(video_h_), 32, video_w_ * 4);
    line_height_ = std::max(10, size.height / 54);
    bar_height_ = std::max(24, size.height / 20);
    marker_size_ = size.width / 20;
  }
  ~Application() {
    video_->data = nullptr;  // ours, not Xlib's
    XDestroyImage(video_);
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
  }
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  Window window() const { return window_; }

  void draw_frame() {
    ++frame_;
    const int w = size_.width, h = size_.height - bar_height_;
    // Text: a few lines of the left half rewritten each frame.
    XSetForeground(display_, gc_, 0x202020);
    XSetBackground(display_, gc_, 0xFFFFFF);
    const int lines = h / line_height_;
    for (int k = 0; k < 4; ++k) {
      const int line =
          static_cast<int>((frame_ * 4 + static_cast<uint64_t>(k)) % static_cast<uint64_t>(lines));
      char text[160];
      const int n = std::snprintf(
          text, sizeof text, "%6llu  the quick brown fox %04x jumps over the lazy dog; mirror %d",
          static_cast<unsigned long long>(frame_), static_cast<unsigned>(rng_() & 0xFFFF), line);
      XDrawImageString(display_, window_, gc_, 8, (line + 1) * line_height_ - 2, text, n);
    }
    // Scrolling pane: the right top quarter moves up by a few pixels, a new line enters below.
    const int sx = w / 2, sw = w / 2, sh = h / 2, step = 3;
    XCopyArea(display_, window_, window_, gc_, sx, step, static_cast<unsigned>(sw),
              static_cast<unsigned>(sh - step), sx, 0);
    XSetForeground(display_, gc_, 0xE8F0FF);
    XFillRectangle(display_, window_, gc_, sx, sh - step, static_cast<unsigned>(sw),
                   static_cast<unsigned>(step));
    if (frame_ % 5 == 0) {
      XSetForeground(display_, gc_, 0x103060);
      XSetBackground(display_, gc_, 0xE8F0FF);
      char text[96];
      const int n =
          std::snprintf(text, sizeof text, "log %llu: event %u", static_cast<unsigned long long>(frame_),
                        static_cast<unsigned>(rng_() % 1000));
      XDrawImageString(display_, window_, gc_, sx + 6, sh - step - 2, text, n);
    }
    // Video: a moving pattern with grain; green never below 64 keeps it off the marker.
    const uint32_t t = static_cast<uint32_t>(frame_);
    for (int y = 0; y < video_h_; ++y) {
      for (int x = 0; x < video_w_; ++x) {
        const uint32_t grain = static_cast<uint32_t>(rng_()) & 15u;
        const uint32_t r = (static_cast<uint32_t>(x) * 2 + t * 3 + grain) & 0xFF;
        const uint32_t g = 64 + ((static_cast<uint32_t>(y) * 3 + t) & 0x7F);
        const uint32_t b = (static_cast<uint32_t>(x + y) + t * 5) & 0xFF;
        video_pixels_[static_cast<size_t>(y) * static_cast<size_t>(video_w_) + static_cast<size_t>(x)] =
            (r << 16) | (g << 8) | b;
      }
    }
    XPutImage(display_, window_, gc_, video_, 0, 0, w / 2 + w / 8, h / 2 + h / 8,
              static_cast<unsigned>(video_w_), static_cast<unsigned>(video_h_));
  }

  void draw_bar() {
    XSetForeground(display_, gc_, 0x303030);
    XFillRectangle(display_, window_, gc_, 0, size_.height - bar_height_, static_cast<unsigned>(size_.width),
                   static_cast<unsigned>(bar_height_));
  }

  void draw_marker() {
    marker_x_ = static_cast<int>(rng_() % static_cast<uint64_t>(size_.width - marker_size_));
    XSetForeground(display_, gc_, kMarkerPixel);
    XFillRectangle(display_, window_, gc_, marker_x_, size_.height - bar_height_,
                   static_cast<unsigned>(marker_size_), static_cast<unsigned>(bar_height_));
  }

 private:
  Display* display_;
  WindowSize size_;
  Window window_ = 0;
  GC gc_;
  XImage* video_ = nullptr;
  std::vector<uint32_t> video_pixels_;
  int video_w_ = 0, video_h_ = 0;
  int line_height_ = 0, bar_height_ = 0, marker_size_ = 0, marker_x_ = 0;
  uint64_t frame_ = 0;
  std::mt19937_64 rng_{7};
};

// The child's life: both windows, animating the chosen one at 75 frames per
// second (more than any poll rate here), the marker on command.
int run_application(int commands, int reports) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "mirror_loop_bench: the application cannot open the X display\n");
    return 1;
  }
  std::vector<Application*> apps;
  for (const WindowSize& size : kWindows) {
    apps.push_back(new Application(display, size));
  }
  XSync(display, False);
  for (size_t i = 0; i < apps.size(); ++i) {
    apps[i]->draw_bar();
    const Report r{'W', static_cast<int64_t>(i), static_cast<int64_t>(apps[i]->window())};
    write_all(reports, &r, sizeof r);
  }
  XSync(display, False);
  constexpr int64_t kFramePeriod = 1000000000 / 75;
  std::mt19937_64 rng(11);
  Application* current = apps[0];
  int64_t next_frame = now_ns();
  int64_t marker_at = -1;  // when armed: the time to draw the marker
  bool running = true;
  while (running) {
    const int64_t now = now_ns();
    int64_t next = next_frame;
    if (marker_at >= 0) next = std::min(next, marker_at);
    pollfd pfd{commands, POLLIN, 0};
    const int wait_ms = next > now ? static_cast<int>((next - now + 999999) / 1000000) : 0;
    if (poll(&pfd, 1, wait_ms) > 0) {
      Command c{};
      if (!read_all(commands, &c, sizeof c)) break;
      switch (c.op) {
        case 'w':
          current = apps[static_cast<size_t>(c.arg)];
          break;
        case 'm':
          // A random moment within arg ns: the change falls anywhere between polls.
          marker_at = now_ns() + static_cast<int64_t>(rng() % static_cast<uint64_t>(c.arg));
          break;
        case 'c':
          current->draw_bar();
          XFlush(display);
          break;
        default:
          running = false;
          break;
      }
      continue;
    }
    const int64_t t = now_ns();
    if (marker_at >= 0 && t >= marker_at) {
      current->draw_marker();
      const int64_t flushed = now_ns();  // the request leaves with this flush
      XFlush(display);
      marker_at = -1;
      const Report r{'T', 0, flushed};
      write_all(reports, &r, sizeof r);
    }
    if (t >= next_frame) {
      current->draw_frame();
      // As a toolkit paces its frames: no backlog in the server for a marker to queue behind.
      XSync(display, False);
      next_frame += kFramePeriod;
      if (next_frame < t) next_frame = t + kFramePeriod;  // fell behind: no catching up in bursts
    }
  }
  for (Application* app : apps) delete app;
  XCloseDisplay(display);
  return 0;
}

// ---- the virtual display's control socket ----

class Control {
 public:
  bool open() {
    const char* path = std::getenv("TOLO_VUSB_CONTROL");
    if (path == nullptr || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return false;
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Control() {
    if (fd_ >= 0) close(fd_);
  }
  Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // One command, its first answer line.
  std::string ask(const std::string& command) {
    if (!write_all(fd_, (command + "\n").data(), command.size() + 1)) return "";
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      char buffer[256];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string pending_;
};

// ---- the mirror ----

struct Mirror {
  DeviceInfo* info = nullptr;
  CaptureContext* capture = nullptr;
  std::vector<uint8_t> frame;  // the capture buffer: 800 x 480 BGRA, as Java's direct buffer
  int sent = 0;
  int not_new = 0;
  int failed = 0;
  // CPU time of this thread in the two halves of the loop.
  int64_t capture_ns = 0;
  int64_t send_ns = 0;
  // Wall time of the last frame's two halves; the send includes the display's decoding.
  int64_t capture_wall_ns = 0;
  int64_t send_wall_ns = 0;

  // One poll: 1 when a frame went to the display.
  int poll_once() {
    const int64_t wall_start = now_ns();
    const int64_t start = now_ns(CLOCK_THREAD_CPUTIME_ID);
    const int captured = capture_frame(capture, frame.data());
    const int64_t captured_at = now_ns(CLOCK_THREAD_CPUTIME_ID);
    const int64_t wall_captured = now_ns();
    capture_ns += captured_at - start;
    capture_wall_ns = wall_captured - wall_start;
    if (captured != 0) {
      ++not_new;
      return 0;
    }
    uint32_t bytes = 0;
    const int result = send_sync_bgra(info, frame.data(), kDisplayWidth * kDisplayHeight * 2, &bytes);
    std::fflush(stdout);
    std::fflush(stderr);
    send_ns += now_ns(CLOCK_THREAD_CPUTIME_ID) - captured_at;
    send_wall_ns = now_ns() - wall_captured;
    if (result != 0) {
      ++failed;
      return 0;
    }
    ++sent;
    return 1;
  }
};

// What openDevice does: connect, the handshake, the frame buffers; then the
// RGB565 image the first sendFrame allocates.
DeviceInfo* open_display() {
  char serials[4][kSerialSlotSize] = {};
  int count = 0;
  if (get_matching_usb_serials(serials, 4, &count) != 0 || count == 0) {
    std::fprintf(stderr, "mirror_loop_bench: no display on the bus (run under virtual-usb-run)\n");
    return nullptr;
  }
  auto* info = static_cast<DeviceInfo*>(std::calloc(1, sizeof(DeviceInfo)));
  VersionResponse version{};
  ScreenInfoResponse screen{};
  ResetOffsetResponse reset{};
  if (info == nullptr || connect_device(info, serials[0], 0, 0) != 0 || get_version(info, &version) != 0 ||
      get_screen_info(info, &screen) != 0 || reset_screen_offset(info, &reset) != 0 ||
      alloc_buffers(info) != 0) {
    std::fprintf(stderr, "mirror_loop_bench: the display did not open\n");
    if (info != nullptr) close_device(info);
    std::free(info);
    return nullptr;
  }
  info->rgb565_buf =
      static_cast<uint16_t*>(std::calloc(size_t{info->width} * info->height + 1, sizeof(uint16_t)));
  if (info->width != kDisplayWidth || info->height != kDisplayHeight || info->rgb565_buf == nullptr) {
    std::fprintf(stderr, "mirror_loop_bench: the display must be %dx%d\n", kDisplayWidth, kDisplayHeight);
    close_device(info);
    std::free(info);
    return nullptr;
  }
  return info;
}

// CPU time of one memcpy of a BGRA frame of that many bytes, in ns.
double memcpy_cpu_ns(std::vector<uint8_t>& from, std::vector<uint8_t>& to, int copies) {
  const int64_t start = now_ns(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < copies; ++i) {
    std::memcpy(to.data(), from.data(), from.size());
    asm volatile("" : : "r"(to.data()) : "memory");
  }
  return static_cast<double>(now_ns(CLOCK_THREAD_CPUTIME_ID) - start) / copies;
}

struct Options {
  int repetitions = 7;
  double seconds = 2.0;  // per repetition of the paced loop
  int changes = 300;     // per poll rate
};

struct Setup {
  int commands = -1;  // to the application
  int reports = -1;   // from it
  Window windows[2] = {0, 0};
  Mirror mirror;
  Control control;
  std::string display_id;
};

bool watch_window(Setup& s, int index) {
  const Command c{'w', index};
  if (!write_all(s.commands, &c, sizeof c)) return false;
  capture_stop(s.mirror.capture);
  if (capture_start_hwnd(s.mirror.capture, s.windows[index]) != 0) return false;
  // Settle: the first frames of a new capture.
  for (int i = 0; i < 10; ++i) {
    s.mirror.poll_once();
    sleep_until(now_ns() + 20000000);
  }
  return true;
}

// Mirrors at `rate` polls per second for `seconds`; CPU ns of this process per
// frame sent, and the CPU share of one core.
struct PacedRun {
  double cpu_per_frame_ns;
  double core_share;
  int frames;
  // Per frame: system time, and this thread's CPU in capture and in sending.
  double system_ns;
  double capture_ns;
  double send_ns;
};

PacedRun paced_run(Setup& s, double rate, double seconds) {
  const int64_t interval = static_cast<int64_t>(1e9 / rate);
  const int polls = static_cast<int>(seconds * rate);
  const int sent_before = s.mirror.sent;
  const int64_t capture_before = s.mirror.capture_ns, send_before = s.mirror.send_ns;
  int64_t next = now_ns() + interval;
  const int64_t wall_start = now_ns();
  const ProcessCpu cpu_start = process_cpu();
  for (int i = 0; i < polls; ++i) {
    sleep_until(next);
    s.mirror.poll_once();
    next += interval;
  }
  const ProcessCpu cpu_end = process_cpu();
  const int64_t system = cpu_end.system_ns - cpu_start.system_ns;
  const int64_t cpu = cpu_end.user_ns - cpu_start.user_ns + system;
  const int64_t wall = now_ns() - wall_start;
  const int frames = s.mirror.sent - sent_before;
  const double per = frames > 0 ? 1.0 / frames : 0;
  return {static_cast<double>(cpu) * per,
          static_cast<double>(cpu) / static_cast<double>(wall),
          frames,
          static_cast<double>(system) * per,
          static_cast<double>(s.mirror.capture_ns - capture_before) * per,
          static_cast<double>(s.mirror.send_ns - send_before) * per};
}

int marker_pixels(Setup& s) {
  const std::string answer = s.control.ask("colour " + s.display_id + " " + kMarkerRgb565);
  if (answer.rfind("ok ", 0) != 0) return -1;
  return std::atoi(answer.c_str() + 3);
}

// Delays, in poll intervals, from a marker's flush to the first frame the
// display decoded with it; `changes` of them. Empty on failure. Also the wall
// time of capture and send (ms) of every frame sent meanwhile.
struct Delays {
  std::vector<double> intervals;
  std::vector<double> capture_ms;
  std::vector<double> send_ms;
};

Delays delays(Setup& s, double rate, int changes) {
  const int64_t interval = static_cast<int64_t>(1e9 / rate);
  Delays d;
  std::vector<double>& out = d.intervals;
  // The display shows no marker before the first change.
  const Command clear{'c', 0};
  write_all(s.commands, &clear, sizeof clear);
  enum class State { clearing, waiting } state = State::clearing;
  int64_t next = now_ns() + interval;
  int64_t flushed = -1;
  int idle = 0;
  // A change takes a few polls; far more means the marker is not coming through.
  const long max_polls = 40L * changes + 100;
  for (long polls = 0; static_cast<int>(out.size()) < changes; ++polls) {
    if (polls > max_polls) {
      std::fprintf(stderr, "mirror_loop_bench: the marker did not come and go within %ld polls\n", max_polls);
      return Delays{};
    }
    sleep_until(next);
    next += interval;
    if (next < now_ns()) next = now_ns() + interval;  // fell behind: the next poll from now
    if (s.mirror.poll_once() == 0) {
      if (++idle > 10 * static_cast<int>(rate)) {
        std::fprintf(stderr, "mirror_loop_bench: no frame for 10 s\n");
        return Delays{};
      }
      continue;
    }
    idle = 0;
    const int64_t decoded = now_ns();  // the virtual display decodes before the transfer returns
    d.capture_ms.push_back(static_cast<double>(s.mirror.capture_wall_ns) / 1e6);
    d.send_ms.push_back(static_cast<double>(s.mirror.send_wall_ns) / 1e6);
    const int found = marker_pixels(s);
    if (found < 0) {
      std::fprintf(stderr, "mirror_loop_bench: the display's control socket does not answer\n");
      return {};
    }
    if (state == State::clearing) {
      if (found == 0) {
        // Clear on the display: the next change comes within two poll intervals.
        const Command arm{'m', 2 * interval};
        write_all(s.commands, &arm, sizeof arm);
        state = State::waiting;
        flushed = -1;
      }
      continue;
    }
    if (found > 0) {
      if (flushed < 0) {
        Report r{};
        if (!read_all(s.reports, &r, sizeof r) || r.kind != 'T') return {};
        flushed = r.value;
      }
      out.push_back(static_cast<double>(decoded - flushed) / static_cast<double>(interval));
      write_all(s.commands, &clear, sizeof clear);
      state = State::clearing;
    }
  }
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--repetitions") {
      options.repetitions = std::max(1, std::atoi(argv[i + 1]));
    } else if (name == "--seconds") {
      options.seconds = std::max(0.2, std::atof(argv[i + 1]));
    } else if (name == "--changes") {
      options.changes = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "usage: mirror_loop_bench [--repetitions N] [--seconds S] [--changes N]\n");
      return 2;
    }
  }

  // The application first, before this process holds any connection.
  int to_app[2], from_app[2];
  if (pipe(to_app) != 0 || pipe(from_app) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    close(to_app[1]);
    close(from_app[0]);
    _exit(run_application(to_app[0], from_app[1]));
  }
  close(to_app[0]);
  close(from_app[1]);
  std::signal(SIGPIPE, SIG_IGN);

  Setup s;
  s.commands = to_app[1];
  s.reports = from_app[0];
  int status = 1;
  for (int k = 0; k < 2; ++k) {
    Report r{};
    if (!read_all(s.reports, &r, sizeof r) || r.kind != 'W') {
      std::fprintf(stderr, "mirror_loop_bench: the application did not start\n");
      return 1;
    }
    s.windows[r.arg] = static_cast<Window>(r.value);
  }
  s.mirror.info = open_display();
  s.mirror.capture = capture_init(kDisplayWidth, kDisplayHeight, 1);
  s.mirror.frame.resize(size_t{kDisplayWidth} * kDisplayHeight * 4);
  if (s.mirror.info == nullptr || s.mirror.capture == nullptr || !s.control.open()) {
    std::fprintf(stderr, "mirror_loop_bench: needs an X server and virtual-usb-run with one %dx%d display\n",
                 kDisplayWidth, kDisplayHeight);
  } else {
    const std::string ids = s.control.ask("ids");
    s.display_id = ids.size() > 3 ? ids.substr(3, ids.find(' ', 3) - 3) : "1";
    std::printf("display: %ux%u, compression %d, scrambling %d\n", s.mirror.info->width,
                s.mirror.info->height, s.mirror.info->compress_type, s.mirror.info->scramble_enabled);

    // CPU: the two windows and memcpy of their sources, interleaved repetitions.
    std::vector<uint8_t> big_from(size_t{1920} * 1080 * 4, 0x5A), big_to(big_from.size());
    std::vector<uint8_t> small_from(size_t{800} * 480 * 4, 0x5A), small_to(small_from.size());
    std::vector<double> cpu[2], share[2], system[2], capture[2], send[2], copy_big, copy_small;
    int frames[2] = {0, 0};
    int polls[2] = {0, 0};
    bool ok = true;
    for (int rep = 0; rep < options.repetitions && ok; ++rep) {
      copy_big.push_back(memcpy_cpu_ns(big_from, big_to, 20));
      copy_small.push_back(memcpy_cpu_ns(small_from, small_to, 100));
      for (int w = 0; w < 2 && ok; ++w) {
        ok = watch_window(s, w);
        const PacedRun run = paced_run(s, 30, options.seconds);
        cpu[w].push_back(run.cpu_per_frame_ns);
        share[w].push_back(run.core_share);
        system[w].push_back(run.system_ns);
        capture[w].push_back(run.capture_ns);
        send[w].push_back(run.send_ns);
        frames[w] += run.frames;
        polls[w] += static_cast<int>(options.seconds * 30);
      }
    }
    // Delay: the 1920 x 1080 window.
    Delays delay[2];
    const double rates[2] = {30, 60};
    ok = ok && watch_window(s, 0);
    for (int r = 0; r < 2 && ok; ++r) {
      delay[r] = delays(s, rates[r], options.changes);
      ok = !delay[r].intervals.empty();
    }
    if (!ok) {
      std::fprintf(stderr, "mirror_loop_bench: a run failed (capture or display)\n");
    } else {
      const double memcpy_big = median_of(copy_big), memcpy_small = median_of(copy_small);
      std::printf(
          "\nMirroring loop, medians of %d interleaved repetitions of %.1f s at 30 frames per second\n"
          "(CPU time of this process, user + system, all threads; the application drawing the\n"
          "window is another process):\n",
          options.repetitions, options.seconds);
      std::printf("  memcpy of the 1920x1080 BGRA source: %.0f us CPU; of the 800x480 one: %.0f us\n",
                  memcpy_big / 1e3, memcpy_small / 1e3);
      bool all_met = true;
      for (int w = 0; w < 2; ++w) {
        const double per_frame = median_of(cpu[w]);
        const double ratio = per_frame / (w == 0 ? memcpy_big : memcpy_small);
        std::printf("  %-9s window: %.0f us CPU per mirrored frame = %.2f x memcpy of its source",
                    kWindows[w].name, per_frame / 1e3, ratio);
        if (w == 0) {
          const bool met = ratio <= 2.5;
          all_met = all_met && met;
          std::printf("  (target <= 2.50: %s)", met ? "met" : "missed");
        } else {
          std::printf(" (%.2f x memcpy of the 1920x1080 source)", per_frame / memcpy_big);
        }
        std::printf("\n             %d of %d polls mirrored a frame; %.1f %% of one core at 30 fps\n",
                    frames[w], polls[w], 100 * median_of(share[w]));
        std::printf(
            "             per frame: %.0f us system time; the loop's thread: capture %.0f us, send %.0f us\n",
            median_of(system[w]) / 1e3, median_of(capture[w]) / 1e3, median_of(send[w]) / 1e3);
      }
      std::printf(
          "\nDelay from a change in the 1920x1080 window (request flushed) to the display having\n"
          "decoded a frame that shows it, in poll intervals, %d changes per rate:\n",
          options.changes);
      for (int r = 0; r < 2; ++r) {
        const std::vector<double>& v = delay[r].intervals;
        const double median = median_of(v), p99 = percentile_of(v, 99);
        const bool met = median <= 1.0 && p99 <= 2.0;
        all_met = all_met && met;
        std::printf(
            "  %2.0f polls/s (%.1f ms): median %.2f, 99th percentile %.2f, max %.2f  (target <= 1.00 / "
            "<= 2.00: %s)\n",
            rates[r], 1000 / rates[r], median, p99, percentile_of(v, 100), met ? "met" : "missed");
        std::printf(
            "    wall time per frame, median / 99th percentile: capture %.1f / %.1f ms, send and the\n"
            "    display's decoding %.1f / %.1f ms\n",
            median_of(delay[r].capture_ms), percentile_of(delay[r].capture_ms, 99),
            median_of(delay[r].send_ms), percentile_of(delay[r].send_ms, 99));
      }
      std::printf("frames refused by the display path: %d\n%s\n", s.mirror.failed,
                  all_met ? "all targets met" : "SOME TARGETS MISSED");
      status = 0;
    }
  }
  const Command quit{'q', 0};
  write_all(s.commands, &quit, sizeof quit);
  capture_deinit(s.mirror.capture);
  if (s.mirror.info != nullptr) {
    close_device(s.mirror.info);
    std::free(s.mirror.info);
  }
  waitpid(child, nullptr, 0);
  return status;
}
