/*
 * Keeps per-asset user data in SQLite through the caller's connection, as plain rows for tags and
 * notes and as JSON text for tab layouts and translations. JSON is written through one helper and
 * read back through another that folds absent and malformed text into the same empty result. The
 * tag import runs each asset through the same cleaning and replacing as a direct edit, so both
 * paths store tags under the same rules.
 */
#include "db/tags_notes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::db {

using json = nlohmann::json;

namespace {

// The replace handler swaps invalid UTF-8 for U+FFFD; with the default handler, dump would throw
// on such text.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<json> parse_stored(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // With exceptions off, malformed text comes back as a discarded value instead of a throw. The
  // text "null" is valid JSON, so it yields a JSON null, not nullopt.
  json value = json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string> set_user_tags(Connection& conn, std::string_view asset_id,
                                       const std::vector<std::string>& tags) {
  std::vector<std::string> kept;
  for (const auto& tag : tags) {
    // Trimming comes before the cut, so leading blanks do not use up the 64 characters.
    auto cleaned = util::first_chars(util::trim(tag), kMaxTagChars);
    if (cleaned.empty()) continue;
    // Compares cleaned forms, case included: " sea", "sea" and "Sea" keep "sea" and "Sea", each at
    // its first position.
    if (std::find(kept.begin(), kept.end(), cleaned) != kept.end()) continue;
    kept.emplace_back(cleaned);
  }
  // One unit, so a failure part-way never leaves the asset with fewer tags;
  // a savepoint, so a pack import can run it inside its own transaction.
  Savepoint replace(conn);
  // With nothing kept, this delete is the whole change, so an empty list clears the asset's tags.
  conn.execute("DELETE FROM asset_user_tags WHERE asset_id = ?1", asset_id);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // One second apart, so reading by added_at gives the order given even
    // when every row is written within the same millisecond.
    conn.execute(
        "INSERT OR IGNORE INTO asset_user_tags (asset_id, tag, added_at) "
        "VALUES (?1, ?2, strftime('%Y-%m-%d %H:%M:%f', 'now', ?3))",
        asset_id, kept[i], fmt::format("+{} seconds", i));
  }
  replace.release();
  return kept;
}

json list_user_tags(Connection& conn) {
  json out = json::object();
  auto stmt = conn.cached("SELECT asset_id, tag FROM asset_user_tags ORDER BY added_at, rowid");
  while (stmt->step()) {
    if (stmt->is_null(0) || stmt->is_null(1)) continue;
    // The first tag of an asset creates a null entry, which push_back turns into an array.
    out[stmt->column_text(0)].push_back(stmt->column_text(1));
  }
  return out;
}

std::uint64_t import_local_tags(Connection& conn, const json& tags) {
  // Any existing tag, on whatever asset, stops the import, so a repeated import cannot overwrite
  // stored tags.
  if (conn.query_int64("SELECT COUNT(1) FROM asset_user_tags") > 0) return 0;
  if (!tags.is_object() || tags.empty()) return 0;
  std::uint64_t count = 0;
  // nlohmann objects iterate in ascending byte order of their keys.
  for (const auto& [asset_id, value] : tags.items()) {
    std::vector<std::string> list;
    if (value.is_array()) {
      for (const auto& item : value) {
        if (item.is_string()) list.push_back(item.get<std::string>());
      }
    }
    if (!asset_exists(conn, asset_id)) continue;
    // Counts tags after cleaning: ["a", " a ", ""] adds 1.
    count += set_user_tags(conn, asset_id, list).size();
  }
  return count;
}

json to_json(const NoteRow& row) {
  return json{{"id", row.id}, {"content", row.content}, {"source", row.source}, {"createdAt", row.created_at}};
}

json add_note(Connection& conn, std::string_view asset_id, std::string_view content, std::string_view source) {
  std::string id = util::uuid_v4();
  auto trimmed = util::trim(content);
  if (trimmed.empty()) throw Error("empty note");
  conn.execute(
      "INSERT INTO asset_notes (id, asset_id, content, source, created_at) VALUES (?1, ?2, ?3, ?4, datetime('now'))",
      id, asset_id, trimmed, source);
  return json{{"id", id}};
}

std::vector<NoteRow> list_notes(Connection& conn, std::string_view asset_id) {
  // created_at holds whole seconds, so rowid puts the later of two notes from the same second
  // first.
  auto stmt = conn.cached(
      "SELECT id, content, source, created_at FROM asset_notes WHERE asset_id = ?1 "
      "ORDER BY created_at DESC, rowid DESC");
  stmt->bind(1, asset_id);
  std::vector<NoteRow> rows;
  while (stmt->step()) {
    rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3)});
  }
  return rows;
}

// The result comes from the number of deleted rows, so an unknown id gives false, not an error.
bool delete_note(Connection& conn, std::string_view note_id) {
  return conn.execute("DELETE FROM asset_notes WHERE id = ?1", note_id) > 0;
}

json get_view_tabs(Connection& conn, std::string_view asset_id) {
  try {
    // Any valid JSON is returned as stored, even when it is not an array.
    if (auto value = parse_stored(conn.query_text("SELECT tabs_json FROM asset_view_tabs WHERE asset_id = ?1",
                                                  asset_id))) {
      return std::move(*value);
    }
  } catch (const Error&) {
  }
  return json::array();
}

void set_view_tabs(Connection& conn, std::string_view asset_id, const json& tabs) {
  conn.execute("INSERT OR REPLACE INTO asset_view_tabs (asset_id, tabs_json) VALUES (?1, ?2)", asset_id,
               compact(tabs));
}

// Unlike get_view_tabs, this lets an Error from the query reach the caller; only absent or
// malformed text becomes nullopt.
std::optional<json> get_translation(Connection& conn, std::string_view asset_id, std::string_view lang) {
  return parse_stored(
      conn.query_text("SELECT payload FROM asset_translations WHERE asset_id = ?1 AND lang = ?2", asset_id, lang));
}

void save_translation(Connection& conn, std::string_view asset_id, std::string_view lang, const json& payload) {
  conn.execute(
      "INSERT OR REPLACE INTO asset_translations (asset_id, lang, payload, created_at) "
      "VALUES (?1, ?2, ?3, datetime('now'))",
      asset_id, lang, compact(payload));
}

bool asset_exists(Connection& conn, std::string_view asset_id) {
  try {
    return conn.query_int64("SELECT 1 FROM assets WHERE id = ?1", asset_id) == 1;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace orvix::db
