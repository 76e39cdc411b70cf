// The post stages of an analysis: deferred keyframes, diarization and screen
// text, then faces, camera facets, scene descriptions, embeddings and deep
// analysis, the asset's final status and the task's completion or failure.
#pragma once

#include <string>

#include "tasks/persist.hpp"
#include "tasks/services.hpp"
#include "tasks/stages.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::tasks {

// Runs on `conn` (the post lane's own connection, or the one a
// "tasks.processNext" call holds). Best-effort stages log or ignore their
// failures; a failed write of keyframes, screen text, the asset status or the
// task row is thrown. The keyframe list and frame statistics of `work` are
// updated in place.
void run_post_stages(db::Connection& conn, const std::string& data_dir, PostWork& work,
                     const ProgressReporter& report, const Services& services = engine_services());

// The stored message after diarization: "diarize=pending" names the engine,
// and the count before the first " speaker(s) ·" becomes `speakers`.
std::string rewrite_diarize_message(std::string message, std::string_view engine, std::size_t speakers);

}  // namespace orvix::tasks
