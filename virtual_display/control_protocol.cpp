#include "control_protocol.h"

#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings.h"
#include "virtual_bus.h"

namespace tolo::vusb {

namespace {

constexpr int default_drag_steps = 8;
// The host's HID layer keeps a short queue of reports; a longer drag would lose its start there.
constexpr int max_drag_steps = 24;

struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int parse_id(const std::vector<std::string_view>& words, size_t at) {
  if (words.size() <= at) throw Refusal("missing device id");
  int id = 0;
  std::string_view w = words[at];
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), id);
  if (ec != std::errc() || end != w.data() + w.size())
    throw Refusal("bad device id '" + std::string(w) + "'");
  return id;
}

int parse_int(const std::vector<std::string_view>& words, size_t at, const char* what) {
  if (words.size() <= at) throw Refusal(std::string("missing ") + what);
  int value = 0;
  std::string_view w = words[at];
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), value);
  if (ec != std::errc() || end != w.data() + w.size())
    throw Refusal(std::string("bad ") + what + " '" + std::string(w) + "'");
  return value;
}

// Down at the first pixel, steps moves to the last, up there: steps + 2 reports.
void drag(VirtualBus& bus, int id, int x1, int y1, int x2, int y2, int steps) {
  auto between = [steps](int a, int b, int i) {
    const long span = long(b - a) * i;
    return a + int((span >= 0 ? span + steps / 2 : span - steps / 2) / steps);
  };
  for (int i = 0; i <= steps; ++i) bus.touch_pixel(id, true, between(x1, x2, i), between(y1, y2, i));
  bus.touch_pixel(id, false, x2, y2);
}

// "interface=<n>" among the trailing words, 0 when absent.
int parse_interface(const std::vector<std::string_view>& words, size_t from) {
  int number = 0;
  for (size_t i = from; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.substr(0, 10) != "interface=") throw Refusal("unexpected '" + std::string(w) + "'");
    w.remove_prefix(10);
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), number);
    if (ec != std::errc() || end != w.data() + w.size()) throw Refusal("bad interface number");
  }
  return number;
}

std::vector<uint8_t> parse_hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) throw Refusal("hex bytes come in pairs of digits");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) throw Refusal("bad hex digit in '" + std::string(text) + "'");
    bytes.push_back(uint8_t(hi << 4 | lo));
  }
  return bytes;
}

// The rest of the line after the first n words.
std::string_view rest_after(std::string_view line, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    at = line.find_first_not_of(" \t", at);
    at = line.find_first_of(" \t", at);
    if (at == std::string_view::npos) return {};
  }
  return line.substr(at);
}

std::string describe_frame(const FrameInfo& f) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x", f.crc32);
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.6f", f.ratio);
  return "count=" + std::to_string(f.count) + " width=" + std::to_string(f.width) +
         " height=" + std::to_string(f.height) + " transfer=" + std::to_string(f.transfer_length) +
         " payload=" + std::to_string(f.payload_length) + " scrambled=" + std::to_string(int(f.scrambled)) +
         " compressed=" + std::to_string(int(f.compressed)) + " ratio=" + ratio +
         " status=" + (f.ok ? "ok" : "error") + " crc32=" + crc + " reason=" + percent_encode(f.reason);
}

std::string execute(VirtualBus& bus, std::string_view line) {
  std::vector<std::string_view> words = split_words(line, " \t");
  if (words.empty()) throw Refusal("empty command");
  std::string_view command = words[0];
  if (command == "add") {
    return "ok " + std::to_string(bus.add_display(rest_after(line, 1))) + "\n";
  }
  if (command == "set") {
    bus.configure(parse_id(words, 1), rest_after(line, 2));
    return "ok\n";
  }
  if (command == "remove") {
    bus.remove(parse_id(words, 1));
    return "ok\n";
  }
  if (command == "remove-all") {
    bus.remove_all();
    return "ok\n";
  }
  if (command == "ids") {
    std::string answer = "ok";
    for (int id : bus.ids()) {
      // Two appends rather than " " + string: GCC 12 at -O3 warns falsely (-Wrestrict) on the latter.
      answer += ' ';
      answer += std::to_string(id);
    }
    return answer + "\n";
  }
  if (command == "address") {
    Address a = bus.address(parse_id(words, 1));
    return "ok bus=" + std::to_string(a.bus) + " devnum=" + std::to_string(a.devnum) + "\n";
  }
  if (command == "requests") {
    std::vector<Transfer> log = bus.requests(parse_id(words, 1));
    std::string answer = "ok " + std::to_string(log.size()) + "\n";
    for (const Transfer& t : log) {
      if (t.kind == Transfer::Kind::control) {
        answer += "control bmRequestType=" + std::to_string(t.bmRequestType) +
                  " bRequest=" + std::to_string(t.bRequest) + " wValue=" + std::to_string(t.wValue) +
                  " wIndex=" + std::to_string(t.wIndex) + " wLength=" + std::to_string(t.wLength) + "\n";
      } else {
        answer +=
            "bulk endpoint=" + std::to_string(t.endpoint) + " length=" + std::to_string(t.length) + "\n";
      }
    }
    return answer;
  }
  if (command == "clear-requests") {
    bus.clear_requests(parse_id(words, 1));
    return "ok\n";
  }
  if (command == "touch") {
    int id = parse_id(words, 1);
    if (words.size() < 3) throw Refusal("missing report bytes");
    bus.inject_touch(id, parse_hex(words[2]), parse_interface(words, 3));
    return "ok\n";
  }
  if (command == "tap") {
    if (words.size() != 4) throw Refusal("usage: tap <id> <x> <y>");
    int id = parse_id(words, 1);
    int x = parse_int(words, 2, "x"), y = parse_int(words, 3, "y");
    bus.touch_pixel(id, true, x, y);
    bus.touch_pixel(id, false, x, y);
    return "ok\n";
  }
  if (command == "drag") {
    if (words.size() != 6 && words.size() != 7)
      throw Refusal("usage: drag <id> <x1> <y1> <x2> <y2> [<steps>]");
    int id = parse_id(words, 1);
    int steps = words.size() == 7 ? parse_int(words, 6, "steps") : default_drag_steps;
    if (steps < 1 || steps > max_drag_steps)
      throw Refusal("steps must be 1 to " + std::to_string(max_drag_steps));
    drag(bus, id, parse_int(words, 2, "x1"), parse_int(words, 3, "y1"), parse_int(words, 4, "x2"),
         parse_int(words, 5, "y2"), steps);
    return "ok\n";
  }
  if (command == "pending-touch") {
    int id = parse_id(words, 1);
    return "ok " + std::to_string(bus.pending_touch(id, parse_interface(words, 2))) + "\n";
  }
  if (command == "frame") {
    return "ok " + describe_frame(bus.last_frame(parse_id(words, 1))) + "\n";
  }
  if (command == "png") {
    int id = parse_id(words, 1);
    if (words.size() != 3) throw Refusal("usage: png <id> <path>");
    std::string path;
    if (!percent_decode(words[2], path)) throw Refusal("bad %-escape in path");
    if (!bus.write_png(id, path)) throw Refusal("no image to write, or cannot write " + path);
    return "ok\n";
  }
  throw Refusal("unknown command '" + std::string(command) + "'");
}

}  // namespace

std::string run_control_command(VirtualBus& bus, std::string_view line) {
  try {
    return execute(bus, line);
  } catch (const std::exception& e) {
    std::string text = e.what();
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return "error " + text + "\n";
  }
}

}  // namespace tolo::vusb
