/*
 * Turns per-frame motion and sharpness measures into one label per shot and stores the result for
 * an asset. tag_asset gets the shot ranges, takes the caller's statistics or decodes the video for
 * them, and passes both to classify, which reduces a shot's frames to medians and compares these
 * with the thresholds. The labels become segments, and longest picks the two asset-wide facets
 * from them. Decoding and labelling finish before the savepoint opens, so it covers just the
 * writes.
 */
#include "camera.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "framebus.hpp"
#include "people.hpp"

namespace orvix::camera {
namespace {

constexpr double kMinPeak = 0.08;
constexpr double kShakyJitter = 1.2;
constexpr double kPanningMotion = 2.0;
constexpr double kSharpFocus = 60.0;
constexpr std::size_t kMaxShots = 400;

// The label with the largest total duration; the first met on a tie.
std::string longest(const std::vector<Label>& labels, std::string Label::*which) {
  // A list rather than a map keeps the totals in the order met, so the strict comparison below
  // leaves the earlier one on a tie. Stable 4000 ms, Panning 3000 ms and Panning 2000 ms give
  // Panning with 5000. The labels must not be empty, since best is dereferenced at the end.
  std::vector<std::pair<std::string, double>> totals;
  for (const auto& label : labels) {
    const auto& name = label.*which;
    auto found = std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == name; });
    const double duration = static_cast<double>(label.end_ms - label.start_ms);
    if (found == totals.end()) totals.emplace_back(name, duration);
    else found->second += duration;
  }
  auto best = totals.begin();
  for (auto it = totals.begin(); it != totals.end(); ++it) {
    if (it->second > best->second) best = it;
  }
  return best->first;
}

}  // namespace

std::vector<double> step_lengths(const std::vector<std::pair<double, double>>& vectors) {
  std::vector<double> lengths;
  for (std::size_t i = 1; i < vectors.size(); ++i) {
    lengths.push_back(std::hypot(vectors[i].first - vectors[i - 1].first, vectors[i].second - vectors[i - 1].second));
  }
  return lengths;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

std::optional<Label> classify(const std::vector<FrameStat>& stats, std::pair<std::int64_t, std::int64_t> range) {
  std::vector<const FrameStat*> frames;
  for (const auto& stat : stats) {
    if (range.first <= stat.time_ms && stat.time_ms < range.second) frames.push_back(&stat);
  }
  const std::size_t n = frames.size();
  if (n < 3) return std::nullopt;

  std::vector<std::pair<double, double>> vectors;
  auto take = [&](const std::optional<Shift>& motion) {
    if (motion && motion->peak >= kMinPeak) vectors.emplace_back(motion->dx, motion->dy);
  };
  // The first frame's own motion is skipped because it is measured against a frame outside the
  // shot. The second frame takes motion_1, the later ones motion_2.
  take(frames[1]->motion_1);
  for (std::size_t i = 2; i < n; ++i) take(frames[i]->motion_2);
  // With fewer than two usable motions, even a single one is discarded: two zero vectors give
  // jitter 0 and motion 0, so the shot is labelled Stable.
  if (vectors.size() < 2) vectors = {{0.0, 0.0}, {0.0, 0.0}};

  std::vector<double> sharpness{frames[0]->sharpness_1};
  for (std::size_t i = 1; i + 1 < n; ++i) sharpness.push_back(frames[i]->sharpness_2);
  sharpness.push_back(frames[n - 1]->sharpness_1);

  std::vector<double> xs, ys;
  for (const auto& [x, y] : vectors) {
    xs.push_back(x);
    ys.push_back(y);
  }
  // Jitter is the median change between consecutive motions, motion the length of the median
  // vector. Three motions of (3, 0) give jitter 0 and motion 3, so Panning; (0, 0), (3, 0), (0, 0)
  // gives steps of 3 and 3, so Shaky, which is tested first.
  const double jitter = median(step_lengths(vectors));
  const double motion = std::hypot(median(xs), median(ys));
  const double focus = median(sharpness);

  Label label;
  label.motion = jitter >= kShakyJitter ? "Shaky" : motion >= kPanningMotion ? "Panning" : "Stable";
  label.focus = focus >= kSharpFocus ? "Sharp" : "Soft";
  label.start_ms = range.first;
  label.end_ms = range.second;
  return label;
}

bool tag_asset(db::Connection& conn, std::string_view asset_id, const std::string& video_path,
               std::optional<std::vector<FrameStat>> stats) {
  if (env_paths::setting_is_off("ORVIX_CAMERA_TAGS")) return false;
  auto shots = people::shot_ranges(conn, asset_id);
  if (shots.size() > kMaxShots) shots.resize(kMaxShots);
  if (shots.empty()) return false;
  if (!stats) {
    auto decoded = framebus::decode(video_path, false, true);
    if (!decoded.camera) return false;
    stats = std::move(decoded.camera);
  }

  std::vector<Label> labels;
  for (const auto& shot : shots) {
    if (auto label = classify(*stats, {shot.start_ms, shot.end_ms})) labels.push_back(std::move(*label));
  }

  // The old facets are replaced as a whole or not at all.
  db::Savepoint savepoint(conn);
  conn.execute("DELETE FROM segments WHERE asset_id = ?1 AND kind = 'camera'", asset_id);
  conn.execute("DELETE FROM asset_classes WHERE asset_id = ?1 AND facet IN ('camera_motion','camera_focus')",
               asset_id);
  for (const auto& label : labels) {
    db::insert_segment(conn, fmt::format("camera-{}-{}", asset_id, label.start_ms), asset_id, label.start_ms,
                       std::max(label.end_ms, label.start_ms + 1), "camera",
                       fmt::format("{} \u00b7 {}", label.motion, label.focus), std::nullopt);
  }
  // No shot had enough frames. The release keeps the deletes, so the old facets are gone although
  // the result is false.
  if (labels.empty()) {
    savepoint.release();
    return false;
  }
  const std::string insert = "INSERT OR IGNORE INTO asset_classes (asset_id, facet, label) VALUES (?1, ?2, ?3)";
  conn.execute(insert, asset_id, "camera_motion", longest(labels, &Label::motion));
  conn.execute(insert, asset_id, "camera_focus", longest(labels, &Label::focus));
  savepoint.release();
  return true;
}

}  // namespace orvix::camera
