// The pipeline workers, the post lane and the concurrency settings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/write_connection.hpp"
#include "job_opts.hpp"
#include "tasks/persist.hpp"

namespace orvix::runtime::worker {

// Asks idle pipeline workers to run the deep-analysis backfill: set at
// start-up, by the start-up timestamp repair and by the post stages when deep
// analysis is deferred; set with a store, consumed with a swap to false, so
// exactly one idle worker acts on each setting.
extern std::atomic<bool> DEEP_BACKFILL_PENDING;
// Analysis work in progress in the pipeline workers and the post lane: from a
// task's claim to the end of its post job (or of its persistence when it has
// none).
extern std::atomic<std::uint64_t> RUNNING_TASKS;
// Post jobs handed to the post lane and not finished yet.
extern std::atomic<std::uint64_t> POST_PENDING;
// Set after each finished task; the embed pre-warm clears it.
extern std::atomic<bool> ANALYSIS_DONE;

// The lane of the calling thread: 0 on a pipeline worker, 1 on the post lane,
// 2 (no lane) on every other thread, which is each thread's start value.
inline constexpr std::uint8_t kLaneIngest = 0;
inline constexpr std::uint8_t kLanePost = 1;
inline constexpr std::uint8_t kLaneNone = 2;
extern thread_local std::uint8_t LANE_FLAG;
// Set once, before the pipeline workers are spawned; never cleared.
extern std::atomic<bool> WORKERS_STARTED;

inline constexpr unsigned kPipelineWorkers = 4;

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
// The engine is stopping the workers.
bool stopping();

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

// Sets how many of the four workers may run and the heavy-job limits, writes
// ORVIX_MAX_CONCURRENT_HEAVY and ORVIX_WHISPER_THREADS into the settings
// override map, and returns {"cores", "heavySlots", "powerSave",
// "whisperThreads", "workers"}. Never fails.
nlohmann::json apply_concurrency(std::uint64_t workers, bool power_save);
// The same with an explicit core count, for callers that know it.
nlohmann::json apply_concurrency_for(std::uint64_t workers, bool power_save, unsigned cores);

// When not 0, the number of active workers; set by `apply_concurrency`.
extern std::atomic<unsigned> WORKERS_OVERRIDE;
// How many pipeline workers may claim tasks (1..4): the override, else
// ORVIX_WORKERS as an unsigned decimal (0 gives 1, more than 4 gives 4,
// unset or unreadable gives 1).
unsigned worker_count();

// The process's start instant for the UI gate, fixed on first use.
std::chrono::steady_clock::time_point started_at();
// Whether background work may start now: ORVIX_WAIT_UI_READY is not exactly
// "1", or the client's interface said it is ready, or the grace period
// (ORVIX_UI_READY_GRACE_SECS, default 30 s, "never" for none) has passed
// since the start instant.
bool background_allowed();

// The client's interface is up: background work that waits for it may begin.
// Only the first call has an effect.
void mark_ui_ready();
bool ui_ready();

}  // namespace orvix::runtime::worker
