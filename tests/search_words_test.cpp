// The word rules of lexical search, the hit helpers and the question-word
// test, as pure functions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cited.hpp"
#include "search.hpp"

namespace orvix {
namespace search_words_test {

using json = nlohmann::json;

TEST(SearchWords, FullTextExpressionOfQueries) {
  struct Case {
    const char* query;
    const char* match;
  };
  // Words are trimmed, filtered, quoted and joined with OR. In 会议的预算 the particle 的 drops out and
  // the uncut piece follows its words. Spellings that differ in case stay separate terms. A single
  // Chinese character alone gets the prefix star, but two such characters side by side do not.
  const Case cases[] = {
      {"Where is the café's budget?", R"("café's"* OR "budget"*)"},
      {"a", R"("a")"},
      {"budget", R"("budget"*)"},
      {"猫", R"("猫"*)"},
      {"猫 狗", R"("猫" OR "狗")"},
      // Nothing passes the filters, so every word stays.
      {"the and of", R"("the"* OR "and"* OR "of")"},
      {"how much", R"("how"* OR "much"*)"},
      // An inner quote is doubled inside one phrase; quotes at the ends go
      // with the other punctuation.
      {R"(ab"cd)", R"("ab""cd"*)"},
      {R"("quoted" «word»!)", R"("quoted"* OR "word"*)"},
      // Operators the user types are searched as words.
      {"NEAR(x) budget* -y", R"("NEAR(x"* OR "budget"*)"},
      {"x budget", R"("budget"*)"},
      {"  Budget   BUDGET budget ", R"("Budget"* OR "BUDGET"* OR "budget"*)"},
      {"会议的预算", R"("会议"* OR "预算"* OR "会议的预算"*)"},
      {"预算 x", R"("预算"*)"},
  };
  for (const auto& c : cases) {
    auto match = search::build_fts_match(c.query);
    // Stops the test here, because the next line reads the optional and must not do so when it is
    // empty.
    ASSERT_TRUE(match.has_value()) << c.query;
    EXPECT_EQ(*match, c.match) << c.query;
  }
  // With no word left there is no expression at all, which callers must tell apart from an empty
  // string.
  for (const char* empty : {"", "   ", "!!!", "«» … ??"}) {
    EXPECT_FALSE(search::build_fts_match(empty).has_value()) << empty;
    EXPECT_TRUE(search::query_terms(empty).empty()) << empty;
  }
}

TEST(SearchWords, TokensCutChineseBeforeTheWholePiece) {
  // Tokens keep their punctuation, case and repeats. The words cut from a Chinese piece come
  // first, then the piece as a whole.
  EXPECT_EQ(search::query_tokens(" 会议的预算 Budget? budget? "),
            (std::vector<std::string>{"会议", "的", "预算", "会议的预算", "Budget?", "budget?"}));
  // Terms are the filtered form of tokens: the question words go, and so does the question mark
  // after 预算.
  EXPECT_EQ(search::query_terms("what did they say about 预算?"), (std::vector<std::string>{"say", "预算"}));
  EXPECT_TRUE(search::is_topic_term("budget"));
  // "Which" and "MUCH" show that the filter ignores case.
  for (const char* word : {"Which", "们", "我们", "什么时候", "会不会", "MUCH"}) {
    EXPECT_FALSE(search::is_topic_term(word)) << word;
  }
}

TEST(SearchWords, TrimTokenAndPrefixTerms) {
  EXPECT_EQ(search::trim_token("«word»!"), "word");
  EXPECT_EQ(search::trim_token("!!!"), "");
  // Trimming works on the two ends, so the hyphen inside the word stays.
  EXPECT_EQ(search::trim_token("-well-known-"), "well-known");
  EXPECT_EQ(search::trim_token("(预算)"), "预算");
  // Longer words lose part of their ending: 5 letters keep 4, 7 keep 5 and 10 keep 8, while 3 stay
  // whole. The cut comes before an inner quote is removed: ab"def becomes ab"d and then abd,
  // whereas removing the quote first would leave abdef and give abde. The four Chinese characters
  // stay whole.
  const std::pair<const char*, const char*> prefixes[] = {
      {"abc", R"("abc"*)"},         {"abcde", R"("abcd"*)"},       {"abcdefg", R"("abcde"*)"},
      {"abcdefghij", R"("abcdefgh"*)"}, {R"(ab"def)", R"("abd"*)"}, {"会议室里", R"("会议室里"*)"},
      {"", R"(""*)"},
  };
  for (const auto& [word, term] : prefixes) EXPECT_EQ(search::fts_prefix_term(word), term) << word;
  // The list form keeps the order of its words: "went" has four letters and stays, "going" has
  // five and loses one.
  EXPECT_EQ(search::fts_prefix_terms({"went", "going"}), (std::vector<std::string>{R"("went"*)", R"("goin"*)"}));
}

TEST(SearchWords, AlnumCountAndDocumentNames) {
  EXPECT_EQ(search::alnum_count("…"), 0u);
  EXPECT_EQ(search::alnum_count("ab12-"), 4u);
  EXPECT_EQ(search::alnum_count("预算2024"), 6u);
  // Characters are counted, not bytes. The accented letter counts once, the fraction sign counts
  // too and the space does not, which makes 5.
  EXPECT_EQ(search::alnum_count("Café ½"), 5u);
  // The part after the last dot decides, in either case. A name without a dot is compared as a
  // whole, so "pdf" passes and "notes" does not, and a.pdf.mov fails on its final extension.
  for (const char* name : {"notes.PDF", "a.b.txt", "read.markdown", "pdf", "x.Docx"}) {
    EXPECT_TRUE(search::is_document_path(name)) << name;
  }
  for (const char* name : {"clip.mp4", "notes", "report.", "", "a.pdf.mov"}) {
    EXPECT_FALSE(search::is_document_path(name)) << name;
  }
}

TEST(SearchWords, CoverageFoldsCaseAndAccentsAndWantsWordStarts) {
  EXPECT_EQ(search::fold_case("ÉCOLE Straße Ångström ŽŮČ İ"), "ecole strasse angstrom zuc i\xCC\x87");
  const std::vector<std::string> terms = {"café", "budget", "预算"};
  struct Case {
    const char* text;
    std::int64_t covered;
  };
  // In the first row CAFE matches the folded café and Budgeting starts with budget, which gives 2.
  // In the second, budget stands inside nobudget and does not count, so Café alone gives 1. In the
  // last row the hyphen and the slash separate words, so all three terms count.
  const Case cases[] = {
      {"The CAFE spent its Budgeting money", 2},  // an ASCII word may be a prefix of a word
      {"nobudget here, Café", 1},                 // but must start one
      {"本季度预算很紧 (budget)", 2},             // other terms may stand anywhere
      {"nothing at all", 1},                      // never below 1
      {"café-budget/预算", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(search::count_matches(c.text, terms), c.covered) << c.text;
}

json hits_with_coverage(std::initializer_list<json> covered) {
  json hits = json::array();
  int i = 0;
  for (const auto& c : covered) {
    // The id is the position in the input, so a ranked list shows where each hit came from. A null
    // count leaves the key out.
    json hit = {{"id", i++}};
    if (!c.is_null()) hit["termsCovered"] = c;
    hits.push_back(hit);
  }
  return hits;
}

std::vector<int> ids(const json& hits) {
  std::vector<int> out;
  for (const auto& hit : hits) out.push_back(hit["id"].get<int>());
  return out;
}

TEST(SearchHits, CoverageRankingIsStableAndMarksPartialMatches) {
  // Missing, negative or non-integer counts count as 1.
  auto hits = hits_with_coverage({1, 2, nullptr, 2, -3, 1.5, 3});
  search::rank_by_coverage(hits, 3);
  // Hit 6 covers three terms, hits 1 and 3 cover two, and the rest count as one. Hits of equal
  // coverage keep their input order.
  EXPECT_EQ(ids(hits), (std::vector<int>{6, 1, 3, 0, 2, 4, 5}));
  for (const auto& hit : hits) {
    // True for counts of 2 and 3, so the next line expects the flag exactly where this is false. A
    // missing count reads as null and matches neither.
    bool partial = hit.value("termsCovered", json()) == json(2) || hit.value("termsCovered", json()) == json(3);
    EXPECT_EQ(hit.contains("partialMatch"), !partial) << hit;  // 3 × 2 is not below 2 × 3
  }

  auto two = hits_with_coverage({1, 2});
  search::rank_by_coverage(two, 2);
  // Ranking has moved the hit that covers two terms to the front.
  EXPECT_EQ(two[0].contains("partialMatch"), false);
  EXPECT_EQ(two[1]["partialMatch"], true);  // 3 × 1 < 2 × 2

  auto one = hits_with_coverage({1});
  search::rank_by_coverage(one, 1);
  // For a query of one term, 3 × 1 is not below 2 × 1, so a hit cannot be partial.
  EXPECT_FALSE(one[0].contains("partialMatch"));
  // Three times this count no longer fits a signed 64-bit integer; the comparison must still find
  // the hit complete.
  auto huge = hits_with_coverage({json(std::int64_t{1} << 62)});
  search::rank_by_coverage(huge, 2);
  EXPECT_FALSE(huge[0].contains("partialMatch"));
}

TEST(SearchHits, LabelsAndPredicates) {
  // "document_body" is labelled Document, whereas "document", "body" and "paragraph" give Correct.
  // A missing kind gives Speech.
  const std::pair<std::optional<std::string_view>, const char*> labels[] = {
      {"ocr", "OCR"},         {"vlm", "Visual"},        {"camera", "Visual"},      {"visual", "Visual"},
      {"keyword", "Keywords"}, {"keywords", "Keywords"}, {"document_body", "Document"}, {"document", "Correct"},
      {"body", "Correct"},    {"paragraph", "Correct"}, {"utterance", "Speech"},   {"correct", "Speech"},
      {std::nullopt, "Speech"},
  };
  for (const auto& [kind, label] : labels) {
    EXPECT_EQ(search::modality_label("transcript", kind), label) << kind.value_or("<none>");
  }
  // The kind of the hit wins over the kind of the segment.
  EXPECT_EQ(search::modality_label("filename", "ocr"), "AssetName");

  EXPECT_EQ(search::truncate_chars("预算很紧", 4), "预算很紧");
  // The limit counts characters, each of these being three bytes, and the ellipsis appears only
  // when something was cut.
  EXPECT_EQ(search::truncate_chars("预算很紧", 2), "预算…");
  EXPECT_EQ(search::truncate_chars("", 0), "");

  EXPECT_TRUE(search::is_visual_hit({{"source", "visual"}}));
  EXPECT_TRUE(search::is_visual_hit({{"kind", "visual"}}));
  // Unlike `is_frame_hit`, this test does not look at segKind. A value that is not an object gives
  // false, not an exception.
  EXPECT_FALSE(search::is_visual_hit({{"kind", "transcript"}, {"segKind", "visual"}}));
  EXPECT_FALSE(search::is_visual_hit(json::array()));

  EXPECT_TRUE(search::is_frame_hit({{"segKind", "vlm"}}));
  EXPECT_TRUE(search::is_frame_hit({{"segKind", "visual"}, {"segmentId", "x"}}));
  // A segKind string decides before the id does. The next case has a number there, so the id
  // prefix is used instead.
  EXPECT_FALSE(search::is_frame_hit({{"segKind", "utterance"}, {"segmentId", "vlm-1"}}));
  EXPECT_TRUE(search::is_frame_hit({{"segKind", 3}, {"segmentId", "vlm-1"}}));
  EXPECT_TRUE(search::is_frame_hit({{"segmentId", "siglip-kf-a-1"}}));
  // The prefix includes its closing hyphen, so the bare "vlm" and "siglip-kf" do not count.
  EXPECT_FALSE(search::is_frame_hit({{"segmentId", "vlm"}}));
  EXPECT_FALSE(search::is_frame_hit({{"segmentId", "siglip-kf"}}));
  EXPECT_FALSE(search::is_frame_hit({{"segmentId", nullptr}}));
}

TEST(CitedWords, QuestionWords) {
  for (const char* word : {"会不会", "这个", "那天", "多少钱", "什么时候", "哪家", "我们", "会议上", "much", "due",
                           "between"}) {
    EXPECT_TRUE(cited::is_question_word(word)) << word;
  }
  // Case matters here: "Much" is no question word although "much" is, while `is_topic_term`
  // rejects "MUCH" as well.
  for (const char* word : {"会议", "预算", "这样子", "what", "the", "meeting", "Much", ""}) {
    EXPECT_FALSE(cited::is_question_word(word)) << word;
  }
}

TEST(SearchExcerpt, DocumentPassageAroundTheFirstQueryWord) {
  std::string before(100, 'a');
  std::string passage = before + " budget  line\n" + std::string(200, 'b');
  auto excerpt = search::document_excerpt(passage, "Budget");
  // 60 characters before the anchor, 120 from it, white space collapsed.
  EXPECT_EQ(excerpt, "…" + std::string(59, 'a') + " budget line " + std::string(120 - 13, 'b') + "…");

  std::string plain(150, 'x');
  // Without a match the excerpt is the first 120 characters; a shorter text comes back whole and
  // without an ellipsis.
  EXPECT_EQ(search::document_excerpt(plain, "absent"), std::string(120, 'x') + "…");
  EXPECT_EQ(search::document_excerpt("short  text\there", "absent"), "short text here");

  // Chinese words are also found by their two-character windows.
  std::string zh;
  for (int i = 0; i < 100; ++i) zh += "文";
  zh += "今年预算很紧";
  // The query as a whole does not occur, but its window 年预 does, at character 101. Sixty
  // characters back is 41, so 59 filler characters and 今 come before it. Offsets are multiplied by
  // 3 because each character takes three bytes in UTF-8. The text ends inside the window, hence no
  // closing ellipsis.
  EXPECT_EQ(search::document_excerpt(zh, "明年预算"), "…" + zh.substr(41 * 3, 59 * 3) + "今年预算很紧");
}

}  // namespace search_words_test
}  // namespace orvix
