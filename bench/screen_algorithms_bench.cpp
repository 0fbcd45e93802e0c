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
  std::vector<uint8_t> bgra;                            // desktop, BGRA
  std::map<std::string, std::vector<uint8_t>> bgra_of;  // content name -> BGRA frame
  std::map<std::string, std::vector<uint8_t>> rgb565;   // content name -> RGB565 frame
};

const char* const kContents[] = {"desktop", "one_colour", "noise"};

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
  f.bgra_of["desktop"] = f.bgra;
  f.bgra_of["one_colour"].resize(4 * size.pixels());
  for (size_t i = 0; i < size.pixels(); ++i) {
    std::memcpy(f.bgra_of["one_colour"].data() + 4 * i, "\x70\x50\x20\xFF", 4);
  }
  f.bgra_of["noise"] = noise_bytes(4 * size.pixels(), 3);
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
  size_t blocks = 0, literal_words = 0;
  for (size_t p = 0; p < out; ++blocks) {
    if (dst[p] > 127) {
      p += 2;
    } else {
      literal_words += dst[p] + 1;
      p += dst[p] + 2;
    }
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["lit_words"] = static_cast<double>(literal_words);
}

// The encoder on one CPU path, the flags masked for the run.
void rle_encode_on_path(benchmark::State& state, const ScreenSize& size, int path) {
  const int sse2 = exchange_cpu_supports_sse2_for_testing(path >= 1 ? cpu_has_sse2() : 0);
  const int avx2 = exchange_cpu_supports_avx2_for_testing(path >= 2 ? cpu_has_avx2() : 0);
  if (path == 2 && cpu_has_avx2() == 0) {
    state.SkipWithError("no AVX2 on this processor");
  } else {
    rle_encode(state, size, "desktop");
  }
  exchange_cpu_supports_sse2_for_testing(sse2);
  exchange_cpu_supports_avx2_for_testing(avx2);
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

// A display record with its buffers, as openDevice and the first frame leave it.
struct BenchRecord {
  DeviceInfo info{};
  bool ok = false;
  BenchRecord(const ScreenSize& size, uint8_t compress, uint8_t scramble_on) {
    info.width = static_cast<uint16_t>(size.width);
    info.height = static_cast<uint16_t>(size.height);
    info.pixel_format = 1;
    info.compress_type = compress;
    info.scramble_enabled = scramble_on;
    host_scrambler_init(&info.scrambler, 0x12345678u);
    info.rgb565_buf = static_cast<uint16_t*>(std::calloc(size.pixels() + 1, sizeof(uint16_t)));
    ok = alloc_buffers(&info) == 0 && info.rgb565_buf != nullptr;
  }
  ~BenchRecord() { close_device(&info); }
  BenchRecord(const BenchRecord&) = delete;
  BenchRecord& operator=(const BenchRecord&) = delete;
};

// sendFrame's mode-1 work without the USB transfer, as it was: conversion of
// the whole frame into the record's RGB565 buffer, RLE32 into the compression
// buffer, scrambling (or a copy) into the send buffer behind the header.
void frame_build_three_pass(benchmark::State& state, const ScreenSize& size, const std::string& content,
                            uint8_t compress, uint8_t scramble_on) {
  const std::vector<uint8_t>& bgra = frames_for(size).bgra_of.at(content);
  BenchRecord r(size, compress, scramble_on);
  if (!r.ok) {
    state.SkipWithError("buffers not allocated");
    return;
  }
  DeviceInfo& info = r.info;
  const auto* rgb565 = reinterpret_cast<const uint8_t*>(info.rgb565_buf);
  size_t payload = 0;
  AllocationTally tally;
  for (auto _ : state) {
    tally.start();
    bgra_to_rgb565_simd16(bgra.data(), info.rgb565_buf, static_cast<int32_t>(size.pixels()));
    const uint8_t* source = rgb565;
    payload = 2 * size.pixels();
    if (compress != 0) {
      payload = 4 * fast_rle32_compress(rgb565, payload / 4, reinterpret_cast<uint32_t*>(info.compressed_buf),
                                        info.compressed_cap / 4);
      source = info.compressed_buf;
    }
    if (scramble_on != 0) {
      host_scrambler_reset_offset(&info.scrambler);
      host_scramble_any_to(&info.scrambler, source, info.send_buf + kFrameHeaderSize, payload);
    } else {
      std::memcpy(info.send_buf + kFrameHeaderSize, source, payload);
    }
    tally.stop();
    benchmark::DoNotOptimize(payload);
    benchmark::ClobberMemory();
  }
  finish(state, bgra.size(), tally);
  state.counters["payload/raw"] = static_cast<double>(payload) / static_cast<double>(2 * size.pixels());
}

// The same in one pass over tiles (sendFrame's mode 1 now).
void frame_build_one_pass(benchmark::State& state, const ScreenSize& size, const std::string& content,
                          uint8_t compress, uint8_t scramble_on, int tile_pixels = kFrameTilePixels) {
  const std::vector<uint8_t>& bgra = frames_for(size).bgra_of.at(content);
  BenchRecord r(size, compress, scramble_on);
  if (!r.ok) {
    state.SkipWithError("buffers not allocated");
    return;
  }
  const int length = static_cast<int>(2 * size.pixels());
  int64_t payload = 0;
  AllocationTally tally;
  for (auto _ : state) {
    tally.start();
    payload = build_frame_bgra(&r.info, bgra.data(), length, tile_pixels);
    tally.stop();
    benchmark::DoNotOptimize(payload);
    benchmark::ClobberMemory();
  }
  finish(state, bgra.size(), tally);
  state.counters["payload/raw"] = static_cast<double>(payload) / length;
}

const struct FrameBuildMode {
  const char* name;
  uint8_t compress;
  uint8_t scramble;
} kFrameBuildModes[] = {{"raw", 0, 0}, {"scrambled", 0, 1}, {"rle", 1, 0}, {"rle_scrambled", 1, 1}};

// Tile sizes tried for the one-pass build (pixels), RLE32 and scrambling on.
const int kTileSweep[] = {1024, 2048, 4096, 8192, 16384, 65536};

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
      const char* const path_names[] = {"scalar", "sse2", "avx2"};
      for (const char* path : path_names) {
        const std::string label = std::string("  rle32 encode desktop, ") + path + " path / memcpy of RGB565";
        line(label.c_str(), ratio(std::string("rle_encode_desktop_") + path + "/" + n, "memcpy_rgb565/" + n),
             0, &all_met);
      }
      line("rle32 encode desktop / memcpy of the RGB565 frame (target)",
           ratio("rle_encode_desktop/" + n, "memcpy_rgb565/" + n), 2.5, &all_met);
      const double build_target = n == "1920x1080" ? 2.0 : 2.5;
      for (const char* content : kContents) {
        std::printf(
            " frame build, %s content: one pass / memcpy BGRA, three passes / memcpy BGRA, one / three\n",
            content);
        for (const FrameBuildMode& m : kFrameBuildModes) {
          const std::string one = std::string("frame_build_") + m.name + "_" + content + "/" + n;
          const std::string three = std::string("three_pass_") + m.name + "_" + content + "/" + n;
          const std::string desktop = std::string(content) == "desktop" ? " (target)" : "";
          line(("  " + std::string(m.name) + ": one pass / memcpy BGRA" + desktop).c_str(),
               ratio(one, "memcpy_bgra/" + n), desktop.empty() ? 0 : build_target, &all_met);
          line(("  " + std::string(m.name) + ": three passes / memcpy BGRA").c_str(),
               ratio(three, "memcpy_bgra/" + n), 0, &all_met);
          line(("  " + std::string(m.name) + ": one pass / three passes").c_str(), ratio(one, three), 0,
               &all_met);
        }
      }
      std::printf(" tile size of the one pass (desktop, RLE32 and scrambling) / memcpy BGRA\n");
      for (int tile : kTileSweep) {
        const std::string label =
            "  " + std::to_string(tile) + " pixels" + (tile == kFrameTilePixels ? " (the library's)" : "");
        line(label.c_str(), ratio("tile_" + std::to_string(tile) + "/" + n, "memcpy_bgra/" + n), 0, &all_met);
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
                  met ? "met" : "missed");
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
    for (int path = 0; path < 3; ++path) {
      static const char* const names[] = {"scalar", "sse2", "avx2"};
      reg(std::string("rle_encode_desktop_") + names[path],
          [s, path](benchmark::State& st) { rle_encode_on_path(st, s, path); });
    }
    reg("scramble", [s](benchmark::State& st) { scramble(st, s, 0); });
    reg("memcpy_rgb565_behind_header", [s](benchmark::State& st) { memcpy_rgb565(st, s, kHeaderBytes); });
    reg("scramble_behind_header", [s](benchmark::State& st) { scramble(st, s, kHeaderBytes); });
    for (const char* content : kContents) {
      for (const FrameBuildMode& m : kFrameBuildModes) {
        reg(std::string("frame_build_") + m.name + "_" + content, [s, m, content](benchmark::State& st) {
          frame_build_one_pass(st, s, content, m.compress, m.scramble);
        });
        reg(std::string("three_pass_") + m.name + "_" + content, [s, m, content](benchmark::State& st) {
          frame_build_three_pass(st, s, content, m.compress, m.scramble);
        });
      }
    }
    for (int tile : kTileSweep) {
      reg("tile_" + std::to_string(tile),
          [s, tile](benchmark::State& st) { frame_build_one_pass(st, s, "desktop", 1, 1, tile); });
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
  static char min_time[] = "--benchmark_min_time=0.2";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates, min_time});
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
