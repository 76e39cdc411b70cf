/*
 * Builds the numbered excerpt text given to a language model and tells fact questions from
 * discussion questions. The model's context size is turned into a token budget, then into a share
 * of characters for each citation, and each citation becomes one line with its number, file,
 * position and text. Because shares have a lower bound, the lines together can still be too long,
 * so a final pass estimates their tokens and keeps only as many leading lines as fit.
 */
#include "search/excerpts.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "providers/llama_server.hpp"
#include "search/hit_text.hpp"
#include "search/words.hpp"
#include "usage.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::search {
namespace {

constexpr std::uint64_t kPromptReserveTokens = 984;
constexpr std::size_t kMinExcerptChars = 700;
constexpr std::size_t kMaxExcerptChars = 6000;
constexpr std::size_t kShortestCut = 16;

// Words after "what" / "which" that ask for one value.
constexpr std::array<std::string_view, 11> kFactWords = {
    "day", "cost", "date", "year", "time", "price", "number", "amount", "percentage", "budget", "deadline",
};

// Parts of a question about what was discussed, matched anywhere.
constexpr std::array<std::string_view, 44> kDiscussionMarkers = {
    "discuss", "talk",    "say",       "said",       "think",   "thought", "opinion",  "feel",    "decide",
    "decision", "conclu", "summar",    "agree",      "argue",   "debate",  "controvers", "explain", "describe",
    "propos",  "suggest", "recommend", "mention",    "why",     "how did", "how do",   "how does", "how was",
    "how were", "讨论",   "说了什么",  "怎么说",     "怎么看",  "看法",    "认为",     "觉得",    "总结",
    "概括",    "为什么",  "怎么",      "如何",       "原因",    "建议",    "结论",     "决定了什么",
};

// Openings of a fact question; the Chinese ones count anywhere in the text.
constexpr std::array<std::string_view, 29> kFactOpeners = {
    "how much", "how many", "how long",   "how far",      "how old",      "how often",  "how cold", "how big",
    "when ",    "where ",   "who ",       "whom ",        "which ",       "what time",  "what date", "what day",
    "what year", "what is the", "what was the", "what's the", "多少",    "几",         "什么时候", "哪",
    "谁",       "何时",     "多久",       "多远",         "是多少",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool holds_wide_char(std::string_view text) {
  auto chars = util::to_utf32(text);
  return std::any_of(chars.begin(), chars.end(), [](char32_t c) { return c >= 0x2E81; });
}

std::string excerpt_position(const Hit& citation, const std::string& file_name) {
  // An anchor wins over the file type. Without one, a document is just "document" and a recording
  // gets whole seconds: a start of 65400 ms reads "65s".
  if (const std::string* anchor = text_field(citation, "anchor")) return *anchor;
  if (is_document_path(file_name)) return "document";
  return std::to_string(integer_field(citation, "startMs").value_or(0) / 1000) + "s";
}

std::uint64_t citation_number(const Hit& citation) {
  auto n = integer_field(citation, "n");
  // 0 stands for a missing, zero or negative number, which also keeps the cast to unsigned from
  // wrapping.
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

}  // namespace

std::uint64_t excerpt_token_budget(std::uint64_t ctx_tokens) {
  std::uint64_t left = ctx_tokens > kPromptReserveTokens ? ctx_tokens - kPromptReserveTokens : 0;
  // For a context of 4096, 3112 tokens are left: 311 * 9 + 2 * 9 / 10 = 2799 + 1 = 2800. A context
  // of 984 or less gives 0.
  return left / 10 * 9 + left % 10 * 9 / 10;  // floor(left * 9 / 10) without overflow
}

std::size_t excerpt_char_budget(std::uint64_t ctx_tokens, std::size_t count) {
  std::uint64_t tokens = excerpt_token_budget(ctx_tokens);
  std::uint64_t chars = tokens > std::numeric_limits<std::uint64_t>::max() / 3
                            ? std::numeric_limits<std::uint64_t>::max()
                            : tokens * 3;
  chars /= std::max<std::size_t>(count, 1);
  // With 2800 tokens, or 8400 characters, 4 citations get 2100 each and a single one is held to
  // 6000. With 20, the share of 420 is raised to 700, so the total of 14000 exceeds the budget and
  // fit_excerpts_to_budget has to trim.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(chars, kMinExcerptChars, kMaxExcerptChars));
}

Excerpt excerpt_line(db::Connection& conn, const Hit& citation, std::int64_t window_ms, std::size_t budget) {
  auto text = hit_context_text(conn, citation, window_ms, budget);
  // Without context text the snippet is used, cut to the same budget. If that is missing too, the
  // line still carries its number and file name, so the citation is not lost.
  if (!text) {
    const std::string* snippet = text_field(citation, "snippet");
    text = truncate_chars(snippet ? util::trim(*snippet) : std::string_view(), budget);
  }
  const std::string* name = text_field(citation, "fileName");
  std::string file_name = name ? *name : std::string();
  auto n = citation_number(citation);
  return {n, "[" + std::to_string(n) + "] (" + file_name + ", " + excerpt_position(citation, file_name) + ") " + *text};
}

std::vector<Excerpt> excerpt_lines(db::Connection& conn, const nlohmann::json& citations, std::int64_t window_ms) {
  std::vector<Excerpt> excerpts;
  if (!citations.is_array()) return excerpts;
  auto budget = excerpt_char_budget(providers::llama_server::ctx_size(), citations.size());
  for (const auto& citation : citations) excerpts.push_back(excerpt_line(conn, citation, window_ms, budget));
  return excerpts;
}

std::string build_excerpts(db::Connection& conn, const nlohmann::json& citations, std::int64_t window_ms) {
  return fit_excerpts_to_context(excerpt_lines(conn, citations, window_ms));
}

std::string fit_excerpts_to_context(const std::vector<Excerpt>& excerpts) {
  return fit_excerpts_to_budget(excerpts, excerpt_token_budget(providers::llama_server::ctx_size()));
}

std::string fit_excerpts_to_budget(const std::vector<Excerpt>& excerpts, std::uint64_t token_budget) {
  std::vector<std::string> kept;
  std::uint64_t used = 0;
  for (const auto& [n, line] : excerpts) {
    // The extra token pays for the line break that joins the lines.
    used += usage::estimate_tokens(line) + 1;
    if (used <= token_budget) {
      kept.push_back(line);
      continue;
    }
    if (kept.empty()) {
      // The first excerpt alone is too long: keep as much of it as fits.
      std::size_t length = util::char_count(line);
      std::string cut = line;
      // Each round cuts the full line anew to three quarters of the last length, as in 1000, 750,
      // 562. It stops at 16 characters or fewer even if the budget is still exceeded, so a tiny
      // budget does not empty the prompt.
      while (length > kShortestCut && usage::estimate_tokens(cut) + 1 > token_budget) {
        length = length * 3 / 4;
        cut = truncate_chars(line, length);
      }
      kept.push_back(std::move(cut));
    }
    // Stops at the first line that does not fit, even if a later one is shorter, so the kept
    // excerpts are an unbroken run from the start.
    break;
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) joined += (i ? "\n" : "") + kept[i];
  return joined;
}

bool is_fact_question(std::string_view text) {
  auto t = util::to_lower_unicode(util::trim(text));
  auto words = util::split_white_space(t);
  // Tested before the discussion markers, so "what price did they suggest" is a fact question
  // despite "suggest". Words must match whole: "price?" is not listed, and "what was the price?"
  // passes through its opener below.
  if (!words.empty() && (words[0] == "what" || words[0] == "which") &&
      std::any_of(words.begin() + 1, words.end(), [](const std::string& word) { return listed(kFactWords, word); })) {
    return true;
  }
  auto holds = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  // Markers overrule the openers: "how many people agree" starts like a fact question but is
  // refused for "agree".
  if (std::any_of(kDiscussionMarkers.begin(), kDiscussionMarkers.end(), holds)) return false;
  return std::any_of(kFactOpeners.begin(), kFactOpeners.end(), [&](std::string_view opener) {
    return t.starts_with(opener) || (holds_wide_char(opener) && holds(opener));
  });
}

}  // namespace orvix::search
