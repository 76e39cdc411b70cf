// What the pipeline workers share with the rest of the engine: the counters
// and flags of work in progress, the lane of the calling thread, the stop
// request, the concurrency settings and the gate that holds background work
// until the client's interface is up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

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

// Raised while `stop_workers` stops the workers, lowered when they start.
extern std::atomic<bool> STOP_REQUESTED;
// The engine is stopping the workers.
bool stopping();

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
