/*
 * Keeps library-wide rows through single SQL statements on the caller's connection, opening no
 * transaction of its own. The inserts are upserts, so repeating a call updates the row already
 * there instead of failing on its key.
 */
#include "db/library_state.hpp"

#include "util.hpp"

namespace orvix::db {

void upsert_model_package(Connection& conn, std::string_view id, std::string_view name, std::string_view tier,
                          std::string_view manifest_path, std::string_view validation_json) {
  conn.execute(
      "INSERT INTO model_packages (id, name, tier, manifest_path, installed_at, last_validation_json) "
      "VALUES (?1, ?2, ?3, ?4, datetime('now'), ?5) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
      "tier = excluded.tier, manifest_path = excluded.manifest_path, "
      "last_validation_json = excluded.last_validation_json, installed_at = excluded.installed_at",
      id, name, tier, manifest_path, validation_json);
}

int delete_model_package(Connection& conn, std::string_view id) {
  return conn.execute("DELETE FROM model_packages WHERE id = ?1", id);
}

void add_watch_source(Connection& conn, std::string_view path, bool enabled) {
  // MAX over 0 and 1 acts as an OR: a stored 1 with a new 0 stays 1, a stored 0 with a new 1
  // becomes 1. On conflict the fresh uuid is dropped.
  conn.execute(
      "INSERT INTO watch_sources (id, path, enabled, created_at) VALUES (?1, ?2, ?3, datetime('now'))\n"
      "    ON CONFLICT(path) DO UPDATE SET enabled = MAX(enabled, excluded.enabled)",
      util::uuid_v4(), path, enabled ? 1 : 0);
}

std::optional<std::string> get_setting(Connection& conn, std::string_view key) {
  // An Error from the query ends as none, so callers cannot tell a failed read from an unset key.
  try {
    return conn.query_text("SELECT value FROM app_settings WHERE key = ?1", key);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void set_setting(Connection& conn, std::string_view key, std::string_view value) {
  conn.execute("INSERT INTO app_settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
               key, value);
}

}  // namespace orvix::db
