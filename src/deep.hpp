// Deep analysis of assets: summaries, chapters and topics.
#pragma once

#include "rpc/call.hpp"

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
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

// Deep analysis of new assets waits for the background backfill unless the
// setting ORVIX_DEEP_DEFER is "0". (The memory budget that decides it when
// the setting is neither "0" nor "1" is not consulted yet: any other value,
// and no value, defers.)
bool should_defer();

// Runs the deep analysis of one asset, reporting progress (message,
// fraction) through `report`; returns its report and never fails. Summaries,
// chapters and topics are not part of this build yet: the report says the
// asset was skipped.
nlohmann::json run_asset(db::Connection& conn, const std::string& data_dir, std::string_view asset_id,
                         const std::function<void(std::string_view, double)>& report);

// Starts the deep-analysis backfill of at most `limit` assets unless one is
// running; {"running": true} when one was. No backfill is part of this build
// yet: there is nothing to start and the reply is {"running": false}.
nlohmann::json backfill_async(const std::string& data_dir, std::uint64_t limit);

// One stored summary of an asset, as "library.getSummary" answers it.
struct SummaryRecord {
  std::string asset_id;     // as asked
  std::string template_id;  // after the old ids were mapped
  std::string content;
  std::string engine;
  std::string created_at;  // as stored

  // {"assetId", "templateId", "content", "engine", "createdAt", "cached": true}
  nlohmann::json to_json() const;
};

// The current template id for the three old ones ("brief", "bullets",
// "meeting"); any other id as given.
std::string_view summary_template_alias(std::string_view template_id);

// Stores the "content" (trimmed) and "engine" of a summary result under the
// asset and the template id as given, replacing an earlier one. Empty content
// and the extractive engine "extract-v1" store nothing and succeed. Throws the
// database error.
void save_summary(db::Connection& conn, std::string_view asset_id, std::string_view template_id,
                  const nlohmann::json& summary);

// The stored summary of the asset for the template (old ids mapped); none
// without a row. Rows of the retired engine "template-v1" are never read.
// Throws the database error.
std::optional<SummaryRecord> load_summary(db::Connection& conn, std::string_view asset_id,
                                          std::string_view template_id);

// "library.getSummary"
nlohmann::json handle_get_summary(rpc::Call& call);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_stage_stats = rpc::not_available;  // "library.stageStats"
inline constexpr rpc::Handler handle_backfill_deep = rpc::not_available;  // "library.backfillDeep"

}  // namespace orvix::deep
