#include "tasks.hpp"

#include "runtime/worker.hpp"

namespace orvix::tasks {

std::atomic<bool> HOLD{false};

// The analysis stages (audio extraction, speech recognition, text reading in
// pictures) are not part of this build yet: no asset can reach the states
// these passes look for, so each finds nothing.
std::uint64_t repair_failed_audio_extracts(db::Connection&) { return 0; }

std::uint64_t queue_pending_analysis(db::Connection&, const std::string&) { return 0; }

std::uint64_t requeue_images_for_ocr(db::Connection&) { return 0; }

// Once the pipeline workers run, they take the queue; before that a task
// would run inline here, which arrives with the analysis stages.
nlohmann::json handle_process_next(rpc::Call& call) {
  if (runtime::worker::WORKERS_STARTED.load()) return nlohmann::json{{"deferred", true}};
  return rpc::not_available(call);
}

bool is_short_profanity(std::string_view, std::int64_t) { return false; }

bool is_subtitle_credit(std::string_view) { return false; }

}  // namespace orvix::tasks
