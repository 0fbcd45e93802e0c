// The X11 window catalogue against a real X server, with and without a
// window manager (the launcher decides which).
// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include "test_desktop.h"
#include "window_catalogue.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<Window> listing() {
  WindowList list{};
  list_windows(list);
  return {list.handles, list.handles + list.count};
}

bool listed(Window window) {
  const std::vector<Window> windows = listing();
  return std::find(windows.begin(), windows.end(), window) != windows.end();
}

std::string own_executable() {
  char path[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// The hash by its definition: seed, width and height little-endian, then BGRA pixels.
uint64_t expected_hash(uint32_t width, uint32_t height, uint32_t argb) {
  std::vector<uint8_t> bytes;
  for (uint32_t value : {width, height}) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  for (uint32_t p = 0; p < width * height; ++p) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(argb >> (8 * i)));
  }
  return fnv1a64_update(icon_hash_seed, bytes.data(), bytes.size());
}

class X11Catalogue : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(catalogue_available()); }
  TestDesktop desktop;
};

TEST_F(X11Catalogue, ListsPlainTitledWindowWithItsFacts) {
  WindowTraits traits;
  traits.title = "Catalogue main";
  traits.class_name = "ToloMain";
  traits.icon = icon_items(1, 1, 0xFFFF0000);
  const Window window = desktop.create(traits);
  ASSERT_TRUE(listed(window));

  WindowFacts facts;
  read_window_facts(window, facts);
  EXPECT_STREQ(facts.title, "Catalogue main");
  EXPECT_STREQ(facts.class_name, "ToloMain");
  EXPECT_EQ(facts.exec_path, own_executable());
  // The worked value of the hash: one pixel of bytes 00 00 FF FF.
  EXPECT_EQ(calc_window_icon_hash(window), 0xEE434927DB0D1879ULL);
}

TEST_F(X11Catalogue, FilterKeepsOnlyViewableUntransientTitledWindowsOfPlainTypes) {
  const Window main_window = desktop.create(WindowTraits{});
  struct Case {
    const char* what;
    WindowTraits traits;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, auto change) {
    WindowTraits traits;
    traits.title = what;
    change(traits);
    cases.push_back({what, traits});
  };
  add("transient dialog", [&](WindowTraits& s) { s.transient_for = main_window; });
  add("unmapped window", [](WindowTraits& s) { s.map = false; });
  add("untitled window", [](WindowTraits& s) { s.title.clear(); });
  for (const char* type :
       {"DOCK", "DESKTOP", "SPLASH", "MENU", "DROPDOWN_MENU", "POPUP_MENU", "TOOLTIP", "NOTIFICATION"}) {
    add(type, [type](WindowTraits& s) { s.type = type; });
  }
  std::vector<Window> excluded;
  for (const Case& c : cases) excluded.push_back(desktop.create(c.traits));
  // Kept: the types an application window has, and an old-style Latin-1 title.
  WindowTraits normal;
  normal.title = "normal type";
  normal.type = "NORMAL";
  const Window normal_window = desktop.create(normal);
  WindowTraits dialog;
  dialog.title = "dialog type, not transient";
  dialog.type = "DIALOG";
  const Window dialog_window = desktop.create(dialog);
  WindowTraits old_style;
  old_style.title.clear();
  old_style.latin1_name = "caf\xE9";
  const Window old_style_window = desktop.create(old_style);

  const std::vector<Window> windows = listing();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(std::count(windows.begin(), windows.end(), excluded[i]), 0) << cases[i].what;
  }
  for (Window kept : {main_window, normal_window, dialog_window, old_style_window}) {
    EXPECT_EQ(std::count(windows.begin(), windows.end(), kept), 1) << kept;
  }
  WindowFacts facts;
  read_window_facts(old_style_window, facts);
  EXPECT_STREQ(facts.title, "caf\xC3\xA9");
}

TEST_F(X11Catalogue, ListsTopmostFirst) {
  WindowTraits traits;
  traits.title = "lower";
  const Window lower = desktop.create(traits);
  traits.title = "upper";
  const Window upper = desktop.create(traits);
  desktop.raise(lower);
  std::vector<Window> windows = listing();
  auto position = [&](Window w) { return std::find(windows.begin(), windows.end(), w) - windows.begin(); };
  EXPECT_LT(position(lower), position(upper));
  desktop.raise(upper);
  windows = listing();
  EXPECT_LT(position(upper), position(lower));
}

TEST_F(X11Catalogue, TitlesReachJavaInModifiedUtf8WithinTheByteLimit) {
  struct Case {
    const char* what;
    std::string title;
    std::string expected;
  };
  const std::string long_ascii(255, 'x');
  std::string three_byte_85;
  for (int i = 0; i < 85; ++i) three_byte_85 += "\xE2\x82\xAC";  // the euro sign
  const std::vector<Case> cases = {
      {"beyond the Basic Multilingual Plane as a surrogate pair", "smile \xF0\x9F\x98\x80",
       "smile \xED\xA0\xBD\xED\xB8\x80"},
      {"255 units fit", long_ascii, long_ascii},
      {"cut to 255 units like the Windows title", long_ascii + "yz", long_ascii},
      {"255 bytes of three-byte characters fit", three_byte_85, three_byte_85},
      {"more bytes than the limit give an empty title", three_byte_85 + "\xE2\x82\xAC", ""},
      {"ill-formed bytes become U+FFFD",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases) {
    WindowTraits traits;
    traits.title = c.title;
    const Window window = desktop.create(traits);
    WindowFacts facts;
    read_window_facts(window, facts);
    EXPECT_EQ(std::string(facts.title), c.expected) << c.what;
    desktop.destroy(window);
  }
}

TEST_F(X11Catalogue, ExecutableIsEmptyWhenUnknownOrOfAnotherMachine) {
  WindowTraits no_pid;
  no_pid.pid = 0;
  WindowTraits remote;
  remote.machine = "some-other-host.invalid";
  for (const WindowTraits& traits : {no_pid, remote}) {
    const Window window = desktop.create(traits);
    WindowFacts facts;
    read_window_facts(window, facts);
    EXPECT_STREQ(facts.exec_path, "");
    EXPECT_STREQ(facts.title, "Plain window") << "the other facts are still read";
  }
}

TEST_F(X11Catalogue, IconHashTakesTheImageClosestTo16) {
  struct Case {
    const char* what;
    std::vector<std::vector<unsigned long>> images;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"no icon", {}, 0},
      {"one image", {icon_items(2, 3, 0x80102030)}, expected_hash(2, 3, 0x80102030)},
      {"16 x 16 among larger and smaller ones",
       {icon_items(48, 48, 0xFF000001), icon_items(16, 16, 0xFF000002), icon_items(8, 8, 0xFF000003)},
       expected_hash(16, 16, 0xFF000002)},
      {"nearest when there is no 16 x 16",
       {icon_items(64, 64, 0xFF000004), icon_items(24, 24, 0xFF000005)},
       expected_hash(24, 24, 0xFF000005)},
      {"an image longer than the property is not read", {{4, 4, 0xFFFFFFFF}}, 0},
  };
  // openbox gives every window without a usable icon an icon of its own.
  const uint64_t no_icon =
      desktop.window_manager() ? calc_window_icon_hash(desktop.create(WindowTraits{})) : 0;
  for (const Case& c : cases) {
    WindowTraits traits;
    for (const auto& image : c.images) traits.icon.insert(traits.icon.end(), image.begin(), image.end());
    const Window window = desktop.create(traits);
    EXPECT_EQ(calc_window_icon_hash(window), c.expected == 0 ? no_icon : c.expected) << c.what;
  }
}

TEST_F(X11Catalogue, SameIconSameHashAndTheCacheKeepsIt) {
  WindowTraits traits;
  traits.icon = icon_items(16, 16, 0xFF336699);
  const Window first = desktop.create(traits);
  const Window second = desktop.create(traits);
  EXPECT_EQ(calc_window_icon_hash(first), calc_window_icon_hash(second));
  EXPECT_NE(calc_window_icon_hash(first), 0u);

  IconHashCache cache{};
  const uint64_t cached = get_cached_icon_hash(&cache, first);
  const std::vector<unsigned long> other = icon_items(16, 16, 0xFF000000);
  XChangeProperty(desktop.display(), first, desktop.atom("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(other.data()), static_cast<int>(other.size()));
  XSync(desktop.display(), False);
  EXPECT_EQ(get_cached_icon_hash(&cache, first), cached) << "a hit is never recomputed";
  EXPECT_NE(calc_window_icon_hash(first), cached);
}

TEST_F(X11Catalogue, ForegroundFollowsActivation) {
  WindowTraits traits;
  traits.title = "first";
  const Window first = desktop.create(traits);
  traits.title = "second";
  const Window second = desktop.create(traits);
  for (Window window : {first, second, first}) {
    desktop.activate(window);
    EXPECT_TRUE(wait_until([&] { return foreground_window() == window; })) << window;
  }
}

TEST_F(X11Catalogue, OwnWindowIsAViewableTopLevelWindowOfThisProcess) {
  WindowTraits foreign;
  foreign.title = "another process";
  foreign.pid = getppid();
  const Window other = desktop.create(foreign);
  EXPECT_EQ(find_own_window(), None) << "only windows of other processes so far";

  WindowTraits mine;
  mine.title = "mine";
  const Window own = desktop.create(mine);
  EXPECT_EQ(find_own_window(), own);

  WindowTraits dialog = foreign;
  dialog.title = "dialog for us";
  dialog.transient_for = own;
  const Window owned = desktop.create(dialog);
  struct Case {
    const char* what;
    Window window;
    Window own_window;
    bool expected;
  };
  const Case cases[] = {
      {"the own window", own, own, true},
      {"another process's window", other, own, false},
      {"another process's dialog for our window", owned, own, true},
      {"no own window", own, None, false},
      {"no window", None, own, false},
  };
  for (const Case& c : cases) EXPECT_EQ(window_belongs_to_me(c.window, c.own_window), c.expected) << c.what;
}

TEST_F(X11Catalogue, GoneWindowGivesEmptyFacts) {
  const Window window = desktop.create(WindowTraits{});
  desktop.destroy(window);
  WindowFacts facts;
  read_window_facts(window, facts);
  EXPECT_STREQ(facts.title, "");
  EXPECT_STREQ(facts.class_name, "");
  EXPECT_EQ(calc_window_icon_hash(window), 0u);
  EXPECT_FALSE(listed(window));
}

// Clients that pose as the window manager or claim huge icons: what any X
// client may write on the root window and on its own windows.
class X11HostileClients : public X11Catalogue {
 protected:
  void TearDown() override {
    if (!posing) return;
    XDeleteProperty(desktop.display(), desktop.root(), desktop.atom("_NET_CLIENT_LIST_STACKING"));
    XDeleteProperty(desktop.display(), desktop.root(), desktop.atom("_NET_SUPPORTING_WM_CHECK"));
    XSync(desktop.display(), False);
  }

  // Announces a window manager of the test's own, whose stacking list (bottom
  // to top) is whatever the test writes.
  void pose_as_window_manager(const std::vector<unsigned long>& bottom_to_top) {
    if (!posing) {
      WindowTraits check_traits;
      check_traits.map = false;
      const unsigned long check = desktop.create(check_traits);
      for (const Window on : {check, desktop.root()}) {
        XChangeProperty(desktop.display(), on, desktop.atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&check), 1);
      }
      posing = true;
    }
    XChangeProperty(desktop.display(), desktop.root(), desktop.atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(bottom_to_top.data()),
                    static_cast<int>(bottom_to_top.size()));
    XSync(desktop.display(), False);
  }

  // A property of any size, in requests the server takes.
  void set_icon(Window window, const std::vector<unsigned long>& items) {
    constexpr size_t piece = 1 << 18;
    for (size_t at = 0; at < items.size(); at += piece) {
      XChangeProperty(desktop.display(), window, desktop.atom("_NET_WM_ICON"), XA_CARDINAL, 32,
                      at == 0 ? PropModeReplace : PropModeAppend,
                      reinterpret_cast<const unsigned char*>(items.data() + at),
                      static_cast<int>(std::min(piece, items.size() - at)));
    }
    XSync(desktop.display(), False);
  }

  bool posing = false;
};

// Ids no client of the test server has.
constexpr unsigned long made_up_id = 0x1E000000;

TEST_F(X11HostileClients, StackingListIsReadOnceFromItsTop) {
  if (desktop.window_manager()) GTEST_SKIP() << "a real window manager owns the stacking list";
  WindowTraits traits;
  traits.title = "real one";
  const unsigned long real = desktop.create(traits);
  traits.title = "real two";
  const unsigned long other = desktop.create(traits);
  struct Case {
    const char* what;
    std::vector<unsigned long> bottom_to_top;
    std::vector<Window> expected;  // topmost first
  };
  std::vector<unsigned long> made_up(65536);
  for (size_t i = 0; i < made_up.size(); ++i) made_up[i] = made_up_id + i;
  std::vector<unsigned long> made_up_below = made_up;
  made_up_below.push_back(real);
  std::vector<unsigned long> made_up_above{real};
  made_up_above.insert(made_up_above.end(), made_up.begin(), made_up.end());
  std::vector<unsigned long> interleaved;
  for (int i = 0; i < 32768; ++i) interleaved.insert(interleaved.end(), {other, real});
  const std::vector<Case> cases = {
      {"65,536 made-up ids below a real window", made_up_below, {real}},
      {"a real window below 65,536 made-up ids is past the part looked at", made_up_above, {}},
      {"65,536 copies of one id", std::vector<unsigned long>(65536, real), {real}},
      {"two windows 32,768 times each, in turn", interleaved, {real, other}},
  };
  for (const Case& c : cases) {
    pose_as_window_manager(c.bottom_to_top);
    EXPECT_EQ(listing(), c.expected) << c.what;
  }
}

TEST_F(X11HostileClients, HugeIconsGiveTheHashOfTheImageClosestTo16) {
  // The reads are the library's alone; a window manager would only spend seconds
  // drawing the icons in its frames.
  if (desktop.window_manager()) GTEST_SKIP() << "run without a window manager";
  // 16 MiB of items each.
  constexpr unsigned long items_16_mib = 1UL << 22;
  struct Case {
    const char* what;
    std::vector<std::vector<unsigned long>> images;
    uint64_t expected;
  };
  std::vector<unsigned long> claims_more{4096, 4096};
  claims_more.resize(items_16_mib - (2 + 16 * 16), 0xFF000000);
  const std::vector<unsigned long> big = icon_items(1024, 1024, 0xFF000011);
  const std::vector<Case> cases = {
      {"three images of 1024 x 1024 are passed over for 16 x 16",
       {big, big, big, icon_items(16, 16, 0xFF000022),
        std::vector<unsigned long>(items_16_mib - 3 * big.size() - (2 + 16 * 16), 0)},
       expected_hash(16, 16, 0xFF000022)},
      {"512 x 512 is the largest read",
       {big, icon_items(512, 512, 0xFF000033), big, big,
        std::vector<unsigned long>(items_16_mib - 3 * big.size() - (2 + 512 * 512), 0)},
       expected_hash(512, 512, 0xFF000033)},
      {"16 x 16, then an image claiming 4096 x 4096",
       {icon_items(16, 16, 0xFF000044), claims_more},
       expected_hash(16, 16, 0xFF000044)},
  };
  for (const Case& c : cases) {
    std::vector<unsigned long> items;
    for (const auto& image : c.images) items.insert(items.end(), image.begin(), image.end());
    ASSERT_LE(items.size(), items_16_mib) << c.what;
    // Whole before the window shows: a window manager may put an icon of its own
    // on a window whose icon it finds unusable.
    WindowTraits traits;
    traits.map = false;
    const Window window = desktop.create(traits);
    set_icon(window, items);
    XMapWindow(desktop.display(), window);
    XSync(desktop.display(), False);
    ASSERT_TRUE(wait_until([&] { return listed(window); })) << c.what;
    EXPECT_EQ(calc_window_icon_hash(window), c.expected) << c.what;
  }
}

}  // namespace
