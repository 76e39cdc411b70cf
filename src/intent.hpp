// Query intent.
#pragma once

#include "rpc/call.hpp"

namespace orvix::intent {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_intent = rpc::not_available;  // "search.intent"

}  // namespace orvix::intent
