// Scored moments of an asset.
#pragma once

#include "rpc/call.hpp"

namespace orvix::moments {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_list_moments = rpc::not_available;  // "library.listMoments"

}  // namespace orvix::moments
