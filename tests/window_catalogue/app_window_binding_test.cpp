// The five AppWindow natives of the shipped DLL, driven through the JNIEnv
// stand-in over real windows. The unit's own functions only give expectations.
#include "catalogue_support.h"
#include "import_patch.h"
#include "jnienv/jni_vm.h"
#include "jnienv/native_library.h"
#include "jnienv/tolo_classes.h"
#include "quorrel_tolofront_nativeinterface_AppWindow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using jnitest::kAppWindowClass;

jlong handle_of(HWND window) { return static_cast<jlong>(reinterpret_cast<intptr_t>(window)); }
HWND window_of(jlong handle) { return reinterpret_cast<HWND>(static_cast<intptr_t>(handle)); }

std::string own_exec_path() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return to_utf8(path);
}

std::vector<HWND> expected_listing() {
  WindowList list{};
  EnumWindows(enum_windows_proc, reinterpret_cast<LPARAM>(&list));
  return {list.handles, list.handles + list.count};
}

// The DLL's GetForegroundWindow, counted and, when a window is set, answered with it.
std::atomic<int> foreground_asked{0};
std::atomic<HWND> fake_foreground{nullptr};
std::atomic<bool> no_foreground{false};
using GetForegroundWindowFn = HWND(WINAPI*)();
GetForegroundWindowFn real_foreground = nullptr;

HWND WINAPI watched_foreground() {
  ++foreground_asked;
  if (no_foreground) return nullptr;
  const HWND fake = fake_foreground.load();
  return fake != nullptr ? fake : real_foreground();
}

class AppWindowNatives : public jnitest::JniTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lib.loaded()) << lib.path() << ": " << lib.error();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(init, nullptr);
    ASSERT_NE(current, nullptr);
    ASSERT_NE(release, nullptr);
    ASSERT_NE(myself, nullptr);
    ASSERT_TRUE(patch.active());
    real_foreground = reinterpret_cast<GetForegroundWindowFn>(patch.original());
    foreground_asked = 0;
    fake_foreground = nullptr;
    no_foreground = false;
    main_window.script().icons[ICON_SMALL2] = main_icon.get();
    SetWindowPos(main_window.get(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    pump_messages();
    baseline_globals = vm.global_refs();
  }

  void TearDown() override {
    fake_foreground = nullptr;
    no_foreground = false;
    JniTest::TearDown();
  }

  jclass app_window_class() { return vm.class_ref(kAppWindowClass); }

  void expect_main_window_record(jobject record, bool is_parent_me) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(vm.class_name(record), kAppWindowClass);
    EXPECT_EQ(vm.string_field(record, "wmClassName"), to_utf8(plain_window_class()));
    EXPECT_EQ(vm.string_field(record, "execPath"), own_exec_path());
    EXPECT_EQ(vm.string_field(record, "windowTitle"), "Catalogue main");
    EXPECT_EQ(window_of(vm.long_field(record, "windowHandle")), main_window.get());
    EXPECT_EQ(vm.bool_field(record, "isParentMe"), is_parent_me);
    EXPECT_EQ(static_cast<uint64_t>(vm.long_field(record, "iconHash")), main_icon_hash);
  }

  jnitest::NativeLibrary lib;
  TOLO_NATIVE_MEMBER(lib, list, Java_quorrel_tolofront_nativeinterface_AppWindow_getCurrentAppWindows);
  TOLO_NATIVE_MEMBER(lib, init, Java_quorrel_tolofront_nativeinterface_AppWindow_initGetCurrentAppWindow);
  TOLO_NATIVE_MEMBER(lib, current, Java_quorrel_tolofront_nativeinterface_AppWindow_getCurrentAppWindow);
  TOLO_NATIVE_MEMBER(lib, release,
                     Java_quorrel_tolofront_nativeinterface_AppWindow_releaseGetCurrentAppWindow);
  TOLO_NATIVE_MEMBER(lib, myself, Java_quorrel_tolofront_nativeinterface_AppWindow_getMyselfAppWindow);
  ImportPatch patch{static_cast<HMODULE>(lib.handle()), "user32.dll", "GetForegroundWindow",
                    reinterpret_cast<void*>(&watched_foreground)};

  // The negative hash shows the 64 bits arrive unchanged in a signed long.
  const Icon main_icon = Icon::color(1, 1, {0x00, 0x00, 0xFF, 0xFF});
  const uint64_t main_icon_hash = 0xEE434927DB0D1879ULL;
  TestWindow main_window{WS_OVERLAPPEDWINDOW | WS_VISIBLE, L"Catalogue main"};
  int baseline_globals = 0;
};

TEST_F(AppWindowNatives, ListingGivesOneRecordPerListedWindowInOrder) {
  TestWindow emoji(WS_OVERLAPPEDWINDOW | WS_VISIBLE, L"smile \xD83D\xDE00");
  TestWindow long_title(WS_OVERLAPPEDWINDOW | WS_VISIBLE, std::wstring(86, L'\x65E5'));
  TestWindow dialog(WS_POPUP | WS_CAPTION | WS_VISIBLE, L"owned dialog", main_window.get());
  pump_messages();
  const std::vector<HWND> expected = expected_listing();

  const jobjectArray array = vm.call(list, app_window_class());
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(vm.leaked_locals(), 0);
  // The array, one record and its three strings at most, however many records.
  EXPECT_LE(vm.peak_locals(), 5);
  EXPECT_EQ(vm.global_refs(), baseline_globals);
  ASSERT_EQ(vm.array_length(array), static_cast<jsize>(expected.size()));
  bool saw_main = false;
  bool saw_emoji = false;
  bool saw_long_title = false;
  for (jsize i = 0; i < vm.array_length(array); ++i) {
    const jobject record = vm.array_element(array, i);
    ASSERT_NE(record, nullptr) << i;
    const HWND window = window_of(vm.long_field(record, "windowHandle"));
    EXPECT_EQ(window, expected[static_cast<size_t>(i)]) << i;
    // The application's own windows are not marked in the listing.
    EXPECT_FALSE(vm.bool_field(record, "isParentMe")) << i;
    EXPECT_TRUE(vm.string_field(record, "wmClassName").has_value()) << i;
    EXPECT_TRUE(vm.string_field(record, "execPath").has_value()) << i;
    EXPECT_TRUE(vm.string_field(record, "windowTitle").has_value()) << i;
    EXPECT_NE(window, dialog.get());
    if (window == main_window.get()) {
      saw_main = true;
      expect_main_window_record(record, false);
    } else if (window == emoji.get()) {
      saw_emoji = true;
      // Modified UTF-8, which the stand-in checks: U+1F600 as its two surrogates.
      EXPECT_EQ(vm.string_field(record, "windowTitle"), "smile \xED\xA0\xBD\xED\xB8\x80");
      EXPECT_EQ(vm.long_field(record, "iconHash"), 0);
    } else if (window == long_title.get()) {
      saw_long_title = true;
      // 258 bytes do not fit: listed, with an empty title.
      EXPECT_EQ(vm.string_field(record, "windowTitle"), "");
      EXPECT_EQ(vm.string_field(record, "execPath"), own_exec_path());
    }
  }
  EXPECT_TRUE(saw_main);
  EXPECT_TRUE(saw_emoji);
  EXPECT_TRUE(saw_long_title);
}

TEST_F(AppWindowNatives, AWindowThatVanishesWhileBeingDescribedStillGivesARecord) {
  TestWindow vanishing(WS_OVERLAPPEDWINDOW | WS_VISIBLE, L"vanishing");
  TestWindow after(WS_OVERLAPPEDWINDOW | WS_VISIBLE, L"after");
  // The listing's title probe is the first WM_GETTEXT; the window goes during the second.
  vanishing.script().destroy_at_get_text = 2;
  const HWND gone = vanishing.get();
  pump_messages();
  const std::vector<HWND> expected = expected_listing();
  vanishing.script().get_text_calls = 0;

  const jobjectArray array = vm.call(list, app_window_class());
  ASSERT_NE(array, nullptr);
  EXPECT_FALSE(IsWindow(gone));
  ASSERT_EQ(vm.array_length(array), static_cast<jsize>(expected.size()));
  bool saw_gone = false;
  bool saw_after = false;
  for (jsize i = 0; i < vm.array_length(array); ++i) {
    const jobject record = vm.array_element(array, i);
    ASSERT_NE(record, nullptr);
    const HWND window = window_of(vm.long_field(record, "windowHandle"));
    if (window == gone) {
      saw_gone = true;
      EXPECT_EQ(vm.string_field(record, "wmClassName"), to_utf8(plain_window_class()));
      EXPECT_EQ(vm.string_field(record, "execPath"), own_exec_path());
      EXPECT_EQ(vm.string_field(record, "windowTitle"), "");
      EXPECT_EQ(vm.long_field(record, "iconHash"), 0);
    }
    if (window == after.get()) {
      saw_after = true;
      EXPECT_EQ(vm.string_field(record, "windowTitle"), "after");
    }
  }
  EXPECT_TRUE(saw_gone);
  EXPECT_TRUE(saw_after);
}

TEST_F(AppWindowNatives, MissingIsParentMeStillBuildsRecords) {
  vm.remove_field(kAppWindowClass, "isParentMe");
  const jobjectArray array = vm.call(list, app_window_class());
  ASSERT_NE(array, nullptr);
  EXPECT_FALSE(vm.exception_pending());
  ASSERT_GT(vm.array_length(array), 0);
  const jobject own = vm.call(myself, app_window_class());
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(vm.exception_pending());
  EXPECT_THAT(vm.field_writes(own), ::testing::Not(::testing::Contains("isParentMe")));
  EXPECT_THAT(vm.field_writes(own), ::testing::IsSupersetOf({"wmClassName", "execPath", "windowHandle",
                                                             "windowTitle", "iconHash"}));
  const jlong tracker = vm.call(init, app_window_class());
  ASSERT_NE(tracker, 0);
  EXPECT_FALSE(vm.exception_pending());
  vm.call(release, app_window_class(), tracker);
  EXPECT_EQ(vm.global_refs(), baseline_globals);
}

struct Missing {
  const char* name;
  const char* field;        // removed field, or null
  const char* constructor;  // removed constructor, or null
  bool whole_class;
  const char* error;
};

void PrintTo(const Missing& m, std::ostream* os) { *os << m.name; }

class MissingMember : public AppWindowNatives, public ::testing::WithParamInterface<Missing> {};

TEST_P(MissingMember, FailsEveryLookingNativeWithTheErrorLeftPending) {
  const Missing& m = GetParam();
  if (m.field != nullptr) vm.remove_field(kAppWindowClass, m.field);
  if (m.constructor != nullptr) vm.remove_constructor(kAppWindowClass, m.constructor);
  if (m.whole_class) vm.remove_class(kAppWindowClass);

  EXPECT_EQ(vm.call(list, nullptr), nullptr);
  EXPECT_EQ(vm.pending_exception(), m.error);
  vm.clear_exception();
  EXPECT_EQ(vm.call(init, nullptr), 0);
  EXPECT_EQ(vm.pending_exception(), m.error);
  vm.clear_exception();
  EXPECT_EQ(vm.call(myself, nullptr), nullptr);
  EXPECT_EQ(vm.pending_exception(), m.error);
  vm.clear_exception();
  EXPECT_EQ(vm.global_refs(), baseline_globals);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingMember,
    ::testing::Values(Missing{"wmClassName", "wmClassName", nullptr, false, "java/lang/NoSuchFieldError"},
                      Missing{"execPath", "execPath", nullptr, false, "java/lang/NoSuchFieldError"},
                      Missing{"windowHandle", "windowHandle", nullptr, false, "java/lang/NoSuchFieldError"},
                      Missing{"windowTitle", "windowTitle", nullptr, false, "java/lang/NoSuchFieldError"},
                      Missing{"iconHash", "iconHash", nullptr, false, "java/lang/NoSuchFieldError"},
                      Missing{"constructor", nullptr, "()V", false, "java/lang/NoSuchMethodError"},
                      Missing{"class", nullptr, nullptr, true, "java/lang/NoClassDefFoundError"}),
    [](const ::testing::TestParamInfo<Missing>& param_info) { return param_info.param.name; });

struct Failure {
  const char* name;
  jnitest::Op op;
  int after;
  const char* error;  // "" when JNI raises nothing
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class FailingJni : public AppWindowNatives, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailingJni, ListingReturnsNullAndReleasesEverything) {
  const Failure& f = GetParam();
  TestWindow second(WS_OVERLAPPEDWINDOW | WS_VISIBLE, L"second");
  pump_messages();
  ASSERT_GE(expected_listing().size(), 2u);
  vm.fail(f.op, 1, f.after);
  EXPECT_EQ(vm.call(list, nullptr), nullptr);
  EXPECT_EQ(vm.pending_exception(), f.error);
  EXPECT_EQ(vm.leaked_locals(), 0);
  EXPECT_EQ(vm.global_refs(), baseline_globals);
  vm.clear_exception();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingJni,
    ::testing::Values(
        Failure{"FindClass", jnitest::Op::FindClass, 0, "java/lang/NoClassDefFoundError"},
        Failure{"NewGlobalRef", jnitest::Op::NewGlobalRef, 0, ""},
        Failure{"NewObjectArray", jnitest::Op::NewObjectArray, 0, "java/lang/OutOfMemoryError"},
        Failure{"SecondNewObject", jnitest::Op::NewObject, 1, "java/lang/OutOfMemoryError"},
        Failure{"FirstNewStringUTF", jnitest::Op::NewStringUTF, 0, "java/lang/OutOfMemoryError"},
        Failure{"FifthNewStringUTF", jnitest::Op::NewStringUTF, 4, "java/lang/OutOfMemoryError"}),
    [](const ::testing::TestParamInfo<Failure>& param_info) { return param_info.param.name; });

TEST_F(AppWindowNatives, FailuresWhileDescribingOneWindowLeaveTheErrorPending) {
  const jlong tracker = vm.call(init, nullptr);
  ASSERT_NE(tracker, 0);
  SetForegroundWindow(main_window.get());
  pump_messages();
  vm.fail(jnitest::Op::NewStringUTF, 1, 2);
  EXPECT_EQ(vm.call(current, nullptr, tracker, handle_of(main_window.get())), nullptr);
  EXPECT_EQ(vm.pending_exception(), "java/lang/OutOfMemoryError");
  EXPECT_EQ(vm.leaked_locals(), 0);
  vm.clear_exception();
  vm.fail(jnitest::Op::NewObject);
  EXPECT_EQ(vm.call(myself, nullptr), nullptr);
  EXPECT_EQ(vm.pending_exception(), "java/lang/OutOfMemoryError");
  vm.clear_exception();
  vm.fail(jnitest::Op::NewGlobalRef);
  EXPECT_EQ(vm.call(init, nullptr), 0);
  EXPECT_FALSE(vm.exception_pending());
  vm.call(release, nullptr, tracker);
  EXPECT_EQ(vm.global_refs(), baseline_globals);
}

TEST_F(AppWindowNatives, MyselfIsTheFirstQualifyingWindowOfTheProcess) {
  MyWindowSearch search{};
  search.process_id = GetCurrentProcessId();
  EnumWindows(enum_my_window_proc, reinterpret_cast<LPARAM>(&search));
  ASSERT_EQ(search.found, main_window.get());
  const jobject own = vm.call(myself, nullptr);
  expect_main_window_record(own, true);
  EXPECT_EQ(vm.leaked_locals(), 0);
  EXPECT_EQ(vm.global_refs(), baseline_globals);
}

TEST_F(AppWindowNatives, MyselfIsNullWithoutAQualifyingWindowAndAsksJavaNothing) {
  main_window.destroy();
  TestWindow hidden(WS_OVERLAPPEDWINDOW, L"hidden");
  const size_t jni_calls = vm.call_log().size();
  EXPECT_EQ(vm.call(myself, nullptr), nullptr);
  EXPECT_FALSE(vm.exception_pending());
  EXPECT_EQ(vm.call_log().size(), jni_calls);
}

TEST_F(AppWindowNatives, ListingWithoutCandidatesIsAnArrayNotNull) {
  main_window.destroy();
  const std::vector<HWND> expected = expected_listing();
  const jobjectArray array = vm.call(list, nullptr);
  ASSERT_NE(array, nullptr);
  // On the test desktop nothing else qualifies, so this is the empty array.
  EXPECT_EQ(vm.array_length(array), static_cast<jsize>(expected.size()));
  EXPECT_EQ(vm.global_refs(), baseline_globals);
}

TEST_F(AppWindowNatives, NoForegroundWindowGivesNull) {
  const jlong tracker = vm.call(init, nullptr);
  ASSERT_NE(tracker, 0);
  no_foreground = true;
  const size_t jni_calls = vm.call_log().size();
  EXPECT_EQ(vm.call(current, nullptr, tracker, handle_of(main_window.get())), nullptr);
  EXPECT_EQ(foreground_asked, 1);
  EXPECT_EQ(vm.call_log().size(), jni_calls);
  EXPECT_FALSE(vm.exception_pending());
  vm.call(release, nullptr, tracker);
}

TEST_F(AppWindowNatives, TrackerZeroDoesNothing) {
  const size_t jni_calls = vm.call_log().size();
  EXPECT_EQ(vm.call(current, nullptr, jlong{0}, handle_of(main_window.get())), nullptr);
  EXPECT_EQ(foreground_asked, 0);
  vm.call(release, nullptr, jlong{0});
  EXPECT_EQ(vm.call_log().size(), jni_calls);
  EXPECT_FALSE(vm.exception_pending());
}

TEST_F(AppWindowNatives, TrackerDescribesTheForegroundWindowAndWhetherItIsOurs) {
  const jlong tracker = vm.call(init, nullptr);
  ASSERT_NE(tracker, 0);
  EXPECT_EQ(vm.global_refs(), baseline_globals + 1);

  ASSERT_TRUE(SetForegroundWindow(main_window.get()));
  pump_messages();
  jobject record = vm.call(current, nullptr, tracker, handle_of(main_window.get()));
  EXPECT_GT(foreground_asked, 0);
  expect_main_window_record(record, true);
  EXPECT_EQ(vm.leaked_locals(), 0);

  // Without an own window nothing is ours.
  record = vm.call(current, nullptr, tracker, jlong{0});
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(vm.bool_field(record, "isParentMe"));

  // An owned dialog is described although the listing skips it, and it is ours.
  TestWindow dialog(WS_POPUP | WS_CAPTION | WS_VISIBLE, L"dialog", main_window.get());
  ASSERT_TRUE(SetForegroundWindow(dialog.get()));
  pump_messages();
  record = vm.call(current, nullptr, tracker, handle_of(main_window.get()));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(window_of(vm.long_field(record, "windowHandle")), dialog.get());
  EXPECT_EQ(vm.string_field(record, "windowTitle"), "dialog");
  EXPECT_TRUE(vm.bool_field(record, "isParentMe"));

  vm.call(release, nullptr, tracker);
  EXPECT_EQ(vm.global_refs(), baseline_globals);
}

TEST_F(AppWindowNatives, TrackerJudgesOtherProcessesWindowsByOwnership) {
  HelperProcess helper(main_window.get());
  ASSERT_TRUE(helper.ready());
  const jlong tracker = vm.call(init, nullptr);
  ASSERT_NE(tracker, 0);
  struct Case {
    const char* name;
    HWND foreground;
    bool ours;
  };
  const Case cases[] = {
      {"unrelated window of another process", helper.window("unrelated"), false},
      {"another process's dialog owned by our window", helper.window("owned_popup"), true},
  };
  for (const Case& c : cases) {
    fake_foreground = c.foreground;
    const jobject record = vm.call(current, nullptr, tracker, handle_of(main_window.get()));
    ASSERT_NE(record, nullptr) << c.name;
    EXPECT_EQ(window_of(vm.long_field(record, "windowHandle")), c.foreground) << c.name;
    EXPECT_EQ(vm.bool_field(record, "isParentMe"), c.ours) << c.name;
    EXPECT_EQ(vm.string_field(record, "execPath"), to_utf8(helper.path())) << c.name;
  }
  fake_foreground = nullptr;
  vm.call(release, nullptr, tracker);
}

TEST_F(AppWindowNatives, TrackerKeepsTheFirstIconHashOfAWindowAndSurvivesItsEnd) {
  const Icon first = Icon::color(1, 1, {1, 2, 3, 4});
  const Icon second = Icon::color(1, 1, {5, 6, 7, 8});
  auto window = std::make_unique<TestWindow>(WS_OVERLAPPEDWINDOW | WS_VISIBLE, L"polled");
  window->script().icons[ICON_SMALL2] = first.get();
  const HWND polled = window->get();
  const jlong tracker = vm.call(init, nullptr);
  ASSERT_NE(tracker, 0);
  fake_foreground = polled;

  jobject record = vm.call(current, nullptr, tracker, handle_of(main_window.get()));
  ASSERT_NE(record, nullptr);
  const jlong hash = vm.long_field(record, "iconHash");
  EXPECT_EQ(static_cast<uint64_t>(hash), expected_icon_hash(1, 1, {1, 2, 3, 4}));
  const int asked = window->script().get_icon_calls;
  window->script().icons[ICON_SMALL2] = second.get();
  record = vm.call(current, nullptr, tracker, handle_of(main_window.get()));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(vm.long_field(record, "iconHash"), hash);
  EXPECT_EQ(window->script().get_icon_calls, asked);

  // Gone between two polls: empty facts, the cached hash, and no longer ours.
  window.reset();
  record = vm.call(current, nullptr, tracker, handle_of(main_window.get()));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(window_of(vm.long_field(record, "windowHandle")), polled);
  EXPECT_EQ(vm.string_field(record, "wmClassName"), "");
  EXPECT_EQ(vm.string_field(record, "execPath"), "");
  EXPECT_EQ(vm.string_field(record, "windowTitle"), "");
  EXPECT_EQ(vm.long_field(record, "iconHash"), hash);
  EXPECT_FALSE(vm.bool_field(record, "isParentMe"));

  // Our own window gone as well: nothing is ours any more.
  TestWindow other(WS_OVERLAPPEDWINDOW | WS_VISIBLE, L"other");
  fake_foreground = other.get();
  const jlong own = handle_of(main_window.get());
  main_window.destroy();
  record = vm.call(current, nullptr, tracker, own);
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(vm.bool_field(record, "isParentMe"));
  fake_foreground = nullptr;
  vm.call(release, nullptr, tracker);
}

}  // namespace
