// The sample library shipped with the engine.
#pragma once

#include "rpc/call.hpp"

namespace orvix::samples {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_status = rpc::not_available;  // "samples.status"
inline constexpr rpc::Handler handle_install = rpc::not_available;  // "samples.install"
inline constexpr rpc::Handler handle_remove = rpc::not_available;  // "samples.remove"

}  // namespace orvix::samples
