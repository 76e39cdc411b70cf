// Column readers of the library database that keep SQLite's storage classes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/sqlite.hpp"

namespace orvix::db {

// Column readers that refuse a value of another storage class instead of
// converting it: "Invalid column type Real at index: 0, name: start_ms".
std::int64_t strict_int64(const Statement& stmt, int column);
std::string strict_text(const Statement& stmt, int column);
// None for NULL, else as `strict_text`.
std::optional<std::string> strict_optional_text(const Statement& stmt, int column);

// A column as a JSON value for replies: null for NULL, else its text or integer.
inline nlohmann::json json_text_or_null(const Statement& stmt, int column) {
  if (auto text = stmt.column_optional_text(column)) return *text;
  return nullptr;
}
inline nlohmann::json json_int_or_null(const Statement& stmt, int column) {
  if (stmt.is_null(column)) return nullptr;
  return stmt.column_int64(column);
}

}  // namespace orvix::db
