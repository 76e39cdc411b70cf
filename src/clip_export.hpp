// Clip export.
#pragma once

#include "rpc/call.hpp"

namespace orvix::clip_export {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_export_clips = rpc::not_available;  // "asset.exportClips"
inline constexpr rpc::Handler handle_status = rpc::not_available;  // "asset.exportStatus"

}  // namespace orvix::clip_export
