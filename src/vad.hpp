// Voice activity detection.
#pragma once

#include <string>

#include "rpc/call.hpp"

namespace orvix::vad {

// The voice-activity sidecar script: ORVIX_VAD_SILERO_SCRIPT when it names an
// existing file, else "vad_silero.py" from the tool search. Throws
// "vad_silero.py not found".
std::string silero_script();

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_detect = rpc::not_available;  // "vad.detect"

}  // namespace orvix::vad
