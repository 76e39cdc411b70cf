/*
 * Reads single assets and the newest ones from the library database and shapes them as structs or
 * JSON. Column values pass through typed readers that check SQLite's storage class first and throw
 * through one shared helper, so a damaged row fails its read. The readers address columns by
 * position, which ties each SELECT list to the indexes used after it. Title and probe look-ups
 * turn database errors into missing values instead, and the media facts combine stored probe data
 * with what the path and the file system tell.
 */
#include "db/assets.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "db/media_facts.hpp"
#include "db/search_text.hpp"
#include "util.hpp"

namespace orvix::db {

namespace {

// SQLite has five storage classes, so the default branch stands for SQLITE_BLOB.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    default:
      return "Blob";
  }
}

// Being [[noreturn]], it lets the typed readers call it as a guard and go straight on to the read.
// SQLite can return a null column name when memory runs out, hence the fallback to an empty one.
[[noreturn]] void wrong_type(const Statement& stmt, int column) {
  const char* name = sqlite3_column_name(stmt.handle(), column);
  throw Error(fmt::format("Invalid column type {} at index: {}, name: {}",
                          type_name(sqlite3_column_type(stmt.handle(), column)), column, name ? name : ""));
}

int column_type(const Statement& stmt, int column) { return sqlite3_column_type(stmt.handle(), column); }

// The extension of the path's last component: the text after its last dot,
// when that dot is not the component's first character.
std::optional<std::string> path_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Only the last component counts, so a dot in a folder name is ignored: "/a.b/clip" has no
  // extension, while "/a/x.tar.gz" gives "gz".
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // ".." needs its own test, because its last dot is at position 1 and would otherwise pass as a
  // name with an empty extension. A name such as "clip." does yield an empty extension, which is
  // not the same as none.
  if (name.empty() || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// Takes the rate of the whole container from the probe's "format" object, not that of one stream.
// Each missing or unparsable level ends in no value. The unit switches at one million: 2500000
// becomes "2.5 Mbps" and 128000 becomes "128 kbps".
std::optional<std::string> bitrate_text(const nlohmann::json& probe) {
  if (!probe.is_object()) return std::nullopt;
  auto format = probe.find("format");
  if (format == probe.end() || !format->is_object()) return std::nullopt;
  auto text = text_member(*format, "bit_rate");
  if (!text) return std::nullopt;
  auto bits = parse_decimal(*text);
  if (!bits) return std::nullopt;
  if (*bits >= 1'000'000.0) return fmt::format("{:.1f} Mbps", *bits / 1'000'000.0);
  return fmt::format("{:.0f} kbps", *bits / 1000.0);
}

nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// The class is tested before the value is fetched, because SQLite's column getters may convert a
// value in place, after which its reported type is no longer dependable.
std::string text_column(const Statement& stmt, int column) {
  if (column_type(stmt, column) != SQLITE_TEXT) wrong_type(stmt, column);
  return stmt.column_text(column);
}

std::int64_t int_column(const Statement& stmt, int column) {
  if (column_type(stmt, column) != SQLITE_INTEGER) wrong_type(stmt, column);
  return stmt.column_int64(column);
}

// NULL is the one extra class accepted here; an integer or blob still throws through text_column.
std::optional<std::string> optional_text_column(const Statement& stmt, int column) {
  if (column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  return text_column(stmt, column);
}

std::optional<std::int64_t> optional_int_column(const Statement& stmt, int column) {
  if (column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
  return int_column(stmt, column);
}

// The offsets follow kAssetRowColumns, so a column added or moved there must move here and in the
// statements that spell the list out. A caller that selects other columns first passes their count
// as `first`.
AssetRow asset_row_from(const Statement& stmt, int first) {
  AssetRow row;
  row.id = text_column(stmt, first);
  row.path = text_column(stmt, first + 1);
  row.file_name = text_column(stmt, first + 2);
  row.ext = text_column(stmt, first + 3);
  row.size_bytes = int_column(stmt, first + 4);
  row.kind = text_column(stmt, first + 5);
  row.status = text_column(stmt, first + 6);
  row.imported_at = text_column(stmt, first + 7);
  row.memory_channel = text_column(stmt, first + 8);
  row.duration_ms = optional_int_column(stmt, first + 9);
  return row;
}

std::optional<AssetRow> get_asset(Connection& conn, std::string_view id) {
  auto stmt = conn.prepare(
      "SELECT id, path, file_name, ext, size_bytes, kind, status, imported_at, memory_channel, duration_ms "
      "FROM assets WHERE id = ?1");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return asset_row_from(stmt);
}

std::optional<std::string> asset_title(Connection& conn, std::string_view id) {
  // The try covers preparing, stepping and the type check alike, so a title of the wrong storage
  // class also reads as no title. One made only of white space counts as blank.
  try {
    auto stmt = conn.cached("SELECT title FROM assets WHERE id = ?1");
    stmt->bind(1, id);
    if (!stmt->step()) return std::nullopt;
    auto title = optional_text_column(*stmt, 0);
    if (!title || is_blank(*title)) return std::nullopt;
    return title;
  } catch (...) {
    return std::nullopt;
  }
}

// Unlike asset_title, this lets errors through: an unknown id gives none, but a path that is not
// text throws.
std::optional<std::string> asset_path(Connection& conn, std::string_view id) {
  auto stmt = conn.prepare("SELECT path FROM assets WHERE id = ?1");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  return text_column(stmt, 0);
}

nlohmann::json readiness_json(const std::optional<std::string>& searchable_at,
                              const std::optional<std::string>& visual_at,
                              const std::optional<std::string>& deep_at) {
  nlohmann::json readiness(nlohmann::json::value_t::object);
  // Writes straight into the underlying object map, which is reached through get_ptr because the
  // value was just created as an object. An absent stamp still gets its key, with null.
  auto& fields = *readiness.get_ptr<nlohmann::json::object_t*>();
  fields.emplace("deepAt", optional_json(deep_at));
  fields.emplace("searchableAt", optional_json(searchable_at));
  fields.emplace("visualAt", optional_json(visual_at));
  return readiness;
}

std::optional<nlohmann::json> asset_detail(Connection& conn, std::string_view id) {
  auto stmt = conn.prepare(
      "SELECT id, path, file_name, ext, size_bytes, kind, status, imported_at, duration_ms, derived_audio_path, "
      "memory_channel, searchable_at, visual_at, deep_at FROM assets WHERE id = ?1");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  // The column order here is not AssetRow's: duration sits at 8, the derived audio path at 9 and
  // the memory channel at 10, so asset_row_from cannot read this statement.
  auto duration = optional_int_column(stmt, 8);
  nlohmann::json detail{
      {"id", text_column(stmt, 0)},
      {"path", text_column(stmt, 1)},
      {"fileName", text_column(stmt, 2)},
      {"ext", text_column(stmt, 3)},
      {"sizeBytes", int_column(stmt, 4)},
      {"kind", text_column(stmt, 5)},
      {"status", text_column(stmt, 6)},
      {"importedAt", text_column(stmt, 7)},
      {"durationMs", duration ? nlohmann::json(*duration) : nlohmann::json(nullptr)},
      {"derivedAudioPath", optional_json(optional_text_column(stmt, 9))},
      {"memoryChannel", text_column(stmt, 10)},
  };
  detail["readiness"] = readiness_json(optional_text_column(stmt, 11), optional_text_column(stmt, 12),
                                       optional_text_column(stmt, 13));
  return detail;
}

nlohmann::json asset_media_info(Connection& conn, std::string_view id, std::string_view path) {
  std::optional<nlohmann::json> probe;
  // A failed query, a wrongly typed column or a parser exception leaves the probe empty; the
  // format and creation date below do not depend on it and are still filled in.
  try {
    auto stmt = conn.prepare("SELECT probe_json FROM assets WHERE id = ?1");
    stmt.bind(1, id);
    if (stmt.step()) probe = parse_probe(optional_text_column(stmt, 0));
  } catch (...) {
    probe.reset();
  }

  nlohmann::json encoder = nullptr, resolution = nullptr, bitrate = nullptr;
  if (probe) {
    const auto* picture = picture_stream(*probe);
    const auto* sound = sound_stream(*probe);
    // A picture stream takes precedence, so a video with sound reports its picture codec. If that
    // stream has no codec name the encoder stays null; the sound stream is consulted only when
    // there is no picture at all.
    if (picture) {
      if (auto codec = text_member(*picture, "codec_name")) encoder = ascii_upper(*codec);
      auto w = int_member(*picture, "width");
      auto h = int_member(*picture, "height");
      // Both sides are needed; with only a width or only a height the resolution stays null.
      if (w && h) resolution = fmt::format("{}x{}", *w, *h);
    } else if (sound) {
      if (auto codec = text_member(*sound, "codec_name")) encoder = ascii_upper(*codec);
    }
    if (auto text = bitrate_text(*probe)) bitrate = *text;
  }

  auto ext = path_extension(path);
  auto created = file_created_date(std::string(path));
  // A Linux path may hold bytes that are not UTF-8, and nlohmann throws when it serializes such a
  // string, so the extension goes through lossy_utf8 before it becomes JSON.
  return nlohmann::json{
      {"format", ext ? nlohmann::json(ascii_upper(util::lossy_utf8(*ext))) : nlohmann::json(nullptr)},
      {"resolution", resolution},
      {"encoder", encoder},
      {"bitrate", bitrate},
      {"created", optional_json(created)},
  };
}

// The two statements differ only in the kind filter and must keep the same columns and order. The
// rowid breaks ties between equal imported_at values, so the order is the same on each call.
std::vector<AssetRow> list_recent_assets(Connection& conn, std::int64_t limit, bool media_only) {
  static constexpr std::string_view kAll =
      "SELECT id, path, file_name, ext, size_bytes, kind, status, imported_at, memory_channel, duration_ms "
      "FROM assets ORDER BY imported_at DESC, rowid DESC LIMIT ?1";
  static constexpr std::string_view kMedia =
      "SELECT id, path, file_name, ext, size_bytes, kind, status, imported_at, memory_channel, duration_ms "
      "FROM assets WHERE kind IN ('video', 'audio', 'image') ORDER BY imported_at DESC, rowid DESC LIMIT ?1";
  auto stmt = conn.cached(media_only ? kMedia : kAll);
  stmt->bind(1, limit);
  std::vector<AssetRow> rows;
  while (stmt->step()) rows.push_back(asset_row_from(*stmt));
  return rows;
}

std::optional<std::string> file_created_date(const std::string& path) {
  struct statx st{};
  // The mask is only a request: statx can succeed without a birth time, which is why stx_mask is
  // checked before either field is used. Without that check an unfilled field would read as zero
  // and show as a date around 1970.
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &st) != 0) {
    return std::nullopt;
  }
  std::time_t when = 0;
  if ((st.stx_mask & STATX_BTIME) != 0) {
    when = static_cast<std::time_t>(st.stx_btime.tv_sec);
  } else if ((st.stx_mask & STATX_MTIME) != 0) {
    when = static_cast<std::time_t>(st.stx_mtime.tv_sec);
  } else {
    return std::nullopt;
  }
  static std::once_flag tz_once;
  // POSIX does not require localtime_r to load the time zone itself, so tzset runs first, once per
  // process even when several threads arrive together.
  std::call_once(tz_once, [] { ::tzset(); });
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return std::nullopt;
  char buffer[32];
  auto size = std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  if (size == 0) return std::nullopt;
  return std::string(buffer, size);
}

// Any stat failure counts as absent, including a dangling link or a parent folder that may not be
// searched.
bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace orvix::db
