// Opening the library database and bringing its schema up to date.
#include <filesystem>
#include <system_error>

#include "db.hpp"
#include "index_record.hpp"
#include "util.hpp"

namespace orvix::db {

namespace {

// Gives every segment with a non-blank text but no search text its search
// text; the update trigger then re-indexes the row.
void backfill_search_text(Connection& conn) {
  const std::string blank(blank_chars_sql());
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto select = conn.prepare("SELECT id, text FROM segments WHERE text IS NOT NULL AND trim(text, " + blank +
                               ") <> '' AND (search_text IS NULL OR trim(search_text, " + blank + ") = '')");
    while (select.step()) rows.emplace_back(select.column_text(0), select.column_text(1));
  }
  for (const auto& [id, text] : rows) {
    conn.execute("UPDATE segments SET search_text = ?1 WHERE id = ?2", fts_search_text(text), id);
  }
}

}  // namespace

Connection open(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw os_error("create " + parent.string(), ec.value());
  }
  Connection conn(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  "open library.db");
  // The busy time-out comes first: switching to WAL needs a lock, and another
  // connection may hold one at this moment.
  conn.set_busy_timeout_ms(kBusyTimeoutMs);
  conn.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
  return conn;
}

void migrate(Connection& conn) { apply_migrations(conn, migrations()); }

// Each migration runs in one transaction together with its record in
// schema_migrations and its back-fill, so a failure part-way leaves the file
// as it was and the next start tries the same migration again.
void apply_migrations(Connection& conn, const std::vector<Migration>& list) {
  conn.exec("CREATE TABLE IF NOT EXISTS schema_migrations (id TEXT PRIMARY KEY, applied_at TEXT NOT NULL)");
  for (const auto& migration : list) {
    if (conn.query_int64("SELECT COUNT(1) FROM schema_migrations WHERE id = ?1", migration.id) != 0) continue;
    Transaction tx(conn, Transaction::Mode::immediate);
    conn.exec(migration.sql);
    conn.execute("INSERT INTO schema_migrations (id, applied_at) VALUES (?1, datetime('now'))", migration.id);
    if (migration.id == "006_fts_jieba_search_text") backfill_search_text(conn);
    if (migration.id == "014_index_record_fts") {
      // The records are derived data that can be rebuilt later; a failure to
      // build them does not stop the schema from moving on.
      try {
        (void)index_record::backfill_all(conn);
      } catch (...) {
      }
    }
    tx.commit();
  }
}

// Unicode White_Space, the same set util::trim removes.
std::string_view blank_chars_sql() {
  return "char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, "
         "8201, 8202, 8232, 8233, 8239, 8287, 12288)";
}

bool is_blank(std::string_view text) { return util::trim(text).empty(); }

void refresh_segment_fts(Connection& conn, std::string_view segment_id) {
  // Naming search_text in the SET list fires the full-text update trigger,
  // which rebuilds the row from the segment's current times and kind.
  conn.execute("UPDATE segments SET search_text = search_text WHERE id = ?1", segment_id);
}

}  // namespace orvix::db
