/*
 * Keeps the derived pictures of each asset, in a folder of its own, in step with its row in
 * asset_visuals. refresh_source_sig is the starting point: it compares a signature of the source
 * with the stored one, clears folder and row when they differ, and returns the context that later
 * steps work on. A poster change runs under the asset's lock, from that refresh through the row
 * update to the new picture, and then reads the result back as JSON. Pictures are written to a
 * temporary file and renamed, and the JSON names only files that exist.
 */
#include "visual.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "db/assets.hpp"
#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "media/media.hpp"
#include "util.hpp"

namespace orvix::visual {

namespace {

// SQLite types values one by one, so a real column may hold an integer; both are accepted, while
// text or a blob is an error.
std::optional<double> optional_real(const db::Statement& stmt, int column) {
  switch (sqlite3_column_type(stmt.handle(), column)) {
    case SQLITE_NULL:
      return std::nullopt;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return stmt.column_double(column);
    default:
      (void)db::int_column(stmt, column);  // throws the column-type error
      return std::nullopt;
  }
}

// The derived picture `stem` in whichever of the two picture formats exists,
// WebP first.
std::optional<std::string> derived_picture(const std::string& folder, std::string_view stem,
                                           const env_paths::FileChecks& files) {
  for (std::string_view ext : {".webp", ".jpg"}) {
    auto path = util::join_path(folder, std::string(stem) + std::string(ext));
    if (files.is_regular_file(path)) return path;
  }
  return std::nullopt;
}

void bind_optional_real(db::Statement& stmt, int index, std::optional<double> value) {
  if (value) {
    stmt.bind(index, *value);
  } else {
    stmt.bind(index, std::nullopt);
  }
}

// Keyframe rows with an integer time and a text path naming an existing file.
std::vector<std::pair<std::int64_t, std::string>> usable_keyframes(db::Connection& conn, std::string_view asset_id) {
  std::vector<std::pair<std::int64_t, std::string>> keyframes;
  auto stmt = conn.cached("SELECT time_ms, frame_path FROM keyframes WHERE asset_id = ?1 ORDER BY time_ms");
  stmt->bind(1, asset_id);
  while (stmt->step()) {
    // The stored type is checked before reading because SQLite converts silently: the text "abc"
    // would read as time 0.
    if (sqlite3_column_type(stmt->handle(), 0) != SQLITE_INTEGER) continue;
    if (sqlite3_column_type(stmt->handle(), 1) != SQLITE_TEXT) continue;
    auto path = stmt->column_text(1);
    // Only frames still on disk are returned, and their number enters the source signature, so
    // losing a frame file makes the derived pictures stale.
    if (!env_paths::is_regular_file(path)) continue;
    keyframes.emplace_back(stmt->column_int64(0), std::move(path));
  }
  return keyframes;
}

// Only a poster time chosen by the user survives a change of source. With 5000 ms set by the user,
// the new row keeps 5000 and "user", while score, sizes, colours and sprite data start empty.
VisualRow fresh_row(std::string signature, const std::optional<VisualRow>& old) {
  VisualRow row;
  row.source_sig = std::move(signature);
  row.poster_source = "auto";
  if (old && old->poster_source == "user") {
    row.poster_source = "user";
    row.poster_time_ms = old->poster_time_ms;
  }
  return row;
}

struct LockRegistry {
  std::mutex mutex;
  // Shared pointers let a mutex outlive its entry: a caller still holding one keeps it alive after
  // the entry is gone.
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks;
};

LockRegistry& lock_registry() {
  static LockRegistry registry;
  return registry;
}

constexpr std::size_t kLockRegistryPruneAbove = 4096;

// Part of a file name as UTF-8 text, or the fallback.
std::string name_part(const std::filesystem::path& part, std::string_view fallback) {
  auto text = part.string();
  if (text.empty() || !util::is_valid_utf8(text)) return std::string(fallback);
  return text;
}

}  // namespace

std::string thumbs_dir(std::string_view data_dir, std::string_view asset_id) {
  // The id becomes a folder name, so the check has to fail before a path is built from it.
  env_paths::check_asset_id(asset_id);
  // One join: the same path as joining "thumbs", "v2" and the id in turn.
  std::string below("thumbs/v2/");
  below += asset_id;
  return util::join_path(data_dir, below);
}

void remove_visuals(std::string_view data_dir, std::string_view asset_id) {
  // Returns quietly where thumbs_dir would throw. The check matters because the removal below is
  // recursive.
  if (!env_paths::is_safe_asset_id(asset_id)) return;
  std::error_code ec;
  std::filesystem::remove_all(thumbs_dir(data_dir, asset_id), ec);
}

// Reads twelve columns, from `first` to `first` + 11, in the order of kRowColumns. Changing that
// list means changing these offsets and the binds in save_visual_row together.
VisualRow visual_row_from_sql(const db::Statement& stmt, int first) {
  VisualRow row;
  row.source_sig = db::text_column(stmt, first);
  row.poster_time_ms = db::optional_int_column(stmt, first + 1);
  row.poster_source = db::text_column(stmt, first + 2);
  row.poster_score = optional_real(stmt, first + 3);
  row.poster_w = db::optional_int_column(stmt, first + 4);
  row.poster_h = db::optional_int_column(stmt, first + 5);
  row.dominant_color = db::optional_text_column(stmt, first + 6);
  row.blurhash = db::optional_text_column(stmt, first + 7);
  row.sprite_frames = db::optional_int_column(stmt, first + 8);
  row.sprite_frame_w = db::optional_int_column(stmt, first + 9);
  row.sprite_frame_h = db::optional_int_column(stmt, first + 10);
  row.sprite_times_json = db::optional_text_column(stmt, first + 11);
  return row;
}

std::optional<VisualRow> load_visual_row(db::Connection& conn, std::string_view asset_id) {
  auto stmt = conn.cached("SELECT " + std::string(kRowColumns) + " FROM asset_visuals WHERE asset_id = ?1");
  stmt->bind(1, asset_id);
  if (!stmt->step()) return std::nullopt;
  return visual_row_from_sql(*stmt, 0);
}

std::unordered_map<std::string, VisualRow> load_visual_rows(db::Connection& conn) {
  std::unordered_map<std::string, VisualRow> rows;
  try {
    auto stmt = conn.prepare("SELECT asset_id, " + std::string(kRowColumns) + " FROM asset_visuals");
    while (stmt.step()) {
      try {
        // The row starts at column 1 because the asset id takes column 0 in this query.
        rows.emplace(db::text_column(stmt, 0), visual_row_from_sql(stmt, 1));
      } catch (const Error&) {
        // a row that does not read is left out
      }
    }
  } catch (...) {
    // A failure of the query itself discards the rows read so far, so a caller does not get a list
    // cut off halfway.
    rows.clear();
  }
  return rows;
}

// Writes the whole row, not just changed fields: an empty optional overwrites a stored value with
// NULL. Callers should therefore start from a loaded or fresh row. Parameter 1 is the id, and 2 to
// 13 follow kRowColumns.
void save_visual_row(db::Connection& conn, std::string_view asset_id, const VisualRow& row) {
  auto stmt = conn.cached(
      "INSERT INTO asset_visuals (asset_id, " + std::string(kRowColumns) +
      ", updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, datetime('now')) "
      "ON CONFLICT(asset_id) DO UPDATE SET source_sig = excluded.source_sig, poster_time_ms = excluded.poster_time_ms, "
      "poster_source = excluded.poster_source, poster_score = excluded.poster_score, poster_w = excluded.poster_w, "
      "poster_h = excluded.poster_h, dominant_color = excluded.dominant_color, blurhash = excluded.blurhash, "
      "sprite_frames = excluded.sprite_frames, sprite_frame_w = excluded.sprite_frame_w, "
      "sprite_frame_h = excluded.sprite_frame_h, sprite_times_json = excluded.sprite_times_json, "
      "updated_at = excluded.updated_at");
  stmt->bind(1, asset_id);
  stmt->bind(2, row.source_sig);
  stmt->bind(3, row.poster_time_ms);
  // An unset source is stored as "auto", the same default that fresh_row uses.
  stmt->bind(4, row.poster_source.empty() ? std::string_view("auto") : std::string_view(row.poster_source));
  bind_optional_real(*stmt, 5, row.poster_score);
  stmt->bind(6, row.poster_w);
  stmt->bind(7, row.poster_h);
  stmt->bind(8, row.dominant_color);
  stmt->bind(9, row.blurhash);
  stmt->bind(10, row.sprite_frames);
  stmt->bind(11, row.sprite_frame_w);
  stmt->bind(12, row.sprite_frame_h);
  stmt->bind(13, row.sprite_times_json);
  stmt->run();
}

// Joins size, modification second and keyframe count: 1048576 bytes changed at second 1700000000
// with 12 keyframes give "1048576:1700000000:12". A file that cannot be examined gives "0:0:12",
// so its disappearance changes the signature as well.
std::string source_signature(const std::string& media_path, std::size_t keyframes) {
  struct stat st {};
  long long size = 0;
  long long seconds = 0;
  if (::stat(media_path.c_str(), &st) == 0) {
    size = static_cast<long long>(st.st_size);
    seconds = st.st_mtim.tv_sec > 0 ? static_cast<long long>(st.st_mtim.tv_sec) : 0;
  }
  return std::to_string(size) + ":" + std::to_string(seconds) + ":" + std::to_string(keyframes);
}

// Loads the asset and its row, and makes sure that both row and folder belong to the present
// source. It deletes files, so callers that share an asset need asset_lock around it, as
// set_poster does.
VisualContext refresh_source_sig(db::Connection& conn, std::string_view data_dir, std::string_view asset_id) {
  auto asset = db::get_asset(conn, asset_id);
  if (!asset) throw Error("asset not found: " + std::string(asset_id));
  // Fails for an id that cannot name a folder, before anything is removed.
  auto folder = thumbs_dir(data_dir, asset_id);
  VisualContext context{std::move(*asset), std::string(data_dir), folder, usable_keyframes(conn, asset_id), {}, {}};
  auto signature = source_signature(context.asset.path, context.keyframes.size());
  auto stored = load_visual_row(conn, asset_id);
  if (stored && stored->source_sig == signature) {
    context.row = std::move(*stored);
  } else {
    // The folder is emptied before the new signature is saved. If the work stops in between, the
    // old signature still differs and the next call clears again; the other order could leave old
    // pictures under a new signature.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    context.row = fresh_row(std::move(signature), stored);
    save_visual_row(conn, asset_id, context.row);
  }
  std::error_code ec;
  // Done for an unchanged source too, since the folder may have been deleted while the row stayed.
  std::filesystem::create_directories(folder, ec);
  if (ec) throw Error("create folder " + folder + ": " + ec.message());
  return context;
}

// Prefers the stored duration if it is above zero, and otherwise probes the file. The result is 0
// when neither gives a duration.
std::int64_t asset_duration_ms(VisualContext& context) {
  if (context.asset.duration_ms && *context.asset.duration_ms > 0) return *context.asset.duration_ms;
  if (!context.probed_duration_ms) {
    std::int64_t probed = 0;
    try {
      probed = media::probe(context.asset.path).duration_ms.value_or(0);
    } catch (...) {
      probed = 0;
    }
    // A failed probe is remembered as 0, so the file is probed at most once for each context.
    context.probed_duration_ms = probed;
  }
  return *context.probed_duration_ms;
}

// Returns the one mutex that callers with the same key share. The caller has to keep the returned
// pointer for as long as it holds the lock, because the pointer's use count protects the entry
// from pruning.
std::shared_ptr<std::mutex> asset_lock(std::string_view key) {
  auto& registry = lock_registry();
  std::lock_guard guard(registry.mutex);
  if (registry.locks.size() > kLockRegistryPruneAbove) {
    // A count of 1 means that only the registry knows the mutex. Nobody can gain a copy meanwhile,
    // as copies are handed out under the registry's mutex. Pruning starts when 4097 entries are
    // present, and entries in use stay, so the number may remain above the limit.
    std::erase_if(registry.locks, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  auto [it, inserted] = registry.locks.try_emplace(std::string(key));
  if (inserted) it->second = std::make_shared<std::mutex>();
  return it->second;
}

std::size_t asset_lock_entries() {
  auto& registry = lock_registry();
  std::lock_guard guard(registry.mutex);
  return registry.locks.size();
}

void clear_asset_locks_for_tests() {
  auto& registry = lock_registry();
  std::lock_guard guard(registry.mutex);
  // Locks already handed out stay valid, but the next caller with the same key gets a different
  // mutex, so nobody should be holding one here.
  registry.locks.clear();
}

std::string derived_ext() { return media::thumbnail_format_webp() ? "webp" : "jpg"; }

// Follows the same format switch as derived_ext, so that the encoder and the file extension agree.
std::vector<std::string> encoder_args() {
  if (media::thumbnail_format_webp()) return {"-c:v", "libwebp", "-quality", "78", "-compression_level", "4"};
  return {"-q:v", "3"};
}

// Turns "poster_640.webp" into "poster_640.tmp-", a new UUID and ".webp" in the same folder. The
// extension stays last because ffmpeg chooses the output format by it. The shared folder keeps the
// later rename within one file system, and the UUID keeps parallel writers apart.
std::string temp_path_beside(const std::string& target) {
  std::filesystem::path path(target);
  auto stem = name_part(path.stem(), "out");
  auto ext = path.has_extension() ? name_part(path.extension().string().substr(1), "bin") : std::string("bin");
  auto name = stem + ".tmp-" + util::uuid_v4() + "." + ext;
  return (path.parent_path() / name).string();
}

std::string sha256_hex(std::string_view text) { return util::sha256_hex(text); }

// Hashes path, size, modification time in milliseconds and variant, and puts the first 16 hex
// digits in the quotes that HTTP requires. A time of 5 s and 250000000 ns counts as 5250. For a
// file that cannot be examined, size and time are 0.
std::string etag(const std::string& path, std::string_view variant) {
  struct stat st {};
  long long size = 0;
  long long millis = 0;
  if (::stat(path.c_str(), &st) == 0) {
    size = static_cast<long long>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) millis = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  }
  auto text = path + "|" + std::to_string(size) + "|" + std::to_string(millis) + "|" + std::string(variant);
  return "\"" + sha256_hex(text).substr(0, 16) + "\"";
}

std::string mime_for_path(std::string_view path) {
  auto ext = std::filesystem::path(path).extension().string();
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  if (ext == ".json") return "application/json";
  // The fallback for every other extension, and for none.
  return "image/jpeg";
}

process::Output ffmpeg_output(const std::string& ffmpeg, std::vector<std::string> args,
                              std::chrono::milliseconds deadline) {
  try {
    return media::run_ffmpeg(ffmpeg, std::move(args), deadline);
  } catch (...) {
    // Must not return, as there is no result to give back from this branch.
    rethrow_with_context("spawn ffmpeg: " + ffmpeg);
  }
}

// Leaves an existing target untouched until a complete new file is ready. The job arguments hold
// inputs and encoder options but no output, which is added here as the last argument.
void write_with_ffmpeg(const std::string& target, const std::vector<std::string>& job_args) {
  auto parent = std::filesystem::path(target).parent_path();
  std::error_code ec;
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) throw Error("create folder " + parent.string() + ": " + ec.message());
  auto ffmpeg = media::ffmpeg_bin();
  auto temp = temp_path_beside(target);
  std::vector<std::string> args{"-y", "-v", "error"};
  args.insert(args.end(), job_args.begin(), job_args.end());
  args.push_back(media::file_arg(temp));
  auto remove_temp = [&] {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  };
  process::Output out;
  try {
    out = ffmpeg_output(ffmpeg, std::move(args), media::kFrameDeadline);
  } catch (...) {
    remove_temp();
    throw;
  }
  // The exit status is not enough: ffmpeg can succeed without writing a picture, for example when
  // the seek lies past the end.
  if (!out.success() || !env_paths::is_regular_file(temp)) {
    remove_temp();
    std::string message(util::trim(util::lossy_utf8(out.err)));
    // A run killed by its watchdog may have said nothing.
    if (message.empty()) message = out.status_text();
    throw Error("ffmpeg failed for " + target + ": " + message);
  }
  // The rename replaces an existing target in one step, so a reader finds either the old picture
  // or the new one, not a partial file.
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    remove_temp();
    throw Error("rename " + temp + " to " + target + ": " + ec.message());
  }
}

nlohmann::json visuals_json(std::string_view data_dir, std::string_view asset_id, const VisualRow& row) {
  return visuals_json(data_dir, asset_id, row, env_paths::FileChecks());
}

// Colour, blurhash and poster time come straight from the row, whereas each path is added only if
// its file is found. Absent values are left out of the record instead of being written as null.
nlohmann::json visuals_json(std::string_view data_dir, std::string_view asset_id, const VisualRow& row,
                            const env_paths::FileChecks& files) {
  nlohmann::json record = nlohmann::json::object();
  if (row.dominant_color) record["dominantColor"] = *row.dominant_color;
  if (row.blurhash) record["blurhash"] = *row.blurhash;
  if (row.poster_time_ms) record["posterTimeMs"] = *row.poster_time_ms;
  // An id that cannot name a folder has no files to show.
  if (!env_paths::is_safe_asset_id(asset_id)) return record;
  const auto folder = thumbs_dir(data_dir, asset_id);
  if (auto poster = derived_picture(folder, "poster_640", files)) record["posterPath"] = *poster;
  // The sprite entry is complete or missing: a picture without its frame count and size is not
  // reported.
  if (row.sprite_frames && row.sprite_frame_w && row.sprite_frame_h) {
    if (auto sprite = derived_picture(folder, "sprite", files)) {
      record["sprite"] = {{"path", *sprite},
                          {"frames", *row.sprite_frames},
                          {"frameWidth", *row.sprite_frame_w},
                          {"frameHeight", *row.sprite_frame_h}};
    }
  }
  auto wave = util::join_path(folder, "wave.svg");
  if (files.is_regular_file(wave)) record["waveformPath"] = wave;
  return record;
}

namespace {

// Every entry of the folder whose name begins with "poster", and the poster's
// failure mark; one that cannot be removed is left.
void remove_poster_files(const std::string& folder) {
  // Paths are collected first and removed afterwards, because it is unspecified whether a
  // directory iterator notices changes made while it runs.
  std::vector<std::filesystem::path> doomed;
  try {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      auto name = entry.path().filename().string();
      if (name.starts_with("poster") || name == ".fail-poster") doomed.push_back(entry.path());
    }
  } catch (...) {
    rethrow_with_context("list " + folder);
  }
  for (const auto& path : doomed) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
}

}  // namespace

// With a time, fixes the poster to it; without one, returns the choice to automatic. Either way
// the old poster is dropped and a new one of width 640 is requested before the lock is released.
nlohmann::json set_poster(db::Connection& conn, std::string_view data_dir, std::string_view asset_id,
                          std::optional<std::int64_t> time_ms) {
  {
    // The pointer is declared before the guard, so the guard unlocks the mutex before the pointer
    // can let it go.
    const auto lock = asset_lock(asset_id);
    std::lock_guard hold(*lock);
    auto context = refresh_source_sig(conn, data_dir, asset_id);
    if (context.asset.kind != "video") throw Error("poster time only applies to video");
    auto& row = context.row;
    if (time_ms) {
      // For a 60000 ms video, 75000 becomes 60000 and -5 becomes 0. An unknown duration sets no
      // upper limit. A negative one counts as 0, since std::clamp needs an upper bound that is not
      // below the lower.
      auto longest = context.asset.duration_ms ? std::max<std::int64_t>(*context.asset.duration_ms, 0)
                                               : std::numeric_limits<std::int64_t>::max();
      row.poster_time_ms = std::clamp<std::int64_t>(*time_ms, 0, longest);
      row.poster_source = "user";
    } else {
      row.poster_time_ms.reset();
      row.poster_source = "auto";
    }
    // These three values describe the previous poster and would be wrong beside the new time.
    row.poster_score.reset();
    row.blurhash.reset();
    row.dominant_color.reset();
    remove_poster_files(context.folder);
    // Saved before the picture is made, so the chosen time is already in the row if making it
    // throws.
    save_visual_row(conn, asset_id, row);
    poster_at_width(conn, context, 640);
  }
  return info(conn, data_dir, asset_id);
}

// Treats a failed read like a missing row and returns an empty object, so displaying an asset does
// not fail over its pictures.
nlohmann::json info(db::Connection& conn, std::string_view data_dir, std::string_view asset_id) {
  try {
    auto row = load_visual_row(conn, asset_id);
    if (row) return visuals_json(data_dir, asset_id, *row);
  } catch (...) {
    // Nothing to show is an empty record.
  }
  return nlohmann::json::object();
}

nlohmann::json handle_info(rpc::Call& call) { return info(call.conn, call.data_dir, call.required_text("assetId")); }

nlohmann::json handle_set_poster(rpc::Call& call) {
  auto asset_id = call.required_text("assetId");
  // An empty timeMs leads to the automatic choice in set_poster.
  return set_poster(call.conn, call.data_dir, asset_id, call.optional_integer("timeMs"));
}

}  // namespace orvix::visual
