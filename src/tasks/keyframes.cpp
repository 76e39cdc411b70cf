/*
 * Picks moments in a video, has pictures written for them and gives each picture a shot number.
 * The shot detector runs first and also yields the frame statistics. When it finds ranges, times
 * and numbers both come from shot_keyframe_times; otherwise pictures are sampled without ranges
 * and numbered afterwards by comparing them. Rows are only returned by the stage, and storing them
 * is a separate call to insert_keyframe.
 */
#include "tasks/keyframes.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "config.hpp"
#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "log.hpp"
#include "media/media.hpp"
#include "providers/heavy_gate.hpp"
#include "shots.hpp"
#include "util.hpp"

namespace orvix::tasks {
namespace {

constexpr std::string_view kKeyframesLogTarget = "orvix_engine::tasks";
constexpr std::int64_t kGridMs = 2000;
// The gap test uses <=, so 399 ms is too close and 400 ms passes.
constexpr std::int64_t kMinGapMs = 399;
constexpr std::size_t kMaxShotKeyframes = 240;
constexpr std::uint32_t kDefaultHistDelta = 900;

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// Ranges are half open: with 0-1000 and 1000-3000, time 1000 belongs to shot 1. A time outside
// them, such as 3000, falls to the last shot.
std::int32_t shot_of(const std::vector<ShotRange>& ranges, std::int64_t t) {
  if (ranges.empty()) return 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].first <= t && t < ranges[i].second) return static_cast<std::int32_t>(i);
  }
  return static_cast<std::int32_t>(ranges.size() - 1);
}

// Results match rows by position. If fewer numbers come back than there are rows, the remaining
// rows keep the number they had.
void number_by_histogram(std::vector<KeyframeWrite>& rows) {
  auto permit = providers::heavy_gate::acquire("shots");
  std::vector<std::string> paths;
  paths.reserve(rows.size());
  for (const auto& row : rows) paths.push_back(row.frame_path);
  auto shots = shots::detect_shots(paths, shot_hist_delta());
  for (std::size_t j = 0; j < rows.size() && j < shots.size(); ++j) rows[j].shot_index = shots[j];
}

}  // namespace

void insert_keyframe(db::Connection& conn, std::string_view asset_id, const KeyframeWrite& keyframe) {
  conn.execute(
      "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
      util::uuid_v4(), asset_id, keyframe.time_ms, keyframe.frame_path, static_cast<std::int64_t>(keyframe.shot_index));
}

std::uint32_t shot_hist_delta() {
  auto raw = config::setting_or_env("ORVIX_SHOT_HIST_DELTA");
  if (!raw) return kDefaultHistDelta;
  auto value = util::parse_unsigned(*raw);
  // A value too large for 32 bits falls back to the default instead of being cut; 4294967296 would
  // otherwise turn into 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return kDefaultHistDelta;
  return static_cast<std::uint32_t>(*value);
}

std::vector<std::pair<std::int64_t, std::int32_t>> shot_keyframe_times(const std::vector<ShotRange>& ranges,
                                                                       std::int64_t span_ms) {
  std::vector<std::int64_t> candidates;
  for (const auto& [start, end] : ranges) candidates.push_back((start + end) / 2);
  // Ranges 0-3000 and 3000-5000 with a span of 5000 give midpoints 1500 and 4000 and grid times 0,
  // 2000 and 4000. The doubled 4000 is dropped below, leaving 0, 1500 and 2000 in shot 0 and 4000
  // in shot 1.
  for (std::int64_t t = 0; span_ms > 0 && t < span_ms; t += kGridMs) candidates.push_back(t);
  std::sort(candidates.begin(), candidates.end());

  std::vector<std::pair<std::int64_t, std::int32_t>> times;
  for (auto t : candidates) {
    if (times.size() == kMaxShotKeyframes) break;
    // Measured from the last time kept, not the last candidate: of 0, 300 and 600, both 0 and 600
    // stay.
    if (!times.empty() && t - times.back().first <= kMinGapMs) continue;
    times.emplace_back(t, shot_of(ranges, t));
  }
  return times;
}

KeyframeStageResult keyframe_stage(const std::string& data_dir, const std::string& video_path,
                                   std::string_view asset_id, std::optional<std::int64_t> duration_ms,
                                   StageSteps steps) {
  KeyframeStageResult result;
  auto timer = std::chrono::steady_clock::now();
  // Seconds decoded of the whole, when the length is known.
  const std::size_t seconds = duration_ms && *duration_ms > 0 ? static_cast<std::size_t>((*duration_ms + 999) / 1000) : 0;
  // Stays empty when the length is unknown, as there is no total to report against.
  framebus::Position decoded;
  if (seconds > 0) {
    decoded = [&](std::int64_t media_ms) {
      // Clamped to 0..seconds, so a position before the start or past the stated length cannot
      // push progress out of range.
      steps(std::min(static_cast<std::size_t>(std::max<std::int64_t>(media_ms, 0) / 1000), seconds), seconds,
            "s decoded");
    };
  }
  auto boundaries =
      shots::transnet_boundaries(data_dir, video_path, !env_paths::setting_is_off("ORVIX_CAMERA_TAGS"), decoded);
  // Positions round down while the total rounds up: a 1500 ms video can stop at 1 of 2, so this
  // report completes the count.
  if (seconds > 0 && boundaries.frame_stats) steps(seconds, seconds, "s decoded");
  // Taken before the pictures are made, so the statistics survive a failure there.
  result.frame_stats = std::move(boundaries.frame_stats);
  const auto shots_ms = elapsed_ms(timer);
  timer = std::chrono::steady_clock::now();

  std::vector<media::KeyframeSample> samples;
  std::optional<Error> failure;
  try {
    const auto folder = env_paths::keyframes_dir(data_dir, asset_id);
    auto written = [&](std::size_t done, std::size_t total) { steps(done, total, "pictures"); };
    if (!boundaries.ranges) {
      samples = media::sample_video_keyframes(video_path, folder, duration_ms, written);
    } else {
      const auto& ranges = *boundaries.ranges;
      // Without a known length the end of the last range serves as the span; with neither it is 0
      // and no grid is laid.
      std::int64_t span = duration_ms.value_or(ranges.empty() ? 0 : ranges.back().second);
      samples = media::extract_keyframes_at(video_path, folder, shot_keyframe_times(ranges, span), written);
    }
    if (!samples.empty()) steps(samples.size(), samples.size(), "pictures");
  } catch (...) {
    // The error is held rather than returned at once, so the timing line below is logged in both
    // cases.
    failure = current_error();
    samples.clear();
  }
  log::info(kKeyframesLogTarget, "keyframes timing shots_ms={} frames_ms={} shots={} keyframes={}", shots_ms,
            elapsed_ms(timer), boundaries.ranges ? boundaries.ranges->size() : 0, samples.size());
  if (failure) {
    log::warn(kKeyframesLogTarget, "keyframes skipped for {}: {}", asset_id, failure->chained());
    return result;
  }

  for (const auto& sample : samples) {
    result.keyframes.push_back(KeyframeWrite{util::lossy_utf8(sample.path), sample.time_ms, sample.index});
  }
  // Numbers from shot ranges are final; only sampled pictures are renumbered, and a single one has
  // nothing to be compared with.
  if (!boundaries.ranges && result.keyframes.size() >= 2) number_by_histogram(result.keyframes);
  return result;
}

}  // namespace orvix::tasks
