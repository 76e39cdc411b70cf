// The text rules around the language model's correction, translation and
// chat answers: reading batch replies, the clean-up and plausibility of
// corrections, the translation score and glossary, and the chat's excerpt
// budget and order.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "summary.hpp"

namespace orvix::summary {
namespace model_text_rules_test {

using Results = BatchResults;

// A JSON array with as many entries as the batch is read by position; otherwise lines that begin
// with a number are placed by that number, counted from one. An item without an answer stays
// empty, so a short array leaves all its slots empty instead of shifting answers onto the wrong
// items.
TEST(BatchReply, ArraysAndNumberedLinesAreReadOntoTheBatch) {
  struct Case {
    const char* name;
    std::string reply;
    std::size_t count;
    Results expected;
  };
  const std::vector<Case> cases = {
      {"plain array", R"(["a", " b ", "c"])", 3, {"a", "b", "c"}},
      {"fenced with a tag", "```json\n[\"x\", \"y\"]\n```", 2, {"x", "y"}},
      {"after a sentence", "Here you go: [\"x\", \"y\"] done", 2, {"x", "y"}},
      {"blank, number, null and object give nothing", R"(["  ", 5, null, {"a": 1}, "ok"])", 5,
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "ok"}},
      {"wrong length without numbered lines", R"(["a", "b"])", 3, {std::nullopt, std::nullopt, std::nullopt}},
      {"numbered lines", "1. Hello\n- 2: World\n3：你好", 3, {"Hello", "World", "你好"}},
      {"numbered lines with marks and carriage returns", "* 1. One\r\n+2. Two\r\n", 2, {"One", "Two"}},
      {"out of range and empty lines ignored", "0. x\n4. y\n2.\n1: kept", 3, {"kept", std::nullopt, std::nullopt}},
      {"the later line wins", "2. first\n2. second", 3, {std::nullopt, "second", std::nullopt}},
      {"an unreadable array falls back to its lines", "[\"a\",\n1. one\n\"b\"]", 1, {"one"}},
      {"not a number before the mark", "one. two\nx: y", 2, {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_batch_reply(c.reply, c.count), c.expected) << c.name;
  }
}

TEST(CorrectionRules, TheHeuristicFoldsBlanksAndRepeatedMarks) {
  // Folding needs the same mark twice in a row: "!!" becomes "!", while "?!" mixes two marks and
  // ". ." has a blank in between. Runs of blanks shrink to one, and the ideographic space U+3000
  // is trimmed at the ends like a tab.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Hello  world!! ", "Hello world!"},
      {"好的。。。你好", "好的。你好"},
      {"Really?!", "Really?!"},
      {"wait . . now", "wait . . now"},
      {"so,,, yes!!!", "so, yes!"},
      {"\t\u3000lead and tail\u3000\n", "lead and tail"},
      {"好，，的", "好，，的"},  // the full-width comma is not folded
      {"Case Stays , Here", "Case Stays , Here"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(heuristic_correction(in), out) << in;
}

TEST(CorrectionRules, PlausibilityGuardsLengthAndChinese) {
  const std::string twenty = "我们今天讨论下个季度的预算和招聘计划以及差旅";
  struct Case {
    std::string original, corrected;
    bool plausible;
  };
  // The ratio is corrected over original length without blanks, and both limits are exclusive:
  // above 0.6 and below 1.5. With blanks counted, the spaced letters would give 10 / 19, about
  // 0.53, and fail. A blank original has length zero, so there is no ratio and the answer is
  // accepted.
  const std::vector<Case> cases = {
      {"abcdefghij", "abcdefghijklmno", false},  // 15 / 10 is not below 1.5
      {"abcdefghij", "abcdefghijklmn", true},    // 14 / 10
      {"abcdefghij", "abcdef", false},           // 0.6 is not above 0.6
      {"abcdefghij", "abcdefg", true},
      {"a b c d e f g h i j", "abcdefghij", true},  // blanks are not counted
      {twenty, "We discuss the budget and hiring plans for next quarter", false},
      {twenty, twenty, true},
      {"好 and some more words", "good and some more words", true},  // one ideograph is not checked
      {"   ", "anything at all", true},
  };
  for (const auto& c : cases) EXPECT_EQ(plausible_correction(c.original, c.corrected), c.plausible) << c.corrected;
}

TEST(TranslationRules, KeysAndNames) {
  EXPECT_EQ(language_key("ZH "), "zh");
  EXPECT_EQ(language_key(" zh-CN"), "zh-cn");
  EXPECT_EQ(language_key("EN "), "en");
  EXPECT_EQ(language_name("en"), "English");
  EXPECT_EQ(language_name("zh"), "Simplified Chinese");
  EXPECT_EQ(language_name("ja"), "Japanese");
  // Names are looked up by code, so the word "english" is unknown and gets a neutral phrase,
  // whereas an empty code and "auto" count as English.
  EXPECT_EQ(language_name("english"), "the requested language");
  EXPECT_EQ(language_name(""), "English");
  EXPECT_EQ(language_name("auto"), "English");
}

TEST(TranslationRules, TheScoreChecksCopiesScriptAndNumbers) {
  // Twenty-three Latin letters. With 7 ideographs they make 30 letters, a share of about 0.233
  // that fails for Chinese; with 8 they make 31, about 0.258, which passes.
  const std::string thirty_with = [] {
    std::string s;
    for (int i = 0; i < 23; ++i) s += "a";
    return s;
  }();
  struct Case {
    std::string translation, source, key;
    int score;
  };
  // Score 0 is a copy once blanks are ignored, 1 the wrong script, 2 a lost number and 3 a pass.
  // Keeping 3.5 but dropping 2024 scores 2. Numbers match by value, so 12 satisfies 12.0, while
  // 30万 or a lone 7 need not reappear as digits.
  const std::vector<Case> cases = {
      {"Hello world", "Hello  world", "zh", 0},
      {"123", "1 2 3", "en", 3},  // a copy without letters is no copy
      {"我们开会", "我们开会", "en", 0},
      {"We meet 会", "我们开会", "en", 1},
      {"We are meeting", "我们开会", "en", 3},
      {thirty_with + "一二三四五六七", "x", "zh", 1},   // 30 letters, 7 ideographs
      {thirty_with + "一二三四五六七八", "x", "zh", 3},  // 31 letters, 8 ideographs
      {"これはテストです", "This is a test", "ja", 3},
      {"This is a test", "これはテストです", "ja", 1},
      {"안녕하세요", "hello", "ko", 3},
      {"hello", "안녕하세요", "ko", 1},
      {"The rate is 3.5 in 2024", "比率3.5，2024年", "en", 3},
      {"The rate is 3.5", "比率3.5，2024年", "en", 2},
      {"three hundred thousand, July", "30万，7月", "en", 3},
      {"About 12 people", "about 12.0 people", "en", 3},
      {"No number", "seven 7 days", "en", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translation_score(c.translation, c.source, c.key), c.score) << c.translation << " / " << c.source;
  }
}

TEST(TranslationRules, TheGlossaryMakesOneReplacement) {
  struct Case {
    std::string text, code, expected;
  };
  // The whole sentence wins over 国家 inside it, and after one hit the rest stays, as in
  // "country会议". A match lowercases the English input, so MEETING comes back as "meeting"; without
  // a match the text keeps its case behind a [code] tag.
  const std::vector<Case> cases = {
      {"我们开会", "en", "[en] 我们开会"},
      {"国家会议", "en", "country会议"},
      {"不要问你的国家能为你做什么", "en", "ask not what your country can do for you"},
      {"The Meeting", "zh", "the 会议"},
      {"Freedom and MEETING", "zh", "自由 and meeting"},
      {"Hello", "zh", "[zh] Hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(glossary_translate(c.text, c.code), c.expected) << c.text;
}

TEST(ChatRules, TheBudgetLeavesRoomForTheFixedTextAndNeverUnderflows) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t context, fixed, budget;
  };
  // At a context of 8192, fixed text of 100 lowers the budget from 5392 to 5292. The floor of 400
  // also holds when the fixed text exceeds the context, where a plain unsigned subtraction would
  // wrap to a huge number.
  const std::vector<Case> cases = {
      {8192, 100, 5292}, {4096, 2000, 400}, {8192, 0, 5392}, {0, 0, 400}, {1000, kMax, 400}, {kMax, 0, kMax / 135},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_budget(c.context, c.fixed), c.budget) << c.context << " " << c.fixed;
}

TEST(ChatRules, TheSpreadOrderReversesBits) {
  using Order = std::vector<std::size_t>;
  EXPECT_EQ(spread_order(0), Order{});
  EXPECT_EQ(spread_order(1), (Order{0}));
  EXPECT_EQ(spread_order(2), (Order{0, 1}));
  // Five positions need three bits, so this is the order of eight with 5, 6 and 7 left out.
  EXPECT_EQ(spread_order(5), (Order{0, 4, 2, 1, 3}));
  EXPECT_EQ(spread_order(8), (Order{0, 4, 2, 6, 1, 5, 3, 7}));
  const auto order = spread_order(1000);
  ASSERT_EQ(order.size(), 1000u);
  EXPECT_EQ(std::set<std::size_t>(order.begin(), order.end()).size(), 1000u);
}

TEST(ChatRules, TheSelectionTakesNeighboursWithinTheBudget) {
  using Positions = std::vector<std::size_t>;
  struct Case {
    const char* name;
    Positions ranking;
    std::vector<std::uint64_t> costs;
    std::uint64_t budget;
    Positions expected;
  };
  const std::vector<Case> cases = {
      {"a window of three", {2}, {10, 10, 10, 10, 10}, 100, {1, 2, 3}},
      {"the first line has no left neighbour", {0}, {10, 10, 10}, 100, {0, 1}},
      {"a line over the budget is skipped, a later one still fits", {1}, {5, 200, 5}, 20, {0, 2}},
      {"the walk stops once 90 percent is used", {0, 4}, {30, 30, 30, 30, 30, 30}, 60, {0, 1}},
      {"windows overlap without taking a line twice", {1, 2}, {10, 10, 10, 10}, 100, {0, 1, 2, 3}},
      {"spread ranking over five", {0, 4, 2, 1, 3}, {30, 30, 30, 30, 30}, 100, {0, 1, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_excerpts(c.ranking, c.costs, c.budget), c.expected) << c.name;
}

}  // namespace model_text_rules_test
}  // namespace orvix::summary
