// Text form of a display's configuration, shared by the in-process API, the
// wrapper's --device option and its control socket.
#include <charconv>
#include <limits>
#include <string>
#include <utility>

#include "settings.h"
#include "virtual_bus.h"

namespace tolo::vusb {

namespace {

constexpr std::string_view op_names[op_count] = {
    "get_version",        "get_screen_info",          "reset_screen_offset",
    "set_default_screen", "set_backlight_brightness", "range",
};

bool fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  uint64_t value = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  if (value > uint64_t(std::numeric_limits<T>::max())) return false;
  out = T(value);
  return true;
}

bool parse_bool(std::string_view text, bool& out) {
  if (text == "1" || text == "true" || text == "yes") {
    out = true;
    return true;
  }
  if (text == "0" || text == "false" || text == "no") {
    out = false;
    return true;
  }
  return false;
}

bool parse_failure(std::string_view text, Failure& out) {
  static constexpr std::pair<std::string_view, Failure> names[] = {
      {"none", Failure::none},           {"stall", Failure::stall},     {"io", Failure::io},
      {"no_device", Failure::no_device}, {"timeout", Failure::timeout},
  };
  for (const auto& [name, value] : names) {
    if (text == name) {
      out = value;
      return true;
    }
  }
  return false;
}

bool parse_version(std::string_view text, DisplayConfig& c) {
  size_t a = text.find('.');
  size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return parse_number(text.substr(0, a), c.fw_major) &&
         parse_number(text.substr(a + 1, b - a - 1), c.fw_minor) &&
         parse_number(text.substr(b + 1), c.fw_patch);
}

// Answer settings: code.<op>, length.<op>, fail.<op>.
bool apply_answer(std::string_view key, std::string_view value, DisplayConfig& c, std::string* error) {
  size_t dot = key.find('.');
  std::string_view field = key.substr(0, dot);
  std::string_view op = key.substr(dot + 1);
  Answer* answer = nullptr;
  if (op == "bulk") {
    answer = &c.bulk;
  } else if (op == "touch") {
    answer = &c.touch;
  } else {
    for (size_t i = 0; i < op_count; ++i) {
      if (op == op_names[i]) answer = &c.answers[i];
    }
  }
  if (answer == nullptr) return fail(error, "unknown request '" + std::string(op) + "'");
  bool ok = false;
  if (field == "code") {
    ok = parse_number(value, answer->code);
  } else if (field == "length") {
    if (value == "full") {
      answer->length = -1;
      ok = true;
    } else {
      uint16_t n = 0;
      ok = parse_number(value, n);
      answer->length = n;
    }
  } else if (field == "fail") {
    ok = parse_failure(value, answer->failure);
  } else {
    return fail(error, "unknown setting '" + std::string(key) + "'");
  }
  return ok || fail(error, "bad value '" + std::string(value) + "' for " + std::string(key));
}

bool apply_one(std::string_view key, const std::string& value, DisplayConfig& c, std::string* error) {
  bool ok = true;
  if (key.find('.') != std::string_view::npos) return apply_answer(key, value, c, error);
  if (key == "vid")
    ok = parse_number(value, c.vid);
  else if (key == "pid")
    ok = parse_number(value, c.pid);
  else if (key == "serial")
    c.serial = value;
  else if (key == "no_serial")
    ok = parse_bool(value, c.no_serial);
  else if (key == "fw")
    ok = parse_version(value, c);
  else if (key == "fw_major")
    ok = parse_number(value, c.fw_major);
  else if (key == "fw_minor")
    ok = parse_number(value, c.fw_minor);
  else if (key == "fw_patch")
    ok = parse_number(value, c.fw_patch);
  else if (key == "hw_major")
    ok = parse_number(value, c.hw_major);
  else if (key == "hw_minor")
    ok = parse_number(value, c.hw_minor);
  else if (key == "model")
    c.model = value;
  else if (key == "width")
    ok = parse_number(value, c.width);
  else if (key == "height")
    ok = parse_number(value, c.height);
  else if (key == "pixel_format")
    ok = parse_number(value, c.pixel_format);
  else if (key == "scramble")
    ok = parse_number(value, c.scramble);
  else if (key == "compress")
    ok = parse_number(value, c.compress);
  else if (key == "scrambling_code")
    ok = parse_number(value, c.scrambling_code);
  else if (key == "x_min")
    ok = parse_number(value, c.x_min);
  else if (key == "x_max")
    ok = parse_number(value, c.x_max);
  else if (key == "y_min")
    ok = parse_number(value, c.y_min);
  else if (key == "y_max")
    ok = parse_number(value, c.y_max);
  else if (key == "second_hid")
    ok = parse_bool(value, c.second_hid);
  else
    return fail(error, "unknown setting '" + std::string(key) + "'");
  return ok || fail(error, "bad value '" + value + "' for " + std::string(key));
}

}  // namespace

bool percent_decode(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int hi = hex_digit(text[i + 1]);
    int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += char(hi << 4 | lo);
    i += 2;
  }
  return true;
}

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '%' || c == ',' || c == '=') {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::vector<std::string_view> split_words(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find_first_not_of(separators, i);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    i = end;
  }
  return words;
}

bool apply_settings(std::string_view text, DisplayConfig& config, std::string* error) {
  DisplayConfig updated = config;
  for (std::string_view word : split_words(text, " \t,")) {
    size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0)
      return fail(error, "expected key=value, got '" + std::string(word) + "'");
    std::string value;
    if (!percent_decode(word.substr(eq + 1), value))
      return fail(error, "bad %-escape in '" + std::string(word) + "'");
    if (!apply_one(word.substr(0, eq), value, updated, error)) return false;
  }
  config = std::move(updated);
  return true;
}

}  // namespace tolo::vusb
