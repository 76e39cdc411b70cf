// Helpers shared by the cited-answer sources; not part of the module's interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::cited::detail {

inline constexpr std::string_view kLogTarget = "orvix::cited";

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
