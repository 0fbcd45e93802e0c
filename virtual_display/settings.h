// Helpers of the settings text, used by the control protocol too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolo::vusb {

bool percent_decode(std::string_view text, std::string& out);
// Escapes what would split a word: controls, space, '%', ',', '=' and non-ASCII.
std::string percent_encode(std::string_view text);
std::vector<std::string_view> split_words(std::string_view text, std::string_view separators);

}  // namespace tolo::vusb
