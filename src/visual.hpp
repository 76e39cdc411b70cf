// Posters, sprites, waveforms and the visuals record of assets.
#pragma once

#include "rpc/call.hpp"

namespace orvix::visual {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_get = rpc::not_available;  // "visual.get"
inline constexpr rpc::Handler handle_info = rpc::not_available;  // "visual.info"
inline constexpr rpc::Handler handle_waveform = rpc::not_available;  // "visual.waveform"
inline constexpr rpc::Handler handle_backfill = rpc::not_available;  // "visual.backfill"
inline constexpr rpc::Handler handle_set_poster = rpc::not_available;  // "visual.setPoster"

}  // namespace orvix::visual
