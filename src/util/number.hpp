// Numbers read from settings and outside texts.
#pragma once

#include <optional>
#include <string_view>

namespace orvix::util {

// A decimal floating-point text as a whole (a leading "+" allowed).
std::optional<double> parse_double(std::string_view text);

}  // namespace orvix::util
