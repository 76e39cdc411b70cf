/*
 * Asks the model for an answer to a query from numbered excerpts and returns it only after
 * checking its tags and figures against them. OverviewAnswer::run goes through excerpt selection,
 * prompting, composing, one possible retry and two repairs, and ends in an answer, a refusal or a
 * failure reply. The candidate answer lives in current_, which the retry and the repairs replace
 * only when their version passes its own checks. The functions after the class decide which
 * excerpts count as evidence and measure how closely an answer is worded to them.
 */
#include "search/overview_answer.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "error.hpp"
#include "log.hpp"
#include "providers/llama_server.hpp"
#include "search/excerpts.hpp"
#include "summary.hpp"
#include "util/unicode.hpp"

namespace orvix::search {
namespace {

constexpr std::string_view kSearchPrompt =
    "Answer the user's search using only the numbered excerpts from their own recordings. The search is a keyword "
    "or phrase: say what the excerpts say about it.";
constexpr std::string_view kQuestionPrompt =
    "Answer the user's question using only the numbered excerpts from their own recordings: what was said about it, "
    "by whom where the excerpts say so. Start with the answer, not with \"Based on the excerpts\". Write plain "
    "sentences: no headings, lists, bold or closing summary.";
// Chosen for questions that is_fact_question accepts; the other two prompts serve remaining
// questions and plain searches.
constexpr std::string_view kFactPrompt =
    "Answer the user's question using only the numbered excerpts from their own recordings. Give the answer itself, "
    "in one or two sentences. Use only the excerpts that answer the question and ignore the rest: do not summarise "
    "them, and add no related facts, background or advice. Start with the answer, not with \"Based on the "
    "excerpts\" or \"According to the recordings\". The excerpts must be about exactly what is asked: when they are "
    "about a different thing, place, person or direction than the question names (asked about the sushi place, they "
    "describe a ramen place), the answer is not in them. Write plain sentences: no headings, lists, bold or closing "
    "summary.";
// Starts with a space because build_prompts appends it directly to a prompt that ends in a full
// stop.
constexpr std::string_view kPremiseSentence =
    " The question takes for granted something these excerpts say is not so: say first that it is not so and what "
    "the excerpts say instead, and give no reason for something that did not happen.";
constexpr std::string_view kMiddlePiece =
    " Excerpts are speech-recognition output and may contain misheard words or mixed languages; match them "
    "sensibly. ";

constexpr std::string_view kLogTarget = "orvix::cited";

// Works on decoded characters, so a cut cannot fall inside a multi-byte sequence.
std::string trim(std::string_view text) {
  auto chars = util::to_utf32(text);
  std::size_t a = 0, b = chars.size();
  while (a < b && util::is_white_space(chars[a])) ++a;
  while (b > a && util::is_white_space(chars[b - 1])) --b;
  return util::to_utf8(std::u32string_view(chars).substr(a, b - a));
}

// Changes only A to Z; bytes of multi-byte characters pass through unchanged.
std::string lower_ascii(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_why_question(std::string_view query) {
  // The English word must open the query, while the Chinese ones may stand anywhere in it.
  return lower_ascii(trim(query)).starts_with("why") || query.find("为什么") != std::string_view::npos ||
         query.find("为何") != std::string_view::npos;
}

bool ends_finished(std::string_view t) {
  // Closing brackets count as an ending because an answer can finish with a citation tag such as
  // [2].
  for (std::string_view end : {"。", "！", "？", ".", "!", "?", "]", "】"}) {
    if (t.ends_with(end)) return true;
  }
  return false;
}

nlohmann::json evidence_of(const cited::ExcerptSelection& sel) {
  // An absent key or confirmation becomes JSON null, which run relies on when it tests
  // "confirmed".
  auto optional_text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  return {{"topic", sel.topic},       {"picked", sel.picked},     {"missing", sel.missing},
          {"key", optional_text(sel.key)}, {"confirmed", optional_text(sel.confirmed)}, {"neverSaid", sel.never_said}};
}

// Covers two cases: the model call threw, where the error is its text, and tidying left nothing of
// the reply, where the error is null.
nlohmann::json failure_reply(const OverviewRequest& r, nlohmann::json error) {
  return {{"query", r.query}, {"content", nullptr}, {"citations", r.citations}, {"cited", nlohmann::json::array()},
          {"intent", r.intent}, {"gguf", false}, {"ggufReady", true}, {"error", std::move(error)},
          {"engine", kOverviewEngine}};
}

std::string replace_tags(std::string answer, const std::vector<std::uint64_t>& from, std::int64_t to) {
  const auto target = "[" + std::to_string(to) + "]";
  for (auto c : from) {
    // The brackets belong to the searched text, so replacing [1] leaves [12] alone. With from {1,
    // 3} and to 2, "A [1]. B [3]." becomes "A [2]. B [2].".
    const auto tag = "[" + std::to_string(c) + "]";
    if (tag == target) continue;
    // The search resumes after the inserted tag, so replaced text is not scanned again.
    for (auto at = answer.find(tag); at != std::string::npos; at = answer.find(tag, at + target.size())) {
      answer.replace(at, tag.size(), target);
    }
  }
  return answer;
}

std::vector<std::string> pairs_of(std::string_view text) {
  std::vector<std::string> chars;
  for (char32_t c : util::to_utf32(text)) {
    if (!util::is_alphanumeric(c)) continue;
    // Lower-casing one character can yield several, hence the inner loop.
    for (char32_t l : util::to_utf32(util::to_lower_unicode(util::to_utf8(std::u32string_view(&c, 1))))) {
      chars.push_back(util::to_utf8(std::u32string_view(&l, 1)));
    }
  }
  std::vector<std::string> pairs;
  // Spaces and punctuation are already gone, so pairs run across word borders: "Ab, c" gives "ab"
  // and "bc". Fewer than two characters give no pairs.
  for (std::size_t i = 1; i < chars.size(); ++i) pairs.push_back(chars[i - 1] + chars[i]);
  return pairs;
}

// One pass of the model over the question: the tidied answer and its composition.
struct Attempt {
  // Kept beside the composition because the repairs rewrite the tags in this text and compose it
  // afresh.
  std::string answer;
  cited::ComposedAnswer composed;
};

// Works out one reply. It keeps references to its constructor arguments, so these must outlive it,
// and run is meant to be called once, since it builds on the members it fills.
class OverviewAnswer {
 public:
  OverviewAnswer(const std::string& data_dir, const OverviewRequest& r, const cited::MentionCounter& mentions)
      : data_dir_(data_dir), r_(r), mentions_(mentions) {
    // excerpts_ and all_ are filled together and stay in the same order; all_ holds just the
    // numbers.
    for (const auto& [n, line] : r.excerpts) {
      excerpts_.push_back({static_cast<std::int64_t>(n), line});
      all_.push_back(static_cast<std::int64_t>(n));
    }
    // A plain search is never treated as a fact question, whatever its wording.
    fact_ = r.question && is_fact_question(r.query);
    limit_ = fact_ ? 200 : 384;
  }

  nlohmann::json run() {
    // Returns before any selection or model call, and without the "evidence" field that refusal()
    // adds.
    if (r_.weak) return refusal_reply(r_.query, r_.citations, r_.intent, "weak_evidence");
    // Must come first: selection, the premise check and the user prompt all read the fitted text.
    fitted_ = fit_excerpts_to_context(r_.excerpts);
    if (r_.question) {
      // When selection gives no result, picks_ stays empty and the answer is sought in all
      // excerpts. A result with nothing picked is different: it ends in a refusal that already
      // carries the evidence.
      if (auto sel = cited::select_excerpts(data_dir_, r_.query, fitted_, excerpts_, mentions_)) {
        selection_ = *sel;
        evidence_ = evidence_of(*sel);
        if (sel->picked.empty()) return refusal("no_evidence");
        picks_ = sel->picked;
      }
    }
    build_prompts();
    std::string first;
    try {
      providers::llama_server::StreamRepliesScope streamed;  // the first answer only
      first = cited::ask_short(data_dir_, system_, user_, limit_);
    } catch (const std::exception&) {
      // Read inside the handler, while the exception is still current; the text is cut to 300
      // characters.
      auto chain = current_error().chained();
      return failure_reply(r_, std::string(util::first_chars(chain, 300)));
    }
    auto attempt = tidy_and_compose(first);
    if (!attempt) return failure_reply(r_, nullptr);
    current_ = std::move(*attempt);
    // An ungrounded answer that none of these tests turns into a refusal goes on, and answer_reply
    // then returns its own text. The order decides the reason given: an answer that opens
    // negatively is reported as "model" even when a confirmed excerpt exists.
    if (!current_.composed.grounded) {
      if (cited::opens_negative(current_.answer)) return refusal("model");
      if (!evidence_.is_null() && !evidence_["confirmed"].is_null()) return refusal("no_evidence");
      if (cited::has_negative_line(current_.answer)) return refusal("model");
    }
    auto missing = unbacked(current_.composed);
    // Only a grounded answer is worth a second request; the retry returns the list for whichever
    // answer is then current.
    if (!missing.empty() && current_.composed.grounded) missing = retry_figures(std::move(missing));
    // The key is checked only once no other term is missing, and its result replaces the empty
    // list, so a missing key term can still cause the refusal below.
    if (r_.question && selection_ && missing.empty() && current_.composed.grounded && selection_->key) {
      missing = cited::missing_key_terms(current_.composed.answer, r_.query, *selection_->key, evidence());
    }
    // repair_figure may clear the list, and repair_pick acts only on an empty one, so they must
    // run in this order.
    repair_figure(missing);
    repair_pick(missing);
    if (!missing.empty()) {
      log::debug(kLogTarget, "overview answer has numbers no excerpt says missing={}", nlohmann::json(missing).dump());
      auto reply = refusal("ungrounded");
      // The rejected text and the terms that failed travel with the refusal, apart from "content".
      reply["rejected"] = {{"answer", current_.composed.answer}, {"numbers", missing}};
      return reply;
    }
    return answer_reply();
  }

 private:
  void build_prompts() {
    std::string p(r_.question ? (is_fact_question(r_.query) ? kFactPrompt : kQuestionPrompt) : kSearchPrompt);
    // The premise check sits last in the condition, so it runs only for why-questions.
    if (r_.question && is_why_question(r_.query) && cited::premise_is_false(data_dir_, r_.query, fitted_)) {
      p += kPremiseSentence;
    }
    // The word count asked for goes with limit_: 60 words with 200, 150 words with 384.
    system_ = p + std::string(kMiddlePiece) + std::string(cited::kAnswerRules) + " Keep it under " +
              std::to_string(fact_ ? 60 : 150) + " words. " + summary::output_language_name(r_.query);
    user_ = "Question: " + r_.query + "\n\nExcerpts:\n" + fitted_;
  }

  // Leaves current_ alone, so callers can judge the result and drop it. Nothing is returned when
  // tidying leaves an empty answer.
  std::optional<Attempt> tidy_and_compose(std::string_view reply) const {
    auto t = trim(reply);
    // Tells the tidying step that a question's answer stops without an end mark, as "It opens at"
    // does; for a plain search this is never set.
    bool end_open = r_.question && !ends_finished(t);
    auto answer = cited::tidy_answer(t, end_open);
    if (answer.empty()) return std::nullopt;
    auto composed = cited::compose_answer(answer, all_, picks_, r_.query);
    return Attempt{std::move(answer), std::move(composed)};
  }

  // For a fact answer with picks, only picked excerpts can serve as evidence.
  std::vector<cited::Excerpt> evidence(const std::vector<std::uint64_t>& cited) const {
    return evidence_excerpts(fact_, picks_, excerpts_, cited);
  }
  std::vector<cited::Excerpt> evidence() const { return evidence(current_.composed.cited); }

  // An empty result means that the evidence backs the answer's checked terms.
  std::vector<std::string> unbacked(const cited::ComposedAnswer& composed) const {
    return cited::missing_answer_terms(composed.answer, r_.query, evidence(composed.cited));
  }

  // One more answer, told to give figures as the excerpts say them; it
  // replaces the first only when it composes into a cited answer.
  std::vector<std::string> retry_figures(std::vector<std::string> missing) {
    std::string reply;
    try {
      // Only the system prompt grows by a sentence; the excerpts and the limit stay as in the
      // first request.
      reply = cited::ask_short(data_dir_, system_ + " " + std::string(kFiguresSentence), user_, limit_);
    } catch (const std::exception&) {
      // A failed retry is not an error for the caller: the first answer stays current and can
      // still be repaired.
      return missing;
    }
    auto attempt = tidy_and_compose(reply);
    if (!attempt || !attempt->composed.grounded) return missing;
    current_ = std::move(*attempt);
    // The new answer can have gaps of its own, so it is checked afresh.
    return unbacked(current_.composed);
  }

  // A fact answer whose figure stands in another excerpt holding the key:
  // its tags move to that excerpt.
  void repair_figure(std::vector<std::string>& missing) {
    if (missing.empty() || !current_.composed.grounded || !fact_ || !selection_ || !selection_->key) return;
    // Each missing term must contain a digit: "30" alone may be repaired, but "30" together with
    // "tuesday" may not, as moving a tag is meant for figures only.
    bool all_figures = std::all_of(missing.begin(), missing.end(), [](const std::string& m) {
      return std::any_of(m.begin(), m.end(), [](char c) { return c >= '0' && c <= '9'; });
    });
    if (!all_figures) return;
    // The key is lower-cased here because excerpt_with_key compares it with lower-cased text as it
    // stands.
    auto holder = excerpt_with_key(excerpts_, util::to_lower_unicode(*selection_->key), current_.composed.answer,
                                   r_.query);
    if (!holder) return;
    auto answer = replace_tags(current_.answer, current_.composed.cited, holder->n);
    // A local copy: the holder counts as picked for this composition, while picks_ keeps the
    // original selection.
    auto picks = picks_;
    if (std::find(picks.begin(), picks.end(), holder->n) == picks.end()) picks.push_back(holder->n);
    auto composed = cited::compose_answer(answer, all_, picks, r_.query);
    // The move is accepted only if the holder is the sole excerpt cited; otherwise the list stays
    // and run refuses.
    if (composed.grounded && composed.cited == std::vector<std::uint64_t>{static_cast<std::uint64_t>(holder->n)}) {
      current_ = {std::move(answer), std::move(composed)};
      missing.clear();
    }
  }

  // A fact answer citing other excerpts than the one pick, worded closer to
  // the pick than to any excerpt it cites: its tags move to the pick.
  void repair_pick(const std::vector<std::string>& missing) {
    // Refers into current_, so it must not be read after the assignment at the end of this
    // function.
    const auto& cited = current_.composed.cited;
    if (!missing.empty() || !current_.composed.grounded || !fact_ || picks_.size() != 1 || cited.empty()) return;
    auto p = picks_.front();
    // An answer that already cites the pick, even among others, is left alone.
    if (std::find(cited.begin(), cited.end(), static_cast<std::uint64_t>(p)) != cited.end()) return;
    auto score = bigram_share(current_.composed.answer, excerpt_body(excerpts_, p));
    if (!picked_fits_best(cited, current_.composed.answer, excerpts_, score)) return;
    auto answer = replace_tags(current_.answer, cited, p);
    auto composed = cited::compose_answer(answer, all_, picks_, r_.query);
    // With its tags moved, the answer is measured against the pick alone. If a term is not backed
    // there, the earlier citations stay.
    if (composed.grounded && unbacked(composed).empty()) current_ = {std::move(answer), std::move(composed)};
  }

  nlohmann::json refusal(std::string_view reason) const {
    auto reply = refusal_reply(r_.query, r_.citations, r_.intent, reason);
    // Null when no selection was made.
    reply["evidence"] = evidence_;
    return reply;
  }

  nlohmann::json answer_reply() const {
    const auto& c = current_.composed;
    nlohmann::json reply = {{"query", r_.query},         {"citations", r_.citations}, {"answered", true},
                            {"evidence", evidence_},     {"intent", r_.intent},       {"gguf", true},
                            {"ggufReady", true},         {"error", nullptr},          {"engine", kOverviewEngine}};
    // A grounded answer is returned as composed, with its sentences. Otherwise the tidied text is
    // returned, no sentences are listed, and the cited numbers are found by looking for tags in
    // it.
    if (c.grounded) {
      reply["content"] = c.answer;
      reply["sentences"] = c.sentences;
      reply["cited"] = c.cited;
    } else {
      reply["content"] = current_.answer;
      reply["sentences"] = nlohmann::json::array();
      reply["cited"] = cited_numbers_in(current_.answer, all_);
    }
    return reply;
  }

  const std::string& data_dir_;
  const OverviewRequest& r_;
  const cited::MentionCounter& mentions_;
  std::vector<cited::Excerpt> excerpts_;
  std::vector<std::int64_t> all_;
  bool fact_ = false;
  std::uint32_t limit_ = 384;
  std::string fitted_, system_, user_;
  std::optional<cited::ExcerptSelection> selection_;
  nlohmann::json evidence_;
  // Empty means that no narrowing took place, not that nothing was found.
  std::vector<std::int64_t> picks_;
  Attempt current_;
};

}  // namespace

nlohmann::json answer_overview(const std::string& data_dir, const OverviewRequest& request,
                               const cited::MentionCounter& mentions) {
  // The object lasts only for this expression, so its references stay valid throughout the run.
  return OverviewAnswer(data_dir, request, mentions).run();
}

nlohmann::json refusal_reply(std::string_view query, const nlohmann::json& citations, const nlohmann::json& intent,
                             std::string_view reason) {
  return {{"query", query},
          {"content", cited::not_found_message(query)},
          {"citations", citations},
          {"cited", nlohmann::json::array()},
          {"sentences", nlohmann::json::array()},
          {"answered", false},
          {"refusal", reason},
          {"intent", intent},
          {"gguf", reason == "model"},
          {"ggufReady", true},
          {"error", nullptr},
          {"engine", kOverviewEngine}};
}

std::vector<cited::Excerpt> evidence_excerpts(bool fact, const std::vector<std::int64_t>& picks,
                                              const std::vector<cited::Excerpt>& excerpts,
                                              const std::vector<std::uint64_t>& cited) {
  std::vector<cited::Excerpt> base;
  for (const auto& e : excerpts) {
    // Picks narrow the base only for a fact answer; other answers draw on all excerpts.
    if (!fact || picks.empty() || std::find(picks.begin(), picks.end(), e.n) != picks.end()) base.push_back(e);
  }
  std::vector<cited::Excerpt> out;
  for (const auto& e : base) {
    if (std::find(cited.begin(), cited.end(), static_cast<std::uint64_t>(e.n)) != cited.end()) out.push_back(e);
  }
  // With fact set, picks {2, 5} and cited {5, 7}, the result is excerpt 5. With cited {7} nothing
  // remains, so both picks are returned and the check still has text to compare with.
  return out.empty() ? base : out;
}

std::optional<cited::Excerpt> excerpt_with_key(const std::vector<cited::Excerpt>& excerpts, std::string_view key,
                                               std::string_view text, std::string_view query) {
  for (const auto& e : excerpts) {
    if (util::to_lower_unicode(e.text).find(key) == std::string::npos) continue;
    // The excerpt is tested alone, so it must back the whole text by itself. The first one that
    // does wins.
    if (cited::missing_answer_terms(text, query, {e}).empty()) return e;
  }
  return std::nullopt;
}

std::string excerpt_body(const std::vector<cited::Excerpt>& excerpts, std::int64_t n) {
  for (const auto& e : excerpts) {
    if (e.n != n) continue;
    // Drops the head of the line up to the first ") ", so that its words do not count in the
    // comparison; a line without one is used whole.
    auto cut = e.text.find(") ");
    return cut == std::string::npos ? e.text : e.text.substr(cut + 2);
  }
  // An unknown number gives an empty body, which shares no pairs with the answer.
  return {};
}

double bigram_share(std::string_view a, std::string_view b) {
  auto pa = pairs_of(a);
  if (pa.empty()) return 0.0;
  auto pb = pairs_of(b);
  // Pairs of b are a set, while repeats in a each count, so swapping the arguments can change the
  // result. For "abcd" and "bcd", two of the pairs ab, bc, cd are shared, giving 2/3.
  std::set<std::string> in_b(pb.begin(), pb.end());
  auto shared = std::count_if(pa.begin(), pa.end(), [&](const std::string& p) { return in_b.contains(p); });
  return static_cast<double>(shared) / static_cast<double>(pa.size());
}

bool picked_fits_best(const std::vector<std::uint64_t>& cited, std::string_view text,
                      const std::vector<cited::Excerpt>& excerpts, double score) {
  // A tie counts against the pick. An empty list would give true, which is why repair_pick returns
  // early when nothing is cited.
  return std::all_of(cited.begin(), cited.end(), [&](std::uint64_t c) {
    return bigram_share(text, excerpt_body(excerpts, static_cast<std::int64_t>(c))) < score;
  });
}

std::vector<std::uint64_t> cited_numbers_in(std::string_view answer, const std::vector<std::int64_t>& numbers) {
  std::vector<std::uint64_t> out;
  // The result follows the order of numbers, not of the text: "See [3] and [1]." with numbers 1 to
  // 3 gives 1, 3.
  for (auto n : numbers) {
    if (answer.find("[" + std::to_string(n) + "]") != std::string_view::npos) out.push_back(static_cast<std::uint64_t>(n));
  }
  return out;
}

}  // namespace orvix::search
