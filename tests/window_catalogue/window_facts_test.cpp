// Text conversion for Java and the three facts of a window.
#include "catalogue_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Modified UTF-8 of one UTF-16 unit, spelled out.
const std::string emoji_bytes = "\xED\xA0\xBD\xED\xB8\x80";  // U+1F600 as its two surrogates

std::wstring repeat(const std::wstring& text, int times) {
  std::wstring out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct ConversionCase {
  const char* name;
  std::wstring text;
  int32_t out_size;
  int32_t result;
  std::string bytes;
};

// Each UTF-16 unit is encoded on its own, so a surrogate pair becomes two 3-byte sequences and
// lone surrogates are kept. Because the buffer starts filled with 'X', the expected string shows
// where the terminator landed. A failing case must hold an empty string, never a cut prefix.
TEST(Utf16ToUtf8, EncodesEachUnitAsJavaDoesAndNeverTruncates) {
  // out_size counts the terminator: "abc" fits in 4 bytes but not in 3. A surrogate pair needs 6
  // bytes plus the terminator, so 7 fits and 6 fails.
  const ConversionCase cases[] = {
      {"ascii", L"abc", 8, 0, "abc"},
      {"empty", L"", 1, 0, ""},
      {"exact fit", L"abc", 4, 0, "abc"},
      {"one byte short", L"abc", 3, -1, ""},
      {"unit boundaries", L"\x7F\x80\x7FF\x800\xFFFF", 16, 0, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"bmp text is standard utf-8",
       L"Gr\xFC\xDF"
       L"e \x65E5\x672C",
       32, 0,
       to_utf8(L"Gr\xFC\xDF"
               L"e \x65E5\x672C")},
      {"surrogate pair as two units",
       L"a\xD83D\xDE00"
       L"b",
       16, 0, "a" + emoji_bytes + "b"},
      {"surrogate pair needs six bytes", L"\xD83D\xDE00", 6, -1, ""},
      {"surrogate pair exact fit", L"\xD83D\xDE00", 7, 0, emoji_bytes},
      {"lone high surrogate kept", L"x\xD83D", 8, 0, "x\xED\xA0\xBD"},
      {"lone low surrogate kept", L"\xDE00y", 8, 0, "\xED\xB8\x80y"},
  };
  for (const ConversionCase& c : cases) {
    char out[64];
    std::memset(out, 'X', sizeof out);
    // 0 means the text was written whole; -1 means it did not fit.
    EXPECT_EQ(utf16_to_utf8(c.text.c_str(), out, c.out_size), c.result) << c.name;
    EXPECT_EQ(std::string(out), c.bytes) << c.name;
  }
}

// A null source, a null buffer, or a zero or negative size returns -1. The checks show the buffer
// keeps its old text, so not even a terminator is written.
TEST(Utf16ToUtf8, RejectsMissingBuffersWithoutWriting) {
  char out[8] = "keep";
  EXPECT_EQ(utf16_to_utf8(nullptr, out, sizeof out), -1);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(utf16_to_utf8(L"abc", nullptr, 8), -1);
  EXPECT_EQ(utf16_to_utf8(L"abc", out, 0), -1);
  EXPECT_EQ(utf16_to_utf8(L"abc", out, -5), -1);
  EXPECT_STREQ(out, "keep");
}

struct TitleCase {
  const char* name;
  std::wstring title;
  int32_t result;
  std::string text;
};

// The buffer is title_size bytes, 256 by the comment below, including the terminator. 85 CJK
// characters take 255 bytes and fit, while 86 take 258 and fail. An empty title also counts as a
// failure.
TEST(WindowTitle, IsReadUpTo255UnitsAndComesOutWholeOrEmpty) {
  const TitleCase cases[] = {
      {"plain", L"Hello", 0, "Hello"},
      {"non-ascii",
       L"Gr\xFC\xDF"
       L"e \x65E5\x672C",
       0,
       to_utf8(L"Gr\xFC\xDF"
               L"e \x65E5\x672C")},
      {"cut to 255 units by the system", repeat(L"a", 300), 0, repeat("a", 255)},
      {"255 bytes fit", repeat(L"\x65E5", 85), 0, to_utf8(repeat(L"\x65E5", 85))},
      {"256 bytes do not fit", repeat(L"\x65E5", 86), -1, ""},
      {"emoji as surrogates", L"smile \xD83D\xDE00", 0, "smile " + emoji_bytes},
      // A pair takes 6 bytes: 42 fit in 256 bytes, 43 do not.
      {"42 emoji fit", repeat(L"\xD83D\xDE00", 42), 0, repeat(emoji_bytes, 42)},
      {"43 emoji do not fit", repeat(L"\xD83D\xDE00", 43), -1, ""},
      {"empty title", L"", -1, ""},
  };
  for (const TitleCase& c : cases) {
    TestWindow window(WS_OVERLAPPEDWINDOW, c.title);
    // out is sized to title_size, the same size passed to the call.
    char out[title_size];
    std::memset(out, 'X', sizeof out);
    EXPECT_EQ(get_window_title_from_hwnd(window.get(), out, title_size), c.result) << c.name;
    EXPECT_EQ(std::string(out), c.text) << c.name;
  }
}

// A zero or negative size fails without touching the buffer, and a null buffer fails even with
// room given.
TEST(WindowTitle, WritesNothingWithoutRoomAndFailsOnNullBuffer) {
  TestWindow window(WS_OVERLAPPEDWINDOW, L"title");
  char out[4] = "abc";
  EXPECT_EQ(get_window_title_from_hwnd(window.get(), out, 0), -1);
  EXPECT_EQ(get_window_title_from_hwnd(window.get(), out, -1), -1);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(get_window_title_from_hwnd(window.get(), nullptr, 256), -1);
}

// The registered class name contains non-ASCII characters, and the name read back must be their
// standard UTF-8 form.
TEST(ClassName, ComesAsUtf8) {
  const wchar_t* name = register_icon_class(
      L"Zelk Gr\xFC\xDF"
      L"e \x65E5\x672C",
      nullptr, nullptr);
  ASSERT_NE(name, nullptr);
  TestWindow window(WS_OVERLAPPEDWINDOW, L"t", nullptr, 0, name);
  char out[class_name_size];
  EXPECT_EQ(get_class_name_from_hwnd(window.get(), out, class_name_size), 0);
  EXPECT_EQ(std::string(out), to_utf8(name));
}

// The path must match this test's own module file name.
TEST(ExecPath, IsThePathOfTheOwningProcessImage) {
  TestWindow window(WS_OVERLAPPEDWINDOW, L"t");
  wchar_t own_path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, own_path, MAX_PATH);
  char out[exec_path_size];
  EXPECT_EQ(get_exec_path_from_hwnd(window.get(), out, exec_path_size), 0);
  EXPECT_EQ(std::string(out), to_utf8(own_path));
  // Without room for the path the text is empty, not cut.
  EXPECT_EQ(get_exec_path_from_hwnd(window.get(), out, 8), -1);
  // On failure the buffer holds an empty string, not a cut path.
  EXPECT_STREQ(out, "");
}

// The window belongs to the helper process, so the path must be the helper executable's, not this
// test's.
TEST(ExecPath, OfAnotherProcessWindow) {
  TestWindow owner(WS_OVERLAPPEDWINDOW, L"owner");
  HelperProcess helper(owner.get());
  ASSERT_TRUE(helper.ready());
  char out[exec_path_size];
  EXPECT_EQ(get_exec_path_from_hwnd(helper.window("unrelated"), out, exec_path_size), 0);
  EXPECT_EQ(std::string(out), to_utf8(helper.path()));
  // The other facts come across the process boundary as well.
  EXPECT_EQ(get_class_name_from_hwnd(helper.window("unrelated"), out, class_name_size), 0);
  EXPECT_STREQ(out, "ZelkCatalogueHelper");
  EXPECT_EQ(get_window_title_from_hwnd(helper.window("unrelated"), out, title_size), 0);
  EXPECT_EQ(std::string(out), to_utf8(L"helper unrelated \x2713"));
}

// After the TestWindow destructor the handle is stale. Each fact must fail with -1 yet still leave
// an empty string, which the 'X' fill makes visible.
TEST(Facts, OfADestroyedWindowAreEmptyFailures) {
  HWND gone = nullptr;
  {
    TestWindow window(WS_OVERLAPPEDWINDOW, L"short-lived");
    gone = window.get();
  }
  char out[exec_path_size];
  std::memset(out, 'X', sizeof out);
  EXPECT_EQ(get_class_name_from_hwnd(gone, out, class_name_size), -1);
  EXPECT_STREQ(out, "");
  std::memset(out, 'X', sizeof out);
  EXPECT_EQ(get_window_title_from_hwnd(gone, out, title_size), -1);
  EXPECT_STREQ(out, "");
  std::memset(out, 'X', sizeof out);
  EXPECT_EQ(get_exec_path_from_hwnd(gone, out, exec_path_size), -1);
  EXPECT_STREQ(out, "");
}

}  // namespace
