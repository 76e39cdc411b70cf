// Numbers read from settings and outside texts.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace orvix::util {

// A decimal floating-point text as a whole (a leading "+" allowed).
std::optional<double> parse_double(std::string_view text);

// A signed decimal integer as a whole: at most one leading "+" or "-", then
// digits only; none when empty, holding anything else or out of range.
std::optional<std::int64_t> parse_int64(std::string_view text);

// 64-bit sums and differences of stored times that stop at the type's bounds
// instead of overflowing.
inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
// (a + b) / 2 truncated toward zero, the sum saturated.
inline std::int64_t saturating_midpoint(std::int64_t a, std::int64_t b) { return saturating_add(a, b) / 2; }

}  // namespace orvix::util
