// The pipeline workers and the post lane.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/write_connection.hpp"
#include "job_opts.hpp"
#include "runtime/worker_state.hpp"
#include "tasks/persist.hpp"

namespace orvix::runtime::worker {

// One job of the post lane: what the persistence left for the post stages,
// the job options the worker ran the task with, and the persistence's reply
// (logged when the job is done).
struct PostJob {
  tasks::PostWork work;
  job_opts::JobOpts opts;
  std::optional<std::string> translate_to;
  std::optional<nlohmann::json> summary;
};

// Starts the four pipeline workers ("orvix-pipeline-0" ... "3") and the post
// lane ("orvix-post-lane") with the shared write connection. Fixes the start
// instant and sets WORKERS_STARTED first. Does nothing while they run. A
// thread that cannot be started is thrown as "spawn pipeline worker" or
// "spawn post lane".
void start_workers(const SharedWriteConnection& write, const std::string& data_dir);

// Stops the threads `start_workers` started and the embed pre-warm, and waits
// for them: each finishes the stage it is in and leaves its task "running"
// for the next start's recovery; post jobs still queued are dropped the same
// way. Does nothing when they do not run.
void stop_workers();

// Hands a job to the post lane.
void post_lane_push(PostJob job);

// Runs one post job on the calling thread: the cancellation check, the post
// stages on a private connection (their progress stored and published), the
// automatic translation, and the "pipeline task done" line. A failure of the
// post stages fails the task. Never throws.
void run_post_job(const std::string& data_dir, tasks::PostWork& work, const std::optional<std::string>& translate_to,
                  const std::string& asset_id, const std::optional<nlohmann::json>& summary);

// Starts the "embed-prewarm" thread when the last analysis has finished, no
// task runs, and the embedding model fits beside the resident models.
void maybe_prewarm_embed(const std::string& data_dir);

// Reads ORVIX_ANALYSIS_NICE; the scheduling priority stays as it is.
void apply_analysis_nice();

}  // namespace orvix::runtime::worker
