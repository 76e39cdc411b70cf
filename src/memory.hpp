// The memory of events and connections derived from each asset, its
// listings, statistics and graph, and answers with citations.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cited.hpp"
#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::memory {

// One "utterance" event of a rebuild, in the order the events were made;
// shots, gap chapters and links work on this list.
struct UtteranceEvent {
  std::string id;
  std::optional<std::string> speaker_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;  // the source segment's text as stored
};

// Replaces the asset's events and connections with ones derived from its
// segments, keyframes and person appearances, refreshes the summary row and
// then the asset's index records; returns the number of events written. All
// of it runs in one savepoint (nesting inside a caller's transaction): a
// failure anywhere leaves the previous memory and records as they were and
// is thrown.
std::uint32_t rebuild_asset(db::Connection& conn, std::string_view asset_id);

// Rebuilds every asset in turn and adds up the counts; the first failing
// asset ends it with that error, and the assets before it keep their rebuild.
// Assets are committed a few dozen at a time (nesting in a caller's transaction).
std::uint64_t sync_library(db::Connection& conn);

void insert_event(db::Connection& conn, std::string_view id, std::string_view asset_id, std::int64_t start_ms,
                  std::int64_t end_ms, std::string_view kind, std::string_view title, std::string_view body,
                  const std::optional<std::string>& speaker_id, const std::optional<std::string>& person_id,
                  const std::optional<std::string>& segment_id);

// A link under a new id; a link from an event to itself writes nothing.
void insert_connection(db::Connection& conn, std::string_view from_event_id, std::string_view to_event_id,
                       std::string_view relation, double weight);

// Trimmed; longer than `max_chars` characters, its first max_chars - 1 and "…".
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// "follows" between consecutive utterances, "same_speaker" too when both
// carry the same speaker id.
void link_events(db::Connection& conn, const std::vector<UtteranceEvent>& utterances);

// Chapters from runs of utterances split at long pauses (an asset with
// chapter segments of its own gets none); returns the number made.
std::uint32_t semantic_gap_events(db::Connection& conn, std::string_view asset_id,
                                  const std::vector<UtteranceEvent>& utterances);

// Refreshes the library-wide summary row and counts one more rebuild.
void update_compound(db::Connection& conn);

// The page cache for rebuilding many assets under one commit, set on the
// connection for this object's lifetime and then put back as it was: a group
// of assets dirties most pages of the link indexes, and with a small cache
// the pages evicted before the commit are written to the log twice.
class RebuildCache {
 public:
  explicit RebuildCache(db::Connection& conn);
  ~RebuildCache();
  RebuildCache(const RebuildCache&) = delete;
  RebuildCache& operator=(const RebuildCache&) = delete;

 private:
  db::Connection& conn_;
  std::int64_t previous_;
};

// The speaker's label at a moment: the segment's own speaker, else the
// speech segment covering the time that starts nearest to it; "—" when none.
std::string speaker_label_at(db::Connection& conn, std::string_view asset_id,
                             const std::optional<std::string>& segment_id, std::int64_t time_ms);

// Listings over what the rebuild wrote.
nlohmann::json list_events(db::Connection& conn, const std::optional<std::string>& asset_id,
                           const std::optional<std::string>& person_id, const std::optional<std::string>& kind,
                           std::int64_t limit);
nlohmann::json stats(db::Connection& conn);
nlohmann::json graph_snapshot(db::Connection& conn, std::int64_t limit);

nlohmann::json handle_sync_library(rpc::Call& call);    // "memory.syncLibrary"
nlohmann::json handle_stats(rpc::Call& call);           // "memory.stats"
nlohmann::json handle_list_events(rpc::Call& call);     // "memory.listEvents"
nlohmann::json handle_graph_snapshot(rpc::Call& call);  // "memory.graphSnapshot"

// ---- Questions over the recordings ---------------------------------------------

// Answers a question over the recordings of the last days: hybrid-search
// hits become numbered citations, the memory events give the mention counts,
// and with a language model the answer is written from numbered excerpts (or
// from meeting summaries) and checked by the cited-answer core. `limit`
// (citations) is kept within 1..40. Fails only with the hybrid search's error.
nlohmann::json ask(db::Connection& conn, const std::string& data_dir, std::string_view query, std::int64_t limit);

// The time around a hit that its excerpt quotes: ORVIX_ASK_WINDOW_S, else
// ORVIX_OVERVIEW_WINDOW_S, else 60 s; negative settings give 0.
std::uint64_t ask_window();

// The figures and amounts of the answer that none of the excerpts it cites
// (all of them when it cites none) says.
std::vector<std::string> figure_check(std::string_view question,
                                      const std::vector<std::pair<std::int64_t, std::string>>& excerpts,
                                      const cited::ComposedAnswer& composed);

// An answer from meeting summaries and the citations of the summaries used.
struct SummaryAnswer {
  cited::ComposedAnswer composed;
  nlohmann::json citations = nlohmann::json::array();
};

// The question answered from the summaries of up to three recordings: the
// given assets in order, else the three most recently imported recordings
// with speech. None when no summary is to be had, the summaries never name
// the question's topic, or the model fails. Never fails.
std::optional<SummaryAnswer> ask_from_summaries(db::Connection& conn, const std::string& data_dir,
                                                std::string_view question, const std::vector<std::string>& asset_ids);

// The asset's summary written by the language model: its meeting summary,
// else (unless `meeting_only`) its brief summary, else any other. None when
// there is none or it cannot be read.
std::optional<std::string> stored_summary(db::Connection& conn, std::string_view asset_id, bool meeting_only);

nlohmann::json handle_ask(rpc::Call& call);  // "memory.ask"

}  // namespace orvix::memory
