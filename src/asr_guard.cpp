#include "asr_guard.hpp"

namespace orvix::asr_guard {

// The repair needs the transcript filters of speech recognition, which this
// build does not have yet. It records nothing, so that the real repair still
// runs once when it arrives.
std::uint64_t drop_stray_english_lines(db::Connection&, const std::string&) { return 0; }

}  // namespace orvix::asr_guard
