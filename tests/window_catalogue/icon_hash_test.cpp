// Icon lookup, the FNV-1a hash of the icon bitmap, and the per-window cache.
#include "catalogue_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Builds one 32-bit pixel in the blue, green, red, fourth-byte order the Icon helpers take. The
// fourth byte defaults to 0xFF, so tests that only care about colour can leave it out.
Pixels pixel(uint8_t b, uint8_t g, uint8_t r, uint8_t a = 0xFF) { return {b, g, r, a}; }

// Expected hash of a 1 x 1 colour icon. Tests use it to tell which of several one-pixel icons was
// hashed.
uint64_t one_pixel_hash(const Pixels& bgra) { return expected_icon_hash(1, 1, bgra); }

TEST(Fnv1a64, WorkedValuesFromTheSeed) {
  // Worked value for the three bytes "abc" fed from the shared seed. The split update further down
  // must reach the same number.
  EXPECT_EQ(fnv1a64_update(icon_hash_seed, "abc", 3), 0xE16801510DB89EFDULL);
  // Width 1 and height 1, each as four little-endian bytes, then one pixel 00 00 FF FF. These are
  // the bytes the icon hash feeds for the one-pixel icon of the next test.
  const uint8_t icon[] = {1, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x00, 0xFF, 0xFF};
  EXPECT_EQ(fnv1a64_update(icon_hash_seed, icon, sizeof icon), 0xEE434927DB0D1879ULL);
  // A zero-length update returns the state unchanged, even with a null data pointer.
  EXPECT_EQ(fnv1a64_update(icon_hash_seed, nullptr, 0), icon_hash_seed);
  // Byte by byte is the same as all at once.
  EXPECT_EQ(fnv1a64_update(fnv1a64_update(icon_hash_seed, "a", 1), "bc", 2), 0xE16801510DB89EFDULL);
}

TEST(IconHash, OfTheOnePixelIconIsTheWorkedValue) {
  // This is the same pixel as the 12-byte buffer above, so the window's icon hash must equal that
  // buffer's worked value.
  const Icon icon = Icon::color(1, 1, pixel(0x00, 0x00, 0xFF, 0xFF));
  TestWindow window(WS_OVERLAPPEDWINDOW, L"icon");
  // Only ICON_SMALL2 is answered, and it is the first source the lookup asks.
  window.script().icons[ICON_SMALL2] = icon.get();
  EXPECT_EQ(calc_window_icon_hash(window.get()), 0xEE434927DB0D1879ULL);
}

// Which source the lookup takes: the window's three answers, then the class icons.
struct SourceCase {
  const char* name;
  bool small2;
  bool small;
  bool big;
  bool class_icons;
  int expected;  // 0 small2, 1 small, 2 big, 3 class small, 4 class big, -1 none
};

// Each window answers only the icons its case names. The five icons differ only in their first
// (blue) byte, so the expected one-pixel hash shows which source the lookup took.
TEST(IconLookup, TakesTheFirstSourceInFixedOrder) {
  std::vector<Icon> icons;
  // Icons 0 to 2 are the window's own answers, and 3 and 4 become the class small and big icons.
  // Blue byte i marks icon i.
  for (uint8_t i = 0; i < 5; ++i) icons.push_back(Icon::color(1, 1, pixel(i, 0x10, 0x20)));
  // The static local makes registration happen once per process, however often the test body runs.
  static const wchar_t* const with_icons =
      register_icon_class(L"ZelkCatalogueClassIcons", icons[3].get(), icons[4].get());
  ASSERT_NE(with_icons, nullptr);
  const SourceCase cases[] = {
      {"small2 wins over a large icon", true, true, true, true, 0},
      {"small", false, true, true, true, 1},
      {"big", false, false, true, true, 2},
      {"class small icon when the window gives none", false, false, false, true, 3},
      {"nothing at all", false, false, false, false, -1},
  };
  for (const SourceCase& c : cases) {
    TestWindow window(WS_OVERLAPPEDWINDOW, L"icon", nullptr, 0,
                      c.class_icons ? with_icons : plain_window_class());
    window.script().icons[ICON_SMALL2] = c.small2 ? icons[0].get() : nullptr;
    window.script().icons[ICON_SMALL] = c.small ? icons[1].get() : nullptr;
    window.script().icons[ICON_BIG] = c.big ? icons[2].get() : nullptr;
    // A case of -1 expects no icon at all, and then the hash is 0.
    const HICON want = c.expected < 0 ? nullptr : icons[static_cast<size_t>(c.expected)].get();
    EXPECT_EQ(get_window_icon(window.get()), want) << c.name;
    const uint64_t hash =
        c.expected < 0 ? 0 : one_pixel_hash(pixel(static_cast<uint8_t>(c.expected), 0x10, 0x20));
    // The hash must come from the same source the lookup chose.
    EXPECT_EQ(calc_window_icon_hash(window.get()), hash) << c.name;
  }
}

// Both icons carry the same eight pixel bytes. Only the width and height, fed before the pixels,
// tell the two hashes apart.
TEST(IconHash, HashesShapeBeforePixels) {
  const Pixels bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  const Icon wide = Icon::color(2, 1, bytes);
  const Icon tall = Icon::color(1, 2, bytes);
  TestWindow wide_window(WS_OVERLAPPEDWINDOW, L"wide");
  TestWindow tall_window(WS_OVERLAPPEDWINDOW, L"tall");
  wide_window.script().icons[ICON_SMALL2] = wide.get();
  tall_window.script().icons[ICON_SMALL2] = tall.get();
  const uint64_t wide_hash = calc_window_icon_hash(wide_window.get());
  const uint64_t tall_hash = calc_window_icon_hash(tall_window.get());
  EXPECT_EQ(wide_hash, expected_icon_hash(2, 1, bytes));
  EXPECT_EQ(tall_hash, expected_icon_hash(1, 2, bytes));
  EXPECT_NE(wide_hash, tall_hash);
}

// A monochrome icon hashes as a colour bitmap of twice the height: AND rows first, then XOR rows.
// A set mask bit becomes white and a clear bit black, each with a zero fourth byte.
TEST(IconHash, OfAMonochromeIconIsItsMaskAtTwiceTheHeight) {
  // 2 x 2 icon: AND rows 10, 01, XOR rows 11, 00 (rows padded to 16 bits).
  const std::vector<uint8_t> mask = {0x80, 0, 0x40, 0, 0xC0, 0, 0x00, 0};
  const Icon icon = Icon::monochrome(2, 2, mask);
  TestWindow window(WS_OVERLAPPEDWINDOW, L"mono");
  window.script().icons[ICON_SMALL2] = icon.get();
  const Pixels white = {0xFF, 0xFF, 0xFF, 0x00};
  const Pixels black = {0x00, 0x00, 0x00, 0x00};
  Pixels rows;
  // AND 10 gives white, black; AND 01 gives black, white; XOR 11 gives white, white; XOR 00 gives
  // black, black.
  for (const Pixels* p : {&white, &black, &black, &white, &white, &white, &black, &black}) {
    rows.insert(rows.end(), p->begin(), p->end());
  }
  // The height is 4 because the AND and XOR rows are hashed as one bitmap.
  EXPECT_EQ(calc_window_icon_hash(window.get()), expected_icon_hash(2, 4, rows));
}

// A null window asks nothing and yields a null icon and hash 0.
TEST(IconHash, NullWindowGivesZero) {
  EXPECT_EQ(calc_window_icon_hash(nullptr), 0u);
  EXPECT_EQ(get_window_icon(nullptr), nullptr);
}

// A window whose thread stops pumping messages after creating it.
class HungWindow {
 public:
  // The window lives on its own thread, which blocks on the release event right after creating it.
  // Messages sent to the window go unanswered until the destructor sets the event. The constructor
  // spins until created_ is set, which happens after window_ is stored, so get() sees the handle.
  HungWindow(const wchar_t* window_class, HICON window_icon) {
    // The event is manual-reset and starts unsignalled. The thread waits on it, and the destructor
    // sets it once.
    release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, window_class, window_icon] {
      TestWindow window(WS_OVERLAPPEDWINDOW, L"hung", nullptr, 0, window_class);
      for (HICON& icon : window.script().icons) icon = window_icon;
      window_ = window.get();
      created_ = true;
      WaitForSingleObject(release_, INFINITE);
      // Once released, the thread handles the sends that queued up during the hang before the
      // window is destroyed.
      pump_messages();
    });
    while (!created_) std::this_thread::yield();
  }
  // The event must be set before the join, or the join would wait forever on a thread that is
  // still blocked.
  ~HungWindow() {
    SetEvent(release_);
    thread_.join();
    CloseHandle(release_);
  }
  HWND get() const { return window_; }

 private:
  HANDLE release_;
  std::thread thread_;
  std::atomic<bool> created_{false};
  HWND window_ = nullptr;
};

// With the window's thread blocked, each WM_GETICON times out. The lookup must then fall through
// to the class small icon (pixel 2) instead of the window icon (pixel 1) that every type would
// otherwise answer.
TEST(IconHash, AHungWindowFallsThroughToItsClassIcon) {
  const Icon window_icon = Icon::color(1, 1, pixel(1, 1, 1));
  const Icon class_small = Icon::color(1, 1, pixel(2, 2, 2));
  const Icon class_big = Icon::color(1, 1, pixel(3, 3, 3));
  static const wchar_t* const hung_class =
      register_icon_class(L"ZelkCatalogueHung", class_small.get(), class_big.get());
  ASSERT_NE(hung_class, nullptr);
  HungWindow hung(hung_class, window_icon.get());
  const auto start = std::chrono::steady_clock::now();
  // On a timeout a single send returns null rather than blocking.
  EXPECT_EQ(send_get_icon(hung.get(), ICON_SMALL2), nullptr);
  EXPECT_EQ(calc_window_icon_hash(hung.get()), one_pixel_hash(pixel(2, 2, 2)));
  // Four WM_GETICON waits of 100 ms; a generous bound only shows nothing waits without limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The cache is keyed on the window handle only. After the first computation the window is not
// asked again, even though its icon has changed.
TEST(IconHashCache, ComputesOncePerWindowEvenWhenTheIconChanges) {
  const Icon first = Icon::color(1, 1, pixel(9, 9, 9));
  const Icon second = Icon::color(1, 1, pixel(8, 8, 8));
  TestWindow window(WS_OVERLAPPEDWINDOW, L"cached");
  window.script().icons[ICON_SMALL2] = first.get();
  IconHashCache cache{};
  const uint64_t hash = get_cached_icon_hash(&cache, window.get());
  EXPECT_EQ(hash, one_pixel_hash(pixel(9, 9, 9)));
  // This is the call count after the first lookup; a cache hit must not add to it.
  const int asked = window.script().get_icon_calls;
  window.script().icons[ICON_SMALL2] = second.get();
  EXPECT_EQ(get_cached_icon_hash(&cache, window.get()), hash);
  EXPECT_EQ(window.script().get_icon_calls, asked);
  // One window stored means the next slot to fill is 1.
  EXPECT_EQ(cache.next_slot, 1);
}

// A window without any icon hashes to 0. That 0 is kept as a valid entry rather than read as
// empty, so the second call sends no WM_GETICON.
TEST(IconHashCache, StoresAZeroHashLikeAnyOther) {
  TestWindow window(WS_OVERLAPPEDWINDOW, L"no icon");
  IconHashCache cache{};
  EXPECT_EQ(get_cached_icon_hash(&cache, window.get()), 0u);
  const int asked = window.script().get_icon_calls;
  EXPECT_GT(asked, 0);
  EXPECT_EQ(get_cached_icon_hash(&cache, window.get()), 0u);
  EXPECT_EQ(window.script().get_icon_calls, asked);
}

// A null cache or a null window yields 0, sends no WM_GETICON and leaves the cache byte for byte
// equal to a zero-initialized one.
TEST(IconHashCache, NullCacheOrWindowGivesZeroAndLeavesTheCacheAlone) {
  TestWindow window(WS_OVERLAPPEDWINDOW, L"w");
  const Icon icon = Icon::color(1, 1, pixel(7, 7, 7));
  window.script().icons[ICON_SMALL2] = icon.get();
  EXPECT_EQ(get_cached_icon_hash(nullptr, window.get()), 0u);
  auto cache = std::make_unique<IconHashCache>();
  EXPECT_EQ(get_cached_icon_hash(cache.get(), nullptr), 0u);
  const IconHashCache empty{};
  EXPECT_EQ(std::memcmp(cache.get(), &empty, sizeof empty), 0);
  EXPECT_EQ(window.script().get_icon_calls, 0);
}

// Slots are filled in turn and wrap around. With 101 windows, the one at index 100 lands in slot
// 0, next_slot moves to 1, and slot 1 still holds the second window.
TEST(IconHashCache, TheHundredAndFirstWindowOverwritesTheFirstEntry) {
  const Icon icon = Icon::color(1, 1, pixel(5, 5, 5));
  std::vector<std::unique_ptr<TestWindow>> windows;
  for (int i = 0; i < icon_hash_cache_size + 1; ++i) {
    windows.push_back(std::make_unique<TestWindow>(WS_OVERLAPPEDWINDOW, L"w"));
    windows.back()->script().icons[ICON_SMALL2] = icon.get();
  }
  auto cache = std::make_unique<IconHashCache>();
  for (const auto& window : windows) get_cached_icon_hash(cache.get(), window->get());
  EXPECT_EQ(cache->entries[0].window, windows[100]->get());
  EXPECT_EQ(cache->entries[0].valid, 1);
  EXPECT_EQ(cache->entries[1].window, windows[1]->get());
  EXPECT_EQ(cache->next_slot, 1);

  // The first window is computed again (into slot 1); the second is still a hit until then.
  const int first_asked = windows[0]->script().get_icon_calls;
  const int third_asked = windows[2]->script().get_icon_calls;
  // Window 0 now misses: it is recomputed into slot 1, evicting window 1. Window 2 in slot 2 stays
  // a hit and is not asked again.
  EXPECT_EQ(get_cached_icon_hash(cache.get(), windows[0]->get()), one_pixel_hash(pixel(5, 5, 5)));
  EXPECT_GT(windows[0]->script().get_icon_calls, first_asked);
  EXPECT_EQ(cache->entries[1].window, windows[0]->get());
  get_cached_icon_hash(cache.get(), windows[2]->get());
  EXPECT_EQ(windows[2]->script().get_icon_calls, third_asked);
}

}  // namespace
