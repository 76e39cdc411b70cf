// A text field of a JSON reply that may be absent.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace orvix::util {

// The text, or JSON null where there is none.
inline nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace orvix::util
