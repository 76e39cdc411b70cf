// Posters, sprites, waveforms and the visuals record of assets.
#pragma once

#include "db/assets.hpp"
#include "env_paths.hpp"
#include "process.hpp"
#include "rpc/call.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// What the builders of one asset work on, made under the asset's lock by
// `refresh_source_sig`.
struct VisualContext {
  db::AssetRow asset;
  std::string data_dir;
  std::string folder;  // the asset's visuals folder, created by the refresh
  // (time in ms, frame path) of the keyframes whose file exists, in time order.
  std::vector<std::pair<std::int64_t, std::string>> keyframes;
  VisualRow row;  // changed in place by the builders, which save it
  std::optional<std::int64_t> probed_duration_ms;  // filled by `asset_duration_ms`
};

// "<data dir>/thumbs/v2/<asset id>", the folder of an asset's visual files.
// Fails for an id that cannot name a folder (`env_paths::check_asset_id`).
std::string thumbs_dir(std::string_view data_dir, std::string_view asset_id);

// Removes the asset's visuals folder with everything in it; an unusable id
// does nothing and every failure is ignored.
void remove_visuals(std::string_view data_dir, std::string_view asset_id);

// The twelve value columns of a row, in VisualRow's order.
inline constexpr std::string_view kRowColumns =
    "source_sig, poster_time_ms, poster_source, poster_score, poster_w, poster_h, dominant_color, blurhash, "
    "sprite_frames, sprite_frame_w, sprite_frame_h, sprite_times_json";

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
// The same, the files' presence checked through `files` (a list checks many
// assets' files from one open thumbnail folder).
nlohmann::json visuals_json(std::string_view data_dir, std::string_view asset_id, const VisualRow& row,
                            const env_paths::FileChecks& files);

// Upsert of the whole row with `updated_at` set to now; an empty
// `poster_source` is stored as "auto".
void save_visual_row(db::Connection& conn, std::string_view asset_id, const VisualRow& row);

// ---- the source signature, the context and the asset lock ----------------

// "{size}:{mtime seconds}:{keyframes}" of the media file; size and time are 0
// when the file cannot be examined (the time also when it lies before 1970).
std::string source_signature(const std::string& media_path, std::size_t keyframes);

// The context of one asset's build. A signature that differs from the stored
// one (or no row) empties the asset's folder and starts a fresh row that
// keeps only a "user" poster time. Fails with "asset not found: {id}", with
// the id check of `thumbs_dir` before anything is removed, and with database
// errors. The caller holds `asset_lock(asset id)`.
VisualContext refresh_source_sig(db::Connection& conn, std::string_view data_dir, std::string_view asset_id);

// The stored duration when above 0; else the media file's probed duration
// (0 when it has none or the probe fails), probed once per context.
std::int64_t asset_duration_ms(VisualContext& context);

// The process-wide mutex of one key (an asset id). Lock it for a whole build
// and drop the handle afterwards. Once the registry holds more than 4096
// entries, a lookup drops every entry that nobody else holds.
std::shared_ptr<std::mutex> asset_lock(std::string_view key);
// Tests only: the number of entries, and emptying the registry.
std::size_t asset_lock_entries();
void clear_asset_locks_for_tests();

// ---- shared by the builders ----------------------------------------------

// "webp" or "jpg", the derived-picture format of this process
// (`media::thumbnail_format_webp`), and its encoder arguments.
std::string derived_ext();
std::vector<std::string> encoder_args();

// "{stem}.tmp-{uuid}.{ext}" in the target's folder ("out" and "bin" when a part
// is missing or not UTF-8).
std::string temp_path_beside(const std::string& target);

// The entity tag of a derived file: the first 16 hex digits of the SHA-256 of
// "{path}|{size}|{mtime ms}|{variant}" in double quotes (0 for what cannot be read).
std::string etag(const std::string& path, std::string_view variant);
std::string sha256_hex(std::string_view text);
// By the exact extension: svg, png, webp, json, anything else "image/jpeg".
std::string mime_for_path(std::string_view path);

// Runs ffmpeg with the media layer's conventions and watchdog; a run that
// cannot start fails with "spawn ffmpeg: {ffmpeg}".
process::Output ffmpeg_output(const std::string& ffmpeg, std::vector<std::string> args,
                              std::chrono::milliseconds deadline);

// Writes one derived picture: ffmpeg with "-y" "-v" "error", the job's
// arguments and a temporary file beside `target` as its output, renamed over
// the target when complete. A failed, killed or outputless run removes the
// temporary file and fails with "ffmpeg failed for {target}: {stderr}".
void write_with_ffmpeg(const std::string& target, const std::vector<std::string>& job_args);

// ---- pictures ------------------------------------------------------------

// A decoded picture as stored in its file: 1 to 4 channels (gray, gray and
// alpha, RGB, RGBA), 8 or 16 bits each, rows top first without padding.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  int bit_depth = 8;
  std::vector<std::uint8_t> samples8;    // bit_depth 8
  std::vector<std::uint16_t> samples16;  // bit_depth 16
};

// 8-bit RGB, rows top first.
struct Rgb8Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3
  bool operator==(const Rgb8Image&) const = default;
};

// Pictures above these are refused before their pixels are decoded.
inline constexpr std::uint32_t kMaxPictureSide = 16384;
inline constexpr std::uint64_t kMaxPicturePixels = 100'000'000;

// JPEG or PNG, recognised by content. Pictures wider or higher than 16384
// pixels or above 100 megapixels are refused from their header.
DecodedImage decode_image_file(const std::string& path);
// The same as 8-bit RGB: gray is spread to three channels, 16-bit samples are
// scaled to 8 bits and an alpha channel is dropped (the colour stays as
// stored). Every failure is wrapped as "decode {path}".
Rgb8Image decode_rgb8(const std::string& path);
Rgb8Image to_rgb8(const DecodedImage& image);
// Width and height from the file's header.
std::pair<std::uint32_t, std::uint32_t> image_dimensions(const std::string& path);

// Exactly `width` x `height`, every output pixel the area average of the
// source pixels it covers.
Rgb8Image resize_box(const Rgb8Image& image, std::uint32_t width, std::uint32_t height);
// `width` x `height` with a linear (triangle) filter widened by the scale
// factor when shrinking.
Rgb8Image resize_linear(const Rgb8Image& image, std::uint32_t width, std::uint32_t height);

// BlurHash of the pixels with the given component counts (1 to 9 each).
std::string blurhash_encode(const Rgb8Image& image, int x_components, int y_components);

// ---- posters -------------------------------------------------------------

struct Candidate {
  std::int64_t time_ms = 0;
  FrameStats stats;
  bool has_face = false;
};

// Mean luma, contrast and sharpness of a frame measured as it is.
FrameStats measure_frame(const Rgb8Image& frame);
// The measures on a copy at most 160 pixels wide.
FrameStats measure_candidate(const Rgb8Image& frame);
// The score of one candidate of a video of `duration_ms`.
double candidate_score(const Candidate& candidate, std::int64_t duration_ms);
// The index of the highest score, the later one on a tie; the list is not empty.
std::size_t best_candidate(const std::vector<double>& scores);

// The times of the six candidates of a video without keyframes.
std::vector<std::int64_t> candidate_times(std::int64_t duration_ms);
// The distinct face times of the asset; a failed read gives none.
std::vector<std::int64_t> face_times(db::Connection& conn, std::string_view asset_id);

// "#rrggbb" of the poster's dominant colour (48 x 48 buckets).
std::string dominant_color(const Rgb8Image& poster);
// The poster's BlurHash: 4 x 3 components when at least as wide as high,
// else 3 x 4, on a 32 x 32 area average.
std::string poster_blurhash(const Rgb8Image& poster);

// "poster.jpg" of the asset, made unless it exists and the row has a
// BlurHash; the row is saved with the poster's time, score, size, colour and
// BlurHash.
std::string make_poster(db::Connection& conn, VisualContext& context);
// "poster_{width}.{ext}", scaled from the master poster and never wider.
std::string poster_at_width(db::Connection& conn, VisualContext& context, std::uint32_t width);

// ---- methods -------------------------------------------------------------

// Pins the poster of a video to `time_ms` (clamped to 0 .. its stored
// duration) or hands it back to the automatic choice without one, rebuilds it
// and answers the visuals record read afterwards.
nlohmann::json set_poster(db::Connection& conn, std::string_view data_dir, std::string_view asset_id,
                          std::optional<std::int64_t> time_ms);
// The stored visuals record; an empty object when there is none. Never fails.
nlohmann::json info(db::Connection& conn, std::string_view data_dir, std::string_view asset_id);

nlohmann::json handle_info(rpc::Call& call);        // "visual.info"
nlohmann::json handle_set_poster(rpc::Call& call);  // "visual.setPoster"

// ---- sprites, moment frames and the maker by kind -------------------------

// m times, the centres of m equal slices of max(duration, 1).
std::vector<std::int64_t> spread_times(std::int64_t duration_ms, std::size_t m);
// m of n indices spread evenly, each the centre of its slice.
std::vector<std::size_t> spread_indices(std::size_t n, std::size_t m);
// The frames' times at those indices, in order.
std::vector<std::int64_t> sprite_times(const std::vector<std::size_t>& indices,
                                       const std::vector<std::pair<std::int64_t, std::string>>& frames);
// The sprite tile height for a first frame of that size (16 x 9 when unknown).
std::int64_t sprite_tile_height(std::uint32_t width, std::uint32_t height);
// The filter graph joining `m` scaled and padded tiles of height `tile_h`.
std::string sprite_filter_graph(std::size_t m, std::int64_t tile_h);
// 320, 640 or 1280 from the "w" parameter (640 when absent or unusable).
std::uint32_t snapped_poster_width(const nlohmann::json& w);
// The moment time from "t", else "timeMs"; none when the counting one is not an integer.
std::optional<std::int64_t> moment_time(const nlohmann::json& params);

// Makes or reuses the file of one kind ("wave", "waveJson", "poster",
// "sprite", "moment") under the asset's lock: its path and the information
// the request passes on.
std::pair<std::string, nlohmann::json> make_video_visual(std::string_view kind, const nlohmann::json& params,
                                                         db::Connection& conn, VisualContext& context);

// ---- waveforms -------------------------------------------------------------

inline constexpr std::size_t kWaveBuckets = 400;

// Peaks of 16-bit samples in 400 buckets, fed piece by piece once the sample
// count is known; `finish` gives the peaks normalised to 0..255.
class PeakBuckets {
 public:
  explicit PeakBuckets(std::uint64_t total_samples);
  void feed(const std::int16_t* samples, std::size_t count);
  std::vector<int> finish() const;

 private:
  std::uint64_t total_;
  std::uint64_t seen_ = 0;
  std::size_t bucket_ = 0;
  std::uint64_t bucket_end_ = 0;
  std::vector<std::uint32_t> raw_;
  std::vector<std::int16_t> few_;  // all samples when fewer than the buckets
};

struct SpeakerTurn {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::size_t speaker_index = 0;
};

// The "wave.svg" text of the peaks, the turns and the duration.
std::string waveform_svg(const std::vector<int>& peaks, const std::vector<SpeakerTurn>& turns,
                         std::int64_t duration_ms);

// ("wave.svg", "wave.json") of an audio or video asset, made unless both exist.
std::pair<std::string, std::string> make_waveform(db::Connection& conn, VisualContext& context);

// ---- methods -------------------------------------------------------------

// Only ASCII letters, digits, "_" and "-" of the id, in order.
std::string safe_id(std::string_view id);

// "visual.get": the file of one visual kind of an asset, or a person's face crop.
nlohmann::json get_visual(db::Connection& conn, std::string_view data_dir, const nlohmann::json& params);
// "visual.waveform": the "wave.json" object of the asset.
nlohmann::json waveform_file(db::Connection& conn, std::string_view data_dir, const nlohmann::json& params);
// "visual.backfill": makes the usual visuals of the newest assets.
nlohmann::json backfill(db::Connection& conn, std::string_view data_dir, const nlohmann::json& params);

nlohmann::json handle_get(rpc::Call& call);       // "visual.get"
nlohmann::json handle_waveform(rpc::Call& call);  // "visual.waveform"
nlohmann::json handle_backfill(rpc::Call& call);  // "visual.backfill"

}  // namespace orvix::visual
