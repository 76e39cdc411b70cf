// "memory.ask": a question over the recordings of the last days, answered
// with numbered citations of the moments found, mention counts from the
// memory events and, with a language model, a written answer whose citations
// and figures the cited-answer core checks.
#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "agent_access.hpp"
#include "config.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "llm_gguf.hpp"
#include "memory.hpp"
#include "memory_internal.hpp"
#include "providers/llama_server.hpp"
#include "search/catalogs.hpp"
#include "search/excerpts.hpp"
#include "search/filters.hpp"
#include "search/hybrid.hpp"
#include "search/overview_answer.hpp"
#include "search/settings.hpp"
#include "search/words.hpp"
#include "summary.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::memory {
namespace {

using json = nlohmann::json;

// The request limits: 12 citations when the caller names no limit, and at most 40. Of those, only
// the first kModelExcerpts (8) go to the language model, so a reply can list more citations than
// the model was shown.
constexpr std::int64_t kDefaultAskLimit = 12;
constexpr std::int64_t kMaxAskLimit = 40;
constexpr std::int64_t kDefaultDays = 90;
constexpr std::int64_t kMaxDays = 3650;
constexpr std::size_t kMinSnippetAlnum = 4;
constexpr std::size_t kModelExcerpts = 8;
constexpr std::uint32_t kAnswerTokens = 320;

// Reported as "engine" in the reply: the plain mention message, an answer or refusal from the
// excerpt path, or an answer from meeting summaries.
constexpr std::string_view kEnginePlain = "memory-ask-v2";
constexpr std::string_view kEngineModel = "memory-ask-gguf-v2";
constexpr std::string_view kEngineSummary = "memory-ask-summary-v1";

// Ends with a space because the answer rules are appended to it directly.
constexpr std::string_view kSystemOpening =
    "You are Vesker for an offline media orvix. Answer the question briefly using only the numbered excerpts from "
    "the user's own recordings. Mention people and times when they matter. Excerpts are speech-recognition output "
    "and may contain misheard words (e.g. 筒比 for 同比) or mixed languages; read them sensibly. ";

// Words of questions after what a meeting decided, left to do or was about.
constexpr std::array<std::string_view, 32> kSummaryQuestionWords = {
    "决定",     "决策",       "结论",     "待办",     "行动项",      "后续",     "下一步",     "讨论了",
    "讨论哪些", "聊了什么",   "说了什么", "要点",     "重点",        "总结",     "概括",       "共识",
    "分工",     "谁负责",     "decid",    "decision", "action item", "to-do",    "todo",       "next step",
    "follow-up", "follow up", "takeaway", "summar",   "discussed",   "key point", "conclusion", "agreed",
};

// Kept within 1..3650, so the "-N days" text built from it points into the past: a setting of 0 or
// -5 gives 1, 5000 gives 3650, and only an unset one gives 90.
std::int64_t window_days() {
  auto days = search::env_i64("ORVIX_MEMORY_ASK_DAYS");
  return days ? std::clamp<std::int64_t>(*days, 1, kMaxDays) : kDefaultDays;
}

// Seconds to milliseconds without wrapping: zero and negatives give 0, 45 gives 45000, and a value
// whose product would not fit gives the largest uint64. The sign test has to come before the
// casts, which would turn a negative number into a huge one.
std::uint64_t seconds_setting_ms(std::int64_t seconds) {
  if (seconds <= 0) return 0;
  return static_cast<std::uint64_t>(seconds) > std::numeric_limits<std::uint64_t>::max() / 1000
             ? std::numeric_limits<std::uint64_t>::max()
             : static_cast<std::uint64_t>(seconds) * 1000;
}

// A field the hit lacks becomes null, so a citation has the same keys whichever hit it came from.
json field_or_null(const json& hit, const char* key) {
  auto it = hit.find(key);
  return it == hit.end() ? json(nullptr) : *it;
}

// A kept hit: its citation object and the spans the duplicate test reads.
struct Kept {
  // Moved out once all hits are read; the other three fields serve only the duplicate test.
  json citation;
  std::string asset_id;
  std::int64_t context_start = 0;
  std::int64_t context_end = 0;
};

// A hit's own span and the wider context span around it, in milliseconds.
struct Spans {
  std::int64_t start = 0, end = 0, context_start = 0, context_end = 0;
};

// Each missing value falls back to a narrower one: the end to the start, the context to the hit
// itself. A hit with only startMs 5000 gets 5000 in all four fields.
Spans spans_of(const json& hit) {
  Spans s;
  s.start = search::integer_field(hit, "startMs").value_or(0);
  s.end = search::integer_field(hit, "endMs").value_or(s.start);
  const auto context = hit.find("context");
  const bool has_context = context != hit.end() && context->is_object();
  s.context_start = has_context ? search::integer_field(*context, "startMs").value_or(s.start) : s.start;
  s.context_end = has_context ? search::integer_field(*context, "endMs").value_or(s.end) : s.end;
  return s;
}

// The hit lies inside the context span of a citation of its asset already kept.
bool inside_cited_context(const std::vector<Kept>& kept, const std::string& asset_id, const Spans& hit) {
  // With a kept context of 10000..20000, a hit at 12000..15000 with context 11000..18000 is
  // dropped, while one at 19000..21000 stays because it runs past 20000. The max calls cover spans
  // whose end lies before their start. The strict comparisons mean that a context of zero length
  // never absorbs a hit.
  return std::any_of(kept.begin(), kept.end(), [&](const Kept& older) {
    if (older.asset_id != asset_id) return false;
    const auto older_end = std::max(older.context_start, older.context_end);
    return older.context_start < std::max(hit.context_start, hit.context_end) && hit.start >= older.context_start &&
           std::max(hit.start, hit.end) <= older_end && hit.context_start < older_end;
  });
}

// Whether the asset was imported within the window. One with no import time counts as inside; an
// unknown asset or a failing query counts as outside, which costs that hit but not the whole
// answer.
bool inside_window(db::Connection& conn, const std::string& asset_id, const std::string& window_text) {
  try {
    auto row = conn.cached(
        "SELECT 1 FROM assets\n"
        "         WHERE id = ?1\n"
        "           AND (\n"
        "             imported_at IS NULL\n"
        "             OR imported_at = ''\n"
        "             OR imported_at >= datetime('now', ?2)\n"
        "           )");
    row->bind_all(asset_id, window_text);
    return row->step();
  } catch (const Error&) {
    return false;
  }
}

// `n` is the number the reader sees and the one the model's excerpts go by, so it must be unique
// within a reply. Without a file name the asset id stands in, and without a segment both segmentId
// and anchor are null.
json citation_of(db::Connection& conn, const json& hit, const std::string& asset_id, const Spans& spans,
                 std::size_t n) {
  const std::string* segment_id = search::text_field(hit, "segmentId");
  const std::string* file_name = search::text_field(hit, "fileName");
  const std::string* snippet = search::text_field(hit, "snippet");
  const auto segment = segment_id ? std::optional<std::string>(*segment_id) : std::nullopt;
  auto anchor = segment_id ? db::segment_anchor(conn, *segment_id) : std::nullopt;
  json citation = {{"n", n},
                   {"assetId", asset_id},
                   {"segmentId", segment ? json(*segment) : json(nullptr)},
                   {"startMs", spans.start},
                   {"endMs", spans.end},
                   {"fileName", file_name ? *file_name : asset_id},
                   {"snippet", snippet ? *snippet : std::string()},
                   {"speakerLabel", speaker_label_at(conn, asset_id, segment, spans.start)},
                   {"anchor", anchor ? json(*anchor) : json(nullptr)}};
  for (const char* key : {"contentType", "kind", "context", "rerankScore", "rerankModel"}) {
    citation[key] = field_or_null(hit, key);
  }
  return citation;
}

// `found_assets` can hold assets that have no entry in `list`, since a hit may count for its asset
// and still not be cited.
struct Citations {
  std::vector<json> list;
  std::set<std::string> found_assets;  // ascending by id
};

// Walks the hits in the order given and keeps up to `limit` of them, numbered from 1 without gaps.
// Earlier hits win: a later one that falls inside the context of a kept one is dropped.
Citations cite_hits(db::Connection& conn, const json& hits, std::int64_t limit, const std::string& window_text) {
  Citations out;
  if (!hits.is_array()) return out;
  std::vector<Kept> kept;
  for (const auto& hit : hits) {
    // The limit counts kept hits, not hits read, so dropped ones don't use up places. Hits after
    // the stop are not looked at, and their assets are not collected either.
    if (static_cast<std::int64_t>(kept.size()) >= limit) break;
    const std::string* asset = search::text_field(hit, "assetId");
    if (!asset || asset->empty() || !inside_window(conn, *asset, window_text)) continue;
    // Recorded before the snippet and duplicate tests, so an asset whose hits are all too short to
    // cite still adds to the asset count and can still be asked for its summary.
    out.found_assets.insert(*asset);
    const std::string* snippet = search::text_field(hit, "snippet");
    // A missing snippet counts as empty and fails here; "ok 1" has three letters and digits and
    // fails too.
    if (search::alnum_count(snippet ? *snippet : std::string_view()) < kMinSnippetAlnum) continue;
    const auto spans = spans_of(hit);
    if (inside_cited_context(kept, *asset, spans)) continue;
    kept.push_back({citation_of(conn, hit, *asset, spans, kept.size() + 1), *asset, spans.context_start,
                    spans.context_end});
  }
  // The citations are moved out of `kept`, which must not be read after this.
  for (auto& k : kept) out.list.push_back(std::move(k.citation));
  return out;
}

// The question as a LIKE pattern that matches it literally: "\", "%" and "_"
// are escaped, so "100%" only counts events that say "100%".
std::string contains_pattern(std::string_view lowered) {
  // "100%" becomes "%100\%%": the outer signs match anything, the escaped one only itself. The
  // query must name "\" in its ESCAPE clause for this to hold.
  std::string pattern = "%";
  for (char c : lowered) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// Zero stands both for no match and for a count that could not be made.
struct StoredCounts {
  std::int64_t mentions = 0;
  std::int64_t assets = 0;
};

StoredCounts stored_counts(db::Connection& conn, std::string_view question, const std::string& window_text) {
  // A restricted agent client sees no library-wide counts.
  if (agent_access::current_filter()) return {};
  // The whole question is matched as one piece of text against title and body joined by a space,
  // so a long question seldom counts any event. The window here is on the event's creation time,
  // not on the asset's import.
  const auto pattern = contains_pattern(util::to_lower_unicode(question));
  // `what` is pasted into the SQL text, so it must stay one of the literals passed below; the
  // question and the window are bound as parameters. Each count catches its own error, so one
  // failing leaves the other intact.
  auto count = [&](std::string_view what) -> std::int64_t {
    try {
      return conn.query_int64("SELECT " + std::string(what) +
                                  " FROM memory_events e\n"
                                  "             WHERE lower(e.title || ' ' || e.body) LIKE ?1 ESCAPE '\\'\n"
                                  "               AND e.created_at >= datetime('now', ?2)",
                              pattern, window_text);
    } catch (const Error&) {
      return 0;
    }
  };
  return {count("COUNT(1)"), count("COUNT(DISTINCT e.asset_id)")};
}

// The reply text when no model writes one. Zero mentions is tested first, so the other two forms
// can speak of something found.
std::string mention_message(std::int64_t mentions, std::int64_t assets, std::string_view question,
                            std::int64_t days) {
  const std::string q(question);
  const std::string d = std::to_string(days);
  if (mentions == 0) {
    return "No Memory hits for \u201c" + q + "\u201d in the last " + d +
           " days. Import media and wait for Smart Index to finish.";
  }
  if (assets == 1) {
    return "Found " + std::to_string(mentions) + " mention(s) in your Vesker matching \u201c" + q + "\u201d (last " +
           d + " days). Each citation links to the source moment.";
  }
  return "Found " + std::to_string(mentions) + " mention(s) across " + std::to_string(assets) +
         " assets in your Vesker for \u201c" + q + "\u201d (last " + d +
         " days). Citations trace to person, moment, and timestamp.";
}

// The reply as it builds up through the decision.
struct Outcome {
  // Starts as an unanswered plain reply; each path then changes only what differs.
  std::string answer;
  bool answered = false;
  json refusal = nullptr;
  json evidence = nullptr;
  json sentences = json::array();
  std::vector<std::uint64_t> cited;
  std::string_view engine = kEnginePlain;
  bool gguf = false;
  json citations = json::array();

  // Clears what belongs to an answer but leaves evidence, citations, engine and gguf alone.
  // Callers set the engine themselves, and the evidence has to survive because the summary path
  // reads it after a refusal.
  void refuse(std::string text, std::string_view reason) {
    answer = std::move(text);
    answered = false;
    refusal = reason;
    sentences = json::array();
    cited.clear();
  }
  // Also lifts an earlier refusal, which is how a summary answer replaces a refused excerpt
  // answer. The citations are not touched, so a caller whose numbers refer to another list must
  // replace them too.
  void accept(const cited::ComposedAnswer& composed) {
    answer = composed.answer;
    answered = true;
    refusal = nullptr;
    sentences = composed.sentences;
    cited = composed.cited;
  }
};

// What the selection judged, passed on to the reply; `missing` also decides whether summaries may
// be tried.
json evidence_of(const cited::ExcerptSelection& selection) {
  return {{"topic", selection.topic},
          {"picked", selection.picked},
          {"missing", selection.missing},
          {"key", selection.key ? json(*selection.key) : json(nullptr)}};
}

std::vector<cited::Excerpt> as_cited(const std::vector<std::pair<std::int64_t, std::string>>& pairs) {
  std::vector<cited::Excerpt> out;
  for (const auto& [n, text] : pairs) out.push_back({n, text});
  return out;
}

// The written answer from the first excerpts; `out` gets its outcome.
class ExcerptAnswer {
 public:
  // Keeps references and a view of the question, so the arguments must outlive the object; only
  // the first eight citations are copied. They carry the numbers 1 to 8 at most, the same ones the
  // reply lists.
  ExcerptAnswer(db::Connection& conn, const std::string& data_dir, std::string_view question,
                const std::vector<json>& citations, Outcome& out)
      : conn_(conn), data_dir_(data_dir), question_(question), out_(out) {
    const std::size_t n = std::min(citations.size(), kModelExcerpts);
    shown_.assign(citations.begin(), citations.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // The mention message stands when the model gives no reply.
  void run(const std::string& message) {
    // Set before any early return, so a refusal for lack of evidence is still reported as the
    // model path's.
    out_.engine = kEngineModel;
    out_.gguf = true;
    // The window setting can be as large as the biggest uint64, which would turn negative in the
    // signed type; it is cut to the int64 maximum first.
    const auto window = static_cast<std::int64_t>(
        std::min<std::uint64_t>(ask_window(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    // The budget depends on the model's context size and on how many excerpts have to share it.
    const auto budget = search::excerpt_char_budget(providers::llama_server::ctx_size(), shown_.size());
    std::vector<search::Excerpt> lines;
    for (const auto& citation : shown_) {
      auto line = search::excerpt_line(conn_, citation, window, budget);
      // The text is copied before the line is moved away on the next step; the selection and the
      // figure check both read these pairs later.
      pairs_.emplace_back(static_cast<std::int64_t>(line.first), line.second);
      lines.push_back(std::move(line));
    }
    std::string block = search::fit_excerpts_to_context(lines);
    if (!choose_excerpts(block, window)) {
      out_.refuse(cited::not_found_message(question_), "no_evidence");
      return;
    }
    system_ = std::string(kSystemOpening) + detail::answer_rules() + " " + summary::output_language_name(question_);
    user_ = "Question: " + std::string(question_) + "\n\nExcerpts:\n" + block_ + "\nAnswer:";
    // When the call fails or returns only blanks, the reply goes back to the plain mention message
    // and counts as answered, so no summary is tried. Engine and gguf are reset with it, as
    // nothing in the text came from the model.
    auto first = ask(system_);
    if (!first || util::trim(*first).empty()) {
      out_.answer = message;
      out_.answered = true;
      out_.refusal = nullptr;
      out_.engine = kEnginePlain;
      out_.gguf = false;
      return;
    }
    settle(*first);
  }

 private:
  // The selection; false when it picked nothing. Leaves the excerpt block in `block_`.
  bool choose_excerpts(std::string block, std::int64_t window) {
    // The callback lets the selection ask how often a word is mentioned in the library.
    auto selection = cited::select_excerpts_for_memory(
        data_dir_, question_, block, as_cited(pairs_),
        [this](const std::string& word) { return search::mention_count(conn_, word); });
    if (!selection) {
      // Without a selection each shown excerpt may be cited, the full block is used as it is, and
      // `fallback_` stays empty.
      for (std::size_t i = 1; i <= shown_.size(); ++i) valid_.push_back(static_cast<std::int64_t>(i));
      block_ = std::move(block);
      return true;
    }
    out_.evidence = evidence_of(*selection);
    // The picked numbers are both the ones the answer may cite and the fallback handed to the
    // answer composer.
    valid_ = fallback_ = selection->picked;
    if (valid_.empty()) return false;
    // The block is built anew from the picked citations alone, so the model doesn't see the rest.
    // They keep their own `n`: with 2 and 5 picked, the numbers remain 2 and 5 and still match the
    // reply's citation list.
    json picked = json::array();
    for (const auto& citation : shown_) {
      if (std::find(valid_.begin(), valid_.end(), citation["n"].get<std::int64_t>()) != valid_.end()) {
        picked.push_back(citation);
      }
    }
    block_ = search::build_excerpts(conn_, picked, window);
    return true;
  }

  // None when the call fails.
  std::optional<std::string> ask(const std::string& system) {
    // A failure becomes "no reply": on the first call that leads to the mention message, on the
    // retry to a refusal over the figures still unsupported.
    try {
      return cited::ask_short(data_dir_, system, user_, kAnswerTokens);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // Turns the first reply into an answer or a refusal, with one further model call at most. An
  // ungrounded reply is refused at once. A grounded one with figures its excerpts don't say is
  // asked for again with a sentence about figures added, and the second reply goes through both
  // checks afresh.
  void settle(const std::string& first) {
    auto composed = cited::compose_answer(first, valid_, fallback_, question_);
    if (!composed.grounded) return refuse_as_model(composed);
    auto missing = figure_check(question_, pairs_, composed);
    if (!missing.empty()) {
      if (auto again = ask(system_ + " " + std::string(search::kFiguresSentence))) {
        auto retried = cited::compose_answer(*again, valid_, fallback_, question_);
        if (!retried.grounded) return refuse_as_model(retried);
        composed = std::move(retried);
        missing = figure_check(question_, pairs_, composed);
      }
    }
    // Reached with figures left over when the retry failed or repeated the problem; the draft is
    // then dropped in favour of the not-found message.
    if (!missing.empty()) return out_.refuse(cited::not_found_message(question_), "ungrounded");
    out_.accept(composed);
  }

  // The refusal shows the composer's own text, not the general not-found message.
  void refuse_as_model(const cited::ComposedAnswer& composed) { out_.refuse(composed.answer, "model"); }

  db::Connection& conn_;
  const std::string& data_dir_;
  std::string_view question_;
  Outcome& out_;
  std::vector<json> shown_;
  // Number and text of each shown excerpt, including those the selection left out.
  std::vector<std::pair<std::int64_t, std::string>> pairs_;
  // The numbers an answer may cite, and those handed over as its fallback; the second is empty
  // when no selection was made.
  std::vector<std::int64_t> valid_, fallback_;
  std::string block_, system_, user_;
};

// Plain substring search in the lowered question, so "decid" finds "decided" and "deciding".
// Entries in the list must be lower case to match at all.
bool asks_for_summary(std::string_view question) {
  const auto lowered = util::to_lower_unicode(question);
  return std::any_of(kSummaryQuestionWords.begin(), kSummaryQuestionWords.end(),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

// Words the excerpt selection found missing that only name the meeting
// itself ("decisions", "会议") leave the summaries a fair source.
bool misses_only_meeting_words(const json& evidence) {
  // No evidence object means that no selection was made, so nothing is known to be missing; an
  // empty list passes as well. One missing word outside the meeting words is enough to say no.
  if (!evidence.is_object() || !evidence.contains("missing") || !evidence["missing"].is_array()) return true;
  return std::all_of(evidence["missing"].begin(), evidence["missing"].end(), [](const json& word) {
    if (!word.is_string()) return false;
    const auto lowered = util::to_lower_unicode(util::trim(word.get_ref<const std::string&>()));
    return std::find(cited::kSummaryTopicStops.begin(), cited::kSummaryTopicStops.end(), lowered) !=
           cited::kSummaryTopicStops.end();
  });
}

// A second chance for a refused question. `out` changes only once a grounded answer is in hand, so
// each early return leaves the refusal as it was.
void try_summaries(db::Connection& conn, const std::string& data_dir, std::string_view question,
                   const std::set<std::string>& found_assets, Outcome& out) {
  if (!asks_for_summary(question) || !misses_only_meeting_words(out.evidence)) return;
  // The set hands over its ids in ascending order, so with more than three assets it is id order,
  // not search rank, that decides which summaries are used.
  auto from_summaries =
      ask_from_summaries(conn, data_dir, question, std::vector<std::string>(found_assets.begin(), found_assets.end()));
  if (!from_summaries || !from_summaries->composed.grounded) return;
  out.accept(from_summaries->composed);
  // The answer's numbers now point at summaries, so the excerpt citations must give way to the
  // summary ones.
  out.citations = std::move(from_summaries->citations);
  out.engine = kEngineSummary;
}

}  // namespace

namespace detail {

// Shared by the excerpt and the summary prompts. The rule is numbered to follow those in
// kAnswerRules, so adding one there means renumbering this one.
std::string answer_rules() {
  return std::string(cited::kAnswerRules) + " (4) If the excerpts do not contain the answer, reply with exactly " +
         std::string(cited::kNotInRecordings) + " and nothing else.";
}

}  // namespace detail

// The first setting that yields a number wins, even when it is 0: ORVIX_ASK_WINDOW_S=0 gives no
// window although ORVIX_OVERVIEW_WINDOW_S is 30.
std::uint64_t ask_window() {
  if (auto seconds = search::env_i64("ORVIX_ASK_WINDOW_S")) return seconds_setting_ms(*seconds);
  if (auto seconds = search::env_i64("ORVIX_OVERVIEW_WINDOW_S")) return seconds_setting_ms(*seconds);
  return 60000;
}

std::vector<std::string> figure_check(std::string_view question,
                                      const std::vector<std::pair<std::int64_t, std::string>>& excerpts,
                                      const cited::ComposedAnswer& composed) {
  // The excerpts are narrowed to the cited ones first, so a figure found only in an uncited
  // excerpt is reported as missing.
  std::vector<std::int64_t> cited_ids(composed.cited.begin(), composed.cited.end());
  auto kept = search::keep_ids_or_all(excerpts, cited_ids);
  return cited::missing_answer_terms(composed.answer, question, as_cited(kept));
}

json ask(db::Connection& conn, const std::string& data_dir, std::string_view query, std::int64_t limit) {
  const std::string question(util::trim(query));
  // A blank question is answered without a search, and with only these five keys; callers can't
  // count on "answered" or "engine" here.
  if (question.empty()) {
    return {{"query", ""}, {"answer", ""}, {"citations", json::array()}, {"mentionCount", 0}, {"assetCount", 0}};
  }
  const auto days = window_days();
  const auto window_text = "-" + std::to_string(days) + " days";
  limit = std::clamp<std::int64_t>(limit, 1, kMaxAskLimit);
  // Twice the limit is fetched because old, near-empty and overlapping hits are dropped
  // afterwards.
  const json hybrid = search::search_hybrid(conn, data_dir, question, 2 * limit);
  // The key is tested before it is read, since indexing a const json object with an absent key is
  // undefined.
  const auto hits = hybrid.is_object() && hybrid.contains("items") ? hybrid["items"] : json::array();

  auto found = cite_hits(conn, hits, limit, window_text);
  const auto stored = stored_counts(conn, question, window_text);
  // The larger of the two counts is shown, so the message never gives fewer mentions than there
  // are citations, even when the event count is withheld or fails.
  const auto mentions = std::max<std::int64_t>(stored.mentions, static_cast<std::int64_t>(found.list.size()));
  const auto assets = std::max<std::int64_t>(stored.assets, static_cast<std::int64_t>(found.found_assets.size()));
  const auto message = mention_message(mentions, assets, question, days);

  Outcome out;
  // Set before the decision, so a refused reply still lists the moments found.
  out.citations = json(found.list);
  const bool model = llm_gguf::llm_available(data_dir);
  // From least to most evidence: no citations is a refusal, no model gives the mention message,
  // weak rerank scores are refused without a model call, and only the rest is worth a written
  // answer.
  if (found.list.empty()) {
    out.refuse(message, "no_hits");
  } else if (!model) {
    out.answer = message;
    out.answered = true;
  } else if (cited::below_min_rerank(found.list)) {
    out.refuse(cited::not_found_message(question), "weak_evidence");
    out.engine = kEngineModel;
    out.gguf = true;
  } else {
    ExcerptAnswer(conn, data_dir, question, found.list, out).run(message);
  }
  // Without a model there is nothing to write from summaries, so a refusal stands.
  if (!out.answered && model) try_summaries(conn, data_dir, question, found.found_assets, out);

  return {{"query", question},
          {"answer", out.answer},
          {"answered", out.answered},
          {"refusal", out.refusal},
          {"evidence", out.evidence},
          {"sentences", out.sentences},
          {"cited", out.cited},
          {"mentionCount", mentions},
          {"assetCount", assets},
          {"citations", out.citations},
          {"windowDays", days},
          {"sqlMentionCount", stored.mentions},
          {"mode", "hybrid"},
          {"engine", out.engine},
          {"gguf", out.gguf}};
}

// The limit is passed on as given; `ask` brings it into range.
json handle_ask(rpc::Call& call) {
  const auto query = call.required_text("query");
  return ask(call.conn, call.data_dir, query, call.integer("limit", kDefaultAskLimit));
}

}  // namespace orvix::memory
