// How the overview answer holds the model to its excerpts, with every model
// reply given by a replaying tape whose keys are those of the real calls:
// refusals, the figures retry, the figure and pick repairs, the premise check
// of why-questions, and the excerpt selection behind them.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config.hpp"
#include "llm_gguf.hpp"
#include "search/overview_answer.hpp"
#include "cited_prompts.hpp"
#include "support.hpp"

namespace orvix {
namespace overview_grounding_test {

using json = nlohmann::json;

// The prompts in this group are part of the tape keys. If one character differs from what the
// engine sends, the key differs too, and the call shows up as a miss or a failed answer instead of
// a text mismatch.
constexpr const char* kSearchPrompt =
    "Answer the user's search using only the numbered excerpts from their own recordings. The search is a keyword "
    "or phrase: say what the excerpts say about it.";
// Used for open questions such as "What happened to the printer?", with 150 words and 384 tokens.
constexpr const char* kQuestionPrompt =
    "Answer the user's question using only the numbered excerpts from their own recordings: what was said about it, "
    "by whom where the excerpts say so. Start with the answer, not with \"Based on the excerpts\". Write plain "
    "sentences: no headings, lists, bold or closing summary.";
// Used for questions that ask for one fact, such as "How much did the printer cost?". These get
// the tighter limits of 60 words and 200 tokens.
constexpr const char* kFactPrompt =
    "Answer the user's question using only the numbered excerpts from their own recordings. Give the answer itself, "
    "in one or two sentences. Use only the excerpts that answer the question and ignore the rest: do not summarise "
    "them, and add no related facts, background or advice. Start with the answer, not with \"Based on the "
    "excerpts\" or \"According to the recordings\". The excerpts must be about exactly what is asked: when they are "
    "about a different thing, place, person or direction than the question names (asked about the sushi place, they "
    "describe a ramen place), the answer is not in them. Write plain sentences: no headings, lists, bold or closing "
    "summary.";
// Goes between the question prompt and the tail, and only after the premise check has said FALSE.
// The blank at its start is the separator.
constexpr const char* kPremise =
    " The question takes for granted something these excerpts say is not so: say first that it is not so and what "
    "the excerpts say instead, and give no reason for something that did not happen.";
// Stops right before the word limit: the number, " words." and the language sentence are added
// behind it.
constexpr const char* kTail =
    " Excerpts are speech-recognition output and may contain misheard words or mixed languages; match them "
    "sensibly. Rules: (1) End every sentence with the number(s) of the excerpt(s) it is based on, like [2] or "
    "[1][3]. (2) An answer may combine excerpts from different recordings. (3) Use only what the excerpts say; "
    "never guess or add outside knowledge. Keep it under ";
// Added at the very end of the first system text for the retry, so the two calls have different
// keys and can be given different replies.
constexpr const char* kFigures =
    " Give every figure exactly as the excerpts say it: never add, subtract, convert or work out a figure, and give "
    "no figure that the excerpts do not say.";
using testing::kSelectionSystem;
constexpr const char* kPremiseSystem =
    "You check what recordings say. Reply with exactly one word: TRUE, FALSE or UNKNOWN.";

// The tests depend on which line holds which figure: 40 is only in the second line and 300 only in
// the third, while 350 is in none. The new printer's price is thus backed by [3] alone.
const std::vector<std::string> kPrinterLines = {
    "[1] (talk.m4a, 0s) the printer was broken again on monday",
    "[2] (talk.m4a, 60s) we bought paper for 40 dollars",
    "[3] (talk.m4a, 120s) the new printer cost 300 dollars in the end",
};

// A test puts replies on the tape with on_tape and then calls answer. No server runs: a call whose
// key is not on the tape fails and is counted in `misses`, which also shows which calls were made
// or left out.
class OverviewGrounding : public ::testing::Test {
 protected:
  // ORVIX_ASK_SELECT is cleared after the reset because the question tests count on the selection
  // call being made. A setting that changed it would alter the number of misses.
  void SetUp() override {
    config::reset_for_tests();
    config::unset_setting_override("ORVIX_ASK_SELECT");
  }
  // answer takes the tape itself, but an exception on the way would leave the replay running.
  // Taking it here again keeps it from reaching the next test.
  void TearDown() override {
    llm_gguf::take_tape();
    config::reset_for_tests();
  }

  // Numbers run from 1 in the order of `lines`. The lines already carry their own "[n]", so the
  // two must agree, or the cited numbers would point to other excerpts.
  search::OverviewRequest request(const std::string& query, bool question,
                                  const std::vector<std::string>& lines = kPrinterLines) {
    search::OverviewRequest r;
    r.query = query;
    r.intent = json{{"label", question ? "question" : "speech"}};
    r.citations = json::array();
    r.question = question;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      r.citations.push_back({{"n", i + 1}, {"fileName", "talk.m4a"}});
      r.excerpts.emplace_back(i + 1, lines[i]);
    }
    return r;
  }

  // The lines are joined whole, with nothing cut or dropped. The key therefore matches only while
  // the excerpts are short enough for the engine to send all of them.
  static std::string user_text(const search::OverviewRequest& r) {
    std::string fitted;
    for (const auto& [n, line] : r.excerpts) fitted += (fitted.empty() ? "" : "\n") + line;
    return "Question: " + r.query + "\n\nExcerpts:\n" + fitted;
  }
  static std::string answer_system(const std::string& prompt, int words) {
    return prompt + kTail + std::to_string(words) + " words. Write the output in English.";
  }

  // The key covers system text, user text and token limit together, so the limit has to be that of
  // the real call as well. A second entry with the same key replaces the first.
  void on_tape(const std::string& system, const std::string& user, std::uint32_t limit, const std::string& reply) {
    tape_[llm_gguf::tape_key(system, user, limit)] = reply;
  }

  // The reply; `misses` counts the calls the tape could not answer.
  json answer(const search::OverviewRequest& r, std::int64_t mentions = 5) {
    llm_gguf::start_replay(tape_);
    // The callback reports how often a word is mentioned in the library. It gives the same count
    // for every word: 5 by default, or 0 to play a word that was never said.
    auto reply = search::answer_overview(dir.path(), r, [&](const std::string&) { return mentions; });
    // The misses are on the tape object, so it is taken back after the answer and before they are
    // counted.
    auto taken = llm_gguf::take_tape();
    misses = taken ? taken->misses.size() : 0;
    return reply;
  }

  testing::TempDir dir;
  std::map<std::string, std::string> tape_;
  std::size_t misses = 0;
};

// The tape is empty throughout. Weak evidence must refuse before the model is called, which zero
// misses prove. Without the flag the same request does reach the model and fails there: that is an
// error with null content, not a refusal.
TEST_F(OverviewGrounding, WeakEvidenceAndModelFailure) {
  auto r = request("printer", false);
  r.weak = true;
  auto reply = answer(r);
  EXPECT_EQ(reply["refusal"], "weak_evidence");
  EXPECT_EQ(reply["answered"], false);
  EXPECT_EQ(reply["gguf"], false);
  EXPECT_FALSE(reply.contains("evidence"));
  EXPECT_EQ(misses, 0u);

  r.weak = false;
  reply = answer(r);  // nothing on the tape: the first answer fails
  EXPECT_TRUE(reply["content"].is_null());
  EXPECT_EQ(reply["gguf"], false);
  // The model counts as ready during a replay although the folder holds no model file; `gguf`
  // alone tells that no answer came of it.
  EXPECT_EQ(reply["ggufReady"], true);
  EXPECT_EQ(reply["cited"], json::array());
  EXPECT_EQ(reply["engine"], "gguf-overview-v2");
  ASSERT_TRUE(reply["error"].is_string()) << reply;
  EXPECT_NE(reply["error"].get<std::string>().find("not on the tape"), std::string::npos) << reply;
  EXPECT_LE(reply["error"].get<std::string>().size(), 300u);
}

// 350 is in none of the excerpts, so the first answer always leads to a second call with the
// figures sentence. The cases differ only in what that call brings.
TEST_F(OverviewGrounding, FiguresRetryReplacesOrKeepsTheFirstAnswer) {
  auto r = request("printer", false);
  const auto system = answer_system(kSearchPrompt, 150);
  const std::string kFirst = "The new printer cost 350 dollars [3]";
  const std::string kNotFound = "I couldn't find anything in your recordings that answers this.";
  struct Case {
    std::string retry;  // empty: the retry fails
    json refusal;
    json content;
    std::string rejected;  // the answer refused as ungrounded
  };
  // A retry with 300 is backed by [3] and wins. One that says 350 again is refused, and it is the
  // retry's text that is reported as rejected. In the other three the first answer is reported,
  // exactly as given, without a full stop.
  const std::vector<Case> cases = {
      {"The new printer cost 300 dollars [3].", nullptr, "The new printer cost 300 dollars [3].", ""},
      {"It cost 350 dollars [3].", "ungrounded", kNotFound, "It cost 350 dollars [3]."},
      // Retries that tidy to nothing or refuse keep the first answer.
      {"  **  ", "ungrounded", kNotFound, kFirst},
      {"NOT_IN_RECORDINGS", "ungrounded", kNotFound, kFirst},
      {"", "ungrounded", kNotFound, kFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry);
    tape_.clear();
    on_tape(system, user_text(r), 384, kFirst);
    if (!c.retry.empty()) on_tape(system + kFigures, user_text(r), 384, c.retry);
    auto reply = answer(r);
    // An answered reply has no `refusal` member; the null default lets it be compared like the
    // others.
    EXPECT_EQ(reply.value("refusal", json()), c.refusal) << reply;
    EXPECT_EQ(reply["content"], c.content);
    if (!c.refusal.is_null()) {
      // The first answer is the one rejected when the retry brings nothing better.
      EXPECT_EQ(reply["rejected"], json({{"answer", c.rejected}, {"numbers", {"350"}}}));
      EXPECT_EQ(reply["gguf"], false);
    }
    EXPECT_EQ(misses, c.retry.empty() ? 1u : 0u);
  }
}

// The selection picks excerpt 1 and the model cites it, but 300 is only in excerpt 3. The tape
// also gives the same wrong tag to a figures retry, so the final [3] can only come from moving the
// tag.
TEST_F(OverviewGrounding, FactAnswerTagsMoveToTheExcerptHoldingTheFigure) {
  auto r = request("How much did the printer cost?", true);
  const auto system = answer_system(kFactPrompt, 60);
  on_tape(kSelectionSystem, user_text(r), 48, "TOPIC: printer\nEXCERPTS: 1");
  on_tape(system, user_text(r), 200, "The printer cost 300 dollars [1].");
  on_tape(system + kFigures, user_text(r), 200, "The printer cost 300 dollars [1].");
  auto reply = answer(r);
  EXPECT_EQ(reply["answered"], true) << reply;
  EXPECT_EQ(reply["content"], "The printer cost 300 dollars [3].");
  EXPECT_EQ(reply["cited"], json({3}));
  // `picked` keeps what the selection chose, {1}, although the answer ends up citing 3. Nothing is
  // in `neverSaid`, since the callback reports 5 mentions.
  EXPECT_EQ(reply["evidence"], json({{"topic", "printer"},
                                     {"picked", {1}},
                                     {"missing", json::array()},
                                     {"key", "printer"},
                                     {"confirmed", nullptr},
                                     {"neverSaid", json::array()}}));
  EXPECT_EQ(misses, 0u);
}

// Here the selection picks excerpt 3 and the answer cites 1. No figures retry is on the tape, so
// zero misses show that the tag was moved to the pick without asking the model again.
TEST_F(OverviewGrounding, FactAnswerCitingTheWrongExcerptMovesToThePick) {
  auto r = request("How much did the printer cost?", true);
  const auto system = answer_system(kFactPrompt, 60);
  on_tape(kSelectionSystem, user_text(r), 48, "TOPIC: printer\nEXCERPTS: 3");
  on_tape(system, user_text(r), 200, "The new printer cost 300 dollars in the end [1].");
  auto reply = answer(r);
  EXPECT_EQ(reply["content"], "The new printer cost 300 dollars in the end [3].") << reply;
  EXPECT_EQ(reply["cited"], json({3}));
  EXPECT_EQ(misses, 0u);
}

// The selection names excerpt 3, but its topic has no mention in the library. The pick is dropped
// and the question refused. There is no answer on the tape, so zero misses show that none was
// asked for.
TEST_F(OverviewGrounding, SelectionThatFindsNothingRefusesWithItsEvidence) {
  auto r = request("How much did the scanner cost?", true);
  on_tape(kSelectionSystem, user_text(r), 48, "TOPIC: scanner\nEXCERPTS: 3");
  auto reply = answer(r, 0);
  EXPECT_EQ(reply["refusal"], "no_evidence") << reply;
  EXPECT_EQ(reply["evidence"]["neverSaid"], json({"scanner"}));
  EXPECT_EQ(reply["evidence"]["missing"], json({"scanner"}));
  EXPECT_EQ(reply["evidence"]["picked"], json::array());
  EXPECT_EQ(misses, 0u);
}

// The premise check is a call of its own before the answer. Only FALSE adds the premise sentence
// to the answer's prompt; UNKNOWN leaves the prompt as it is.
TEST_F(OverviewGrounding, WhyQuestionsAskWhetherThePremiseHolds) {
  const std::vector<std::string> lines = {"[1] (talk.m4a, 0s) the launch went out on time in may"};
  // This user text has the excerpts first and the question after them, the reverse of user_text,
  // so it is built by hand.
  const std::string premise_user_prefix = "Excerpts:\n" + lines[0] + "\n\nThe question \"";
  const std::string premise_user_suffix =
      "\" takes something for granted. According to these excerpts, is that thing true? FALSE only when the excerpts "
      "say the opposite; UNKNOWN when they do not say. TRUE, FALSE or UNKNOWN?";
  struct Case {
    std::string query;
    std::optional<std::string> premise_reply;  // none: no premise check is made
    bool premise_sentence;
  };
  // A question that opens with why, in English or Chinese, is checked. One that has "why" only at
  // its end is not, and a check made there would count as a second miss.
  const std::vector<Case> cases = {
      {"Why was the launch delayed?", "FALSE", true},
      {"Why was the launch delayed?", "UNKNOWN", false},
      {"为何延期", "FALSE", true},
      {"The launch was delayed, but why?", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    tape_.clear();
    auto r = request(c.query, true, lines);
    if (c.premise_reply) on_tape(kPremiseSystem, premise_user_prefix + c.query + premise_user_suffix, 4, *c.premise_reply);
    auto language = c.query.starts_with("为") ? "Simplified Chinese" : "English";
    // answer_system cannot be used here: the premise sentence goes before the tail, and the
    // language changes with the query. A sentence added or left out wrongly would make the
    // answer's key miss.
    auto system = std::string(kQuestionPrompt) + (c.premise_sentence ? kPremise : "") + kTail + "150 words. Write the output in " +
                  language + ".";
    on_tape(system, user_text(r), 384, "The launch was not delayed: it went out on time [1].");
    auto reply = answer(r);
    EXPECT_EQ(reply["answered"], true) << reply;
    EXPECT_EQ(reply["cited"], json({1}));
    // Only the selection (not on the tape: no selection) is missed.
    EXPECT_EQ(misses, 1u);
  }
}

// The text breaks off after "Then the new one", as an answer stopped by its token limit would. The
// unfinished part has no citation and is dropped, and the first sentence stays whole.
TEST_F(OverviewGrounding, UnfinishedQuestionAnswersAreCut) {
  auto r = request("What happened to the printer?", true);
  on_tape(answer_system(kQuestionPrompt, 150), user_text(r), 384,
          "The printer was broken again on Monday [1]. Then the new one");
  auto reply = answer(r);
  EXPECT_EQ(reply["content"], "The printer was broken again on Monday [1].") << reply;
  EXPECT_EQ(reply["sentences"], json::array({{{"text", "The printer was broken again on Monday."}, {"cites", {1}}}}));
}

}  // namespace overview_grounding_test
}  // namespace orvix
