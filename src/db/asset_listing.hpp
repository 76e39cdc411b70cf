// Asset rows read for file lists: each row with the columns its list item
// shows, the newest assets, and the assets under a path read through the
// path index instead of the whole table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/assets.hpp"
#include "db/sqlite.hpp"

namespace orvix::db {

// A text column as a list item reads it: its text, NULL (no value), or a
// value of another storage class, which each reader treats in its own way.
struct TextRead {
  std::optional<std::string> value;
  bool wrong_type = false;
};
TextRead read_text(const Statement& stmt, int column);
// A TEXT column's bytes without a copy, valid until the statement moves on;
// none for a value of any other storage class.
std::optional<std::string_view> text_view(const Statement& stmt, int column);

// The columns of `assets` that a list item shows beside AssetRow's.
struct ItemColumns {
  TextRead title;
  TextRead probe_json;
  TextRead searchable_at;
  TextRead visual_at;
  TextRead deep_at;
};
inline constexpr std::string_view kItemColumns = "title, probe_json, searchable_at, visual_at, deep_at";
// Reads ItemColumns from the five columns starting at `first`.
ItemColumns item_columns_from(const Statement& stmt, int first);

// Every read of one listing inside one read snapshot: one lock of the
// library instead of one per statement, and one consistent view. Outside a
// transaction it opens a deferred one, which takes only the read lock (never
// the write lock, so listings neither wait for writers nor hold them up);
// inside one it adds nothing. When it cannot be opened each statement reads
// on its own.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Connection& conn);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  Connection& conn_;
  bool open_ = false;
};

// One listed asset: its row id (for ordering), its row and its item columns.
struct ListedAsset {
  std::int64_t rowid = 0;
  AssetRow row;
  ItemColumns columns;
};

// `list_recent_assets` with each row's item columns, from one statement.
std::vector<ListedAsset> list_recent_listed(Connection& conn, std::int64_t limit, bool media_only);

// Newest first, as `list_recent_assets` orders: imported_at, then row id,
// both descending, texts compared as bytes.
void sort_newest_first(std::vector<ListedAsset>& assets);

// A path is plain when it is absolute and has no empty or "." component and
// no trailing slash ("/a/b.mp4", not "//a", "/a/./b", "/a/" or "a/b"). For
// plain paths the text order is the component order, so the paths under a
// folder are one range of the path index; the few other paths are read
// through an index of their own.
bool is_plain_path(std::string_view path);

// A text range of paths; each bound is optional. The lower bound is
// inclusive, the upper one exclusive; `except`, when given, is one path of the
// range that is left out (the lower bound, for a range open at its low end).
struct PathRange {
  std::optional<std::string> low;
  std::optional<std::string> except;
  std::optional<std::string> high;
};

// The plain paths under the folder whose canonical text is `base` ("/a/b",
// or "" for "/"), the folder's own path aside: [base + "/", base + "0").
PathRange below_range(std::string_view base);
// True when the path's text lies in the range.
bool in_range(const PathRange& range, std::string_view path);

// Appends the assets whose path lies in the range (any order). A row that
// cannot be read is the error.
void append_assets_in_range(Connection& conn, const PathRange& range, std::vector<ListedAsset>& out);
// Appends the asset whose path is exactly `path`, if there is one.
void append_asset_at(Connection& conn, std::string_view path, std::vector<ListedAsset>& out);
// Where the assets of one folder are counted: at its own path (when it has
// one) and in ranges of the path index, each bounded at both ends and counted
// whole (a path it leaves out is counted too).
struct CountedPaths {
  std::optional<std::string> own;
  std::vector<PathRange> ranges;
};
struct PathCounts {
  std::int64_t own = 0;     // assets at the own path
  std::int64_t ranges = 0;  // assets in the ranges
};
// The counts of each folder, in order: one statement counts a batch of paths
// and ranges.
std::vector<PathCounts> count_assets_in(Connection& conn, std::span<const CountedPaths> folders);
// Appends the assets whose path lies in any of the ranges (any order): one
// statement reads a batch of bounded ranges; a range open at either end is
// read on its own.
void append_assets_in_ranges(Connection& conn, std::span<const PathRange> ranges, std::vector<ListedAsset>& out);
// Appends every asset whose path is not plain (any order).
void append_assets_with_unusual_paths(Connection& conn, std::vector<ListedAsset>& out);

// An upper estimate of the rows of `table` (its largest row id), for
// choosing between whole-table reads and look-ups; 0 when it cannot be read.
std::int64_t table_size_estimate(Connection& conn, std::string_view table);

}  // namespace orvix::db
