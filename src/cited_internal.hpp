// Helpers shared by the cited-answer sources; not part of the module's interface.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/zh_segment.hpp"

namespace orvix::cited::detail {

inline constexpr std::string_view kLogTarget = "orvix::cited";

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
inline bool one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }
inline bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// True for a word the Chinese segmenter's dictionary knows.
inline bool in_dictionary(std::string_view word) { return util::zh_segment::word_tag(word).has_value(); }
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view token) {
  return std::find(words.begin(), words.end(), token) != words.end();
}

// A number written with digits: where it stands (characters) and its value
// with commas and leading zeros dropped.
struct NumberSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string value;
};
std::vector<NumberSpan> number_spans(const std::u32string& chars);

std::string ascii_lower(std::string_view text);
// The text without Unicode white space at either end.
std::string trim_white_space(std::string_view text);

}  // namespace orvix::cited::detail
