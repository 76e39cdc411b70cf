// The list item that every file list returns, built one asset at a time or
// for a whole list from table-wide reads, and the folder listing that derives
// a tree of folders from the asset paths and the watched folders.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/asset_listing.hpp"
#include "db/assets.hpp"
#include "rpc/call.hpp"
#include "topics.hpp"
#include "visual.hpp"

namespace orvix::folders {

// One asset as every file list shows it: the row's fields, title, thumbnail,
// media facts, topic tags, classes, readiness and the visuals record's keys.
using LibraryItem = nlohmann::json;

// From this many rows on, items are built from whole-table reads.
inline constexpr std::size_t kBulkRows = 64;

struct AssetFacets {
  std::optional<std::string> title;
  std::optional<std::string> probe_json;
  std::optional<std::string> searchable_at;
  std::optional<std::string> visual_at;
  std::optional<std::string> deep_at;
};

// Everything the items of a long list need, keyed by asset id.
struct FacetMaps {
  std::unordered_map<std::string, AssetFacets> assets;
  std::unordered_map<std::string, std::vector<std::string>> topic_tags;
  std::unordered_map<std::string, std::vector<topics::ClassPair>> classes;
  std::unordered_map<std::string, visual::VisualRow> visuals;
};

// Four whole-table reads; a failed read leaves its map empty and a row that
// does not read is left out. Never fails.
FacetMaps load_facet_maps(db::Connection& conn);

// The items of all rows in row order. Never fails.
std::vector<LibraryItem> library_facets(db::Connection& conn, const std::string& data_dir,
                                        std::span<const db::AssetRow> rows);

// The items of assets read with their item columns, in order; the same
// items as `library_facets` of their rows. Never fails.
std::vector<LibraryItem> listed_items(db::Connection& conn, const std::string& data_dir,
                                      std::vector<db::ListedAsset> assets);

// The JSON array text of `listed_items(conn, data_dir, assets)` as the reply
// writer writes it, written item by item without building the items. Never
// fails.
std::string listed_items_text(db::Connection& conn, const std::string& data_dir,
                              std::vector<db::ListedAsset> assets);

LibraryItem item_from_facets(const FacetMaps& maps, const std::string& data_dir, const db::AssetRow& row);

// The list item of one asset, built with per-asset lookups. Never fails.
LibraryItem asset_list_item(db::Connection& conn, const std::string& data_dir, const db::AssetRow& row);

// `visuals`: the visuals record (its keys are copied into the item) or null.
LibraryItem asset_item_json(const std::string& data_dir, const db::AssetRow& row,
                            const std::optional<std::string>& title, const std::vector<std::string>& media_tags,
                            const std::vector<std::string>& topic_tags, const nlohmann::json& classes,
                            const nlohmann::json& readiness, const nlohmann::json& visuals);

// The last component of a path as text (invalid UTF-8 replaced); the whole
// path when it has no last component (the file-system root).
std::string folder_name(std::string_view path);

// Among `roots` that contain `path` (component by component), the one with
// the most components, starting from `best` with `best_depth`; a later root of
// equal depth replaces the earlier one. Gives the chosen root and its depth.
std::pair<std::string_view, std::size_t> deepest_root(std::span<const std::string> roots, std::string_view path,
                                                      std::string_view best, std::size_t best_depth);

// {"path", "breadcrumb", "folders", "items"}: without a path the watched
// folders and the files outside them; with one, its subfolders with the number
// of files below each, and the files directly in it.
nlohmann::json list_folder(db::Connection& conn, const std::string& data_dir, const std::optional<std::string>& path);

// `list_folder` before its items are built: "path", "breadcrumb" and
// "folders" of the answer, and the assets listed in it, in order. The caller
// holds one read snapshot over this and the building of the items.
struct FolderListing {
  nlohmann::json answer;
  std::vector<db::ListedAsset> listed;
};
FolderListing folder_listing(db::Connection& conn, const std::optional<std::string>& path);

// "library.listRecent": {"items"} of the newest assets ("limit", default 50;
// "mediaOnly", default true).
nlohmann::json handle_list_recent(rpc::Call& call);
// "library.listFolder": the folder listing of "path", or of the roots.
nlohmann::json handle_list_folder(rpc::Call& call);

}  // namespace orvix::folders
