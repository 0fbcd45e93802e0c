// Which windows the listing offers, the own-window search and the relation test.
#include "catalogue_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <vector>

namespace {

// Feeds one window straight to the EnumWindows callback with an empty list. The callback must ask
// to go on, and the window counts as listed only if it is the list's sole entry.
bool listed_alone(HWND window) {
  WindowList list{};
  EXPECT_EQ(enum_windows_proc(window, reinterpret_cast<LPARAM>(&list)), TRUE);
  return list.count == 1 && list.handles[0] == window;
}

struct FilterCase {
  const char* name;
  DWORD style;
  DWORD ex_style;
  const wchar_t* title;
  bool owned;
  bool listed;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class ListingFilter : public ::testing::TestWithParam<FilterCase> {};

// The table expects a window to be listed when it is visible, unowned and has a non-empty title.
// It must also carry at least one caption bit; any single one of the tested bits is enough.
// WS_EX_TOOLWINDOW does not affect the decision.
TEST_P(ListingFilter, DecidesOnVisibilityOwnerCaptionBitsAndTitle) {
  const FilterCase& c = GetParam();
  TestWindow owner(WS_OVERLAPPEDWINDOW, L"owner");
  // For a non-child window, CreateWindowEx takes the parent argument as the owner, which is what
  // the owned case needs.
  TestWindow window(c.style, c.title, c.owned ? owner.get() : nullptr, c.ex_style);
  ASSERT_NE(window.get(), nullptr);
  // The system adds no caption bits to popups: each case tests exactly the bits it names.
  ASSERT_EQ(GetWindowLongPtrW(window.get(), GWL_STYLE) & caption_style_mask,
            static_cast<LONG_PTR>(c.style) & caption_style_mask);
  EXPECT_EQ(listed_alone(window.get()), c.listed);
}

// This is the visible popup base for the caption-bit cases. Each of those cases adds one bit, and
// the base alone is not listed.
constexpr DWORD shown_popup = WS_POPUP | WS_VISIBLE;

INSTANTIATE_TEST_SUITE_P(
    Cases, ListingFilter,
    ::testing::Values(FilterCase{"overlapped", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, L"main", false, true},
                      FilterCase{"invisible", WS_OVERLAPPEDWINDOW, 0, L"main", false, false},
                      FilterCase{"owned", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, L"dialog", true, false},
                      FilterCase{"border_only", shown_popup | WS_BORDER, 0, L"t", false, true},
                      FilterCase{"dlgframe_only", shown_popup | WS_DLGFRAME, 0, L"t", false, true},
                      FilterCase{"caption", shown_popup | WS_CAPTION, 0, L"t", false, true},
                      FilterCase{"sysmenu_only", shown_popup | WS_SYSMENU, 0, L"t", false, true},
                      FilterCase{"thickframe_only", shown_popup | WS_THICKFRAME, 0, L"t", false, true},
                      FilterCase{"minimizebox_only", shown_popup | WS_MINIMIZEBOX, 0, L"t", false, true},
                      FilterCase{"maximizebox_only", shown_popup | WS_MAXIMIZEBOX, 0, L"t", false, true},
                      FilterCase{"popup_without_caption_bits", shown_popup, 0, L"popup", false, false},
                      FilterCase{"empty_title", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, L"", false, false},
                      FilterCase{"one_character_title", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, L"x", false,
                                 true},
                      FilterCase{"tool_window_not_looked_at", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                 WS_EX_TOOLWINDOW, L"tool", false, true}),
    [](const ::testing::TestParamInfo<FilterCase>& param_info) { return param_info.param.name; });

// Starting one short of window_list_capacity means only two windows are needed. The first fills
// the last slot and gets TRUE. After that, any window, even one that would not be listed, gets
// FALSE and leaves count unchanged.
TEST(ListingCapacity, TheTwoHundredFiftySixthIsStoredAndThenTheEnumerationStops) {
  TestWindow last(WS_OVERLAPPEDWINDOW | WS_VISIBLE, L"last");
  TestWindow beyond(WS_OVERLAPPEDWINDOW | WS_VISIBLE, L"beyond");
  WindowList list{};
  list.count = window_list_capacity - 1;
  EXPECT_EQ(enum_windows_proc(last.get(), reinterpret_cast<LPARAM>(&list)), TRUE);
  ASSERT_EQ(list.count, window_list_capacity);
  EXPECT_EQ(list.handles[window_list_capacity - 1], last.get());
  // A full list stops at the next window, whatever it is, and keeps what it has.
  EXPECT_EQ(enum_windows_proc(beyond.get(), reinterpret_cast<LPARAM>(&list)), FALSE);
  EXPECT_EQ(list.count, window_list_capacity);
  TestWindow invisible(WS_OVERLAPPEDWINDOW, L"hidden");
  EXPECT_EQ(enum_windows_proc(invisible.get(), reinterpret_cast<LPARAM>(&list)), FALSE);
}

// Creates count visible, titled windows and then handles the pending messages before returning
// them.
std::vector<std::unique_ptr<TestWindow>> make_candidates(int count) {
  std::vector<std::unique_ptr<TestWindow>> windows;
  for (int i = 0; i < count; ++i) {
    windows.push_back(
        std::make_unique<TestWindow>(WS_OVERLAPPEDWINDOW | WS_VISIBLE, L"candidate " + std::to_wstring(i)));
  }
  pump_messages();
  return windows;
}

// Fed directly in creation order, every one of window_list_capacity candidates gets TRUE and is
// stored in that same order.
TEST(ListingCapacity, ExactlyTwoHundredFiftySixCandidatesAreAllListedInOrder) {
  const auto windows = make_candidates(window_list_capacity);
  WindowList list{};
  for (const auto& window : windows) {
    ASSERT_EQ(enum_windows_proc(window->get(), reinterpret_cast<LPARAM>(&list)), TRUE);
  }
  ASSERT_EQ(list.count, window_list_capacity);
  for (int i = 0; i < window_list_capacity; ++i) EXPECT_EQ(list.handles[i], windows[i]->get());
}

// With 300 candidates plus whatever else is on the desktop, a real EnumWindows fills the list. The
// stored handles must rise in EnumWindows position, and a candidate is listed exactly when it
// comes no later than the last stored handle.
TEST(ListingCapacity, MoreThanTwoHundredFiftySixListsTheFirstInEnumWindowsOrder) {
  const auto windows = make_candidates(300);
  // A separate enumeration gives each handle a position to compare against.
  const std::vector<HWND> order = all_top_level_windows();
  WindowList list{};
  EnumWindows(enum_windows_proc, reinterpret_cast<LPARAM>(&list));
  ASSERT_EQ(list.count, window_list_capacity);

  // A handle missing from the snapshot gets order.size() and so sorts after everything in it.
  auto position = [&](HWND window) { return std::find(order.begin(), order.end(), window) - order.begin(); };
  for (int i = 1; i < list.count; ++i) {
    EXPECT_LT(position(list.handles[i - 1]), position(list.handles[i])) << "at " << i;
  }
  // Of our candidates, exactly those up to the last listed one are in the list.
  const auto last = position(list.handles[list.count - 1]);
  const HWND* begin = list.handles;
  const HWND* end = list.handles + list.count;
  int ours_listed = 0;
  for (const auto& window : windows) {
    const bool listed = std::find(begin, end, window->get()) != end;
    EXPECT_EQ(listed, position(window->get()) <= last);
    ours_listed += listed ? 1 : 0;
  }
  // At least one candidate must be listed, or the per-candidate check above could pass with none
  // of them.
  EXPECT_GT(ours_listed, 0);
}

struct SearchCase {
  const char* name;
  DWORD style;
  bool owned;
  bool child;
  bool found;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class OwnWindowSearch : public ::testing::TestWithParam<SearchCase> {};

// Unlike the listing filter, this search needs neither a caption bit nor a title. A visible window
// of the searched process that is neither owned nor a child is stored in found, and the callback
// returns FALSE to stop. Otherwise found stays null and the callback returns TRUE.
TEST_P(OwnWindowSearch, TakesTheFirstVisibleUnownedNonChildWindowOfTheProcess) {
  const SearchCase& c = GetParam();
  TestWindow base(WS_OVERLAPPEDWINDOW | WS_VISIBLE, L"base");
  // base becomes the owner of an owned popup or the parent of a child window, depending on the
  // case's style.
  const HWND parent = c.owned || c.child ? base.get() : nullptr;
  TestWindow window(c.style, L"", parent);
  ASSERT_NE(window.get(), nullptr);
  MyWindowSearch search{};
  search.process_id = GetCurrentProcessId();
  const BOOL go_on = enum_my_window_proc(window.get(), reinterpret_cast<LPARAM>(&search));
  EXPECT_EQ(go_on, c.found ? FALSE : TRUE);
  EXPECT_EQ(search.found, c.found ? window.get() : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnWindowSearch,
                         ::testing::Values(
                             // Neither a caption bit nor a title is needed.
                             SearchCase{"bare_popup", WS_POPUP | WS_VISIBLE, false, false, true},
                             SearchCase{"invisible", WS_POPUP, false, false, false},
                             SearchCase{"owned", WS_POPUP | WS_VISIBLE, true, false, false},
                             SearchCase{"child", WS_CHILD | WS_VISIBLE, false, true, false}),
                         [](const ::testing::TestParamInfo<SearchCase>& param_info) {
                           return param_info.param.name;
                         });

// With only a hidden window and a visible window it owns, a desktop-wide search finds nothing. A
// visible popup raised to the top is then found.
TEST(OwnWindowSearchOnDesktop, FindsOurTopWindowAndNothingWhenNoneQualifies) {
  MyWindowSearch search{};
  search.process_id = GetCurrentProcessId();
  {
    TestWindow hidden(WS_OVERLAPPEDWINDOW, L"hidden");
    TestWindow owned(WS_OVERLAPPEDWINDOW | WS_VISIBLE, L"owned", hidden.get());
    EnumWindows(enum_my_window_proc, reinterpret_cast<LPARAM>(&search));
    EXPECT_EQ(search.found, nullptr);
  }
  TestWindow mine(WS_POPUP | WS_VISIBLE);
  // The popup is moved to the top of the Z order without activation, so EnumWindows reaches it
  // before this process's other windows and the search stops there.
  SetWindowPos(mine.get(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // Reset so that a result from the first search cannot carry over.
  search = MyWindowSearch{};
  search.process_id = GetCurrentProcessId();
  EnumWindows(enum_my_window_proc, reinterpret_cast<LPARAM>(&search));
  EXPECT_EQ(search.found, mine.get());
}

// Relation test across two processes: the helper's windows hang off ours.
class Relation : public ::testing::Test {
 protected:
  // The windows are created once for the suite, and the helper's windows hang off own_. Teardown
  // deletes the helper first, before the windows its windows are owned by or children of.
  static void SetUpTestSuite() {
    own_ = new TestWindow(WS_OVERLAPPEDWINDOW, L"application");
    same_process_ = new TestWindow(WS_OVERLAPPEDWINDOW, L"other window of the application");
    helper_ = new HelperProcess(own_->get());
  }
  static void TearDownTestSuite() {
    delete helper_;
    delete same_process_;
    delete own_;
  }
  static TestWindow* own_;
  static TestWindow* same_process_;
  static HelperProcess* helper_;
};

TestWindow* Relation::own_ = nullptr;
TestWindow* Relation::same_process_ = nullptr;
HelperProcess* Relation::helper_ = nullptr;

TEST_F(Relation, FollowsParentOwnerAndRootOwnerChainsUpwardAndComparesProcesses) {
  ASSERT_TRUE(helper_->ready());
  const HWND own = own_->get();
  HWND dead = nullptr;
  HWND other_dead = nullptr;
  {
    TestWindow a(WS_OVERLAPPEDWINDOW, L"gone");
    TestWindow b(WS_OVERLAPPEDWINDOW, L"gone too");
    dead = a.get();
    other_dead = b.get();
  }
  // The chains are seen from another process, so a match cannot come from the process test.
  ASSERT_EQ(GetParent(helper_->window("owned_overlapped")), nullptr);
  // These assertions pin the helper's layout. owned_overlapped has no parent, so only an owner
  // walk links it to own. grandchild has no owner, so only a parent walk links it to owned_popup.
  ASSERT_EQ(GetWindow(helper_->window("grandchild"), GW_OWNER), nullptr);
  ASSERT_EQ(GetWindow(helper_->window("owned_overlapped"), GW_OWNER), own);
  struct Case {
    const char* name;
    HWND window;
    HWND own;
    int32_t belongs;
  };
  // The cases show a match when the handles are equal (even destroyed ones), when a parent or
  // owner chain leads up from window to own, or when the two windows share a process. A walk never
  // goes downward, and a null on either side gives 0.
  const Case cases[] = {
      {"same window", own, own, 1},
      {"child of ours (parent chain)", helper_->window("child"), own, 1},
      {"popup owned by ours", helper_->window("owned_popup"), own, 1},
      {"owned by an owned one (owner chain)", helper_->window("owned_by_owned"), own, 1},
      {"owned overlapped (owner chain only)", helper_->window("owned_overlapped"), own, 1},
      {"child of an owned popup", helper_->window("grandchild"), own, 1},
      {"same process", same_process_->get(), own, 1},
      {"unrelated process", helper_->window("unrelated"), own, 0},
      {"ours below the window: the walks only go up", own, helper_->window("child"), 0},
      {"ours owned by the window", own, helper_->window("owned_popup"), 0},
      {"null window", nullptr, own, 0},
      {"null own window", own, nullptr, 0},
      {"both null", nullptr, nullptr, 0},
      {"two destroyed windows", dead, other_dead, 0},
      {"destroyed own window", same_process_->get(), dead, 0},
      {"the same destroyed window", dead, dead, 1},
  };
  for (const Case& c : cases) {
    // The result is 1 when window belongs to own and 0 otherwise.
    EXPECT_EQ(is_hwnd_parent_owner_or_same_process(c.window, c.own), c.belongs) << c.name;
  }
}

// The helper's unrelated window is visible, unowned and top-level, so only the process id keeps
// the search from taking it. The callback returns TRUE and found stays null.
TEST_F(Relation, AnotherProcessWindowIsSkippedByTheOwnWindowSearch) {
  ASSERT_TRUE(helper_->ready());
  MyWindowSearch search{};
  search.process_id = GetCurrentProcessId();
  EXPECT_EQ(enum_my_window_proc(helper_->window("unrelated"), reinterpret_cast<LPARAM>(&search)), TRUE);
  EXPECT_EQ(search.found, nullptr);
}

}  // namespace
