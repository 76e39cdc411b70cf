// Subtitle export.
#pragma once

#include "rpc/call.hpp"

namespace orvix::subtitles {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_export_subtitles = rpc::not_available;  // "export.subtitles"

}  // namespace orvix::subtitles
