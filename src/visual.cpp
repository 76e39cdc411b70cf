#include "visual.hpp"

#include <filesystem>
#include <system_error>

#include "db.hpp"
#include "db/assets.hpp"
#include "env_paths.hpp"
#include "util.hpp"

namespace orvix::visual {

namespace {

constexpr std::string_view kRowColumns =
    "source_sig, poster_time_ms, poster_source, poster_score, poster_w, poster_h, dominant_color, blurhash, "
    "sprite_frames, sprite_frame_w, sprite_frame_h, sprite_times_json";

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
std::optional<std::string> derived_picture(const std::string& folder, std::string_view stem) {
  for (std::string_view ext : {".webp", ".jpg"}) {
    auto path = util::join_path(folder, std::string(stem) + std::string(ext));
    if (env_paths::is_regular_file(path)) return path;
  }
  return std::nullopt;
}

}  // namespace

std::string thumbs_dir(std::string_view data_dir, std::string_view asset_id) {
  env_paths::check_asset_id(asset_id);
  return util::join_path(util::join_path(util::join_path(data_dir, "thumbs"), "v2"), asset_id);
}

void remove_visuals(std::string_view data_dir, std::string_view asset_id) {
  if (!env_paths::is_safe_asset_id(asset_id)) return;
  std::error_code ec;
  std::filesystem::remove_all(thumbs_dir(data_dir, asset_id), ec);
}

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
        rows.emplace(db::text_column(stmt, 0), visual_row_from_sql(stmt, 1));
      } catch (const Error&) {
        // a row that does not read is left out
      }
    }
  } catch (...) {
    rows.clear();
  }
  return rows;
}

nlohmann::json visuals_json(std::string_view data_dir, std::string_view asset_id, const VisualRow& row) {
  nlohmann::json record = nlohmann::json::object();
  if (row.dominant_color) record["dominantColor"] = *row.dominant_color;
  if (row.blurhash) record["blurhash"] = *row.blurhash;
  if (row.poster_time_ms) record["posterTimeMs"] = *row.poster_time_ms;
  // An id that cannot name a folder has no files to show.
  if (!env_paths::is_safe_asset_id(asset_id)) return record;
  const auto folder = thumbs_dir(data_dir, asset_id);
  if (auto poster = derived_picture(folder, "poster_640")) record["posterPath"] = *poster;
  if (row.sprite_frames && row.sprite_frame_w && row.sprite_frame_h) {
    if (auto sprite = derived_picture(folder, "sprite")) {
      record["sprite"] = {{"path", *sprite},
                          {"frames", *row.sprite_frames},
                          {"frameWidth", *row.sprite_frame_w},
                          {"frameHeight", *row.sprite_frame_h}};
    }
  }
  auto wave = util::join_path(folder, "wave.svg");
  if (env_paths::is_regular_file(wave)) record["waveformPath"] = wave;
  return record;
}

}  // namespace orvix::visual
