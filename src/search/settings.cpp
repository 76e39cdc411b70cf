/*
 * Looks up a named setting on each call and parses it strictly, so malformed text gives the
 * fallback or no value, not a partly read number.
 */
#include "search/settings.hpp"

#include <charconv>
#include <string>

#include "config.hpp"
#include "util.hpp"

namespace orvix::search {

double env_f64(std::string_view name, double fallback) {
  const auto value = config::setting_or_env(name);
  if (!value) return fallback;
  return util::parse_f64(*value).value_or(fallback);
}

std::optional<std::int64_t> env_i64(std::string_view name) {
  const auto value = config::setting_or_env(name);
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  // std::from_chars takes a "-" but no "+": drop one "+" unless a sign follows it.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    // Without this test "+-5" would lose its plus and be read as -5.
    if (digits.starts_with('-')) return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t out = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Parsing that stops early, as after the 12 in "12x", is refused as well as an out-of-range
  // value.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

}  // namespace orvix::search
