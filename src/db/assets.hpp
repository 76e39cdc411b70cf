// The read side of one asset: its row, title and path, its readiness stamps,
// the detail object and the media-facts "info" of the asset view, and the
// newest assets of the library.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace orvix::db {

// One row of `assets`, fields in the column order of the statements below.
struct AssetRow {
  std::string id;
  std::string path;
  std::string file_name;
  std::string ext;
  std::int64_t size_bytes = 0;
  std::string kind;
  std::string status;
  std::string imported_at;
  std::string memory_channel;
  std::optional<std::int64_t> duration_ms;

  bool operator==(const AssetRow&) const = default;
};

// Typed column reads: a value of another storage class (a NULL in a text
// column, a text in an integer column) is an error naming the column, so one
// damaged row fails its read instead of turning into an empty value.
std::string text_column(const Statement& stmt, int column);
std::int64_t int_column(const Statement& stmt, int column);
std::optional<std::string> optional_text_column(const Statement& stmt, int column);
std::optional<std::int64_t> optional_int_column(const Statement& stmt, int column);

// The columns of AssetRow, in order, for statements that read it.
inline constexpr std::string_view kAssetRowColumns =
    "id, path, file_name, ext, size_bytes, kind, status, imported_at, memory_channel, duration_ms";
// Reads an AssetRow from the ten columns starting at `first`.
AssetRow asset_row_from(const Statement& stmt, int first = 0);

std::optional<AssetRow> get_asset(Connection& conn, std::string_view id);
// The stored title when it is not blank; none otherwise, also on any error.
std::optional<std::string> asset_title(Connection& conn, std::string_view id);
std::optional<std::string> asset_path(Connection& conn, std::string_view id);

// {"searchableAt", "visualAt", "deepAt"}, null where a stamp is absent.
nlohmann::json readiness_json(const std::optional<std::string>& searchable_at,
                              const std::optional<std::string>& visual_at,
                              const std::optional<std::string>& deep_at);

// The detail object of "library.getAsset", before its enrichment; none for
// an unknown id.
std::optional<nlohmann::json> asset_detail(Connection& conn, std::string_view id);

// {"bitrate", "created", "encoder", "format", "resolution"} for the asset
// view; every unknown value is null. Never fails.
nlohmann::json asset_media_info(Connection& conn, std::string_view id, std::string_view path);

// Newest first (imported_at, then rowid). A negative limit lists everything;
// `media_only` leaves documents out.
std::vector<AssetRow> list_recent_assets(Connection& conn, std::int64_t limit, bool media_only);

// The creation date of the file in local time ("%Y-%m-%d"): its birth time
// where the file system records one, else its modification time; none when
// the file cannot be examined.
std::optional<std::string> file_created_date(const std::string& path);

// True when the file's metadata can be read (following links).
bool path_exists(const std::string& path);

}  // namespace orvix::db
