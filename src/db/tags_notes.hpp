// What the user keeps beside an asset: own tags, notes, the layout of the
// asset view's tabs and stored translations.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace orvix::db {

inline constexpr std::size_t kMaxTagChars = 64;

// Replaces every user tag of the asset with `tags`, cleaned (trimmed, blanks
// dropped, cut to 64 characters, exact repeats dropped), as one unit: on a
// failure the old tags stay. Nests inside an outer transaction. Returns the
// tags kept, in the order given.
std::vector<std::string> set_user_tags(Connection& conn, std::string_view asset_id,
                                       const std::vector<std::string>& tags);

// {asset id: [tags in the order given]} for every asset that has user tags.
nlohmann::json list_user_tags(Connection& conn);

// One-time import of a client's own tag map into a library that has no user
// tags yet; returns the number of tags stored.
std::uint64_t import_local_tags(Connection& conn, const nlohmann::json& tags);

struct NoteRow {
  std::string id;
  std::string content;
  std::string source;
  std::string created_at;
};
nlohmann::json to_json(const NoteRow& row);

// Stores a note (content trimmed) under a new id; fails with "empty note" for
// a blank content. Returns {"id": id}.
nlohmann::json add_note(Connection& conn, std::string_view asset_id, std::string_view content,
                        std::string_view source);
std::vector<NoteRow> list_notes(Connection& conn, std::string_view asset_id);
bool delete_note(Connection& conn, std::string_view note_id);

// The stored layout, or an empty list when there is none or it cannot be read.
nlohmann::json get_view_tabs(Connection& conn, std::string_view asset_id);
void set_view_tabs(Connection& conn, std::string_view asset_id, const nlohmann::json& tabs);

// The stored translation into `lang`; none when absent or not valid JSON.
std::optional<nlohmann::json> get_translation(Connection& conn, std::string_view asset_id, std::string_view lang);
void save_translation(Connection& conn, std::string_view asset_id, std::string_view lang,
                      const nlohmann::json& payload);

// True when the asset row exists; a failed check counts as false.
bool asset_exists(Connection& conn, std::string_view asset_id);

}  // namespace orvix::db
