// The task queue of the analysis pipeline.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::tasks {

// Holds the queue: while set, no task is claimed. Stored with release and read
// with acquire ordering; never persisted.
extern std::atomic<bool> HOLD;

// Start-up repair: retries videos whose audio extraction an older version
// failed and that now have usable audio; returns the number requeued.
std::uint64_t repair_failed_audio_extracts(db::Connection& conn);

// Queues an "analyze" task for every recording left at 'vad_ready' that can be
// transcribed now; returns the number queued.
std::uint64_t queue_pending_analysis(db::Connection& conn, const std::string& data_dir);

// Requeues pictures analysed before text reading was installed; returns the
// number of pictures.
std::uint64_t requeue_images_for_ocr(db::Connection& conn);

// Tests for lines that speech models invent on silence or noise, so that a
// transcript drops them. The word and phrase lists are not part of this build
// yet: until then no line matches.
bool is_short_profanity(std::string_view text, std::int64_t length_ms);
bool is_subtitle_credit(std::string_view text);

// Method handlers.
nlohmann::json handle_process_next(rpc::Call& call);  // "tasks.processNext"

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_self_check = rpc::not_available;  // "engine.selfCheck"
inline constexpr rpc::Handler handle_queue_stats = rpc::not_available;  // "tasks.queueStats"
inline constexpr rpc::Handler handle_retry = rpc::not_available;  // "tasks.retry"
inline constexpr rpc::Handler handle_cancel = rpc::not_available;  // "tasks.cancel"

}  // namespace orvix::tasks
