// Speech recognition of whole files.
#pragma once

#include "rpc/call.hpp"

namespace orvix::asr {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_transcribe_file = rpc::not_available;  // "asr.transcribeFile"

}  // namespace orvix::asr
