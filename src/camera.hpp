// Camera facets of videos: a motion label ("Stable", "Panning", "Shaky") and
// a focus label ("Sharp", "Soft") per shot, stored as 'camera' segments, and
// the labels covering most of the video as the asset's two camera facets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "camera/measures.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::camera {

struct Label {
  std::string motion;
  std::string focus;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const Label&) const = default;
};

// The labels of the frames in [start_ms, end_ms); none for fewer than three.
std::optional<Label> classify(const std::vector<FrameStat>& stats, std::pair<std::int64_t, std::int64_t> range);

// Euclidean lengths of the differences between consecutive vectors.
std::vector<double> step_lengths(const std::vector<std::pair<double, double>>& vectors);

// The middle value, or the mean of the two middle values; 0 for no values.
double median(std::vector<double> values);

// Replaces the asset's camera segments and facets from the statistics, or
// from a decode of its own when none are given. True when facets were written.
// The old facets stay when a write fails.
bool tag_asset(db::Connection& conn, std::string_view asset_id, const std::string& video_path,
               std::optional<std::vector<FrameStat>> stats);

}  // namespace orvix::camera
