#include "tasks.hpp"

namespace orvix::tasks {

std::atomic<bool> HOLD{false};

// The analysis stages (audio extraction, speech recognition, text reading in
// pictures) are not part of this build yet: no asset can reach the states
// these passes look for, so each finds nothing.
std::uint64_t repair_failed_audio_extracts(db::Connection&) { return 0; }

std::uint64_t queue_pending_analysis(db::Connection&, const std::string&) { return 0; }

std::uint64_t requeue_images_for_ocr(db::Connection&) { return 0; }

}  // namespace orvix::tasks
