// Which excerpts a cited answer may use: term matching, the asked-about
// words, and the selection procedures with the model's replies on a
// replaying tape.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cited.hpp"
#include "config.hpp"
#include "llm_gguf.hpp"
#include "cited_prompts.hpp"
#include "support.hpp"

namespace orvix {
namespace cited_selection_test {

using Words = std::vector<std::string>;
using Numbers = std::vector<std::int64_t>;

// The cases pin the edges of the matching rule. "printers" finds "printer", yet "cat" does not
// find "cats", so a longer word in the text is not enough; irregular forms such as "go" and "went"
// do match.
TEST(CitedTerms, TermsOccurByFormStemOrCharacters) {
  struct Case {
    std::string term, text;
    bool occurs;
  };
  // 同比 is found in a text that says 比去年 (than last year) but not in one that says 比前年 (than the
  // year before last). An empty term occurs nowhere, even in a text that has words.
  const std::vector<Case> cases = {
      {"meetings", "the meeting ran late", true}, {"ran", "we run daily", true},
      {"go", "they went home", true},             {"cat", "the cats slept", false},
      {"printers", "a printer", true},            {"同比", "比去年多", true},
      {"环比", "比上月少", true},                 {"同比", "比前年多", false},
      {"预算", "今年预算不变", true},             {"", "anything", false},
  };
  for (const auto& c : cases) {
    // The matcher takes the tokens and the raw text side by side, so both have to come from the
    // same string.
    EXPECT_EQ(cited::term_in_text(c.term, cited::tokenize(c.text), c.text), c.occurs) << c.term << " in " << c.text;
  }
}

TEST(CitedTerms, AskedKinds) {
  using Kinds = std::vector<std::pair<std::string, bool>>;
  // The words after "what" and "which" come back with true, in the order asked.
  EXPECT_EQ(cited::asked_kinds("What colour is the car and which car won?"), (Kinds{{"colour", true}, {"car", true}}));
  // Words that follow "how" and "who" come back with false instead.
  EXPECT_EQ(cited::asked_kinds("How long did it take, who spoke?"), (Kinds{{"long", false}, {"spoke", false}}));
  // When a function word such as "is" or "did" follows, there is no asked kind to report.
  EXPECT_EQ(cited::asked_kinds("What is it? what did he say"), Kinds{});
}

// The number in each entry is repeated in its text, because the model sees the text and replies
// with numbers. Excerpts 1 and 3 contain "printer" and 2 does not; the expected picks below depend
// on that.
const std::vector<cited::Excerpt> kExcerpts = {
    {1, "[1] (talk.m4a, 0s) the printer jammed again"},
    {2, "[2] (talk.m4a, 60s) we ordered more paper"},
    {3, "[3] (notes.m4a, 5s) the printer needs a new drum"},
};
// This joined form is part of the tape's key. It must stay below kExcerpts, since globals in one
// source file are initialised from top to bottom.
const std::string kExcerptsText = kExcerpts[0].text + "\n" + kExcerpts[1].text + "\n" + kExcerpts[2].text;

using testing::kSelectionSystem;

// Runs a selection procedure against canned model replies. Each reply is stored under the exact
// system text, user text and reply limit, so a changed prompt finds no reply instead of quietly
// passing.
class Selection : public ::testing::Test {
 protected:
  void SetUp() override { config::reset_for_tests(); }
  void TearDown() override {
    // run() takes the tape back itself; this covers a selection that throws before it gets there.
    llm_gguf::take_tape();
    config::reset_for_tests();
  }
  // A second reply for the same three values replaces the first, which the YES and NO rounds below
  // rely on.
  void on_tape(const std::string& system, const std::string& user, std::uint32_t limit, const std::string& reply) {
    tape[llm_gguf::tape_key(system, user, limit)] = reply;
  }
  void selection_reply(const std::string& question, const std::string& reply) {
    // The user text and the limit of 48 must equal what the selection sends, down to the line
    // breaks.
    on_tape(kSelectionSystem, "Question: " + question + "\n\nExcerpts:\n" + kExcerptsText, 48, reply);
  }
  // Works for both procedures, as they are called with the same arguments. The callback gives the
  // same count of mentions whatever term it is asked about.
  template <typename Select>
  std::optional<cited::ExcerptSelection> run(Select select, const std::string& question, std::int64_t mentions) {
    // The replay starts from the map as it stands now, so replies added between two runs count for
    // the later one.
    llm_gguf::start_replay(tape);
    auto sel = select(dir.path(), question, kExcerptsText, kExcerpts,
                      [&](const std::string&) { return mentions; });
    auto taken = llm_gguf::take_tape();
    // With no tape to take back the list is empty too, so tests check the selection's result as
    // well as the misses.
    misses = taken ? taken->misses : std::vector<std::string>{};
    return sel;
  }
  testing::TempDir dir;
  std::map<std::string, std::string> tape;
  std::vector<std::string> misses;
};

// The model names the topic "printer" but picks excerpt 2, which lacks the word. The ask procedure
// then picks 1 and 3, the excerpts that hold it.
TEST_F(Selection, PickWithoutTheKeyIsReplacedByTheExcerptsHoldingIt) {
  const std::string q = "What did they say about the printer?";
  // The asterisks and the mixed case of "Topic" differ from the requested format and must still be
  // understood.
  selection_reply(q, "**Topic**: printer\nEXCERPTS: 2");
  auto sel = run(cited::select_excerpts, q, 4);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->topic, "printer");
  EXPECT_EQ(sel->key, std::optional<std::string>("printer"));
  EXPECT_EQ(sel->picked, (Numbers{1, 3}));
  EXPECT_TRUE(sel->missing.empty());
  EXPECT_TRUE(misses.empty());

  // Memory answers do not re-pick: the pick without the key is emptied.
  sel = run(cited::select_excerpts_for_memory, q, 4);
  ASSERT_TRUE(sel);
  EXPECT_TRUE(sel->picked.empty());
  // The word whose pick was dropped is reported as missing, so the empty pick comes with its
  // reason.
  EXPECT_EQ(sel->missing, Words{"printer"});
}

// A count of 0 mentions leads to a second question to the model, whether the topic is there in
// other words. The answer decides between taking the excerpts and reporting the word as missing.
TEST_F(Selection, NeverSaidTermsAreConfirmedByTheTopicCheck) {
  const std::string q = "What did they say about the scanner?";
  selection_reply(q, "TOPIC: scanner\nEXCERPTS: NONE");
  // Both rounds use the same prompt, so the second on_tape call overwrites YES with NO.
  for (const char* answer : {"YES", "NO"}) {
    SCOPED_TRACE(answer);
    on_tape("You check recordings for a topic. Reply with exactly one word: YES or NO.",
            "Excerpts:\n" + kExcerptsText +
                "\n\nDo these excerpts talk about \"scanner\" itself, in these or other words (a synonym or the same "
                "idea phrased differently)? Excerpts that only talk about something related or nearby do not count. "
                "YES or NO?",
            4, answer);
    auto sel = run(cited::select_excerpts, q, 0);
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->never_said, Words{"scanner"});
    if (std::string(answer) == "YES") {
      // After a YES all three excerpts are used, although the first reply picked NONE.
      EXPECT_EQ(sel->picked, (Numbers{1, 2, 3}));
      EXPECT_EQ(sel->confirmed, std::optional<std::string>("scanner"));
      EXPECT_TRUE(sel->missing.empty());
    } else {
      EXPECT_TRUE(sel->picked.empty());
      EXPECT_EQ(sel->missing, Words{"scanner"});
    }
    EXPECT_TRUE(misses.empty());
  }
}

// "Which brand" asks for a kind of thing, so a matching topic is not enough: the model is also
// asked whether the picked excerpts name a brand. On a no, the pick is emptied.
TEST_F(Selection, AskedKindMustBeNamedByThePickedExcerpts) {
  const std::string q = "Which brand did the printer have?";
  selection_reply(q, "TOPIC: printer\nEXCERPTS: 1, 3");
  // This prompt holds just the picked excerpts 1 and 3, parted by a blank line rather than a
  // single line break. The lower-case reply must count as NO.
  on_tape("You check recordings. Reply with exactly one word: YES or NO.",
          "Excerpts:\n" + kExcerpts[0].text + "\n\n" + kExcerpts[2].text +
              "\n\nDo these excerpts name or describe at least one example of \"brand\"? Something of another kind "
              "does not count. YES or NO?",
          4, "no");
  auto sel = run(cited::select_excerpts, q, 3);
  ASSERT_TRUE(sel);
  EXPECT_TRUE(sel->picked.empty());
  EXPECT_EQ(sel->missing, Words{"brand"});
  EXPECT_TRUE(misses.empty());
}

TEST_F(Selection, SwitchedOffOrFailingSelectionGivesNone) {
  const std::string q = "What did they say about the printer?";
  // The tape is still empty here, so this covers a failing call and not the setting.
  EXPECT_FALSE(run(cited::select_excerpts, q, 1));  // not on the tape: the call fails
  selection_reply(q, "TOPIC: printer\nEXCERPTS: 1");
  // The reply is on the tape by now, so the empty results below come from the setting and not from
  // a missing reply.
  testing::EnvGuard off("ORVIX_ASK_SELECT", "0");
  EXPECT_FALSE(run(cited::select_excerpts, q, 1));
  EXPECT_FALSE(run(cited::select_excerpts_for_memory, q, 1));
}

}  // namespace cited_selection_test
}  // namespace orvix
