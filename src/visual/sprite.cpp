// Sprite strips, moment frames and the one maker by visual kind.
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "env_paths.hpp"
#include "error.hpp"
#include "media/media.hpp"
#include "rpc/call.hpp"
#include "util.hpp"
#include "visual.hpp"

namespace orvix::visual {

namespace {

constexpr std::size_t kSpriteMaxTiles = 16;
constexpr std::size_t kSpriteExtracted = 12;
constexpr std::size_t kSpriteFewKeyframes = 10;
constexpr std::int64_t kSpriteMinDurationMs = 2000;
// sprite_filter_graph spells this width out as 240 in its text, so the two have to change
// together.
constexpr std::int64_t kSpriteTileWidth = 240;
constexpr std::int64_t kMomentStepMs = 2000;

using Frames = std::vector<std::pair<std::int64_t, std::string>>;

nlohmann::json optional_json(const std::optional<std::int64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json sprite_info(const VisualRow& row) {
  return {{"frames", optional_json(row.sprite_frames)},
          {"frameWidth", optional_json(row.sprite_frame_w)},
          {"frameHeight", optional_json(row.sprite_frame_h)}};
}

// Removes a working folder when the build leaves, whatever happened.
struct ScratchFolder {
  std::string path;
  ~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload reports failure instead of throwing; a throw here during unwinding
    // would end the program.
    std::filesystem::remove_all(path, ignored);
  }
};

Frames extracted_frames(VisualContext& context, const std::string& folder) {
  std::vector<std::pair<std::int64_t, std::int32_t>> times;
  std::int32_t number = 0;
  for (auto t : spread_times(asset_duration_ms(context), kSpriteExtracted)) times.emplace_back(t, number++);
  Frames frames;
  for (auto& sample : media::extract_keyframes_at(context.asset.path, folder, times)) {
    frames.emplace_back(sample.time_ms, std::move(sample.path));
  }
  return frames;
}

// Builds the strip once and then reuses it. Tiles come from the stored keyframes, or from frames
// cut out of the video when those are few, and one ffmpeg run joins them side by side.
std::string make_sprite(db::Connection& conn, VisualContext& context) {
  const auto target = util::join_path(context.folder, "sprite." + derived_ext());
  // Both are needed: the file alone lacks the tile count and size that sprite_info reads from the
  // row.
  if (context.row.sprite_frames && env_paths::is_regular_file(target)) return target;
  if (context.asset.kind != "video") throw Error("no sprite for kind " + context.asset.kind);

  // Has to outlive the ffmpeg run below, which reads the extracted frames.
  ScratchFolder scratch{util::join_path(context.folder, "sprite_src")};
  Frames frames = context.keyframes;
  if (frames.size() < kSpriteFewKeyframes && asset_duration_ms(context) >= kSpriteMinDurationMs &&
      env_paths::is_regular_file(context.asset.path)) {
    auto extracted = extracted_frames(context, scratch.path);
    // Stored keyframes keep a tie.
    if (extracted.size() > frames.size()) frames = std::move(extracted);
  }
  if (frames.empty()) throw Error("no frames for sprite of " + context.asset.id);

  std::uint32_t width = 16;
  std::uint32_t height = 9;
  try {
    std::tie(width, height) = image_dimensions(frames.front().second);
  } catch (const Error&) {
    width = 16;
    height = 9;
  }
  const auto tile_h = sprite_tile_height(width, height);
  // At least 1, since an empty list threw above, and at most the number of frames, so
  // spread_indices picks no frame twice.
  const auto m = std::min(frames.size(), kSpriteMaxTiles);
  const auto chosen = spread_indices(frames.size(), m);

  std::vector<std::string> args;
  for (auto index : chosen) {
    args.push_back("-i");
    args.push_back(media::file_arg(frames[index].second));
  }
  args.insert(args.end(), {"-filter_complex", sprite_filter_graph(m, tile_h), "-map", "[out]", "-frames:v", "1"});
  for (auto& arg : encoder_args()) args.push_back(std::move(arg));
  write_with_ffmpeg(target, args);

  // Work on a copy: the context takes the new row only after the picture is written and the save
  // succeeds, so a failure leaves context.row as it was.
  auto row = context.row;
  row.sprite_frames = static_cast<std::int64_t>(m);
  row.sprite_frame_w = kSpriteTileWidth;
  row.sprite_frame_h = tile_h;
  row.sprite_times_json = nlohmann::json(sprite_times(chosen, frames)).dump();
  save_visual_row(conn, context.asset.id, row);
  context.row = std::move(row);
  return target;
}

std::optional<std::string> nearest_keyframe_file(const VisualContext& context, std::int64_t time_ms) {
  std::optional<std::string> best;
  auto best_distance = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [time, path] : context.keyframes) {
    // Unsigned subtraction avoids signed overflow for times far apart: 5 and -3 wrap round to the
    // right distance, 8.
    auto distance = time > time_ms ? static_cast<std::uint64_t>(time) - static_cast<std::uint64_t>(time_ms)
                                   : static_cast<std::uint64_t>(time_ms) - static_cast<std::uint64_t>(time);
    if (distance < best_distance) {  // strict: the earlier keyframe keeps a tie
      best_distance = distance;
      best = path;
    }
  }
  return best;
}

// Any stored keyframe wins, however far from the time. Only without one does an image fall back to
// its poster and a video to a frame cut by ffmpeg.
std::string make_moment(db::Connection& conn, VisualContext& context, std::int64_t time_ms) {
  if (auto keyframe = nearest_keyframe_file(context, time_ms)) return *keyframe;
  const auto& kind = context.asset.kind;
  if (kind == "image") return make_poster(conn, context);
  if (kind != "video") throw Error("no moment frame for kind " + kind);
  // Rounds down to a 2-second grid so that nearby requests share one file: 5300 gives 4000. A
  // negative time counts as 0.
  const auto step = std::max<std::int64_t>(time_ms, 0) / kMomentStepMs * kMomentStepMs;
  const auto target = util::join_path(context.folder, "moment_" + std::to_string(step) + ".jpg");
  if (env_paths::is_regular_file(target)) return target;
  // With -ss ahead of -i, ffmpeg seeks in the input. The quotes keep the comma of min() from
  // ending the filter, and -2 keeps the height even.
  write_with_ffmpeg(target, {"-ss", media::seconds_arg(step), "-i", media::file_arg(context.asset.path), "-frames:v",
                             "1", "-vf", "scale='min(640,iw)':-2", "-q:v", "4"});
  return target;
}

}  // namespace

// Takes the middle of each of m equal parts: 12000 ms with m = 12 gives 500, 1500 and so on up to
// 11500. A duration of 0 or less counts as 1 ms.
std::vector<std::int64_t> spread_times(std::int64_t duration_ms, std::size_t m) {
  std::vector<std::int64_t> times;
  const double span = static_cast<double>(std::max<std::int64_t>(duration_ms, 1));
  for (std::size_t k = 0; k < m; ++k) {
    times.push_back(static_cast<std::int64_t>((static_cast<double>(k) + 0.5) * span / static_cast<double>(m)));
  }
  return times;
}

// The same middle-of-part rule for positions: n = 20 with m = 16 gives 0, 1, 3 and so on up to 19.
// When m is above n, positions repeat.
std::vector<std::size_t> spread_indices(std::size_t n, std::size_t m) {
  std::vector<std::size_t> indices;
  if (n == 0) return indices;
  for (std::size_t k = 0; k < m; ++k) {
    auto index = static_cast<std::size_t>(std::floor((static_cast<double>(k) + 0.5) * static_cast<double>(n) /
                                                     static_cast<double>(m)));
    indices.push_back(std::min(index, n - 1));
  }
  return indices;
}

std::vector<std::int64_t> sprite_times(const std::vector<std::size_t>& indices,
                                       const std::vector<std::pair<std::int64_t, std::string>>& frames) {
  std::vector<std::int64_t> times;
  for (auto index : indices) {
    if (index < frames.size()) times.push_back(frames[index].first);
  }
  return times;
}

// Scales the height to a 240-wide tile, holds it to 64..480 and makes it even: 1920x1080 gives
// 135, then 136. A zero side also ends at 136.
std::int64_t sprite_tile_height(std::uint32_t width, std::uint32_t height) {
  std::int64_t tile_h = 135;
  if (width != 0 && height != 0) {
    auto scaled = std::round(static_cast<double>(height) / static_cast<double>(width) * kSpriteTileWidth);
    tile_h = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::min(scaled, 1e9)), 64, 480);
  }
  if (tile_h % 2 != 0) ++tile_h;
  return tile_h;
}

// Each input is scaled to fit inside the tile and padded to exactly 240 by tile_h, because hstack
// needs equal heights. For m = 2 the graph ends in [f0][f1]hstack=inputs=2[out].
std::string sprite_filter_graph(std::size_t m, std::int64_t tile_h) {
  const auto h = std::to_string(tile_h);
  std::string graph;
  for (std::size_t i = 0; i < m; ++i) {
    const auto n = std::to_string(i);
    graph += "[" + n + ":v]scale=240:" + h + ":force_original_aspect_ratio=decrease,pad=240:" + h +
             ":(ow-iw)/2:(oh-ih)/2,setsar=1[f" + n + "];";
  }
  // hstack takes at least two inputs, so a lone tile passes through null.
  if (m == 1) return graph + "[f0]null[out]";
  for (std::size_t i = 0; i < m; ++i) graph += "[f" + std::to_string(i) + "]";
  return graph + "hstack=inputs=" + std::to_string(m) + "[out]";
}

std::uint32_t snapped_poster_width(const nlohmann::json& w) {
  std::uint64_t value = 0;
  if (w.is_number_unsigned()) {
    value = w.get<std::uint64_t>();
  } else if (w.is_number_integer() && w.get<std::int64_t>() >= 0) {
    value = static_cast<std::uint64_t>(w.get<std::int64_t>());
  } else {
    return 640;
  }
  const auto low = static_cast<std::uint32_t>(value & 0xffff'ffffu);
  if (low <= 320) return 320;
  if (low <= 640) return 640;
  return 1280;
}

std::optional<std::int64_t> moment_time(const nlohmann::json& params) {
  if (!params.is_object()) return std::nullopt;
  // The first key present decides: with t there, timeMs is not looked at.
  if (auto t = params.find("t"); t != params.end()) return rpc::as_integer(*t);
  if (auto t = params.find("timeMs"); t != params.end()) return rpc::as_integer(*t);
  return std::nullopt;
}

std::pair<std::string, nlohmann::json> make_video_visual(std::string_view kind, const nlohmann::json& params,
                                                         db::Connection& conn, VisualContext& context) {
  if (kind == "wave") return {make_waveform(conn, context).first, nlohmann::json::object()};
  if (kind == "waveJson") return {make_waveform(conn, context).second, nlohmann::json::object()};
  if (kind == "poster") {
    // The conditional yields a temporary, which the reference keeps alive. The contains test is
    // needed because operator[] on a const object requires the key.
    const nlohmann::json& w = params.is_object() && params.contains("w") ? params["w"] : nlohmann::json(nullptr);
    const auto width = snapped_poster_width(w);
    return {poster_at_width(conn, context, width), {{"width", width}}};
  }
  if (kind == "sprite") {
    // Has to run first, because it fills the context.row fields that sprite_info reads.
    auto path = make_sprite(conn, context);
    return {std::move(path), sprite_info(context.row)};
  }
  if (kind == "moment") {
    const auto time = moment_time(params);
    auto path = make_moment(conn, context, time.value_or(0));
    // The time asked for, not the time of the frame that was found.
    return {std::move(path), {{"requestedMs", time.value_or(0)}}};
  }
  throw Error("unknown visual kind: " + std::string(kind));
}

}  // namespace orvix::visual
