// The keyframe and shot stage of a video: pictures at chosen times, each
// numbered by the shot it belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tasks/progress.hpp"
#include "tasks/records.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::tasks {

// A shot range [start, end) in ms.
using ShotRange = std::pair<std::int64_t, std::int64_t>;

struct KeyframeStageResult {
  std::vector<KeyframeWrite> keyframes;
  std::optional<FrameStatsList> frame_stats;
};

// Pictures at shot times when the shot detector finds ranges, else one every
// 2 s numbered by histogram comparison (under the "shots" permit). Never
// fails: pictures that cannot be made give no rows and a warning. `steps`
// hears the seconds of video decoded for shots and camera measures, then the
// pictures written.
KeyframeStageResult keyframe_stage(const std::string& data_dir, const std::string& video_path,
                                   std::string_view asset_id, std::optional<std::int64_t> duration_ms,
                                   StageSteps steps = {});

// The range midpoints and the 2 s grid below `span_ms`, sorted, at least
// 400 ms apart, each with the position of the first range holding it (the
// last range when none does, 0 without ranges); the 240 earliest.
std::vector<std::pair<std::int64_t, std::int32_t>> shot_keyframe_times(const std::vector<ShotRange>& ranges,
                                                                       std::int64_t span_ms);

// Stores one keyframe row of the asset under a new id.
void insert_keyframe(db::Connection& conn, std::string_view asset_id, const KeyframeWrite& keyframe);

// ORVIX_SHOT_HIST_DELTA as an unsigned 32-bit number; 900 when unusable.
std::uint32_t shot_hist_delta();

}  // namespace orvix::tasks
