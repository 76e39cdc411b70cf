/*
 * Reads JSON fields by exact type, without converting between kinds of value.
 */
#include "json_fields.hpp"

#include <limits>

namespace orvix::json_fields {

bool read_optional_text(const nlohmann::json& object, const char* key, std::optional<std::string>& into) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  into = it->get<std::string>();
  return true;
}

std::optional<std::int64_t> as_i64(const nlohmann::json& value) {
  // Must come first: nlohmann also reports unsigned values as integers, and reading
  // 9223372036854775808 as signed would wrap instead of giving none.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace orvix::json_fields
