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

}  // namespace
