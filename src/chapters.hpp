// Chapters of recordings: where they begin, their titles, their rows in
// `asset_chapters` and the "library.listChapters" method.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::chapters {

// One spoken segment of the transcript chapters are cut from.
struct TranscriptSegment {
  std::string id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::optional<std::string> speaker_id;
};

// ---- Boundaries ---------------------------------------------------------------

using Terms = std::vector<std::string>;
using TermWeights = std::map<std::string, float>;
using SegmentVector = std::optional<std::vector<float>>;

// The terms of a text in order, duplicates kept: lower-cased words of at
// least 3 characters holding a non-digit (apostrophes at their ends trimmed,
// stop words left out), and the adjacent pairs of each run of CJK
// ideographs (stop pairs left out).
Terms terms(std::string_view text);
// ln(N / df + 1) per term over the documents, in 32-bit floats.
TermWeights idf_weights(const std::vector<Terms>& documents);
// The weight of a term, 1 when it has none.
float term_weight(const TermWeights& weights, const std::string& term);
// 1024 hashed buckets of the terms' weights; none for no terms.
SegmentVector lexical_vector(const Terms& terms, const TermWeights& weights);
// The segment indices (ascending, 1..n-1) at which chapters begin, from the
// similarity of the `window` segments on each side of every gap.
std::vector<std::size_t> texttiling_boundaries(const std::vector<TranscriptSegment>& segments,
                                               const std::vector<SegmentVector>& vectors, std::size_t window);
// Boundaries every max(d / k, 90 s) of transcript time.
std::vector<std::size_t> fixed_boundaries(const std::vector<TranscriptSegment>& segments);

// ---- Titles --------------------------------------------------------------------

// The most informative sentence of the chapter text, spoken fillers removed
// from its front, first letter upper-cased, cut to 48 characters (20 for
// mostly CJK titles) with "…"; the whole text when no sentence has two terms.
std::string keyword_title(std::string_view text, const TermWeights& weights);

struct ParsedTitle {
  std::string title;
  std::string summary;
};
// The title and summary of the model's reply to the chapter instruction:
// "Title:" and "Summary:" lines (or their Chinese labels), else the first
// line (40 characters) and the second; `fallback` when the reply is blank.
ParsedTitle parse_title_reply(std::string_view reply, std::string_view fallback);

// The system prompt sent with every chapter excerpt.
inline constexpr std::string_view kChapterInstruction =
    "You title segments of a recording. Reply in the transcript's language with exactly two lines:\n"
    "Title: <at most 8 words>\nSummary: <one sentence>";

// ---- Stored chapters -------------------------------------------------------------

// Replaces the asset's chapters: reads the transcript, deletes the stored
// rows, chooses the boundaries (TextTiling over the segment vectors, after
// embedding missing ones when the embedding role runs; else over lexical
// vectors; else the fixed rule), titles each chapter (the language model,
// else the keyword title) and inserts it. {"index", "startMs", "endMs",
// "title", "summary", "method"} per chapter.
std::vector<nlohmann::json> build_chapters(db::Connection& conn, const std::string& data_dir,
                                           const std::string& asset_id);
// The stored chapters in order.
std::vector<nlohmann::json> load_chapters(db::Connection& conn, const std::string& asset_id);

// Without a language model, rebuilds every asset whose chapters are of the
// fixed rule and have no summaries; the number rebuilt. Does nothing while
// a language model is available.
std::uint64_t rebuild_fallback_chapters(db::Connection& conn, const std::string& data_dir);

nlohmann::json handle_list_chapters(rpc::Call& call);  // "library.listChapters"

}  // namespace orvix::chapters
