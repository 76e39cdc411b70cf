// Deep analysis of assets (corrections, topics, entities, chapters, summaries
// and titles), its background backfill and the stage statistics.
#pragma once

#include "rpc/call.hpp"

#include <atomic>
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

// Whether the post lane leaves deep analysis to the backfill:
// ORVIX_DEEP_DEFER "1" always, "0" never, otherwise when the model memory
// budget is below 5500 MB.
bool should_defer();

using Progress = std::function<void(std::string_view, double)>;

// Runs the deep analysis of one asset, each stage best effort: the transcript
// correction (only with ORVIX_AUTO_CORRECT "1"), topic classes and entities,
// chapters, the brief summary and a title for untitled "orvix-recording-"
// files. Reports "deep: correcting transcript" 0.87, "deep: topics" 0.88,
// "deep: chapters" 0.92 and "deep: summary" 0.96 through `report`; answers
// {"chapters", "corrected", "entities", "llm", "summary", "title", "topics"},
// or {"skipped": "no transcript"} (and no progress) without speech text.
// Never fails.
nlohmann::json run_asset(db::Connection& conn, const std::string& data_dir, std::string_view asset_id,
                         const Progress& report);

// The title a model reply gives: its first non-blank line without leading
// "Title:" and "标题：", surrounding quotes, brackets, "*" and "#", and
// trailing full stops; at most 60 characters.
std::string clean_title(std::string_view reply);

// True while a backfill thread runs.
extern std::atomic<bool> BACKFILL_RUNNING;

// Starts the backfill thread over at most `limit` (clamped to 1..50) assets
// that lack deep results, newest import first, each taken once per process:
// {"started": true}, or {"started": false, "running": true} when one runs.
// Each analysed asset is stamped and announced as "libraryChanged"
// {"assetId", "deep"}. Throws when the thread cannot be started.
nlohmann::json backfill_async(const std::string& data_dir, std::int64_t limit);

// Asks a running backfill to stop after the asset it is on and waits for its
// thread to end; later backfills take nothing. For the engine's shutdown, so
// that no backfill outlives what it uses.
void stop_backfill();

// Lets a later backfill take the asset again: the post lane deferred its new
// analysis, so what an earlier backfill made of it is out of date.
void forget_attempt(std::string_view asset_id);

// How far the library's media have come: {"total", "foundation",
// "enhanced", "deep", "failed"}; all zeros when the query fails.
nlohmann::json stage_stats(db::Connection& conn);

// "library.stageStats"
nlohmann::json handle_stage_stats(rpc::Call& call);
// "library.backfillDeep"
nlohmann::json handle_backfill_deep(rpc::Call& call);

}  // namespace orvix::deep
