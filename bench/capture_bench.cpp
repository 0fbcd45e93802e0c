// The cost of one captured frame on X11: shrinking a 1920 x 1080 window to the
// 800 x 480 display, set against memcpy of the 1920 x 1080 source. Measured:
// the scaler alone (exact 2 x 2 halving, then libyuv's ARGBScale), libyuv's
// ARGBScale in one pass for reference, and, when an X server is reachable
// (DISPLAY; for example under scripts/run-under-xvfb.sh), the whole
// capture_frame of a real window: damage, MIT-SHM fetch, scaling.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <X11/Xutil.h>
#include <libyuv/scale_argb.h>

#include "capture_x11.h"

namespace {

constexpr int kSourceWidth = 1920;
constexpr int kSourceHeight = 1080;
constexpr int kWidth = 800;
constexpr int kHeight = 480;
constexpr size_t kSourceBytes = static_cast<size_t>(kSourceWidth) * kSourceHeight * 4;
constexpr size_t kOutputBytes = static_cast<size_t>(kWidth) * kHeight * 4;

// A desktop-like source: flat areas, text-like dots, some noise.
const std::vector<uint8_t>& source_image() {
  static const std::vector<uint8_t> image = [] {
    std::vector<uint8_t> bytes(kSourceBytes);
    std::mt19937 rng(1);
    for (int y = 0; y < kSourceHeight; ++y) {
      for (int x = 0; x < kSourceWidth; ++x) {
        uint8_t* p = &bytes[(static_cast<size_t>(y) * kSourceWidth + static_cast<size_t>(x)) * 4];
        const bool text = x < kSourceWidth / 2 && (y % 14) < 9 && (rng() % 3) == 0;
        const bool photo = x >= kSourceWidth / 2 && y >= kSourceHeight / 2;
        const uint8_t grey = text ? 20 : photo ? static_cast<uint8_t>((x + y) / 12 + rng() % 8) : 235;
        p[0] = grey;
        p[1] = grey;
        p[2] = photo ? static_cast<uint8_t>(grey / 2) : grey;
        p[3] = 0xFF;
      }
    }
    return bytes;
  }();
  return image;
}

void memcpy_source(benchmark::State& state) {
  const std::vector<uint8_t>& source = source_image();
  std::vector<uint8_t> copy(kSourceBytes);
  for (auto _ : state) {
    std::memcpy(copy.data(), source.data(), kSourceBytes);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}

void scale_two_step(benchmark::State& state) {
  const std::vector<uint8_t>& source = source_image();
  std::vector<uint8_t> output(kOutputBytes);
  ScaleBuffers buffers;
  for (auto _ : state) {
    scale_bgra(source.data(), kSourceWidth * 4, kSourceWidth, kSourceHeight, output.data(), kWidth, kHeight,
               &buffers);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  scale_buffers_free(&buffers);
}

void scale_libyuv_one_pass(benchmark::State& state) {
  const std::vector<uint8_t>& source = source_image();
  std::vector<uint8_t> output(kOutputBytes);
  for (auto _ : state) {
    libyuv::ARGBScale(source.data(), kSourceWidth * 4, kSourceWidth, kSourceHeight, output.data(), kWidth * 4,
                      kWidth, kHeight, libyuv::kFilterBox);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
}

// A real 1920 x 1080 window on the X server; every iteration changes one pixel
// of it (so every frame is new) and takes the frame.
void capture_frame_x11(benchmark::State& state) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    state.SkipWithError("no X server (DISPLAY)");
    return;
  }
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, kSourceWidth, kSourceHeight, 0, 0, 0);
  XMapRaised(display, window);
  XSync(display, False);
  XImage* image = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint8_t*>(source_image().data())),
                               kSourceWidth, kSourceHeight, 32, kSourceWidth * 4);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XPutImage(display, window, gc, image, 0, 0, 0, 0, kSourceWidth, kSourceHeight);
  image->data = nullptr;  // not Xlib's to free
  XDestroyImage(image);
  XSync(display, False);
  CaptureContext* context = capture_init(kWidth, kHeight, 1);
  std::vector<uint8_t> output(kOutputBytes);
  if (context == nullptr || capture_start_hwnd(context, window) != 0) {
    state.SkipWithError("capture could not start");
  } else {
    unsigned long pixel = 0;
    double not_new = 0;
    for (auto _ : state) {
      state.PauseTiming();
      XSetForeground(display, gc, pixel++ & 0xFFFFFF);
      XDrawPoint(display, window, gc, 5, 5);
      XSync(display, False);
      state.ResumeTiming();
      if (capture_frame(context, output.data()) != 0) {
        not_new += 1;
      }
    }
    // Frames that were not taken (should stay 0).
    state.counters["not_new"] = not_new;
  }
  capture_deinit(context);
  XFreeGC(display, gc);
  XDestroyWindow(display, window);
  XCloseDisplay(display);
}

// Keeps the medians of the repetitions for the ratios at the end.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = {run.GetAdjustedCPUTime(), run.GetAdjustedRealTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_summary() const {
    const auto reference = medians_.find("memcpy_source");
    if (reference == medians_.end()) {
      return;
    }
    std::printf(
        "\nOne frame, 1920x1080 window onto 800x480, medians of the repetitions\n"
        "(CPU: this process only; wall: also the X server's part, and whatever else the\n"
        "machine is doing):\n");
    std::printf("  %-24s %9s %9s %9s %9s\n", "", "CPU us", "x memcpy", "wall us", "x memcpy");
    for (const char* name :
         {"memcpy_source", "scale_two_step", "scale_libyuv_one_pass", "capture_frame_x11"}) {
      const auto it = medians_.find(name);
      if (it == medians_.end()) {
        std::printf("  %-24s (not run)\n", name);
        continue;
      }
      std::printf("  %-24s %9.0f %9.2f %9.0f %9.2f\n", name, it->second.cpu,
                  it->second.cpu / reference->second.cpu, it->second.real,
                  it->second.real / reference->second.real);
    }
  }

 private:
  struct Times {
    double cpu;
    double real;
  };
  std::map<std::string, Times> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=7";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, aggregates});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  for (auto* b : {benchmark::RegisterBenchmark("memcpy_source", memcpy_source),
                  benchmark::RegisterBenchmark("scale_two_step", scale_two_step),
                  benchmark::RegisterBenchmark("scale_libyuv_one_pass", scale_libyuv_one_pass),
                  benchmark::RegisterBenchmark("capture_frame_x11", capture_frame_x11)}) {
    // The X server works in its own process: wall time is the cost.
    b->Unit(benchmark::kMicrosecond)->UseRealTime();
  }
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
