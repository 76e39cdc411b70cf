// The written answer of "search.overview": the language model answers from
// the numbered excerpts, and the answer is kept only when its citations and
// figures hold up against them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cited.hpp"
#include "search/excerpts.hpp"

namespace orvix::search {

inline constexpr std::string_view kOverviewEngine = "gguf-overview-v2";
// Added to the system prompt when an answer asks again after giving figures
// that no excerpt says.
inline constexpr std::string_view kFiguresSentence =
    "Give every figure exactly as the excerpts say it: never add, subtract, convert or work out a figure, and give "
    "no figure that the excerpts do not say.";

struct OverviewRequest {
  std::string query;
  nlohmann::json intent;     // the smart search's "intent", null without one
  nlohmann::json citations;  // numbered 1..n
  bool weak = false;         // the reranker found the hits too weak
  bool question = false;     // the smart search labelled the query a question
  std::vector<Excerpt> excerpts;  // one per citation
};

// Never fails: an answer, a refusal, or a failure reply with "error".
nlohmann::json answer_overview(const std::string& data_dir, const OverviewRequest& request,
                               const cited::MentionCounter& mentions);
// Reasons: "weak_evidence", "no_evidence", "model", "ungrounded".
nlohmann::json refusal_reply(std::string_view query, const nlohmann::json& citations, const nlohmann::json& intent,
                             std::string_view reason);

// The excerpts the answer's figures are checked against: the picks of a fact
// question (else all), narrowed to those cited when any is.
std::vector<cited::Excerpt> evidence_excerpts(bool fact, const std::vector<std::int64_t>& picks,
                                              const std::vector<cited::Excerpt>& excerpts,
                                              const std::vector<std::uint64_t>& cited);
// The first excerpt holding the key that bears out every figure of `text`.
std::optional<cited::Excerpt> excerpt_with_key(const std::vector<cited::Excerpt>& excerpts, std::string_view key,
                                               std::string_view text, std::string_view query);
// The excerpt's words after its header label.
std::string excerpt_body(const std::vector<cited::Excerpt>& excerpts, std::int64_t n);
// Share of the letter-and-digit pairs of `a` that occur in `b`.
double bigram_share(std::string_view a, std::string_view b);
// True when every cited excerpt matches `text` less than `score`.
bool picked_fits_best(const std::vector<std::uint64_t>& cited, std::string_view text,
                      const std::vector<cited::Excerpt>& excerpts, double score);
// The numbers whose tag "[n]" the answer holds.
std::vector<std::uint64_t> cited_numbers_in(std::string_view answer, const std::vector<std::int64_t>& numbers);

}  // namespace orvix::search

namespace orvix::db {
class Connection;
}

namespace orvix::search {

// The model path of "search.overview" over the chosen hits and their
// excerpts: the weak-evidence verdict, the question label, the answer and,
// when ORVIX_OVERVIEW_TAPE names a folder, the call's record written there.
nlohmann::json overview_model_reply(db::Connection& conn, const std::string& data_dir, std::string_view query,
                                    const nlohmann::json& smart, nlohmann::json citations,
                                    const std::vector<nlohmann::json>& chosen, std::vector<Excerpt> excerpts);

}  // namespace orvix::search
