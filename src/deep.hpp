// Deep analysis of assets: summaries, chapters and topics.
#pragma once

#include "rpc/call.hpp"

#include <string>
#include <string_view>

namespace orvix::db {
class Connection;
}

namespace orvix::deep {

// The asset has an utterance or speech segment with non-blank text.
// A failed query counts as no transcript.
bool has_transcript(db::Connection& conn, std::string_view asset_id);

// "skipped" without a transcript, "done" once a summary, chapter or topic tag
// is stored, else "pending". Never fails.
std::string asset_status(db::Connection& conn, std::string_view asset_id);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_stage_stats = rpc::not_available;  // "library.stageStats"
inline constexpr rpc::Handler handle_get_summary = rpc::not_available;  // "library.getSummary"
inline constexpr rpc::Handler handle_backfill_deep = rpc::not_available;  // "library.backfillDeep"

}  // namespace orvix::deep
