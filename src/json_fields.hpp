// Strict reads of optional fields of JSON replies from sidecar scripts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orvix::json_fields {

// A missing or null key leaves `into` alone and succeeds; a text fills it; any
// other value fails.
bool read_optional_text(const nlohmann::json& object, const char* key, std::optional<std::string>& into);

// An integer representable as signed 64-bit; none for anything else.
std::optional<std::int64_t> as_i64(const nlohmann::json& value);

}  // namespace orvix::json_fields
