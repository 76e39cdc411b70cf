// Token usage of the language models, in total and per asset.
#pragma once

#include "rpc/call.hpp"

namespace orvix::usage {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_tokens = rpc::not_available;  // "usage.tokens"

}  // namespace orvix::usage
