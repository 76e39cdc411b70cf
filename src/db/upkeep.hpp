// Asset rows keyed by their file's path: the import's upsert and exclusion
// check, renaming an asset's file, and keeping stored paths in step with the
// file system. (Removing an asset with everything derived from it is
// `library::remove_assets`.)
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace orvix::db {

struct NewAsset {
  std::string id;
  std::string path;
  std::string file_name;
  std::string ext;
  std::int64_t size_bytes = 0;
  std::optional<std::string> content_hash;
  std::string kind;
  std::string memory_channel = "media";
};

// Adds the asset as 'pending', or, when its path is already known, refreshes
// only the size, hash, kind and memory channel of that row. Returns the id of
// the row that holds the path.
std::string insert_asset(Connection& conn, const NewAsset& asset);

// A new asset as an import adds it: a media file, 'pending' with an
// analysis task queued, or a document, 'indexed' at once with its passages.
struct NewAssetRows {
  struct Passage {
    std::string id;
    std::int64_t at_ms = 0;  // its start and end
    std::string text;
    std::optional<std::string> anchor;
    std::optional<std::string> search_text;  // db::fts_search_text of the text, when worked out already
  };
  NewAsset asset;
  std::string task_id;                           // media: the task's id
  std::optional<std::vector<Passage>> passages;  // a document's ("document_body" segments)
};

// Inserts assets whose paths the library does not hold yet with what an
// import adds to them, a few statements for many assets: one for up to 256
// assets, one for up to 256 tasks and one for every 32 passages. A
// statement whose rows fire a full-text index's trigger makes the index
// write its pending terms out when it ends, so many rows in one statement
// cost one such write instead of one each. Assets and tasks go in
// statements of a power of two rows (a group of 100 takes 64, 32 and 4), so
// that few statements are prepared; each is prepared once and kept while
// the writer lives.
class NewAssetWriter {
 public:
  explicit NewAssetWriter(Connection& conn) : conn_(conn) {}
  // Either every row is written or (when a statement fails) none, inside
  // the caller's transaction; a path already in the library fails it.
  void insert(const std::vector<NewAssetRows>& rows);

 private:
  Connection& conn_;
  std::vector<std::optional<Statement>> assets_;
  std::vector<std::optional<Statement>> tasks_;
  std::vector<std::optional<Statement>> passages_;
};

// True when the path belongs to a removed asset; a failing query counts as
// not excluded.
bool is_excluded_path(Connection& conn, std::string_view path);

// Renames the asset's file inside its folder, keeping its extension, and
// clears its title. Never replaces an existing file. Returns
// {"fileName", "path", "renamed"}.
nlohmann::json rename_asset_file(Connection& conn, std::string_view asset_id, std::string_view name);

// Marks the asset at `path` missing; returns the number of rows changed.
std::uint64_t mark_path_missing(Connection& conn, std::string_view path);

// Moves the asset at `old_path` to `new_path` (a missing asset becomes
// pending again); returns the number of rows changed.
std::uint64_t update_asset_path(Connection& conn, std::string_view old_path, std::string_view new_path);

// Marks missing every asset whose file can no longer be found; returns their
// number.
std::uint64_t reconcile_missing_paths(Connection& conn);

}  // namespace orvix::db
