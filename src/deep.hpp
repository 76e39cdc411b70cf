// Deep analysis: stored summaries, stage statistics and the backfill.
#pragma once

#include "rpc/call.hpp"

namespace orvix::deep {

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_stage_stats = rpc::not_available;  // "library.stageStats"
inline constexpr rpc::Handler handle_get_summary = rpc::not_available;  // "library.getSummary"
inline constexpr rpc::Handler handle_backfill_deep = rpc::not_available;  // "library.backfillDeep"

}  // namespace orvix::deep
