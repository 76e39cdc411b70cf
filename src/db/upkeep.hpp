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
