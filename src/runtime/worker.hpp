// The pipeline workers, the post lane and the concurrency settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "boot.hpp"

namespace orvix::runtime::worker {

// Asks idle pipeline workers to run the deep-analysis backfill.
extern std::atomic<bool> DEEP_BACKFILL_WANTED;
// The same request from start-up and from the post stages when deep analysis
// is deferred; set with a store, consumed with a swap to false, so exactly one
// idle worker acts on each setting.
extern std::atomic<bool> DEEP_BACKFILL_PENDING;
// Analysis work in progress in the pipeline workers and the post lane.
extern std::atomic<std::uint64_t> RUNNING_TASKS;

// The lane of the calling thread: 0 on a pipeline worker, 1 on the post lane,
// 2 (no lane) on every other thread, which is each thread's start value.
inline constexpr std::uint8_t kLaneIngest = 0;
inline constexpr std::uint8_t kLanePost = 1;
inline constexpr std::uint8_t kLaneNone = 2;
extern thread_local std::uint8_t LANE_FLAG;
// Set once, before the pipeline workers are spawned; never cleared.
extern std::atomic<bool> WORKERS_STARTED;

inline constexpr unsigned kPipelineWorkers = 4;

// Starts the pipeline workers and the post lane with the shared write
// connection. Sets WORKERS_STARTED first.
void start_workers(const SharedWriteConnection& write, const std::string& data_dir);

// Sets how many of the four workers may run and the heavy-job limits, writes
// ORVIX_MAX_CONCURRENT_HEAVY and ORVIX_WHISPER_THREADS into the settings
// override map, and returns {"heavySlots", "powerSave", "whisperThreads",
// "workers"}. Never fails.
nlohmann::json apply_concurrency(std::uint64_t workers, bool power_save);
// The same with an explicit core count, for callers that know it.
nlohmann::json apply_concurrency_for(std::uint64_t workers, bool power_save, unsigned cores);

// How many pipeline workers may claim tasks (1..4; 4 until set).
unsigned allowed_workers();

// The client's interface is up: background work that waits for it may begin.
// Only the first call has an effect.
void mark_ui_ready();
bool ui_ready();
// Whether background work may start now: always, unless ORVIX_WAIT_UI_READY
// is exactly "1"; then once the interface is ready or the grace period
// (ORVIX_UI_READY_GRACE_SECS, default 30, "never" for none) has passed.
bool background_allowed();

}  // namespace orvix::runtime::worker
