// The named migrations of the library schema and the one-off data repairs
// recorded beside them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace orvix::db {

// Brings the schema up to the migration list and runs the back-fills.
void migrate(Connection& conn);

struct Migration {
  std::string id;
  std::string sql;
};
// The migrations in the order they are applied.
const std::vector<Migration>& migrations();

// Ids of one-off data repairs recorded beside the migrations.
inline constexpr std::string_view kRepairSplitNumbers = "r021_repair_split_numbers";
inline constexpr std::string_view kRepairStrayEnglishLines = "r042_drop_stray_english_lines";

// What `migrate` does, over another list (the back-fills follow the ids of the
// real one); a test gives one migration a failing statement this way.
void apply_migrations(Connection& conn, const std::vector<Migration>& list);

}  // namespace orvix::db
