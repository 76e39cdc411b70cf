/*
 * Turns library rows into one zip archive. For each known asset, pictures and media go in as
 * entries of their own while the rows become one JSON object; the objects are joined as text and
 * added last as manifest.json. Both ways of exporting, to a plain new file or to a checked place,
 * end in fill_asset_pack, which works on an open descriptor and leaves closing or committing it to
 * its caller. Segments are read before vectors, because a vector names its segment by position in
 * that list. The rest removes partial packs that earlier exports left in the data directory.
 */
#include "asset_pack.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
// Marks a vector that belongs to a keyframe, not to a segment row; the importer builds ids of the
// same shape, the prefix followed by asset id, "-" and a number.
constexpr std::string_view kKeyframeVectorPrefix = "siglip-kf-";

// read_asset_fields takes these columns by index, from 0 for path to 9 for status, so a change of
// order here must be made there too.
constexpr std::string_view kAssetSql =
    "SELECT path, file_name, ext, kind, size_bytes, duration_ms, probe_json, content_hash, title, status "
    "FROM assets WHERE id = ?1";
// Rows go into the manifest as bare arrays, so this column order is part of the pack format: the
// importer reads start at 1, end at 2, kind at 3, text at 4 and speaker at 5. The id at 0 serves
// read_vectors.
constexpr std::string_view kSegmentsSql =
    "SELECT id, start_ms, end_ms, kind, text, speaker_id FROM segments WHERE asset_id = ?1 ORDER BY start_ms";
// The order by time settles the number each picture gets in its entry name.
constexpr std::string_view kKeyframesSql =
    "SELECT time_ms, frame_path, shot_index FROM keyframes WHERE asset_id = ?1 ORDER BY time_ms";
// DISTINCT because the join yields a person once per appearance, and each person is to be listed
// once per asset.
constexpr std::string_view kPeopleSql =
    "SELECT DISTINCT p.id, p.display_name, p.source FROM people p JOIN person_appearances a ON a.person_id = p.id "
    "WHERE a.asset_id = ?1";
// The left join keeps vectors that have no meta row, as imported keyframe vectors have none. Their
// status is then NULL, which IS NOT 'pending' accepts; a plain <> would compare to NULL and drop
// them.
constexpr std::string_view kVectorsSql =
    "SELECT e.segment_id, e.model_id, e.dim, e.vector FROM segment_embeddings e\n"
    "LEFT JOIN segment_embed_meta m ON m.segment_id = e.segment_id\n"
    "WHERE e.asset_id = ?1 AND m.status IS NOT 'pending'";

// The row tables of an asset object, read and written in this order.
struct RowTable {
  // The member of the asset object that holds the rows; the importer looks them up under the same
  // key.
  const char* key;
  // Takes the asset id as ?1. The importer reads the columns by position, so reordering them
  // changes the format.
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

// Goes by the type of the stored value, not of the column, since SQLite lets one column hold
// values of different types.
json column_json(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT: {
      const double value = sqlite3_column_double(stmt, column);
      // JSON has no way to write infinity or NaN.
      return std::isfinite(value) ? json(value) : json(nullptr);
    }
    case SQLITE_TEXT: {
      // The text is fetched before its length is asked for, so the byte count is that of the UTF-8
      // form. Passing the length keeps text after an embedded NUL.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      return util::lossy_utf8(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
    }
    case SQLITE_BLOB: {
      // A blob of no bytes comes back as a null pointer with length 0, which encodes to an empty
      // string.
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      return base64_encode({data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))});
    }
    // SQL NULL ends up here.
    default:
      return nullptr;
  }
}

// Throws on NULL or another type, and nothing in the export catches it per asset, so one such row
// ends the whole export. The bytes are returned as stored; callers repair the UTF-8 where the text
// goes into JSON.
std::string required_text(db::Statement& stmt, int column, std::string_view name) {
  if (sqlite3_column_type(stmt.handle(), column) != SQLITE_TEXT) {
    throw Error(fmt::format("asset column {} is not text", name));
  }
  return stmt.column_text(column);
}

// NULL and values of another type both count as absent. Unlike required_text, this already
// replaces invalid UTF-8.
std::optional<std::string> optional_text(db::Statement& stmt, int column) {
  if (sqlite3_column_type(stmt.handle(), column) != SQLITE_TEXT) return std::nullopt;
  return util::lossy_utf8(stmt.column_text(column));
}

json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

struct AssetFields {
  // Starts with the columns of the assets row; fill_asset_pack adds media, segments, people and
  // the other lists before it is written out.
  json fields;
  std::string path;  // as stored: the manifest's copy may have had bytes replaced
};

// The asset's own fields, or none when there is no such asset.
std::optional<AssetFields> read_asset_fields(db::Connection& conn, const std::string& id) {
  auto stmt = conn.cached(kAssetSql);
  stmt->bind(1, id);
  if (!stmt->step()) return std::nullopt;
  std::string path = required_text(*stmt, 0, "path");
  // Checked first because SQLite's integer read converts silently: the text "abc" would come out
  // as 0.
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
  // The result is worked out before fd is destroyed, so closing the descriptor cannot overwrite
  // errno.
  return fd.valid() ? 0 : errno;
}

// False for an empty path, a directory, a missing file or one that does not open. The error_code
// form keeps a failing lookup from throwing.
bool readable_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec) && open_failure(path) == 0;
}

// The extension without its dot: "a/shot.png" gives "png". "shot" has none and "shot." has a bare
// dot, so both fall back to "jpg", as does an extension that is not valid UTF-8.
std::string picture_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (ext.size() > 1) ext.erase(0, 1);
  else ext.clear();
  return ext.empty() || !util::is_valid_utf8(ext) ? std::string("jpg") : ext;
}

// Adds the pictures to the archive and returns the matching manifest rows, one for each keyframe
// of the asset.
json write_keyframes(db::Connection& conn, zip_archive::Writer& zip, const std::string& asset_id) {
  json keyframes = json::array();
  const json rows = query_rows_as_json(conn, kKeyframesSql, asset_id);
  for (std::size_t n = 0; n < rows.size(); ++n) {
    const json& row = rows[n];
    const std::string picture = row[1].is_string() ? row[1].get<std::string>() : std::string();
    // The number is the row's place in the list, counted from 0 and including rows whose picture
    // is absent: the eighth row of asset ab12 becomes keyframes/ab12/00007.jpg.
    const std::string entry = fmt::format("keyframes/{}/{:05}.{}", asset_id, n, picture_extension(picture));
    // An unreadable picture costs just its entry. The row below still names it, so time and shot
    // survive, and the importer insists on presence for media files alone.
    if (readable_file(picture)) zip.add_file(entry, picture, zip_archive::Method::stored);
    keyframes.push_back({{"time", row[0]}, {"shot", row[2]}, {"file", util::lossy_utf8(entry)}});
  }
  return keyframes;
}

// The integer after the last "-" of a keyframe vector's segment id.
std::optional<std::int64_t> keyframe_number(std::string_view segment_id) {
  // The prefix itself ends in "-", so the search from the right below is sure to find one.
  if (!segment_id.starts_with(kKeyframeVectorPrefix)) return std::nullopt;
  // Taking the last "-" lets the asset id contain dashes itself: "siglip-kf-ab-12-7" leaves "7".
  std::string_view digits = segment_id.substr(segment_id.rfind('-') + 1);
  // from_chars does not accept a leading plus sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // Refuses an empty rest, trailing characters as in "7x", and a number too large for 64 bits.
  if (ec != std::errc() || ptr != end || digits.empty()) return std::nullopt;
  return value;
}

// Reads from the embedding store, a separate connection from the library's. The segments argument
// must be the very array that goes into the manifest, because the positions found here point into
// it.
json read_vectors(db::Connection& store, const std::string& asset_id, const json& segments) {
  // Maps a segment id to its index. The importer gives segments new ids, so the index is what
  // still links a vector to its segment.
  std::unordered_map<std::string, std::size_t> positions;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i][0].is_string()) positions.emplace(segments[i][0].get<std::string>(), i);
  }
  json vectors = json::array();
  auto stmt = store.prepare(kVectorsSql);
  stmt.bind(1, asset_id);
  while (stmt.step()) {
    auto* raw = stmt.handle();
    // A row with an unexpected column type is passed over and does not fail the export.
    if (sqlite3_column_type(raw, 0) != SQLITE_TEXT || sqlite3_column_type(raw, 1) != SQLITE_TEXT ||
        sqlite3_column_type(raw, 2) != SQLITE_INTEGER || sqlite3_column_type(raw, 3) != SQLITE_BLOB) {
      continue;
    }
    const std::string segment_id = stmt.column_text(0);
    json vector = {{"model", util::lossy_utf8(stmt.column_text(1))},
                   {"dim", stmt.column_int64(2)},
                   {"v", column_json(raw, 3)}};
    // A known segment wins over the keyframe reading of the id, and a vector carries just one of
    // the two members.
    if (auto at = positions.find(segment_id); at != positions.end()) {
      vector["segment"] = at->second;
    } else if (auto number = keyframe_number(segment_id)) {
      vector["keyframe"] = *number;
    } else {
      // Neither a segment of this asset nor a keyframe: nothing in the pack could own the vector.
      continue;
    }
    vectors.push_back(std::move(vector));
  }
  return vectors;
}

// Collects each person seen in the asset, with the appearances and face vectors that belong to
// this asset; those from other assets stay out.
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
        // The speaker may be NULL and is then written as null, but an appearance without an
        // integer time is skipped.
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
    // The person's id is left out: the importer finds or makes the person by face vectors or by
    // name.
    people.push_back({{"name", row[1]},
                      {"source", row[2]},
                      {"appearances", std::move(appearances)},
                      {"embeddings", std::move(embeddings)}});
  }
  return people;
}

// Answers the entry name, or null when media is not wanted or the file is no longer there; the
// asset's rows are exported either way.
json write_media(zip_archive::Writer& zip, const AssetFields& asset, const std::string& asset_id, bool include_media) {
  if (!include_media) return nullptr;
  const auto& path = asset.path;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return nullptr;
  // A media file that exists but does not open fails the export, where a keyframe picture in that
  // state is merely left out.
  if (const int err = open_failure(path); err != 0) throw os_error("open " + path, err);
  // Named by asset id, so two assets with the same file name do not collide: media/ab12.mp4.
  const std::string entry = "media/" + asset_id + "." + asset.fields["ext"].get<std::string>();
  zip.add_file(entry, path, zip_archive::Method::stored);
  return util::lossy_utf8(entry);
}

// Each id once, at its first place: a repeat would write its entries twice.
std::vector<std::string> distinct_in_order(const std::vector<std::string>& ids) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& id : ids) {
    // The insert reports false for an id already seen, so b, a, b gives b, a.
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Without a store the pack is still written, with an empty embeddings list for each asset.
std::optional<db::Connection> open_store_or_none(const std::string& data_dir) {
  try {
    return vector::open_store(data_dir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether `name` is one of the temporary files an older archive writer
// filled before it put an archive named `archive_name` in place (that name,
// ".", six letters or digits).
bool is_archive_copy(std::string_view name, std::string_view archive_name) {
  constexpr std::size_t kRandomChars = 6;
  // The length test comes first and keeps the index of the dot within the name. For an archive
  // called a.part, a match is 13 characters long, such as a.part.x7Kq2Z.
  if (name.size() != archive_name.size() + 1 + kRandomChars || !name.starts_with(archive_name) ||
      name[archive_name.size()] != '.') {
    return false;
  }
  const auto random = name.substr(archive_name.size() + 1);
  // The cast matters because isalnum is undefined for negative char values.
  return std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// Lists the names first and deletes afterwards, so the directory does not change while it is being
// read. A directory that cannot be opened or listed counts as nothing removed.
std::size_t remove_export_leftovers(const std::string& data_dir) {
  constexpr std::string_view kPartSuffix = ".orvixpack.part";
  const util::UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return 0;
  std::vector<std::string> names;
  {
    // fdopendir takes over the descriptor it is given, so it gets a duplicate; dir stays open for
    // the calls further down.
    const int listed = ::dup(dir.get());
    if (listed < 0) return 0;
    util::UniqueDir listing(::fdopendir(listed));
    if (!listing) {
      ::close(listed);
      return 0;
    }
    while (const dirent* entry = ::readdir(listing.get())) names.emplace_back(entry->d_name);
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    // The name without its last dotted part: a.orvixpack.part.x7Kq2Z gives a.orvixpack.part, which
    // is what the second test needs. A name without a dot stays whole.
    const auto base = name.substr(0, name.rfind('.'));
    if (!name.ends_with(kPartSuffix) && !(base.ends_with(kPartSuffix) && is_archive_copy(name, base))) continue;
    // Regular files only: a link there is left, and nothing it names.
    struct stat st {};
    // Working relative to the open directory keeps both calls in the folder that was listed, even
    // if its path is renamed meanwhile.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file that cannot be deleted is left and not counted.
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

// Gathers the whole result in memory before returning. No rows give an empty array, not null.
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
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Adding to i avoids subtracting from the size, which would wrap around for fewer than three
  // bytes.
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes become 24 bits, cut into four indexes of six: "Man" is 0x4D616E, giving 19, 22,
    // 5 and 46, or "TWFu".
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes are left and the missing ones count as zero bits: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// Fills the pack through `fd`, a new file this process has made; `out_path`
// names it in errors.
std::size_t fill_asset_pack(db::Connection& conn, const std::string& data_dir,
                            const std::vector<std::string>& asset_ids, int fd, const std::string& out_path,
                            bool include_media) {
  // The archive's own reason (a full disk: "Write error: No space left on
  // device") stays in the text under the file it was writing.
  const auto creating = [&](auto&& body) {
    try {
      return body();
    } catch (const Error& e) {
      // The first text of the chain gains the path; the texts behind it are passed on unchanged.
      std::vector<std::string> chain = e.chain();
      chain.front() = "create " + out_path + ": " + chain.front();
      throw Error(std::move(chain));
    }
  };
  auto zip = creating([&] { return zip_archive::Writer::create(fd); });
  auto store = open_store_or_none(data_dir);
  // Objects are closed one asset at a time, so only the manifest's text grows
  // with the pack; the top level's keys ("assets" < "format" < "version")
  // frame it in byte order.
  std::string manifest = "{\"assets\":[";
  // Counts the assets found, not the ids asked for; it also decides the commas below.
  std::size_t written = 0;
  for (const auto& id : distinct_in_order(asset_ids)) {
    auto found = read_asset_fields(conn, id);
    // An unknown id is skipped without an error.
    if (!found) continue;
    json& asset = found->fields;
    json segments = query_rows_as_json(conn, kSegmentsSql, id);
    json keyframes = write_keyframes(conn, zip, id);
    json vectors = store ? read_vectors(*store, id, segments) : json::array();
    json people = read_people(conn, id);
    asset["media"] = write_media(zip, *found, id, include_media);
    // Moved into the asset only here, after read_vectors has used the list.
    asset["segments"] = std::move(segments);
    asset["keyframes"] = std::move(keyframes);
    for (const auto& table : kRowTables) asset[table.key] = query_rows_as_json(conn, table.sql, id);
    asset["embeddings"] = std::move(vectors);
    asset["people"] = std::move(people);
    // Tests the assets already written, so skipped ids leave no stray comma.
    if (written > 0) manifest += ',';
    // The replace handler keeps dump from throwing on invalid UTF-8.
    manifest += asset.dump(-1, ' ', false, json::error_handler_t::replace);
    ++written;
  }
  if (written == 0) throw Error(std::string(kNothingToExport));
  // Doubled braces print one, so the text ends with "version":1}.
  manifest += fmt::format("],\"format\":\"{}\",\"version\":{}}}", kFormat, kVersion);
  // Comes last because its text is complete only after the final asset; readers find it by name,
  // not by position.
  zip.add_bytes("manifest.json", std::move(manifest), zip_archive::Method::deflated);
  // Wrapped like the creation, so that a failure while finishing names the output path too.
  creating([&] { zip.finish(); });
  return written;
}

}  // namespace

std::size_t write_asset_pack(db::Connection& conn, const std::string& data_dir,
                             const std::vector<std::string>& asset_ids, const std::string& out_path,
                             bool include_media) {
  // With O_EXCL an existing name makes the open fail instead of being overwritten. The process's
  // umask narrows the 0666.
  util::UniqueFd fd(::open(out_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) throw os_error("create " + out_path, errno);
  const std::size_t written = fill_asset_pack(conn, data_dir, asset_ids, fd.get(), out_path, include_media);
  // Closed explicitly because some file systems report a failed write only at this point; a
  // destructor could not pass that on.
  if (const int err = fd.close(); err != 0) throw os_error("write " + out_path, err);
  return written;
}

json export_asset_pack(db::Connection& conn, const std::string& data_dir, const std::vector<std::string>& asset_ids,
                       const util::Place& place, bool include_media) {
  // Refused before anything is made beside the target.
  const auto ids = distinct_in_order(asset_ids);
  // Stops at the first known id. The test in fill_asset_pack still counts, as rows may change
  // between the two.
  if (std::none_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return conn.query_int64("SELECT EXISTS (SELECT 1 FROM assets WHERE id = ?1)", id) != 0;
      })) {
    throw Error(std::string(kNothingToExport));
  }
  util::NewFile out(place, util::NewFile::Replace::checked, data_dir);
  const auto written = fill_asset_pack(conn, data_dir, asset_ids, out.fd(), place.shown, include_media);
  // Reached only once the archive is finished; an exception before this skips the commit, so a
  // partial pack does not take the target's name.
  out.commit();
  return {{"path", place.shown}, {"assets", written}};
}

json export_asset_pack(db::Connection& conn, const std::string& data_dir, const std::vector<std::string>& asset_ids,
                       const std::string& path, bool include_media) {
  return export_asset_pack(conn, data_dir, asset_ids, util::place_of(path), include_media);
}

json handle_export_pack(rpc::Call& call) {
  if (!call.is_array("assetIds")) throw Error("assetIds required");
  const auto ids = call.texts("assetIds");
  const auto dest = call.destination("path", rpc::Call::Target::file);
  const json& media = call.param("includeMedia");
  // Only a JSON false turns media off; null, 0 or the text "false" leave it on.
  const bool include_media = !(media.is_boolean() && !media.get<bool>());
  return export_asset_pack(call.conn, call.data_dir, ids, dest.place, include_media);
}

}  // namespace orvix::asset_pack
