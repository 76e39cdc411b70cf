#include "db/asset_listing.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

namespace orvix::db {

namespace {

// The columns every listing statement selects: the row id, AssetRow's and
// the item columns.
std::string listed_columns() { return fmt::format("rowid, {}, {}", kAssetRowColumns, kItemColumns); }

// `listed_columns` each named with its table, for a read that joins another.
std::string listed_columns_of(std::string_view table) {
  std::string out;
  const auto columns = listed_columns();
  std::string_view rest(columns);
  while (!rest.empty()) {
    const auto comma = rest.find(", ");
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", table, rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  return out;
}

ListedAsset listed_from(const Statement& stmt) {
  ListedAsset asset;
  asset.rowid = stmt.column_int64(0);
  asset.row = asset_row_from(stmt, 1);
  asset.columns = item_columns_from(stmt, 11);
  return asset;
}

void append_rows(Statement& stmt, std::vector<ListedAsset>& out) {
  while (stmt.step()) out.push_back(listed_from(stmt));
}

// The condition on `path` for a range, its bounds (then the path left out)
// bound from ?1 on.
std::string range_condition(const PathRange& range) {
  std::string where;
  int index = 0;
  auto term = [&](std::string_view test) {
    where += fmt::format("{}path {} ?{}", where.empty() ? "" : " AND ", test, ++index);
  };
  if (range.low) term(">=");
  if (range.high) term("<");
  if (range.except) term("IS NOT");
  return where.empty() ? std::string("1") : where;
}

void bind_range(Statement& stmt, const PathRange& range) {
  int index = 0;
  if (range.low) stmt.bind(++index, *range.low);
  if (range.high) stmt.bind(++index, *range.high);
  if (range.except) stmt.bind(++index, *range.except);
}

// Folders or ranges per statement of a batched read.
constexpr std::size_t kBatch = 64;

// "(?1, ?2, ?3), (?4, ?5, ?6)": `rows` rows of `width` parameters each.
std::string parameter_rows(std::size_t rows, std::size_t width) {
  std::string out;
  int index = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    out += r == 0 ? "(" : ", (";
    for (std::size_t c = 0; c < width; ++c) out += fmt::format("{}?{}", c == 0 ? "" : ", ", ++index);
    out += ')';
  }
  return out;
}

}  // namespace

// Both statements are prepared once per connection: a listing is short
// enough that parsing them each time shows in its cost.
ReadSnapshot::ReadSnapshot(Connection& conn) : conn_(conn) {
  if (conn_.in_transaction()) return;
  try {
    conn_.cached("BEGIN DEFERRED")->run();
    open_ = true;
  } catch (const Error&) {
  }
}

ReadSnapshot::~ReadSnapshot() {
  if (!open_) return;
  // Nothing was written: ending the transaction only lets go of the read lock.
  try {
    conn_.cached("ROLLBACK")->run();
  } catch (...) {
    sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

TextRead read_text(const Statement& stmt, int column) {
  switch (sqlite3_column_type(stmt.handle(), column)) {
    case SQLITE_NULL:
      return {};
    case SQLITE_TEXT:
      return {stmt.column_text(column), false};
    default:
      return {std::nullopt, true};
  }
}

std::optional<std::string_view> text_view(const Statement& stmt, int column) {
  if (sqlite3_column_type(stmt.handle(), column) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), column));
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), column)));
}

ItemColumns item_columns_from(const Statement& stmt, int first) {
  return ItemColumns{read_text(stmt, first), read_text(stmt, first + 1), read_text(stmt, first + 2),
                     read_text(stmt, first + 3), read_text(stmt, first + 4)};
}

std::vector<ListedAsset> list_recent_listed(Connection& conn, std::int64_t limit, bool media_only) {
  static const std::string kAll =
      fmt::format("SELECT {} FROM assets ORDER BY imported_at DESC, rowid DESC LIMIT ?1", listed_columns());
  static const std::string kMedia = fmt::format(
      "SELECT {} FROM assets WHERE kind IN ('video', 'audio', 'image') ORDER BY imported_at DESC, rowid DESC "
      "LIMIT ?1",
      listed_columns());
  auto stmt = conn.cached(media_only ? kMedia : kAll);
  stmt->bind(1, limit);
  std::vector<ListedAsset> rows;
  append_rows(*stmt, rows);
  return rows;
}

void sort_newest_first(std::vector<ListedAsset>& assets) {
  // A listed asset is a dozen texts: the order is found on positions and each
  // asset is then moved once, instead of at every exchange of the sort.
  std::vector<std::size_t> order(assets.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&assets](std::size_t a, std::size_t b) {
    const auto& x = assets[a];
    const auto& y = assets[b];
    if (int newer = x.row.imported_at.compare(y.row.imported_at); newer != 0) return newer > 0;
    return x.rowid > y.rowid;
  });
  std::vector<ListedAsset> sorted;
  sorted.reserve(assets.size());
  for (auto i : order) sorted.push_back(std::move(assets[i]));
  assets = std::move(sorted);
}

bool is_plain_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find("//") == std::string_view::npos &&
         path.find("/./") == std::string_view::npos && !path.ends_with('/') && !path.ends_with("/.");
}

PathRange below_range(std::string_view base) {
  return PathRange{std::string(base) + "/", std::nullopt, std::string(base) + "0"};
}

bool in_range(const PathRange& range, std::string_view path) {
  if (range.low && path < *range.low) return false;
  if (range.except && path == *range.except) return false;
  return !range.high || path < *range.high;
}

void append_assets_in_range(Connection& conn, const PathRange& range, std::vector<ListedAsset>& out) {
  auto stmt = conn.cached(fmt::format("SELECT {} FROM assets WHERE {}", listed_columns(), range_condition(range)));
  bind_range(*stmt, range);
  append_rows(*stmt, out);
}

void append_asset_at(Connection& conn, std::string_view path, std::vector<ListedAsset>& out) {
  static const std::string kSql = fmt::format("SELECT {} FROM assets WHERE path = ?1", listed_columns());
  auto stmt = conn.cached(kSql);
  stmt->bind(1, path);
  append_rows(*stmt, out);
}

std::vector<PathCounts> count_assets_in(Connection& conn, std::span<const CountedPaths> folders) {
  // Each count is a row of (low, high) for a range, or of (path, NULL) for a
  // folder's own path; `owner` is its folder.
  struct Count {
    std::size_t owner;
    const std::string* low;
    const std::string* high;
  };
  std::vector<Count> rows;
  for (std::size_t f = 0; f < folders.size(); ++f) {
    if (folders[f].own) rows.push_back({f, &*folders[f].own, nullptr});
    for (const auto& range : folders[f].ranges) rows.push_back({f, &*range.low, &*range.high});
  }
  std::vector<PathCounts> counts(folders.size());
  for (std::size_t start = 0; start < rows.size(); start += kBatch) {
    const auto size = std::min(kBatch, rows.size() - start);
    auto stmt = conn.cached(fmt::format(
        "WITH piece(low, high) AS (VALUES {}) SELECT CASE WHEN piece.high IS NULL THEN (SELECT COUNT(1) FROM "
        "assets WHERE path = piece.low) ELSE (SELECT COUNT(1) FROM assets WHERE path >= piece.low AND path < "
        "piece.high) END FROM piece",
        parameter_rows(size, 2)));
    int index = 0;
    for (std::size_t i = start; i < start + size; ++i) {
      stmt->bind(++index, *rows[i].low);
      if (rows[i].high) {
        stmt->bind(++index, *rows[i].high);
      } else {
        stmt->bind(++index, std::nullopt);
      }
    }
    // The VALUES rows come out in the order they are written.
    for (std::size_t i = start; i < start + size && stmt->step(); ++i) {
      auto& count = counts[rows[i].owner];
      (rows[i].high ? count.ranges : count.own) += stmt->column_int64(0);
    }
  }
  return counts;
}

void append_assets_in_ranges(Connection& conn, std::span<const PathRange> ranges, std::vector<ListedAsset>& out) {
  std::vector<const PathRange*> bounded;
  for (const auto& range : ranges) {
    if (range.low && range.high) {
      bounded.push_back(&range);
    } else {
      append_assets_in_range(conn, range, out);
    }
  }
  for (std::size_t start = 0; start < bounded.size(); start += kBatch) {
    const auto size = std::min(kBatch, bounded.size() - start);
    // A range reads [low, high) less the path it leaves out; without one
    // nothing is left out (NULL, which no path equals).
    auto stmt = conn.cached(fmt::format(
        "WITH piece(low, high, skip) AS (VALUES {}) SELECT {} FROM piece JOIN assets ON assets.path >= piece.low "
        "AND assets.path < piece.high AND assets.path IS NOT piece.skip",
        parameter_rows(size, 3), listed_columns_of("assets")));
    int index = 0;
    for (std::size_t i = start; i < start + size; ++i) {
      const auto& range = *bounded[i];
      stmt->bind(++index, *range.low);
      stmt->bind(++index, *range.high);
      if (range.except) {
        stmt->bind(++index, *range.except);
      } else {
        stmt->bind(++index, std::nullopt);
      }
    }
    append_rows(*stmt, out);
  }
}

void append_assets_with_unusual_paths(Connection& conn, std::vector<ListedAsset>& out) {
  // The same condition as the partial index idx_assets_unusual_path, word for
  // word, so that the index serves it.
  static const std::string kSql = fmt::format(
      "SELECT {} FROM assets WHERE substr(path, 1, 1) <> '/' OR instr(path, '//') > 0 OR instr(path, '/./') > 0 "
      "OR substr(path, -1) = '/' OR substr(path, -2) = '/.'",
      listed_columns());
  auto stmt = conn.cached(kSql);
  append_rows(*stmt, out);
}

std::int64_t table_size_estimate(Connection& conn, std::string_view table) {
  try {
    return conn.query_int64(fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", table));
  } catch (const Error&) {
    return 0;
  }
}

}  // namespace orvix::db
