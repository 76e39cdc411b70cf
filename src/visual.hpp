// Posters, sprites, waveforms and the visuals record of assets.
#pragma once

#include "rpc/call.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvix::db {
class Connection;
class Statement;
}  // namespace orvix::db

namespace orvix::visual {

// Measurements of one decoded video frame, taken by the shot detector and
// used by the camera facets and the poster choice.
struct FrameStats {
  double mean_luma = 0.0;
  double contrast = 0.0;   // standard deviation of the luma
  double sharpness = 0.0;  // variance of the Laplacian
};

// One `asset_visuals` row without its asset id and update time.
struct VisualRow {
  std::string source_sig;
  std::optional<std::int64_t> poster_time_ms;
  std::string poster_source;
  std::optional<double> poster_score;
  std::optional<std::int64_t> poster_w;
  std::optional<std::int64_t> poster_h;
  std::optional<std::string> dominant_color;
  std::optional<std::string> blurhash;
  std::optional<std::int64_t> sprite_frames;
  std::optional<std::int64_t> sprite_frame_w;
  std::optional<std::int64_t> sprite_frame_h;
  std::optional<std::string> sprite_times_json;

  bool operator==(const VisualRow&) const = default;
};

// "<data dir>/thumbs/v2/<asset id>", the folder of an asset's visual files.
// Fails for an id that cannot name a folder (`env_paths::check_asset_id`).
std::string thumbs_dir(std::string_view data_dir, std::string_view asset_id);

// Removes the asset's visuals folder with everything in it; an unusable id
// does nothing and every failure is ignored.
void remove_visuals(std::string_view data_dir, std::string_view asset_id);

// The twelve value columns starting at `first`; a value of the wrong type throws.
VisualRow visual_row_from_sql(const db::Statement& stmt, int first);

// None when the asset has no row; a database error is thrown.
std::optional<VisualRow> load_visual_row(db::Connection& conn, std::string_view asset_id);

// Every row by asset id; rows that do not read are left out, and a failed
// query gives an empty map.
std::unordered_map<std::string, VisualRow> load_visual_rows(db::Connection& conn);

// The visuals record for clients, from the row and the files present now:
// "posterPath", "dominantColor", "blurhash", "posterTimeMs", "sprite",
// "waveformPath", each only when known. Never fails.
nlohmann::json visuals_json(std::string_view data_dir, std::string_view asset_id, const VisualRow& row);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_get = rpc::not_available;  // "visual.get"
inline constexpr rpc::Handler handle_info = rpc::not_available;  // "visual.info"
inline constexpr rpc::Handler handle_waveform = rpc::not_available;  // "visual.waveform"
inline constexpr rpc::Handler handle_backfill = rpc::not_available;  // "visual.backfill"
inline constexpr rpc::Handler handle_set_poster = rpc::not_available;  // "visual.setPoster"

}  // namespace orvix::visual
