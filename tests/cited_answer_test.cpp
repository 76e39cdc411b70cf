// The cited-answer core: citation tags, sentences, negative answers, the
// composition of a model reply, tidying, and the reply language.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cited.hpp"
#include "summary.hpp"
#include "util/unicode.hpp"

namespace orvix {
namespace cited_answer_test {

using Numbers = std::vector<std::int64_t>;

// Parses at position 0 and also checks that the tag takes up the whole text. `end` counts
// characters, not bytes: "【3】" has seven bytes in UTF-8 but must end at 3. A text that is no tag
// gives nullopt, which differs from an empty list.
std::optional<Numbers> tag_numbers(const std::string& text) {
  auto chars = util::to_utf32(text);
  auto tag = cited::parse_citation_tag(chars, 0);
  if (!tag) return std::nullopt;
  EXPECT_EQ(tag->end, chars.size()) << text;
  return tag->numbers;
}

TEST(CitationTags, ParsesBothBracketFormsAndShortRanges) {
  struct Case {
    std::string text;
    std::optional<Numbers> numbers;
  };
  // Opening and closing brackets may be of different forms, and repeats stay, so "[ 2 , 2 ]" gives
  // 2 twice. A range of ten numbers is expanded while one of twenty is refused, as are backward
  // ranges and empty items. The twenty-digit number does not fit in 64 bits and must be refused,
  // not wrapped.
  const std::vector<Case> cases = {
      {"[1-3]", Numbers{1, 2, 3}},
      {"[2–4, 7]", Numbers{2, 3, 4, 7}},
      {"【3】", Numbers{3}},
      {"[3】", Numbers{3}},
      {"【3]", Numbers{3}},
      {"[1，2、3]", Numbers{1, 2, 3}},
      {"[ 2 , 2 ]", Numbers{2, 2}},
      {"[1-10]", Numbers{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"[1-20]", std::nullopt},
      {"[5-2]", std::nullopt},
      {"[a]", std::nullopt},
      {"[]", std::nullopt},
      {"[ ]", std::nullopt},
      {"[1,,2]", std::nullopt},
      {"[1-2-3]", std::nullopt},
      {"[99999999999999999999]", std::nullopt},
      {"[", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_numbers(c.text), c.numbers) << c.text;
}

TEST(CitationTags, InsideIsAtMostThirtyEightCharacters) {
  // Fills the inside with `inside - 1` spaces and one digit, so `at(38)` is 37 spaces and "1", or
  // 40 characters with the brackets. Do not pass 0: the subtraction is unsigned and would wrap.
  auto at = [](std::size_t inside) {
    return util::to_utf32("[" + std::string(inside - 1, ' ') + "1]");
  };
  EXPECT_TRUE(cited::parse_citation_tag(at(38), 0));
  EXPECT_FALSE(cited::parse_citation_tag(at(39), 0));
  // Here 41 characters stand between the brackets, so the text is not read as a tag and gives no
  // number.
  EXPECT_EQ(cited::strip_citations("x [" + std::string(40, ' ') + "1]").numbers, Numbers{});
}

TEST(CitedSentences, SplitAtEndMarksWithTheirTags) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  // In each case the pieces joined together give back the text, spaces included. Tags right after
  // an end mark stay with the sentence they follow, but "[x]" is no tag and goes to the next
  // piece. The dot in 3.5 does not split, and a text that ends with an end mark or its tags leaves
  // an empty last piece.
  const std::vector<Case> cases = {
      {"A [1]. B.", {"A [1].", " B.", ""}},
      {"A. [1] [2] B", {"A. [1] [2]", " B"}},
      {"Price is 3.5 dollars.", {"Price is 3.5 dollars.", ""}},
      {"no end mark", {"no end mark"}},
      {"", {""}},
      {"好的。真的吗？是！", {"好的。", "真的吗？", "是！", ""}},
      {"Why? [x] Because.", {"Why?", " [x] Because.", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(cited::split_sentences(c.text), c.pieces) << c.text;
}

TEST(CitedSentences, StripAndFilterTags) {
  // Taking out the tag would leave a space before the full stop, so that space goes as well.
  auto stripped = cited::strip_citations("Revenue rose 5% [2] .");
  EXPECT_EQ(stripped.text, "Revenue rose 5%.");
  EXPECT_EQ(stripped.numbers, Numbers{2});
  // Numbers are collected in reading order with repeats: [1] gives 1 and [1-2] gives 1 and 2. Runs
  // of spaces shrink to one, the space before the comma goes, and "[x]" stays as ordinary text.
  stripped = cited::strip_citations("  a [1][1-2]  b , c [x] ");
  EXPECT_EQ(stripped.text, "a b, c [x]");
  EXPECT_EQ(stripped.numbers, (Numbers{1, 1, 2}));

  auto keep_small = [](std::int64_t n) { return n <= 2; };
  // A tag is kept or dropped as a whole: "[2,3]" goes because 3 fails the test, although 2 passes.
  // Unlike stripping, filtering leaves the spaces as they were, so two remain between B and C.
  EXPECT_EQ(cited::filter_citations("A [1]  B [2,3] C【2】 [z]", keep_small), "A [1]  B  C【2】 [z]");
  EXPECT_TRUE(cited::has_alnum("… 5"));
  EXPECT_TRUE(cited::has_alnum("中"));
  EXPECT_FALSE(cited::has_alnum(" []. !"));
}

TEST(NegativeAnswers, ChineseRefusalAndSourceNegationForms) {
  struct Case {
    std::string text;
    bool negative;
  };
  // Only a statement that the source lacks something counts as negative. "There is no budget."
  // denies a fact about the world and is an ordinary answer. Case does not matter, and the plain
  // marker NOT_IN_RECORDINGS counts too.
  const std::vector<Case> cases = {
      {"录音里没有提到预算。", true},
      {"片段未说明时间", true},
      {"录音提到了预算。", false},
      {"The excerpts do not mention the budget.", true},
      {"NOT_IN_RECORDINGS", true},
      {"I couldn't find that.", true},
      {"This Cannot Be Determined.", true},
      {"no se menciona", true},
      {"記載されていません", true},
      {"The recording never says who.", true},
      {"None of this is in any transcript", true},
      {"The recording was made on Monday.", false},
      {"There is no budget.", false},
      {"The budget was cut to 50 million.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cited::is_negative_answer(c.text), c.negative) << c.text;
}

// There are two wordings here, and the question picks between them: Chinese gets the Chinese one,
// while the Spanish question falls back to English.
TEST(NegativeAnswers, NotFoundMessageFollowsTheQuestionLanguage) {
  EXPECT_EQ(cited::not_found_message("预算削减了多少？"), "你的录音里没有找到能回答这个问题的内容。");
  EXPECT_EQ(cited::not_found_message("How much was the budget cut?"),
            "I couldn't find anything in your recordings that answers this.");
  EXPECT_EQ(cited::not_found_message("¿Cuánto se recortó el presupuesto?"),
            "I couldn't find anything in your recordings that answers this.");
}

TEST(NegativeAnswers, OpeningAndAnyLineWalks) {
  struct Case {
    std::string answer;
    bool opens, any;
  };
  // The first two cases hold the same sentences in a different order: both have a negative line,
  // but only the second opens with one. Tags and asterisks before the first words are skipped, and
  // a reply of tags and punctuation alone is negative in neither sense.
  const std::vector<Case> cases = {
      {"It rained [1]. The excerpts do not mention snow.", false, true},
      {"The excerpts do not mention snow. It rained [1].", true, true},
      {"[1][2] .", false, false},
      {"[1] **NOT_IN_RECORDINGS**", true, true},
      {"It rained [1].\n\nThe recordings never say when [2].", false, true},
      {"It rained [1].", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cited::opens_negative(c.answer), c.opens) << c.answer;
    EXPECT_EQ(cited::has_negative_line(c.answer), c.any) << c.answer;
  }
}

// Builds the JSON expected for one sentence. The mark is added only when given, and the comparison
// is exact, so a sentence recorded without one must not carry any mark at all.
nlohmann::json record(const std::string& text, std::vector<std::uint64_t> cites, const char* mark = nullptr) {
  nlohmann::json r = {{"text", text}, {"cites", cites}};
  if (mark) r[mark] = true;
  return r;
}

TEST(ComposeAnswer, MarksSentencesByTheirSupport) {
  // The first sentence has its own tag. The second has none but shares the line, so it takes over
  // {1} and is marked "inferred". The third stands on a new line with no tag to borrow and becomes
  // "unsupported". Spaces around the reply go, while the line break inside it stays.
  auto composed = cited::compose_answer("  Costs fell [1]. They fell sharply.\nPrices held.  ", {1}, {}, "q");
  EXPECT_TRUE(composed.grounded);
  EXPECT_EQ(composed.answer, "Costs fell [1]. They fell sharply.\nPrices held.");
  EXPECT_EQ(composed.sentences, nlohmann::json::array({record("Costs fell.", {1}),
                                                       record("They fell sharply.", {1}, "inferred"),
                                                       record("Prices held.", {}, "unsupported")}));
  EXPECT_EQ(composed.cited, (std::vector<std::uint64_t>{1}));

  // Support can also come from later on the same line: C has no tag and takes {3, 1} from D. The
  // sentence about what the excerpts lack is a "gap", and the heading line "Steps:" has neither
  // sources nor mark. `cited` lists each number once by first use, hence 2, 1, 3.
  composed = cited::compose_answer("A [2]. B [1][2].\nThe excerpts do not say why.\nSteps:\nC. D [3] [1].", {1, 2, 3},
                                   {}, "q");
  EXPECT_EQ(composed.sentences, nlohmann::json::array({record("A.", {2}), record("B.", {1, 2}),
                                                       record("The excerpts do not say why.", {}, "gap"),
                                                       record("Steps:", {}), record("C.", {3, 1}, "inferred"),
                                                       record("D.", {3, 1})}));
  EXPECT_EQ(composed.cited, (std::vector<std::uint64_t>{2, 1, 3}));
}

TEST(ComposeAnswer, LoneTagsJoinThePreviousSentence) {
  // A tag before the first sentence has nothing to its left and goes to the sentence that follows.
  // The [2] alone on its line goes back to "It moved.", giving {4, 2}.
  auto composed = cited::compose_answer("[4] It moved.\n[2]\nIt stayed. [3]", {2, 3, 4}, {}, "q");
  EXPECT_EQ(composed.sentences,
            nlohmann::json::array({record("It moved.", {4, 2}), record("It stayed.", {3})}));
}

TEST(ComposeAnswer, NotFoundCases) {
  struct Case {
    std::string reply;
    Numbers valid, fallback;
  };
  // Each reply fails for its own reason: a source outside the valid list with no fallback, a
  // negative opening that outweighs a later good citation, the marker anywhere in the text, and no
  // words at all. A fallback list does not rescue the marker or a reply without words.
  const std::vector<Case> cases = {
      {"Sales grew [3].", {1, 2}, {}},
      {"The excerpts do not mention the budget. It grew [1].", {1}, {}},
      {"NOT_IN_RECORDINGS", {1}, {2}},
      {"**NOT_IN_RECORDINGS**", {1}, {}},
      {"It grew. NOT_IN_RECORDINGS", {1}, {1}},
      {"", {1}, {1}},
      {"[1]", {1}, {1}},
  };
  for (const auto& c : cases) {
    auto composed = cited::compose_answer(c.reply, c.valid, c.fallback, "What happened?");
    EXPECT_FALSE(composed.grounded) << c.reply;
    EXPECT_EQ(composed.answer, "I couldn't find anything in your recordings that answers this.") << c.reply;
    EXPECT_TRUE(composed.sentences.empty());
    EXPECT_TRUE(composed.cited.empty());
  }
  EXPECT_EQ(cited::compose_answer("NOT_IN_RECORDINGS", {1}, {}, "预算是多少").answer,
            "你的录音里没有找到能回答这个问题的内容。");
}

TEST(ComposeAnswer, UncitedAnswerIsAttributedToTheFallback) {
  // Source 9 is not valid, so its tag is removed and the reply counts as uncited. The fallback
  // list is then attached as given, repeats included, and the sentence is only "inferred". The gap
  // sentence gets no source. The answer keeps the space the tag left behind, while the sentence
  // record is cleaned.
  auto composed = cited::compose_answer("It grew [9]. Nobody knows why, the recordings don't say.", {1, 2, 4}, {4, 2, 4},
                                        "q");
  EXPECT_TRUE(composed.grounded);
  EXPECT_EQ(composed.answer, "It grew . Nobody knows why, the recordings don't say.");
  EXPECT_EQ(composed.sentences,
            nlohmann::json::array({record("It grew.", {4, 2, 4}, "inferred"),
                                   record("Nobody knows why, the recordings don't say.", {}, "gap")}));
  EXPECT_EQ(composed.cited, (std::vector<std::uint64_t>{4, 2, 4}));
}

TEST(TidyAnswer, RemovesMarkupLeadInsAndTagLines) {
  struct Case {
    std::string text;
    bool drop_unfinished;
    std::string tidied;
  };
  // Once a lead-in is cut, the next word gets a capital. Lines of tags alone move up to the
  // sentence before without repeats, so [2][3] and [3][5] become [2][3][5], but they are dropped
  // when that sentence already has its own tag. With `drop_unfinished` the text ends after the
  // last full sentence and its tags; if there is none, everything stays.
  const std::vector<Case> cases = {
      {"Based on the excerpts, the meeting moved to Friday [1].", false, "The meeting moved to Friday [1]."},
      {"**Based on the excerpts**, the meeting moved to Friday [1].", false, "The meeting moved to Friday [1]."},
      {"  根据录音内容，会议改到周五[1]。", false, "会议改到周五[1]。"},
      {"According to the recordings:", false, ""},
      {"## Answer  \r\nIt rained.\n[2][3]\n[3][5]", false, "Answer\nIt rained. [2][3][5]"},
      {"It rained [1].\n[2][3]", false, "It rained [1]."},
      {"It rained. Then the", true, "It rained."},
      {"It rained [1]. Then the", true, "It rained [1]."},
      {"It rained.[1][2] Then", true, "It rained.[1][2]"},
      {"no end mark at all", true, "no end mark at all"},
      {"Complete. Sentence.", true, "Complete. Sentence."},
      {"It rained. Then the", false, "It rained. Then the"},
  };
  for (const auto& c : cases) EXPECT_EQ(cited::tidy_answer(c.text, c.drop_unfinished), c.tidied) << c.text;
}

TEST(ReplyLanguage, RequestedCodesAndDetection) {
  struct Case {
    std::string text;
    std::optional<std::string> requested;
    std::string name;
  };
  // An empty or "auto" request in any case means detection. An unknown code is still a request, so
  // it gives the neutral wording, and " en" is not trimmed. Detection weighs shares: three kana
  // beside 13 Han letters make Japanese, but one beside 39 does not. "el perro" is too little for
  // Spanish, while a small ñ is enough and a capital one is not.
  const std::vector<Case> cases = {
      {"", std::nullopt, "English"},
      {"123 !!", std::nullopt, "English"},
      {"你好", std::string("AUTO"), "Simplified Chinese"},
      {"你好", std::string("Auto"), "Simplified Chinese"},
      {"你好", std::string(""), "Simplified Chinese"},
      {"你好", std::string("EN"), "English"},
      {"x", std::string("zh-CN"), "Simplified Chinese"},
      {"x", std::string("zh-Hans"), "Simplified Chinese"},
      {"x", std::string("zh-TW"), "Traditional Chinese"},
      {"x", std::string("zh-Hant"), "Traditional Chinese"},
      {"x", std::string("zh-hk"), "the requested language"},
      {"x", std::string("english"), "the requested language"},
      {"x", std::string(" en"), "the requested language"},
      {"今天开会讨论预算的问题了吗", std::nullopt, "Simplified Chinese"},
      {"今天开会讨论预算的问题了吗ですね", std::nullopt, "Japanese"},
      {"今天开会讨论预算的问题了吗今天开会讨论预算的问题了吗今天开会讨论预算的问题了吗ね", std::nullopt,
       "Simplified Chinese"},
      {"안녕하세요", std::nullopt, "Korean"},
      {"Привет мир", std::nullopt, "Russian"},
      {"el perro de la casa y el gato", std::nullopt, "Spanish"},
      {"el perro", std::nullopt, "English"},
      {"el niño", std::nullopt, "Spanish"},
      {"EL NIÑO", std::nullopt, "English"},
      {"que que com", std::nullopt, "Portuguese"},
      {"what did the team say about it", std::nullopt, "English"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary::output_language_name(c.text, c.requested), "Write the output in " + c.name + ".") << c.text;
  }
  // 29 Han letters among 100 stay below the 30 % share and fall through to the word lists.
  std::string mixed = std::string(71, 'a');
  for (int i = 0; i < 29; ++i) mixed += "中";
  EXPECT_EQ(summary::output_language_name(mixed), "Write the output in English.");
  // Exactly 30 of 100 letters is enough, so the limit is inclusive. Letters are counted, not
  // bytes: at three bytes each, the 29 Han letters above would already make up more than half of
  // the text.
  mixed = std::string(70, 'a');
  for (int i = 0; i < 30; ++i) mixed += "中";
  EXPECT_EQ(summary::output_language_name(mixed), "Write the output in Simplified Chinese.");
}

}  // namespace cited_answer_test
}  // namespace orvix
