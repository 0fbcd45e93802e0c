// Key names to virtual keys, and the keyboard input as a low-level hook sees it.
#include "zelk_key_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input_probe.h"

namespace {

using input_probe::key_down;
using input_probe::key_up;
using input_probe::KeyboardHook;
using input_probe::KeyEvent;

struct NameCase {
  const char* name;
  uint16_t vk;
};

TEST(KeynameToVk, EveryRule) {
  const NameCase cases[] = {
      // null and empty
      {nullptr, 0},
      {"", 0},
      // one byte: letters of both cases, main-block digits, nothing else
      {"a", 0x41},
      {"A", 0x41},
      {"z", 0x5A},
      {"Z", 0x5A},
      {"m", 0x4D},
      {"0", 0x30},
      {"7", 0x37},
      {"9", 0x39},
      {"f", 0x46},
      {"F", 0x46},
      {"+", 0},
      {",", 0},
      {" ", 0},
      {"@", 0},
      {"[", 0},
      {"`", 0},
      {"{", 0},
      {"\x80", 0},
      {"\xC3", 0},
      {"ab", 0},
      {"A ", 0},
      // function keys
      {"F1", 0x70},
      {"f5", 0x74},
      {"F5", 0x74},
      {"F05", 0x74},
      {"F12", 0x7B},
      {"F24", 0x87},
      {"f24", 0x87},
      {"F1x", 0x70},
      {"F2 ", 0x71},
      {"F0", 0},
      {"F00", 0},
      {"F25", 0},
      {"F99", 0},
      {"F4294967297", 0},  // no wrap-around to F1
      {"F99999999999999999999", 0},
      {"F-1", 0},
      {"F+5", 0},
      {"Fx", 0},
      {"G5", 0},
      // named keys, any ASCII case
      {"ENTER", 0x0D},
      {"enter", 0x0D},
      {"Enter", 0x0D},
      {"ESC", 0x1B},
      {"escape", 0x1B},
      {"Escape", 0x1B},
      {"TAB", 0x09},
      {"space", 0x20},
      {"BackSpace", 0x08},
      {"DELETE", 0x2E},
      {"insert", 0x2D},
      {"Home", 0x24},
      {"END", 0x23},
      {"Page_Up", 0x21},
      {"page_down", 0x22},
      {"LEFT", 0x25},
      {"right", 0x27},
      {"Up", 0x26},
      {"dOWN", 0x28},
      {"PRINT_SCREEN", 0x2C},
      {"pause", 0x13},
      {"PLUS", 0xBB},
      {"minus", 0xBD},
      {"Comma", 0xBC},
      {"PERIOD", 0xBE},
      {"slash", 0xBF},
      {"BACKSLASH", 0xDC},
      {"SemiColon", 0xBA},
      {"QUOTE", 0xDE},
      {"open_bracket", 0xDB},
      {"CLOSE_BRACKET", 0xDD},
      {"Back_Quote", 0xC0},
      // near misses
      {"ENTER ", 0},
      {"ENTE", 0},
      {"ENTERX", 0},
      {"PAGEUP", 0},
      {"PAGE UP", 0},
      {"RETURN", 0},
      {"\xC5NTER", 0},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(keyname_to_vk(c.name), c.vk) << (c.name ? c.name : "(null)");
  }
}

class KeySenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hook.installed());
    hook.take_until_marker();
  }
  KeyboardHook hook;
};

TEST_F(KeySenderTest, ChordPressesModifiersInOrderAndReleasesThemInReverse) {
  send_key_chord(keyname_to_vk("A"), 1, 1, 0, 0);
  const std::vector<KeyEvent> seen = hook.take_until_marker();
  ASSERT_EQ(seen.size(), 6u) << ::testing::PrintToString(seen);
  const DWORD order[] = {VK_SHIFT, VK_CONTROL, 0x41, 0x41, VK_CONTROL, VK_SHIFT};
  const bool up[] = {false, false, false, true, true, true};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].vk, order[i]);
    EXPECT_EQ((seen[i].flags & LLKHF_UP) != 0, up[i]);
    EXPECT_NE(seen[i].flags & LLKHF_INJECTED, 0u);
    EXPECT_EQ(seen[i].flags & LLKHF_EXTENDED, 0u);
    EXPECT_EQ(seen[i].extra, 0u);
  }
}

TEST_F(KeySenderTest, EveryModifierWithAFunctionKey) {
  send_key_chord(keyname_to_vk("f5"), 7, -1, 1, 1);  // any nonzero flag holds
  std::vector<DWORD> order;
  for (const KeyEvent& event : hook.take_until_marker()) {
    order.push_back(event.vk | ((event.flags & LLKHF_UP) ? 0x100u : 0u));
  }
  EXPECT_EQ(order, (std::vector<DWORD>{0x10, 0x11, 0x12, 0x5B, 0x74, 0x174, 0x15B, 0x112, 0x111, 0x110}));
}

TEST_F(KeySenderTest, EachModifierAloneIsTheOnlyOneHeld) {
  struct Case {
    int32_t shift, ctrl, alt, win;
    DWORD modifier;
  };
  for (const Case& c : {Case{1, 0, 0, 0, VK_SHIFT}, Case{0, 1, 0, 0, VK_CONTROL}, Case{0, 0, 1, 0, VK_MENU},
                        Case{0, 0, 0, 1, VK_LWIN}}) {
    SCOPED_TRACE(c.modifier);
    send_key_chord(0x37, c.shift, c.ctrl, c.alt, c.win);
    std::vector<DWORD> order;
    for (const KeyEvent& event : hook.take_until_marker()) {
      order.push_back(event.vk | ((event.flags & LLKHF_UP) ? 0x100u : 0u));
    }
    EXPECT_EQ(order, (std::vector<DWORD>{c.modifier, 0x37, 0x137, c.modifier | 0x100}));
  }
}

TEST_F(KeySenderTest, NavigationKeysCarryNoExtendedFlag) {
  for (const char* name :
       {"LEFT", "RIGHT", "UP", "DOWN", "INSERT", "DELETE", "HOME", "END", "PAGE_UP", "PAGE_DOWN", "ENTER"}) {
    SCOPED_TRACE(name);
    const uint16_t vk = keyname_to_vk(name);
    send_key_chord(vk, 0, 0, 0, 0);
    EXPECT_EQ(hook.take_until_marker(), (std::vector<KeyEvent>{key_down(vk), key_up(vk)}));
  }
}

TEST_F(KeySenderTest, NoKeyMeansNoEventsNotEvenModifiers) {
  send_key_chord(keyname_to_vk("NO_SUCH_KEY"), 1, 1, 1, 1);
  EXPECT_TRUE(hook.take_until_marker().empty());
}

TEST_F(KeySenderTest, SendVkIsOnePressOrOneRelease) {
  send_vk(VK_F7, 1);
  send_vk(VK_F7, 0);
  send_vk(VK_F8, 5);
  send_vk(VK_F8, 0);
  EXPECT_EQ(hook.take_until_marker(),
            (std::vector<KeyEvent>{key_down(VK_F7), key_up(VK_F7), key_down(VK_F8), key_up(VK_F8)}));
}

// A stand-in for SendInput that models its documented partial result: the events
// are inserted in order, and the call returns how many were inserted before it was
// refused. It passes the first `accept_limit` events of each call to the real
// SendInput and reports that number; every call is recorded.
UINT accept_limit = 0;
std::vector<UINT> calls_seen;
UINT WINAPI refusing_send_input(UINT count, LPINPUT inputs, int size) {
  calls_seen.push_back(count);
  const UINT accepted = count < accept_limit ? count : accept_limit;
  return accepted == 0 ? 0 : SendInput(accepted, inputs, size);
}

// Key events as vk | 0x100 for a release.
std::vector<DWORD> codes(const std::vector<KeyEvent>& events) {
  std::vector<DWORD> out;
  for (const KeyEvent& event : events) out.push_back(event.vk | ((event.flags & LLKHF_UP) ? 0x100u : 0u));
  return out;
}

TEST_F(KeySenderTest, AChordIsOneSendInputCall) {
  calls_seen.clear();
  accept_limit = 100;
  send_key_chord_through(refusing_send_input, keyname_to_vk("A"), 1, 1, 1, 0);
  EXPECT_EQ(calls_seen, (std::vector<UINT>{8}));
  EXPECT_EQ(codes(hook.take_until_marker()),
            (std::vector<DWORD>{0x10, 0x11, 0x12, 0x41, 0x141, 0x112, 0x111, 0x110}));
}

TEST_F(KeySenderTest, AChordRefusedPartWayReleasesEveryKeyThatWentDown) {
  // Shift+Ctrl+A is Shift, Ctrl, A down, A, Ctrl, Shift up; refused after each prefix.
  struct Case {
    UINT accepted;
    std::vector<DWORD> seen;  // the accepted events, then the releases sent after them
    std::vector<UINT> calls;
  };
  const Case cases[] = {
      {0, {}, {6}},
      {1, {0x10, 0x110}, {6, 1}},
      {2, {0x10, 0x11, 0x111, 0x110}, {6, 2}},
      {3, {0x10, 0x11, 0x41, 0x141, 0x111, 0x110}, {6, 3}},
      {4, {0x10, 0x11, 0x41, 0x141, 0x111, 0x110}, {6, 2}},
      {5, {0x10, 0x11, 0x41, 0x141, 0x111, 0x110}, {6, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accepted);
    calls_seen.clear();
    accept_limit = c.accepted;
    send_key_chord_through(refusing_send_input, keyname_to_vk("A"), 1, 1, 0, 0);
    EXPECT_EQ(calls_seen, c.calls);
    EXPECT_EQ(codes(hook.take_until_marker()), c.seen);
  }
}

TEST_F(KeySenderTest, BurstsKeepTheirOrder) {
  const char* names[] = {"A", "7", "F5", "ENTER", "LEFT", "COMMA"};
  std::vector<KeyEvent> expected;
  for (int i = 0; i < 3000; ++i) {
    const uint16_t vk = keyname_to_vk(names[i % 6]);
    send_key_chord(vk, 0, 0, 0, 0);
    expected.push_back(key_down(vk));
    expected.push_back(key_up(vk));
  }
  EXPECT_EQ(hook.take_until_marker(), expected);
}

}  // namespace
