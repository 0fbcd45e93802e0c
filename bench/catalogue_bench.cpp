// The X11 window catalogue against hostile clients, on the X server in DISPLAY
// (for example under scripts/run-under-xvfb.sh, without a window manager: the
// program poses as one). Measured: one listing as the AppWindow binding makes
// it (the list, then facts and icon hash of each listed window) with a
// stacking list of 65,536 made-up ids, with 65,536 copies of one id, and with
// 16 windows whose icons take 16 MiB each; and, as a counter, the longest a
// touch-target check on another thread (one every millisecond) waited during
// such a listing.
#include <benchmark/benchmark.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "input_injection.h"
#include "window_catalogue.h"

namespace {

constexpr unsigned long made_up_id = 0x1E000000;
constexpr size_t huge_icon_items = size_t{1} << 22;  // 16 MiB

class HostileDesktop {
 public:
  HostileDesktop() : display_(XOpenDisplay(nullptr)) {}
  ~HostileDesktop() {
    if (display_ == nullptr) return;
    XDeleteProperty(display_, root(), atom("_NET_CLIENT_LIST_STACKING"));
    XDeleteProperty(display_, root(), atom("_NET_SUPPORTING_WM_CHECK"));
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  Window root() const { return DefaultRootWindow(display_); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  Window window(const char* title, const std::vector<unsigned long>& icon) {
    const Window window = XCreateSimpleWindow(display_, root(), 0, 0, 64, 64, 0, 0, 0);
    XChangeProperty(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title),
                    static_cast<int>(std::char_traits<char>::length(title)));
    constexpr size_t piece = 1 << 18;
    for (size_t at = 0; at < icon.size(); at += piece) {
      XChangeProperty(display_, window, atom("_NET_WM_ICON"), XA_CARDINAL, 32,
                      at == 0 ? PropModeReplace : PropModeAppend,
                      reinterpret_cast<const unsigned char*>(icon.data() + at),
                      static_cast<int>(std::min(piece, icon.size() - at)));
    }
    XMapWindow(display_, window);
    XSync(display_, False);
    return window;
  }

  void stacking(const std::vector<unsigned long>& bottom_to_top) {
    const Window check = XCreateSimpleWindow(display_, root(), 0, 0, 1, 1, 0, 0, 0);
    for (const Window on : {check, root()}) {
      XChangeProperty(display_, on, atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&check), 1);
    }
    XChangeProperty(display_, root(), atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bottom_to_top.data()),
                    static_cast<int>(bottom_to_top.size()));
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// What getCurrentAppWindows does natively; returns the number listed.
int32_t full_listing() {
  WindowList list{};
  list_windows(list);
  WindowFacts facts;
  for (int32_t i = 0; i < list.count; ++i) {
    read_window_facts(list.handles[i], facts);
    benchmark::DoNotOptimize(calc_window_icon_hash(list.handles[i]));
  }
  return list.count;
}

// Listings while another thread checks a touch target over and over.
void run_listings(benchmark::State& state, Window target) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longest_us{0};
  std::thread toucher([&] {
    // About the pace of touch samples.
    for (; !stop.load(); std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(touch_target_exists(target));
      const int64_t us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
              .count();
      if (us > longest_us.load()) longest_us.store(us);
    }
  });
  int32_t listed = 0;
  for (auto _ : state) listed = full_listing();
  stop.store(true);
  toucher.join();
  state.counters["listed"] = listed;
  state.counters["touch_wait_max_ms"] = static_cast<double>(longest_us.load()) / 1000.0;
}

void BM_ListingMadeUpIds(benchmark::State& state) {
  HostileDesktop desktop;
  if (!desktop.ok()) return state.SkipWithError("no X server");
  const Window real = desktop.window("real", {});
  std::vector<unsigned long> ids;
  for (unsigned long i = 0; i < 65536; ++i) ids.push_back(made_up_id + i);
  ids.push_back(real);
  desktop.stacking(ids);
  run_listings(state, real);
}
BENCHMARK(BM_ListingMadeUpIds)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListingCopiesOfOneId(benchmark::State& state) {
  HostileDesktop desktop;
  if (!desktop.ok()) return state.SkipWithError("no X server");
  const Window real = desktop.window("real", {});
  desktop.stacking(std::vector<unsigned long>(65536, real));
  run_listings(state, real);
}
BENCHMARK(BM_ListingCopiesOfOneId)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListingHugeIcons(benchmark::State& state) {
  HostileDesktop desktop;
  if (!desktop.ok()) return state.SkipWithError("no X server");
  // Images of 512 x 512, the largest read, and filler: the most an icon read may take.
  std::vector<unsigned long> icon;
  while (icon.size() + 2 + 512 * 512 <= huge_icon_items) {
    icon.insert(icon.end(), {512, 512});
    icon.resize(icon.size() + 512 * 512, 0xFF000000u + icon.size());
  }
  icon.resize(huge_icon_items, 0);
  std::vector<unsigned long> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(desktop.window("huge icon", icon));
  desktop.stacking(ids);
  run_listings(state, ids.front());
}
BENCHMARK(BM_ListingHugeIcons)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
