// Shot boundaries of videos.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "visual.hpp"

namespace orvix::shots {

// The TransNetV2 model file: ORVIX_TRANSNET_ONNX, else
// "models/transnet/transnetv2.onnx" in the data directory, only when it is a
// complete file; none while ORVIX_TRANSNET is off.
std::optional<std::string> transnet_model_path(const std::string& data_dir);

// Time in ms, the frame's measurements and a flag, per decoded frame.
using FrameStatsList = std::vector<std::tuple<std::int64_t, visual::FrameStats, bool>>;

struct Boundaries {
  std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> ranges;  // [start, end) in ms
  std::optional<FrameStatsList> frame_stats;
};

// The shot ranges the shot-boundary model finds in a video, and the frame
// statistics of its decode when wanted; never fails. No detector runs in this
// build yet: neither is found.
Boundaries transnet_boundaries(const std::string& data_dir, const std::string& video_path, bool want_frame_stats);

// One shot number per frame of a video's keyframes (in time order). No
// frame comparison is part of this build yet: every frame is in shot 0.
std::vector<std::int32_t> detect_shots(const std::vector<std::string>& frame_paths, std::uint32_t threshold);

}  // namespace orvix::shots
