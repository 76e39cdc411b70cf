// Voice activity detection.
#pragma once

#include "rpc/call.hpp"

namespace orvix::vad {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_detect = rpc::not_available;  // "vad.detect"

}  // namespace orvix::vad
