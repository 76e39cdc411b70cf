/*
 * Reads a complete text as one number through std::from_chars, which ignores the locale, and
 * returns nothing unless the whole text was consumed.
 */
#include "util/number.hpp"

#include <charconv>
#include <system_error>

namespace orvix::util {

std::optional<double> parse_double(std::string_view text) {
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // from_chars accepts a leading minus but no plus, so the plus is cut beforehand; without the
  // second test "+-5" would come out as -5.
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parse_int64(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace orvix::util
