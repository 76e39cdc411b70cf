#include "asset_pack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "db/sqlite.hpp"
#include "error.hpp"
#include "util.hpp"
#include "util/new_file.hpp"
#include "util/unique_fd.hpp"
#include "vector.hpp"
#include "zip_archive.hpp"

namespace orvix::asset_pack {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kNothingToExport = "nothing to export: none of these files is in the library";
constexpr std::string_view kKeyframeVectorPrefix = "siglip-kf-";

constexpr std::string_view kAssetSql =
    "SELECT path, file_name, ext, kind, size_bytes, duration_ms, probe_json, content_hash, title, status "
    "FROM assets WHERE id = ?1";
constexpr std::string_view kSegmentsSql =
    "SELECT id, start_ms, end_ms, kind, text, speaker_id FROM segments WHERE asset_id = ?1 ORDER BY start_ms";
constexpr std::string_view kKeyframesSql =
    "SELECT time_ms, frame_path, shot_index FROM keyframes WHERE asset_id = ?1 ORDER BY time_ms";
constexpr std::string_view kPeopleSql =
    "SELECT DISTINCT p.id, p.display_name, p.source FROM people p JOIN person_appearances a ON a.person_id = p.id "
    "WHERE a.asset_id = ?1";
constexpr std::string_view kVectorsSql =
    "SELECT e.segment_id, e.model_id, e.dim, e.vector FROM segment_embeddings e\n"
    "LEFT JOIN segment_embed_meta m ON m.segment_id = e.segment_id\n"
    "WHERE e.asset_id = ?1 AND m.status IS NOT 'pending'";

// The row tables of an asset object, read and written in this order.
struct RowTable {
  const char* key;
  std::string_view sql;
};
constexpr RowTable kRowTables[] = {
    {"speakers", "SELECT id, label FROM asset_speakers WHERE asset_id = ?1"},
    {"topicTags", "SELECT tag FROM asset_topic_tags WHERE asset_id = ?1"},
    {"classes", "SELECT facet, label FROM asset_classes WHERE asset_id = ?1"},
    {"entities", "SELECT kind, name, source FROM asset_entities WHERE asset_id = ?1 ORDER BY rowid"},
    {"chapters", "SELECT idx, start_ms, end_ms, title, summary, method FROM asset_chapters WHERE asset_id = ?1"},
    {"summaries", "SELECT template_id, content, engine FROM asset_summaries WHERE asset_id = ?1"},
    {"userTags", "SELECT tag FROM asset_user_tags WHERE asset_id = ?1 ORDER BY added_at, rowid"},
    {"translations", "SELECT lang, payload FROM asset_translations WHERE asset_id = ?1"},
};

json column_json(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(stmt, column);
      return std::isfinite(value) ? json(value) : json(nullptr);
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return util::lossy_utf8(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      return base64_encode({data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))});
    }
    default:
      return nullptr;
  }
}

std::string required_text(db::Statement& stmt, int column, std::string_view name) {
  if (sqlite3_column_type(stmt.handle(), column) != SQLITE_TEXT) {
    throw Error(fmt::format("asset column {} is not text", name));
  }
  return stmt.column_text(column);
}

std::optional<std::string> optional_text(db::Statement& stmt, int column) {
  if (sqlite3_column_type(stmt.handle(), column) != SQLITE_TEXT) return std::nullopt;
  return util::lossy_utf8(stmt.column_text(column));
}

json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

struct AssetFields {
  json fields;
  std::string path;  // as stored: the manifest's copy may have had bytes replaced
};

// The asset's own fields, or none when there is no such asset.
std::optional<AssetFields> read_asset_fields(db::Connection& conn, const std::string& id) {
  auto stmt = conn.cached(kAssetSql);
  stmt->bind(1, id);
  if (!stmt->step()) return std::nullopt;
  std::string path = required_text(*stmt, 0, "path");
  if (sqlite3_column_type(stmt->handle(), 4) != SQLITE_INTEGER) throw Error("asset column size_bytes is not an integer");
  json fields = {
      {"id", util::lossy_utf8(id)},
      {"path", util::lossy_utf8(path)},
      {"fileName", util::lossy_utf8(required_text(*stmt, 1, "file_name"))},
      {"ext", util::lossy_utf8(required_text(*stmt, 2, "ext"))},
      {"kind", util::lossy_utf8(required_text(*stmt, 3, "kind"))},
      {"sizeBytes", stmt->column_int64(4)},
      {"durationMs", sqlite3_column_type(stmt->handle(), 5) == SQLITE_INTEGER ? json(stmt->column_int64(5))
                                                                               : json(nullptr)},
      {"probeJson", optional_json(optional_text(*stmt, 6))},
      {"contentHash", optional_json(optional_text(*stmt, 7))},
      {"title", optional_json(optional_text(*stmt, 8))},
      {"status", util::lossy_utf8(required_text(*stmt, 9, "status"))},
  };
  return AssetFields{std::move(fields), std::move(path)};
}

// 0 when `path` opens for reading, else the system's error number. Entries
// are copied from their files only when the archive is written, so what
// cannot be read is found out here, while it can still be left out.
int open_failure(const std::string& path) {
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() ? 0 : errno;
}

bool readable_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec) && open_failure(path) == 0;
}

std::string picture_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (ext.size() > 1) ext.erase(0, 1);
  else ext.clear();
  return ext.empty() || !util::is_valid_utf8(ext) ? std::string("jpg") : ext;
}

json write_keyframes(db::Connection& conn, zip_archive::Writer& zip, const std::string& asset_id) {
  json keyframes = json::array();
  const json rows = query_rows_as_json(conn, kKeyframesSql, asset_id);
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const json& row = rows[n];
    const std::string picture = row[1].is_string() ? row[1].get<std::string>() : std::string();
    const std::string entry = fmt::format("keyframes/{}/{:05}.{}", asset_id, n, picture_extension(picture));
    if (readable_file(picture)) zip.add_file(entry, picture, zip_archive::Method::stored);
    keyframes.push_back({{"time", row[0]}, {"shot", row[2]}, {"file", util::lossy_utf8(entry)}});
  }
  return keyframes;
}

// The integer after the last "-" of a keyframe vector's segment id.
std::optional<std::int64_t> keyframe_number(std::string_view segment_id) {
  if (!segment_id.starts_with(kKeyframeVectorPrefix)) return std::nullopt;
  std::string_view digits = segment_id.substr(segment_id.rfind('-') + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end || digits.empty()) return std::nullopt;
  return value;
}

json read_vectors(db::Connection& store, const std::string& asset_id, const json& segments) {
  std::unordered_map<std::string, std::size_t> positions;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i][0].is_string()) positions.emplace(segments[i][0].get<std::string>(), i);
  }
  json vectors = json::array();
  auto stmt = store.prepare(kVectorsSql);
  stmt.bind(1, asset_id);
  while (stmt.step()) {
    auto* raw = stmt.handle();
    if (sqlite3_column_type(raw, 0) != SQLITE_TEXT || sqlite3_column_type(raw, 1) != SQLITE_TEXT ||
        sqlite3_column_type(raw, 2) != SQLITE_INTEGER || sqlite3_column_type(raw, 3) != SQLITE_BLOB) {
      continue;
    }
    const std::string segment_id = stmt.column_text(0);
    json vector = {{"model", util::lossy_utf8(stmt.column_text(1))},
                   {"dim", stmt.column_int64(2)},
                   {"v", column_json(raw, 3)}};
    if (auto at = positions.find(segment_id); at != positions.end()) {
      vector["segment"] = at->second;
    } else if (auto number = keyframe_number(segment_id)) {
      vector["keyframe"] = *number;
    } else {
      continue;
    }
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

json read_people(db::Connection& conn, const std::string& asset_id) {
  json people = json::array();
  for (const json& row : query_rows_as_json(conn, kPeopleSql, asset_id)) {
    const std::string person_id = row[0].is_string() ? row[0].get<std::string>() : std::string();
    json appearances = json::array();
    {
      auto stmt = conn.cached("SELECT speaker_id, time_ms FROM person_appearances WHERE person_id = ?1 AND asset_id = ?2");
      stmt->bind_all(person_id, asset_id);
      while (stmt->step()) {
        const int speaker_type = sqlite3_column_type(stmt->handle(), 0);
        if ((speaker_type != SQLITE_TEXT && speaker_type != SQLITE_NULL) ||
            sqlite3_column_type(stmt->handle(), 1) != SQLITE_INTEGER) {
          continue;
        }
        appearances.push_back({{"speaker", optional_json(optional_text(*stmt, 0))}, {"time", stmt->column_int64(1)}});
      }
    }
    json embeddings = json::array();
    {
      auto stmt = conn.cached(
          "SELECT time_ms, dim, vector, model_id FROM person_embeddings WHERE person_id = ?1 AND asset_id = ?2");
      stmt->bind_all(person_id, asset_id);
      while (stmt->step()) {
        auto* raw = stmt->handle();
        if (sqlite3_column_type(raw, 0) != SQLITE_INTEGER || sqlite3_column_type(raw, 1) != SQLITE_INTEGER ||
            sqlite3_column_type(raw, 2) != SQLITE_BLOB || sqlite3_column_type(raw, 3) != SQLITE_TEXT) {
          continue;
        }
        embeddings.push_back({{"time", stmt->column_int64(0)},
                              {"dim", stmt->column_int64(1)},
                              {"v", column_json(raw, 2)},
                              {"model", util::lossy_utf8(stmt->column_text(3))}});
      }
    }
    people.push_back({{"name", row[1]},
                      {"source", row[2]},
                      {"appearances", std::move(appearances)},
                      {"embeddings", std::move(embeddings)}});
  }
  return people;
}

json write_media(zip_archive::Writer& zip, const AssetFields& asset, const std::string& asset_id, bool include_media) {
  if (!include_media) return nullptr;
  const auto& path = asset.path;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return nullptr;
  if (const int err = open_failure(path); err != 0) throw os_error("open " + path, err);
  const std::string entry = "media/" + asset_id + "." + asset.fields["ext"].get<std::string>();
  zip.add_file(entry, path, zip_archive::Method::stored);
  return util::lossy_utf8(entry);
}

// Each id once, at its first place: a repeat would write its entries twice.
std::vector<std::string> distinct_in_order(const std::vector<std::string>& ids) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::optional<db::Connection> open_store_or_none(const std::string& data_dir) {
  try {
    return vector::open_store(data_dir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The output is a new file: never one that is there, never through a link.
// The archive library then fills a copy beside it and renames that over it.
void create_output(const std::string& path) {
  const util::UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) throw os_error("create " + path, errno);
}

// The ".part" paths of the exports this process is writing, each with the
// number of exports writing it.
struct PartsInProgress {
  std::mutex mutex;
  std::map<std::string, unsigned> parts;
};

PartsInProgress& parts_in_progress() {
  static PartsInProgress in_progress;
  return in_progress;
}

// Marks a ".part" path as being written for the life of the object. Leftovers
// of an earlier export are removed only when no other export of this process
// writes the same path, so two exports to one target never remove each
// other's files.
class ExportInProgress {
 public:
  explicit ExportInProgress(std::string part) : part_(std::move(part)) {
    auto& in_progress = parts_in_progress();
    const std::lock_guard lock(in_progress.mutex);
    shared_ = in_progress.parts[part_]++ > 0;
  }
  ~ExportInProgress() {
    auto& in_progress = parts_in_progress();
    const std::lock_guard lock(in_progress.mutex);
    if (--in_progress.parts[part_] == 0) in_progress.parts.erase(part_);
  }
  ExportInProgress(const ExportInProgress&) = delete;
  ExportInProgress& operator=(const ExportInProgress&) = delete;
  bool shared() const { return shared_; }

 private:
  std::string part_;
  bool shared_ = false;
};

// A killed export leaves its ".part" file and the archive writer's temporary
// copies of it beside the target. Nothing here fails the export.
std::size_t remove_leftovers_of(const std::string& part) {
  const fs::path part_path(part);
  const auto part_name = part_path.filename().string();
  fs::path folder = part_path.parent_path();
  if (folder.empty()) folder = ".";
  std::size_t removed = 0;
  std::error_code ec;
  // A link at the ".part" path is removed too, so the new pack is never
  // written through it into the file it points at.
  const auto status = fs::symlink_status(part_path, ec);
  if ((fs::is_regular_file(status) || fs::is_symlink(status)) && fs::remove(part_path, ec)) ++removed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!zip_archive::is_unfinished_copy(name, part_name)) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored) && !it->is_symlink(ignored) && fs::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t remove_export_leftovers(const std::string& data_dir) {
  constexpr std::string_view kPartSuffix = ".orvixpack.part";
  std::set<std::string> parts;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    const auto base = name.substr(0, name.rfind('.'));
    if (name.ends_with(kPartSuffix)) {
      parts.insert(name);
    } else if (base.ends_with(kPartSuffix) && zip_archive::is_unfinished_copy(name, base)) {
      parts.insert(base);
    }
  }
  std::size_t removed = 0;
  for (const auto& part : parts) removed += remove_leftovers_of((fs::path(data_dir) / part).string());
  return removed;
}

json query_rows_as_json(db::Connection& conn, std::string_view sql, std::string_view asset_id) {
  auto stmt = conn.cached(sql);
  stmt->bind(1, asset_id);
  json rows = json::array();
  const int columns = stmt->column_count();
  while (stmt->step()) {
    json row = json::array();
    for (int c = 0; c < columns; ++c) row.push_back(column_json(stmt->handle(), c));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// Fills the pack at `out_path`, a new file this process has made.
std::size_t fill_asset_pack(db::Connection& conn, const std::string& data_dir,
                            const std::vector<std::string>& asset_ids, const std::string& out_path,
                            bool include_media) {
  auto zip = with_context("create " + out_path, [&] { return zip_archive::Writer::create(out_path); });
  auto store = open_store_or_none(data_dir);
  // Objects are closed one asset at a time, so only the manifest's text grows
  // with the pack; the top level's keys ("assets" < "format" < "version")
  // frame it in byte order.
  std::string manifest = "{\"assets\":[";
  std::size_t written = 0;
  for (const auto& id : distinct_in_order(asset_ids)) {
    auto found = read_asset_fields(conn, id);
    if (!found) continue;
    json& asset = found->fields;
    json segments = query_rows_as_json(conn, kSegmentsSql, id);
    json keyframes = write_keyframes(conn, zip, id);
    json vectors = store ? read_vectors(*store, id, segments) : json::array();
    json people = read_people(conn, id);
    asset["media"] = write_media(zip, *found, id, include_media);
    asset["segments"] = std::move(segments);
    asset["keyframes"] = std::move(keyframes);
    for (const auto& table : kRowTables) asset[table.key] = query_rows_as_json(conn, table.sql, id);
    asset["embeddings"] = std::move(vectors);
    asset["people"] = std::move(people);
    if (written > 0) manifest += ',';
    manifest += asset.dump(-1, ' ', false, json::error_handler_t::replace);
    ++written;
  }
  if (written == 0) throw Error(std::string(kNothingToExport));
  manifest += fmt::format("],\"format\":\"{}\",\"version\":{}}}", kFormat, kVersion);
  zip.add_bytes("manifest.json", std::move(manifest), zip_archive::Method::deflated);
  with_context("create " + out_path, [&] { zip.finish(); });
  return written;
}

}  // namespace

std::size_t write_asset_pack(db::Connection& conn, const std::string& data_dir,
                             const std::vector<std::string>& asset_ids, const std::string& out_path,
                             bool include_media) {
  create_output(out_path);
  return fill_asset_pack(conn, data_dir, asset_ids, out_path, include_media);
}

json export_asset_pack(db::Connection& conn, const std::string& data_dir, const std::vector<std::string>& asset_ids,
                       const std::string& path, bool include_media,
                       const std::optional<util::CheckedPlace>& checked) {
  // Refused before anything is made beside the target.
  const auto ids = distinct_in_order(asset_ids);
  if (std::none_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return conn.query_int64("SELECT EXISTS (SELECT 1 FROM assets WHERE id = ?1)", id) != 0;
      })) {
    throw Error(std::string(kNothingToExport));
  }
  const std::string part = path + ".part";
  const ExportInProgress in_progress(part);
  if (!in_progress.shared()) remove_leftovers_of(part);
  util::NewFile out(path, fs::path(part).filename().string(), part, checked ? *checked : util::checked_place(path),
                    data_dir);
  out.close_descriptor();
  const auto written = fill_asset_pack(conn, data_dir, asset_ids, out.temp_path(), include_media);
  out.commit();
  return {{"path", path}, {"assets", written}};
}

json handle_export_pack(rpc::Call& call) {
  if (!call.is_array("assetIds")) throw Error("assetIds required");
  const auto ids = call.texts("assetIds");
  const auto dest = call.destination("path", rpc::Call::Target::file);
  const json& media = call.param("includeMedia");
  const bool include_media = !(media.is_boolean() && !media.get<bool>());
  return export_asset_pack(call.conn, call.data_dir, ids, dest.path, include_media, dest.place);
}

}  // namespace orvix::asset_pack
