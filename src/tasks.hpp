// The task queue of the analysis pipeline: claiming the oldest queued task,
// retry, cancel and failure, the free-disk guard, the re-queueing of work
// that waited for models, and the queue's methods.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/call.hpp"
#include "tasks/progress.hpp"
#include "tasks/records.hpp"
#include "tasks/services.hpp"
#include "tasks/utterances.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::tasks {

// Holds the queue: while set, no task is claimed. Stored with release and read
// with acquire ordering; never persisted.
extern std::atomic<bool> HOLD;

// A task the claim has started.
struct ClaimedTask {
  std::string task_id;
  std::string asset_id;
  std::string path;  // the asset's file
  std::string kind;  // the asset's kind: "video", "audio", "image"

  bool operator==(const ClaimedTask&) const = default;
};

// Starts the oldest queued task and gives it; none when the queue is held,
// the disk is low, the queue is empty, or the oldest task could not be run
// (it is failed, or completed for a document). The caller holds the write
// lock. A database error is thrown; what earlier steps wrote stays written.
std::optional<ClaimedTask> claim_next(db::Connection& conn);

// Queues a failed or cancelled task again (a completed one too when its
// message holds "asr failed"); false for an unknown task or any other state.
bool retry_task(db::Connection& conn, std::string_view task_id);
// Cancels a queued or running task; false otherwise.
bool cancel_task(db::Connection& conn, std::string_view task_id);
// Ends the task's open stage, marks it failed with the message and publishes
// "taskProgress". A failed update is thrown and nothing is published.
void fail_task(db::Connection& conn, std::string_view task_id, std::string_view message);

// The asset's kind; a missing asset is an error.
std::string asset_kind(db::Connection& conn, std::string_view asset_id);

// Speech recognition can run now.
bool asr_ready(const std::string& data_dir);

inline constexpr std::uint64_t kDefaultMinFreeBytes = 1073741824;  // 1 GiB

// The free-space floor of the data directory's volume, measured at most once
// every 10 seconds.
class DiskGuard {
 public:
  using Measure = std::function<std::optional<std::uint64_t>(const std::string& path)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  DiskGuard();
  DiskGuard(Measure measure, Clock clock);

  // The free bytes when they are below ORVIX_MIN_FREE_BYTES (1 GiB when unset
  // or unreadable) on the volume of ORVIX_DATA_DIR; none otherwise, also
  // without a data directory or when the volume cannot be measured.
  std::optional<std::uint64_t> check();

 private:
  Measure measure_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> measured_at_;
  bool low_ = false;
  std::uint64_t free_bytes_ = 0;
};

// The process-wide guard's answer.
std::optional<std::uint64_t> disk_low();

// The probe JSON has a stream whose "codec_type" is "audio".
bool probe_streams(std::string_view probe_json);

// Start-up repair: queues again the videos whose latest task failed at audio
// extraction and that probe without an audio stream (the stages now handle
// silent video); returns the number queued.
std::uint64_t repair_failed_audio_extracts(db::Connection& conn);

// Queues an "analyze" task for every recording left at 'vad_ready' without a
// live task, when speech recognition can run; returns the number queued.
std::uint64_t queue_pending_analysis(db::Connection& conn, const std::string& data_dir);

// Requeues pictures analysed before text reading was available, or whose
// reading failed, when it is available now and its key list fits; returns the
// number of tasks queued again.
std::uint64_t requeue_images_for_ocr(db::Connection& conn);

// Method handlers.
nlohmann::json handle_queue_stats(rpc::Call& call);   // "tasks.queueStats"
nlohmann::json handle_retry(rpc::Call& call);         // "tasks.retry"
nlohmann::json handle_cancel(rpc::Call& call);        // "tasks.cancel"
// The report of `self_check` (tasks/self_check.hpp).
nlohmann::json handle_self_check(rpc::Call& call);    // "engine.selfCheck"

}  // namespace orvix::tasks
