// Reranking of search hits.
#pragma once

#include "rpc/call.hpp"

namespace orvix::rerank {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_stats = rpc::not_available;  // "rerank.stats"

}  // namespace orvix::rerank
