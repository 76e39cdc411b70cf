// Camera facets of videos: camera segments, motion and focus classes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shots.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::camera {

// Writes the asset's camera facets from the frame statistics. No facet
// analysis is part of this build yet: nothing is written.
void tag_asset(db::Connection& conn, std::string_view asset_id, const std::string& video_path,
               std::optional<shots::FrameStatsList> frame_stats);

}  // namespace orvix::camera
