/*
 * Reads the watch_sources table into rows held in memory, sorted by created_at; an empty table
 * gives an empty vector rather than an error.
 */
#include "db/watch_sources.hpp"

#include "db/assets.hpp"

namespace orvix::db {

std::vector<WatchSourceRow> list_watch_sources(Connection& conn) {
  auto stmt = conn.cached("SELECT id, path, enabled, created_at FROM watch_sources ORDER BY created_at ASC");
  std::vector<WatchSourceRow> rows;
  while (stmt->step()) {
    rows.push_back({text_column(*stmt, 0), text_column(*stmt, 1), int_column(*stmt, 2), text_column(*stmt, 3)});
  }
  return rows;
}

}  // namespace orvix::db
