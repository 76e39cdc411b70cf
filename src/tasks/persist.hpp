// Storing the stage runner's outcome: the asset's probe data, rows and
// speakers, the task's steps, and the two early ends (failed, file missing).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tasks/records.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::tasks {

// What the post stages need of a finished analysis.
struct PostWork {
  std::string task_id;
  std::string asset_id;
  std::vector<std::pair<std::int64_t, std::string>> keyframes;  // (time in ms, frame path)
  std::string status;
  std::string message;
  std::optional<FrameStatsList> frame_stats;
  bool ocr_in_post = false;
  bool diarize_in_post = false;
  bool keyframes_in_post = false;
};

struct PersistResult {
  nlohmann::json reply;            // {"taskId", "assetId", "status"}, or "failed" / "missing"
  std::optional<PostWork> post;    // only for a finished analysis
};

// Writes the outcome on the write connection the caller holds. The asset's
// rows and speakers are replaced all or nothing: a failed write leaves the
// old ones and is thrown.
PersistResult persist_outcome(db::Connection& conn, PipelineOutcome outcome);

}  // namespace orvix::tasks
