// The number settings of search, read through the settings map and the
// environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvix::search {

// The setting parsed whole as a floating-point number; the fallback when it
// is unset or does not parse (surrounding white space does not).
double env_f64(std::string_view name, double fallback);

// The setting as a decimal integer with at most one leading "+" or "-" and
// nothing around it; none when unset, empty, out of range or not a number.
std::optional<std::int64_t> env_i64(std::string_view name);

}  // namespace orvix::search
