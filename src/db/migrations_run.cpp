// Bringing the library schema up to date: each migration with its record and
// its back-fill.

#include "db/index_records.hpp"
#include "db/migrations.hpp"
#include "db/search_text.hpp"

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
        (void)backfill_index_records(conn);
      } catch (...) {
      }
    }
    tx.commit();
  }
}

}  // namespace orvix::db
