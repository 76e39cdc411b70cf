/*
 * Reads columns without SQLite's implicit conversions: each value's storage class is compared with
 * the expected one first, and a mismatch throws an Error naming the class, index and column.
 */
#include "db/columns.hpp"

#include <string>

namespace orvix::db {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

void expect_storage_class(const Statement& stmt, int column, int type) {
  // Taken before any getter runs, since a getter may convert the value and change the type SQLite
  // reports.
  const int actual = sqlite3_column_type(stmt.handle(), column);
  if (actual == type) return;
  const char* name = sqlite3_column_name(stmt.handle(), column);
  throw Error(std::string("Invalid column type ") + storage_class_name(actual) + " at index: " +
              std::to_string(column) + ", name: " + (name ? name : ""));
}

}  // namespace

std::int64_t strict_int64(const Statement& stmt, int column) {
  expect_storage_class(stmt, column, SQLITE_INTEGER);
  return stmt.column_int64(column);
}

std::string strict_text(const Statement& stmt, int column) {
  expect_storage_class(stmt, column, SQLITE_TEXT);
  return stmt.column_text(column);
}

std::optional<std::string> strict_optional_text(const Statement& stmt, int column) {
  // NULL has to be handled before strict_text, which would reject it as a wrong class.
  if (stmt.is_null(column)) return std::nullopt;
  return strict_text(stmt, column);
}

}  // namespace orvix::db
