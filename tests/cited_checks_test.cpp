// The word layer and the checks of cited answers: numbers, number words,
// colours, names, the figures an answer states without an excerpt saying
// them, the yes/no model checks on a replaying tape, and the reranker floor.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cited.hpp"
#include "llm_gguf.hpp"
#include "support.hpp"
#include "util/unicode.hpp"

namespace orvix {
namespace cited_checks_test {

using testing::EnvGuard;

using Words = std::vector<std::string>;

TEST(CitedVocabulary, NumbersAndNumberWords) {
  struct Case {
    std::string text;
    Words digits, words;
  };
  // Both functions return plain decimal text, so "1,200" and "one thousand two hundred" can be
  // compared as equal. Leading zeros go, but "000" stays as "0". Number words add up until another
  // word breaks the run: "three, four" gives 7, while "then" separates 1 from 9. "a hundred"
  // without a counting word gives nothing.
  const std::vector<Case> cases = {
      {"1,200 people, 007 agents and 0.5 litres; 000", {"1200", "7", "0.5", "0"}, {}},
      {"version 3.5. then 12,", {"3.5", "12"}, {}},
      {"two hundred and fifty", {}, {"250"}},
      {"three million", {}, {"3000000"}},
      {"twenty first", {}, {"21"}},
      {"three, four", {}, {"7"}},
      {"one thousand two hundred", {}, {"1200"}},
      {"zero and one, and then ninth place", {}, {"1", "9"}},
      {"a hundred people and a million", {}, {}},
      {"Forty-Two cats; second", {}, {"42", "2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cited::digit_numbers(c.text), c.digits) << c.text;
    EXPECT_EQ(cited::number_words(c.text), c.words) << c.text;
  }
}

TEST(CitedVocabulary, ColourTerms) {
  struct Case {
    std::string text;
    Words colours;
  };
  // Colours come back in one base form: grey as gray, golden as gold, 红色 as 红. Each is listed
  // once, and only whole English words count, so "redder" gives nothing. The two languages are not
  // merged: 白 and white are both listed.
  const std::vector<Case> cases = {
      {"红色的车 with grey seats", {"红", "gray"}},
      {"Golden gates, RED doors, red again", {"gold", "red"}},
      {"蓝的, 大红的花", {"蓝"}},
      {"redder greyish", {}},
      {"白色和黑色, white", {"白", "黑", "white"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cited::color_terms(c.text), c.colours) << c.text;
}

TEST(CitedVocabulary, GenericAndTopicWords) {
  // Plural forms are recognised, but the whole word has to match: 情况下 is not generic although it
  // begins with 情况.
  EXPECT_TRUE(cited::is_generic_noun("optimisations"));
  EXPECT_TRUE(cited::is_generic_noun("suggestion"));
  EXPECT_TRUE(cited::is_generic_noun("情况"));
  EXPECT_FALSE(cited::is_generic_noun("printer"));
  EXPECT_FALSE(cited::is_generic_noun("情况下"));

  struct Case {
    std::string token;
    std::size_t han, latin;
    bool topic;
  };
  // The two counts decide which script can supply a topic: "printer" passes with 0 Han and 10
  // Latin but fails with 10 and 5, and 打印机 passes with 1 and 0 but fails with 0 and 9. Everyday
  // words fail whatever the counts, and so does "budget", which is in the list passed as the last
  // argument.
  const std::vector<Case> cases = {
      {"printer", 0, 10, true}, {"printer", 10, 5, false}, {"pc", 0, 10, false},   {"打印机", 1, 0, true},
      {"打印机", 0, 9, false},  {"meeting", 0, 9, false},  {"members", 0, 9, false}, {"often", 0, 9, false},
      {"什么", 5, 0, false},    {"budget", 0, 9, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cited::is_topic_word(c.token, c.han, c.latin, {"budget"}), c.topic) << c.token;
  }
}

TEST(CitedVocabulary, QuestionNamesAndNouns) {
  // Names come back in lower case, so later comparisons must use that form. The same GPU inside an
  // English question yields no name.
  auto names = cited::question_names("A100和GPU的价格是多少？型号2024-x");
  EXPECT_EQ(names, (Words{"a100", "gpu", "2024-x"}));
  EXPECT_EQ(cited::question_names("what did the GPU cost"), Words{});
  // The checks below search the list instead of comparing it whole, so other entries may stand
  // beside the expected one. 小李 counts as a name before 在, but must not be cut out of the longer
  // 小李子.
  names = cited::question_names("王总说了什么");
  EXPECT_NE(std::find(names.begin(), names.end(), "王总"), names.end());
  names = cited::question_names("小李在哪");
  EXPECT_NE(std::find(names.begin(), names.end(), "小李"), names.end());
  names = cited::question_names("小李子");
  EXPECT_EQ(std::find(names.begin(), names.end(), "小李"), names.end());

  auto nouns = cited::question_nouns("打印机的价格是多少");
  EXPECT_NE(std::find(nouns.begin(), nouns.end(), "价格"), nouns.end());
  EXPECT_EQ(std::find(nouns.begin(), nouns.end(), "多少"), nouns.end());
}

TEST(CitedVocabulary, CharSequencesAndSummaryTerms) {
  auto chars = util::to_utf32("abab中ab");
  // Positions count characters, so the last match is at 5, although 中 takes three bytes in UTF-8.
  // Searching from 1 to 5 skips the match at 0 and leaves out the one at 5.
  EXPECT_EQ(cited::find_char_seq(chars, U"ab", 0, chars.size()), (std::vector<std::size_t>{0, 2, 5}));
  EXPECT_EQ(cited::find_char_seq(chars, U"ab", 1, 5), (std::vector<std::size_t>{2}));
  // 会议 is in both lists, and the second list gives false, so it is "printer" that makes the first
  // true. Words like "meeting" or "of" are not missed even when the summary says none of them.
  EXPECT_TRUE(cited::summary_lacks_term({"printer", "会议"}, "we met"));
  EXPECT_FALSE(cited::summary_lacks_term({"meeting", "会议", "of", "的"}, "nothing"));
  EXPECT_FALSE(cited::summary_lacks_term({"printer"}, "the printer broke"));
  Words list;
  cited::push_unique(list, "a");
  // The empty string is ignored just like the repeated "a", so callers may pass an empty result
  // without testing it first.
  cited::push_unique(list, "");
  cited::push_unique(list, "a");
  EXPECT_EQ(list, Words{"a"});
}

// Numbers the texts from 1, as citations do, and puts a header before each: the second becomes
// "[2] (talk.mp4, 0:01) ...". The seconds are written with a fixed zero, so the times look right
// for up to ten texts.
std::vector<cited::Excerpt> excerpts(std::vector<std::string> texts) {
  std::vector<cited::Excerpt> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out.push_back({static_cast<std::int64_t>(i + 1), "[" + std::to_string(i + 1) + "] (talk.mp4, 0:0" +
                                                         std::to_string(i) + ") " + texts[i]});
  }
  return out;
}

TEST(AnswerTerms, FiguresMoneyAndColoursNoExcerptSays) {
  struct Case {
    std::string answer, question;
    std::vector<std::string> texts;
    Words missing;
  };
  // A figure is checked with its unit: 300 dollars is not backed by 300 yuan. Other spellings do
  // count, so "three hundred dollars" backs $300, 三百元 backs ¥300 and a week backs 7 days, but not
  // 17. Figures and colours that the question itself uses are not reported, and the 15 in the tag
  // [15] is not taken for a figure.
  const std::vector<Case> cases = {
      {"It cost 300 dollars [2].", "", {"intro", "it was 300 yuan"}, {"300"}},
      {"It cost 300 dollars [2].", "", {"intro", "it was 300 dollars"}, {}},
      {"It cost $300.", "", {"three hundred dollars"}, {}},
      {"It cost ¥300.", "", {"花了三百元"}, {}},
      {"It took 7 days.", "", {"a week"}, {}},
      {"It took 17 days.", "", {"a week"}, {"17"}},
      {"About 12 units.", "", {"12.5 units"}, {}},
      {"The budget was cut to 75 million [1].", "", {"the budget was cut to 50 million"}, {"75"}},
      {"The budget was cut to 50 million [1].", "", {"the budget was cut to 50 million"}, {}},
      {"It was 2024.", "what happened in 2024", {"nothing"}, {}},
      {"The car was red.", "was the car red?", {"a car"}, {}},
      {"The car was red and 蓝色的.", "", {"a red car"}, {"蓝"}},
      {"Growth was 15% [1][15].", "", {"growth of 15%"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cited::missing_answer_terms(c.answer, c.question, excerpts(c.texts)), c.missing) << c.answer;
  }
}

TEST(AnswerTerms, ColoursMustStandNearTheKey) {
  std::string near = "汽车是红色的";
  // The colour is in the excerpt but a hundred characters away from the key, so it counts as
  // missing.
  std::string far = "汽车" + std::string(100, 'x') + "红色";
  EXPECT_EQ(cited::missing_key_terms("红色的", "", "汽车", excerpts({near})), Words{});
  EXPECT_EQ(cited::missing_key_terms("红色的", "", "汽车", excerpts({far})), Words{"红"});
  // With a Latin key the allowed distance is wider: 150 spaces still pass and 170 do not, although
  // 100 characters were too many for the Chinese key. "Car" also finds "car", so case is ignored.
  EXPECT_EQ(cited::missing_key_terms("It is red.", "", "Car", excerpts({"the car" + std::string(150, ' ') + "red"})),
            Words{});
  EXPECT_EQ(cited::missing_key_terms("It is red.", "", "car", excerpts({"the car" + std::string(170, ' ') + "red"})),
            Words{"red"});
  // The colour alone is not enough: without the key in the excerpt it is reported. The next check
  // shows that a colour named in the question is not reported even then.
  EXPECT_EQ(cited::missing_key_terms("It is red.", "", "car", excerpts({"a red bus"})), Words{"red"});
  EXPECT_EQ(cited::missing_key_terms("It is red.", "is the car red", "car", excerpts({"a bus"})), Words{});
}

// Runs `body` with a replaying tape holding (system, user, limit) -> reply.
template <typename Body>
auto with_tape(const std::vector<std::tuple<std::string, std::string, std::uint32_t, std::string>>& replies,
               Body body) {
  std::map<std::string, std::string> tape;
  // The key is made from both prompts and the limit, so a change to one character or to the limit
  // means that the entry is no longer found.
  for (const auto& [system, user, limit, reply] : replies) tape[llm_gguf::tape_key(system, user, limit)] = reply;
  llm_gguf::start_replay(tape);
  struct Off {
    ~Off() { llm_gguf::take_tape(); }
  } off;
  // `off` is still alive while the body runs, and its destructor takes the tape away on return as
  // well as on an exception. Otherwise the replay would carry on into later tests.
  return body();
}

TEST(ShortAsks, ReplayingTapeAnswersAndMissesFail) {
  with_tape({{"s", "u", 4, "YES"}}, [] {
    // The model path does not exist, so the answer can only come from the tape. Asking with limit
    // 5 instead of 4 is a different key and must throw, not return an empty reply.
    EXPECT_EQ(cited::ask_short("/nonexistent", "s", "u", 4), "YES");
    EXPECT_THROW(cited::ask_short("/nonexistent", "s", "u", 5), std::exception);
    return 0;
  });
}

TEST(ShortAsks, YesNoReadings) {
  struct Case {
    std::string reply;
    bool yes;
  };
  const std::vector<Case> cases = {{"**YES**", true}, {"\"yes\"", true}, {"Yes.", true}, {" * YES", true},
                                   {"NO", false},     {"", false},      {"maybe yes", false}};
  // Markup, quotes and spaces before the word are skipped and case is ignored, but the word has to
  // come first: "maybe yes" is not a yes.
  for (const auto& c : cases) EXPECT_EQ(cited::reply_reads_as(c.reply, "YES"), c.yes) << c.reply;

  // These prompts are part of the tape key, so they must match what the checks send, letter for
  // letter. Whoever rewords a prompt in the engine must change it here too, or the lookups miss
  // and the two positive checks fail.
  const std::string topic_system = "You check recordings for a topic. Reply with exactly one word: YES or NO.";
  const std::string topic_user =
      "Excerpts:\nE\n\nDo these excerpts talk about \"printer\" itself, in these or other words (a synonym or the "
      "same idea phrased differently)? Excerpts that only talk about something related or nearby do not count. YES "
      "or NO?";
  const std::string premise_system =
      "You check what recordings say. Reply with exactly one word: TRUE, FALSE or UNKNOWN.";
  const std::string premise_user =
      "Excerpts:\nE\n\nThe question \"Why was it late?\" takes something for granted. According to these excerpts, "
      "is that thing true? FALSE only when the excerpts say the opposite; UNKNOWN when they do not say. TRUE, FALSE "
      "or UNKNOWN?";
  with_tape({{topic_system, topic_user, 4, " **Yes**"}, {premise_system, premise_user, 4, "False."}}, [&] {
    EXPECT_TRUE(cited::talks_about_topic("/nonexistent", "printer", "E"));
    EXPECT_TRUE(cited::premise_is_false("/nonexistent", "Why was it late?", "E"));
    // Not on the tape: a failed call never reads as the expected word.
    EXPECT_FALSE(cited::talks_about_topic("/nonexistent", "scanner", "E"));
    EXPECT_FALSE(cited::premise_is_false("/nonexistent", "Why?", "E"));
    return 0;
  });
}

TEST(ShortAsks, SelectionReplyFieldsAndNumbers) {
  // The label is found whatever its case, with a list dash or bold marks around it, and with the
  // full-width colon. The value comes back without the spaces around it, and a label that is not
  // there gives an empty string.
  EXPECT_EQ(cited::reply_field("topic: office printer\nEXCERPTS: 3, 6", "TOPIC"), "office printer");
  EXPECT_EQ(cited::reply_field("  - **Topic**: printer \n", "TOPIC"), "printer");
  EXPECT_EQ(cited::reply_field("EXCERPTS：1", "EXCERPTS"), "1");
  EXPECT_EQ(cited::reply_field("TOPIC: x", "EXCERPTS"), "");
  const std::vector<std::int64_t> valid = {3, 6, 7};
  for (std::string text : {"3, 6", "[3] and [6]", "3-6", "6 3 6 99999999999999999999999 3"}) {
    // Numbers keep the order of first appearance, so the last text gives 6 before 3. Its repeats
    // are dropped, and the number too large for 64 bits is passed over without spoiling the rest.
    // For "3-6" the result is 3 and 6 because 4 and 5 are not in the valid list.
    auto expected = text.starts_with("6") ? std::vector<std::int64_t>{6, 3} : std::vector<std::int64_t>{3, 6};
    EXPECT_EQ(cited::parse_excerpt_numbers(text, valid), expected) << text;
  }
  EXPECT_TRUE(cited::parse_excerpt_numbers("NONE", valid).empty());

  // The spaces around the 0 are ignored. With the selection switched off the call returns nothing,
  // even though the model path does not exist.
  EnvGuard off("ORVIX_ASK_SELECT", " 0 ");
  EXPECT_FALSE(cited::ask_excerpt_selection("/nonexistent", "q", "E"));
}

TEST(ShortAsks, NamesMustStandInThePickedEvidence) {
  auto ex = excerpts({"the A100 costs more", "the H 100 is new", "nothing"});
  // The fields are filled by position, so a reordering of the struct would change what this line
  // means.
  cited::ExcerptSelection sel{{1, 2}, "", {}, {}, std::nullopt, std::string("x")};
  cited::names_in_evidence(sel, "A100和H100的价格", ex);
  EXPECT_EQ(sel.picked, (std::vector<std::int64_t>{1, 2}));
  // Excerpt 1 names only the A100. The question asks about the H100 too, so the whole pick is
  // emptied, "h100" is listed as missing and the selection is not confirmed. With both picked it
  // passed, since "H 100" with a space counts as H100.
  sel.picked = {1};
  cited::names_in_evidence(sel, "A100和H100的价格", ex);
  EXPECT_TRUE(sel.picked.empty());
  EXPECT_EQ(sel.missing, Words{"h100"});
  EXPECT_FALSE(sel.confirmed);
}

TEST(RerankFloor, ThresholdSettingAndModel) {
  auto hit = [](const char* model, double score) {
    return nlohmann::json{{"rerankModel", model}, {"rerankScore", score}};
  };
  // The third hit has the highest score but names no model, so it is left out of the scores and
  // cannot lift the result.
  const std::vector<nlohmann::json> low = {hit("qwen3-vl-reranker-2b", -6.0), hit("qwen3-vl-reranker-2b", -5.0),
                                           nlohmann::json{{"rerankScore", 9}}};
  EXPECT_EQ(cited::qwen_rerank_scores(low), (std::vector<double>{-6.0, -5.0}));
  struct Case {
    std::optional<std::string> setting;
    bool below;
  };
  // The best score, -5.0, is what counts: at a floor of -5.5 the result is not below, although the
  // other hit at -6.0 is. " off " and "none" switch the check off, while "OFF" and "junk" are not
  // understood and act like no setting at all.
  const std::vector<Case> cases = {{std::nullopt, true}, {" off ", false}, {"none", false},
                                   {"OFF", true},        {"-5.5", false},  {"junk", true}};
  for (const auto& c : cases) {
    EnvGuard env("ORVIX_ASK_MIN_RERANK", c.setting);
    EXPECT_EQ(cited::below_min_rerank(low), c.below) << c.setting.value_or("unset");
  }
  EnvGuard env("ORVIX_ASK_MIN_RERANK", std::nullopt);
  // Hits from another model give no score to judge, so even -99 is not below. The last check
  // places the default floor: -1.0 passes, whereas -5.0 above did not.
  EXPECT_FALSE(cited::below_min_rerank({hit("other-reranker", -99.0)}));
  EXPECT_FALSE(cited::below_min_rerank({hit("qwen3-vl-reranker-2b", -1.0)}));
}

}  // namespace cited_checks_test
}  // namespace orvix
