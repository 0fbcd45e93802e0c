// The display's per-frame algorithms against their peers, at two screen sizes.
// Each algorithm is set against a reference measured in the same run; the
// ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <libyuv/convert_from_argb.h>

#include "allocation_counter.h"
#include "fast_convert.h"
#include "fast_rle_compress.h"
#include "host_scramble.h"
#include "zelk_screen.h"

namespace {

struct ScreenSize {
  int width;
  int height;
  std::string name;
  size_t pixels() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
};

const ScreenSize kSizes[] = {{800, 480, "800x480"}, {1920, 1080, "1920x1080"}};

// ---- frame contents ----

struct Bgra {
  uint8_t b, g, r, a;
};

void fill_rect(std::vector<Bgra>& img, int width, int x0, int y0, int w, int h, Bgra c) {
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      img[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = c;
    }
  }
}

// A desktop: flat wallpaper, two windows with flat title bars, a text window
// (dark glyph-like dots in lines on white), and a photo-like region of smooth
// shading with sensor noise.
std::vector<Bgra> desktop_image(int width, int height) {
  std::mt19937 rng(1);
  std::vector<Bgra> img(static_cast<size_t>(width) * static_cast<size_t>(height),
                        Bgra{0x70, 0x50, 0x20, 0xFF});
  fill_rect(img, width, 0, height - 40, width, 40, Bgra{0x30, 0x30, 0x30, 0xFF});  // task bar

  // Text window: left half, below a title bar.
  const int tx = width / 20, ty = height / 10, tw = width / 2, th = height * 7 / 10;
  fill_rect(img, width, tx, ty, tw, 24, Bgra{0xC0, 0x80, 0x40, 0xFF});
  fill_rect(img, width, tx, ty + 24, tw, th - 24, Bgra{0xFF, 0xFF, 0xFF, 0xFF});
  for (int line = ty + 32; line + 12 < ty + th; line += 16) {
    const int line_len = tw - 16 - static_cast<int>(rng() % static_cast<unsigned>(tw / 3));
    for (int cell = tx + 8; cell + 7 < tx + line_len; cell += 7) {
      if (rng() % 6 == 0) continue;  // word gap
      const uint32_t glyph = static_cast<uint32_t>(rng());
      for (int gy = 0; gy < 10; ++gy) {
        for (int gx = 0; gx < 5; ++gx) {
          if ((glyph >> ((gy * 5 + gx) % 32)) & 1u) {
            img[static_cast<size_t>(line + gy) * static_cast<size_t>(width) +
                static_cast<size_t>(cell + gx)] = Bgra{0x20, 0x20, 0x20, 0xFF};
          }
        }
      }
    }
  }

  // Photo-like window: right part.
  const int px = width * 3 / 5, py = height / 5, pw = width / 3, ph = height / 2;
  fill_rect(img, width, px, py, pw, 24, Bgra{0xC0, 0x80, 0x40, 0xFF});
  for (int y = py + 24; y < py + ph; ++y) {
    for (int x = px; x < px + pw; ++x) {
      const double fx = (x - px) / static_cast<double>(pw), fy = (y - py) / static_cast<double>(ph);
      auto channel = [&](double v) {
        const double n = static_cast<double>(rng() % 9) - 4.0;
        return static_cast<uint8_t>(std::fmin(255.0, std::fmax(0.0, v + n)));
      };
      img[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
          Bgra{channel(120 + 100 * std::sin(6 * fx + 2 * fy)), channel(90 + 80 * fy),
               channel(140 + 90 * std::cos(4 * fy - 3 * fx)), 0xFF};
    }
  }
  return img;
}

std::vector<uint8_t> noise_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::vector<uint8_t> to_rgb565(const std::vector<uint8_t>& bgra, size_t pixels) {
  std::vector<uint8_t> out(2 * pixels);
  bgra_to_rgb565_normal(bgra.data(), reinterpret_cast<uint16_t*>(out.data()), static_cast<int32_t>(pixels));
  return out;
}

struct Frames {
  std::vector<uint8_t> bgra;                           // desktop, BGRA
  std::map<std::string, std::vector<uint8_t>> rgb565;  // content name -> RGB565 frame
};

std::map<std::string, Frames> g_frames;

const Frames& frames_for(const ScreenSize& size) {
  auto it = g_frames.find(size.name);
  if (it != g_frames.end()) return it->second;
  Frames f;
  const std::vector<Bgra> desktop = desktop_image(size.width, size.height);
  f.bgra.resize(4 * size.pixels());
  std::memcpy(f.bgra.data(), desktop.data(), f.bgra.size());
  f.rgb565["one_colour"] = std::vector<uint8_t>(2 * size.pixels(), 0x5A);
  f.rgb565["desktop"] = to_rgb565(f.bgra, size.pixels());
  f.rgb565["noise"] = noise_bytes(2 * size.pixels(), 2);
  return g_frames.emplace(size.name, std::move(f)).first->second;
}

// ---- benchmarks ----

// Counts only inside the measured call: the benchmark loop itself may allocate.
class AllocationTally {
 public:
  void start() { at_ = allocation_count(); }
  void stop() { total_ += allocation_count() - at_; }
  long total() const { return total_; }

 private:
  long at_ = 0;
  long total_ = 0;
};

void finish(benchmark::State& state, size_t bytes, const AllocationTally& tally) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["allocs"] = static_cast<double>(tally.total());
}

void convert_ssse3(benchmark::State& state, const ScreenSize& size) {
  if (cpu_has_ssse3() == 0) {
    state.SkipWithError("no SSSE3 on this processor");
    return;
  }
  const Frames& f = frames_for(size);
  std::vector<uint16_t> dst(size.pixels());
  AllocationTally tally;
  for (auto _ : state) {
    tally.start();
    bgra_to_rgb565_simd16(f.bgra.data(), dst.data(), static_cast<int32_t>(size.pixels()));
    tally.stop();
    benchmark::ClobberMemory();
  }
  finish(state, f.bgra.size(), tally);
}

void convert_scalar(benchmark::State& state, const ScreenSize& size) {
  const Frames& f = frames_for(size);
  std::vector<uint16_t> dst(size.pixels());
  AllocationTally tally;
  for (auto _ : state) {
    tally.start();
    bgra_to_rgb565_normal(f.bgra.data(), dst.data(), static_cast<int32_t>(size.pixels()));
    tally.stop();
    benchmark::ClobberMemory();
  }
  finish(state, f.bgra.size(), tally);
}

void convert_libyuv(benchmark::State& state, const ScreenSize& size) {
  const Frames& f = frames_for(size);
  std::vector<uint16_t> dst(size.pixels());
  for (auto _ : state) {
    libyuv::ARGBToRGB565(f.bgra.data(), 4 * size.width, reinterpret_cast<uint8_t*>(dst.data()),
                         2 * size.width, size.width, size.height);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.bgra.size()));
}

void copy_bytes(benchmark::State& state, const std::vector<uint8_t>& src, size_t dst_offset = 0) {
  std::vector<uint8_t> dst(dst_offset + src.size());
  for (auto _ : state) {
    std::memcpy(dst.data() + dst_offset, src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}

void memcpy_bgra(benchmark::State& state, const ScreenSize& size) {
  copy_bytes(state, frames_for(size).bgra);
}

// The frame transfer writes its payload behind a 12-byte header.
constexpr size_t kHeaderBytes = 12;

void memcpy_rgb565(benchmark::State& state, const ScreenSize& size, size_t dst_offset) {
  copy_bytes(state, frames_for(size).rgb565.at("desktop"), dst_offset);
}

void rle_encode(benchmark::State& state, const ScreenSize& size, const std::string& content) {
  const std::vector<uint8_t>& src = frames_for(size).rgb565.at(content);
  const size_t words = src.size() / 4;
  std::vector<uint32_t> dst(words + (words + 127) / 128);
  size_t out = 0;
  AllocationTally tally;
  for (auto _ : state) {
    tally.start();
    out = fast_rle32_compress(src.data(), words, dst.data(), dst.size());
    tally.stop();
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  finish(state, src.size(), tally);
  state.counters["out/in"] = static_cast<double>(out) / static_cast<double>(words);
}

// As the frame transfer does it: reset, then the payload into the send buffer.
void scramble(benchmark::State& state, const ScreenSize& size, size_t dst_offset) {
  const std::vector<uint8_t>& src = frames_for(size).rgb565.at("desktop");
  std::vector<uint8_t> dst(dst_offset + src.size());
  HostScrambler scrambler{};
  host_scrambler_init(&scrambler, 0x12345678u);
  AllocationTally tally;
  for (auto _ : state) {
    tally.start();
    host_scrambler_reset_offset(&scrambler);
    host_scramble_any_to(&scrambler, src.data(), dst.data() + dst_offset, src.size());
    tally.stop();
    benchmark::ClobberMemory();
  }
  finish(state, src.size(), tally);
}

// sendFrame's mode-1 work without the USB transfer: conversion into the
// record's RGB565 buffer, then the frame build of send_sync.
void frame_build(benchmark::State& state, const ScreenSize& size, uint8_t compress, uint8_t scramble_on) {
  const Frames& f = frames_for(size);
  DeviceInfo info{};
  info.width = static_cast<uint16_t>(size.width);
  info.height = static_cast<uint16_t>(size.height);
  info.pixel_format = 1;
  info.compress_type = compress;
  info.scramble_enabled = scramble_on;
  host_scrambler_init(&info.scrambler, 0x12345678u);
  if (alloc_buffers(&info) != 0) {
    state.SkipWithError("alloc_buffers failed");
    return;
  }
  std::vector<uint16_t> rgb565(size.pixels());
  const int length = static_cast<int>(2 * size.pixels());
  int64_t payload = 0;
  AllocationTally tally;
  for (auto _ : state) {
    tally.start();
    bgra_to_rgb565_simd16(f.bgra.data(), rgb565.data(), static_cast<int32_t>(size.pixels()));
    payload = build_frame(&info, reinterpret_cast<const uint8_t*>(rgb565.data()), length);
    tally.stop();
    benchmark::DoNotOptimize(payload);
    benchmark::ClobberMemory();
  }
  finish(state, f.bgra.size(), tally);
  state.counters["payload/raw"] = static_cast<double>(payload) / length;
  close_device(&info);
}

const struct FrameBuildMode {
  const char* name;
  uint8_t compress;
  uint8_t scramble;
} kFrameBuildModes[] = {{"frame_build_raw", 0, 0},
                        {"frame_build_scrambled", 0, 1},
                        {"frame_build_rle", 1, 0},
                        {"frame_build_rle_scrambled", 1, 1}};

// ---- ratios from the same run ----

struct Ratio {
  double median;
  double best;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Iteration) {
        iterations_[name].push_back(run.GetAdjustedCPUTime());
      } else if (run.aggregate_name == "median") {
        medians_[name] = run.GetAdjustedCPUTime();
      } else if (run.aggregate_name == "min") {
        minima_[name] = run.GetAdjustedCPUTime();
      }
      auto allocs = run.counters.find("allocs");
      if (allocs != run.counters.end() && allocs->second.value != 0 &&
          (run.run_type == Run::RT_Iteration || run.aggregate_name == "mean")) {
        allocating_.push_back(run.benchmark_name());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // time(name) / time(reference) from medians and from the fastest runs,
  // or negative values when either did not run.
  Ratio ratio(const std::string& name, const std::string& reference) const {
    const double a = median_of(name), b = median_of(reference);
    if (a < 0 || b < 0) return {-1, -1};
    auto ma = minima_.find(name), mb = minima_.find(reference);
    const double best = ma != minima_.end() && mb != minima_.end() ? ma->second / mb->second : a / b;
    return {a / b, best};
  }

  void print_summary() const {
    std::printf(
        "\nRatios of CPU time per frame, measured in this run (lower is faster; CPU time\n"
        "rather than wall time, as other work on a shared machine inflates the latter):\n"
        "median of the repetitions, then fastest repetition against fastest\n");
    bool all_met = true;
    for (const ScreenSize& s : kSizes) {
      const std::string& n = s.name;
      std::printf("%s\n", n.c_str());
      line("convert ssse3 / libyuv ARGBToRGB565", ratio("convert_ssse3/" + n, "convert_libyuv/" + n), 1.0,
           &all_met);
      line("convert scalar / libyuv ARGBToRGB565", ratio("convert_scalar/" + n, "convert_libyuv/" + n), 0,
           &all_met);
      line("convert ssse3 / memcpy of the BGRA input", ratio("convert_ssse3/" + n, "memcpy_bgra/" + n), 0,
           &all_met);
      line("convert scalar / memcpy of the BGRA input", ratio("convert_scalar/" + n, "memcpy_bgra/" + n), 0,
           &all_met);
      line("libyuv / memcpy of the BGRA input", ratio("convert_libyuv/" + n, "memcpy_bgra/" + n), 0,
           &all_met);
      for (const char* content : {"one_colour", "desktop", "noise"}) {
        const std::string label = std::string("rle32 encode ") + content + " / memcpy of the RGB565 frame";
        line(label.c_str(), ratio(std::string("rle_encode_") + content + "/" + n, "memcpy_rgb565/" + n), 0,
             &all_met);
      }
      line("scramble / memcpy of the same bytes", ratio("scramble/" + n, "memcpy_rgb565/" + n), 1.3,
           &all_met);
      line("  both behind a 12-byte header (the send buffer's layout)",
           ratio("scramble_behind_header/" + n, "memcpy_rgb565_behind_header/" + n), 0, &all_met);
      for (const FrameBuildMode& m : kFrameBuildModes) {
        const std::string label = std::string(m.name) + " (desktop) / memcpy of the BGRA frame";
        line(label.c_str(), ratio(std::string(m.name) + "/" + n, "memcpy_bgra/" + n),
             n == "1920x1080" ? 4.0 : 0, &all_met);
      }
    }
    for (const std::string& name : allocating_) {
      std::printf("ALLOCATES: %s\n", name.c_str());
      all_met = false;
    }
    std::printf("%s\n",
                all_met ? "all targets met, no allocation on the measured paths" : "SOME TARGETS MISSED");
  }

 private:
  // The library's median when it reported one, else the median of the runs seen.
  double median_of(const std::string& name) const {
    if (auto m = medians_.find(name); m != medians_.end()) return m->second;
    auto it = iterations_.find(name);
    if (it == iterations_.end() || it->second.empty()) return -1;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

  // The target is judged on the median.
  static void line(const char* label, Ratio value, double target, bool* all_met) {
    if (value.median < 0) {
      std::printf("  %-58s   (not run)\n", label);
      return;
    }
    if (target > 0) {
      const bool met = value.median <= target;
      *all_met = *all_met && met;
      std::printf("  %-58s %6.2f %6.2f  (target <= %.2f: %s)\n", label, value.median, value.best, target,
                  met ? "met" : "MISSED");
    } else {
      std::printf("  %-58s %6.2f %6.2f\n", label, value.median, value.best);
    }
  }

  std::map<std::string, std::vector<double>> iterations_;
  std::map<std::string, double> medians_;
  std::map<std::string, double> minima_;
  std::vector<std::string> allocating_;
};

void register_all() {
  for (const ScreenSize& s : kSizes) {
    auto reg = [&](const std::string& name, auto fn) {
      benchmark::RegisterBenchmark((name + "/" + s.name).c_str(), fn)
          ->Unit(benchmark::kMicrosecond)
          ->ComputeStatistics(
              "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
    };
    reg("memcpy_bgra", [s](benchmark::State& st) { memcpy_bgra(st, s); });
    reg("convert_ssse3", [s](benchmark::State& st) { convert_ssse3(st, s); });
    reg("convert_scalar", [s](benchmark::State& st) { convert_scalar(st, s); });
    reg("convert_libyuv", [s](benchmark::State& st) { convert_libyuv(st, s); });
    reg("memcpy_rgb565", [s](benchmark::State& st) { memcpy_rgb565(st, s, 0); });
    for (const char* content : {"one_colour", "desktop", "noise"}) {
      reg(std::string("rle_encode_") + content,
          [s, content](benchmark::State& st) { rle_encode(st, s, content); });
    }
    reg("scramble", [s](benchmark::State& st) { scramble(st, s, 0); });
    reg("memcpy_rgb565_behind_header", [s](benchmark::State& st) { memcpy_rgb565(st, s, kHeaderBytes); });
    reg("scramble_behind_header", [s](benchmark::State& st) { scramble(st, s, kHeaderBytes); });
    for (const FrameBuildMode& m : kFrameBuildModes) {
      reg(m.name, [s, m](benchmark::State& st) { frame_build(st, s, m.compress, m.scramble); });
    }
  }
}

// libyuv is only a fair peer if it computes the same pixels.
void check_libyuv_agrees() {
  const ScreenSize& s = kSizes[0];
  const Frames& f = frames_for(s);
  std::vector<uint16_t> ours(s.pixels()), theirs(s.pixels());
  bgra_to_rgb565_normal(f.bgra.data(), ours.data(), static_cast<int32_t>(s.pixels()));
  libyuv::ARGBToRGB565(f.bgra.data(), 4 * s.width, reinterpret_cast<uint8_t*>(theirs.data()), 2 * s.width,
                       s.width, s.height);
  std::printf("libyuv ARGBToRGB565 output %s ours\n", ours == theirs ? "equals" : "DIFFERS FROM");
}

}  // namespace

int main(int argc, char** argv) {
  // The machine is shared: repeat, interleave the runs of subject and
  // reference, and compare medians. Flags on the command line override these.
  std::vector<char*> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=7";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  print_simd_support_condition();
  check_libyuv_agrees();
  register_all();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  return 0;
}
