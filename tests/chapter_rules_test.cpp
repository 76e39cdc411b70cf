// The pure rules behind chapters and prompts: terms, weights, lexical
// vectors, the two boundary rules, keyword titles, reading the model's title
// reply and packing lines into chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "chapters.hpp"
#include "db/segments.hpp"
#include "library_fixture.hpp"
#include "summary.hpp"
#include "util/unicode.hpp"

namespace orvix {
namespace chapter_rules_test {

using chapters::SegmentVector;
using chapters::TranscriptSegment;
using Strings = std::vector<std::string>;

// Segments starting every `step` ms, each lasting `length` ms.
std::vector<TranscriptSegment> timeline(std::size_t n, std::int64_t step, std::int64_t length) {
  std::vector<TranscriptSegment> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto start = static_cast<std::int64_t>(i) * step;
    out.push_back({"s" + std::to_string(i), start, start + length, "text", std::nullopt});
  }
  return out;
}

TEST(ChapterTerms, TheWordAndBigramRules) {
  struct Case {
    const char* text;
    Strings terms;
  };
  const std::vector<Case> cases = {
      {"don't", {}},                              // one word, and a stop word
      {"'quoted'", {"quoted"}},                   // apostrophes at the ends go
      {"Apple's budget", {"apple's", "budget"}},  // a possessive stays whole
      {"In 2024 we go", {}},                      // a year, then short words
      {"a1 b22 x2y", {"b22", "x2y"}},             // letters and digits: 3 characters make a term
      {"The Budget REVIEW", {"budget", "review"}},
      {"ÉCOLE straße", {"école", "straße"}},
      {"季度预算", {"季度", "度预", "预算"}},
      {"我们预算", {"们预", "预算"}},  // the leading stop bigram alone goes
      {"好 的", {}},                   // single ideographs between other characters
      {"预算abc", {"预算", "abc"}},    // the run ends at the first letter
      {"abc预算", {"abc", "预算"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chapters::terms(c.text), c.terms) << c.text;
}

TEST(ChapterTerms, WeightsAreInverseDocumentFrequencies) {
  const std::vector<chapters::Terms> documents = {
      {"budget", "common"}, {"common", "common"}, {"common"}, {"common", "review"}};
  const auto weights = chapters::idf_weights(documents);
  EXPECT_FLOAT_EQ(weights.at("budget"), std::log(5.0F));
  EXPECT_FLOAT_EQ(weights.at("review"), std::log(5.0F));
  EXPECT_FLOAT_EQ(weights.at("common"), std::log(2.0F));
  EXPECT_EQ(chapters::term_weight(weights, "absent"), 1.0F);
  EXPECT_TRUE(chapters::idf_weights({}).empty());
}

TEST(ChapterTerms, LexicalVectorsHashTermsIntoBuckets) {
  EXPECT_FALSE(chapters::lexical_vector({}, {}));
  // FNV-1a 64 of "budget" and of "a", masked to 10 bits.
  auto bucket = [](const std::string& term) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : term) hash = (hash ^ byte) * 0x100000001b3ULL;
    return static_cast<std::size_t>(hash & 1023U);
  };
  const auto vector = chapters::lexical_vector({"budget", "budget", "review"}, {{"budget", 0.5F}});
  ASSERT_TRUE(vector);
  ASSERT_EQ(vector->size(), 1024u);
  EXPECT_FLOAT_EQ((*vector)[bucket("budget")], 1.0F);  // each occurrence counts
  EXPECT_FLOAT_EQ((*vector)[bucket("review")], 1.0F);  // no weight: 1
  float total = 0.0F;
  for (float x : *vector) total += x;
  EXPECT_FLOAT_EQ(total, 2.0F);
}

TEST(ChapterBoundaries, TextTilingFindsTheTopicChange) {
  // Ten segments about one thing, then ten about another, one minute apart.
  auto segments = timeline(20, 60000, 55000);
  std::vector<SegmentVector> vectors;
  for (std::size_t i = 0; i < 20; ++i) vectors.push_back(i < 10 ? std::vector<float>{1, 0.1F} : std::vector<float>{0.1F, 1});
  EXPECT_EQ(chapters::texttiling_boundaries(segments, vectors, 3), std::vector<std::size_t>{10});

  // Equal vectors: every depth is 0.
  std::vector<SegmentVector> equal(4, std::vector<float>{1, 2, 3});
  EXPECT_TRUE(chapters::texttiling_boundaries(timeline(4, 60000, 50000), equal, 3).empty());
  // Fewer than four segments, or fewer than three gaps with a similarity.
  const std::vector<SegmentVector> three = {std::vector<float>{1, 0}, std::vector<float>{0, 1}, std::vector<float>{1, 0}};
  EXPECT_TRUE(chapters::texttiling_boundaries(timeline(3, 60000, 50000), three, 3).empty());
  std::vector<SegmentVector> sparse(20);
  sparse[0] = std::vector<float>{1, 0};
  sparse[19] = std::vector<float>{0, 1};
  EXPECT_TRUE(chapters::texttiling_boundaries(segments, sparse, 1).empty());
}

TEST(ChapterBoundaries, TextTilingKeepsChaptersLongAndFew) {
  // Thirty minutes in 60 segments whose topic flips every three segments:
  // many deep gaps, but at most five chapters of at least 108000 ms.
  auto segments = timeline(60, 30000, 30000);
  std::vector<SegmentVector> vectors;
  for (std::size_t i = 0; i < 60; ++i) {
    vectors.push_back((i / 3) % 2 == 0 ? std::vector<float>{1, 0, 0.05F} : std::vector<float>{0, 1, 0.05F});
  }
  const auto starts = chapters::texttiling_boundaries(segments, vectors, 1);
  ASSERT_FALSE(starts.empty());
  EXPECT_LE(starts.size(), 4u);
  std::vector<std::size_t> begins{0};
  begins.insert(begins.end(), starts.begin(), starts.end());
  for (std::size_t k = 0; k < begins.size(); ++k) {
    const std::size_t end = k + 1 < begins.size() ? begins[k + 1] : segments.size();
    EXPECT_GE(segments[end - 1].end_ms - segments[begins[k]].start_ms, 108000) << "chapter " << k;
  }

  // Two minutes: the shortest chapter is 20000 ms, so a change after 15 s is
  // not taken even though it is the deepest gap.
  auto short_talk = timeline(8, 15000, 15000);
  std::vector<SegmentVector> early_change = {std::vector<float>{1, 0}};
  for (int i = 1; i < 8; ++i) early_change.push_back(std::vector<float>{0, 1});
  EXPECT_TRUE(chapters::texttiling_boundaries(short_talk, early_change, 3).empty());
}

TEST(ChapterBoundaries, TheFixedRuleCutsEveryChunk) {
  struct Case {
    std::size_t n;
    std::int64_t step;
    std::int64_t chunk;  // the expected distance between boundaries
  };
  // 60 minutes: k = 7, chunk = 514285 ms; 4 minutes: chunk = 90000 ms.
  for (const Case& c : {Case{3601, 1000, 514285}, Case{241, 1000, 90000}}) {
    auto segments = timeline(c.n, c.step, 0);
    const auto starts = chapters::fixed_boundaries(segments);
    ASSERT_FALSE(starts.empty());
    std::int64_t previous = 0;
    for (auto b : starts) {
      // Segments start on whole seconds, so a boundary lands on the first
      // second at or past the chunk.
      const std::int64_t expected = previous + ((c.chunk + 999) / 1000) * 1000;
      EXPECT_EQ(segments[b].start_ms, expected);
      previous = segments[b].start_ms;
    }
  }
  EXPECT_TRUE(chapters::fixed_boundaries(timeline(1, 1000, 500)).empty());
}

TEST(KeywordTitles, FillersScoresAndCase) {
  struct Case {
    const char* text;
    const char* title;
  };
  const std::vector<Case> cases = {
      {"OKAY, so budget review today", "Budget review today"},
      {"nowhere budget plans", "Nowhere budget plans"},
      {"right. budget review", "Budget review"},
      {"就是季度预算讨论", "季度预算讨论"},
      // Two terms score 2/5, five terms 5/5.
      {"budget review. alpha bravo charlie delta echo.", "Alpha bravo charlie delta echo"},
      // Over 48 characters: 5/5 x 0.7 still beats 2/5.
      {"budget review. alpha bravo charlie delta echo foxtrot golf hotel kilo lima.",
       "Alpha bravo charlie delta echo foxtrot golf…"},
      // No sentence with two terms: the whole text, trimmed.
      {"  ok. yes.  ", "ok. yes"},
      {"ßtraße nice words", "SStraße nice words"},
  };
  for (const auto& c : cases) EXPECT_EQ(chapters::keyword_title(c.text, {}), c.title) << c.text;
}

TEST(KeywordTitles, LongTitlesAreCutAtTheirCutPoints) {
  // 60 Latin characters, the last space of the first 48 after byte 24.
  const std::string latin = "Quarterly budget review with the finance team, and hiring plans";
  ASSERT_GE(latin.size(), 60u);
  EXPECT_EQ(chapters::keyword_title(latin, {}), "Quarterly budget review with the finance team…");
  // Exactly 48 characters: unchanged.
  const std::string exact = "Quarterly budget review with the finance team ok";
  ASSERT_EQ(exact.size(), 48u);
  EXPECT_EQ(chapters::keyword_title(exact, {}), exact);
  // A long word: no space after byte 24, so the cut is at 48 characters.
  const std::string word = "Budget " + std::string(60, 'x');
  EXPECT_EQ(chapters::keyword_title(word, {}), "Budget " + std::string(41, 'x') + "…");

  // 30 ideographs with "，" at index 14.
  std::u32string cjk;
  for (int i = 0; i < 30; ++i) cjk.push_back(i == 14 ? U'，' : static_cast<char32_t>(0x4E00 + 100 + i));
  const std::string title = chapters::keyword_title(util::to_utf8(cjk), {});
  EXPECT_EQ(title, util::to_utf8(cjk.substr(0, 14)) + "…");
  // The comma at index 8 is not past the middle: the 20 characters stay.
  cjk[14] = 0x4E00 + 114;
  cjk[8] = U'，';
  EXPECT_EQ(chapters::keyword_title(util::to_utf8(cjk), {}), util::to_utf8(cjk.substr(0, 20)) + "…");
}

TEST(TitleReplies, LabelsFallbacksAndTheBlankReply) {
  struct Case {
    const char* reply;
    const char* title;
    const char* summary;
  };
  const std::vector<Case> cases = {
      {"**Title:** Budget review\n**Summary:** The team goes over the numbers.", "Budget review",
       "The team goes over the numbers."},
      {"标题：季度预算\n摘要：团队讨论了预算。", "季度预算", "团队讨论了预算。"},
      {"## Title: \"Hiring plans\"\r\nsummary: “Who joins next.”", "Hiring plans", "Who joins next."},
      {"Summary: The team goes over every number in the plan again", "Summary: The team goes over every number",
       "The team goes over every number in the plan again"},
      {"First line of the reply\nSecond line\nThird line", "First line of the reply", "Second line"},
      {"Title:\nTitle: Real title\nSummary: s", "Real title", "s"},  // an empty label value is filled later
  };
  for (const auto& c : cases) {
    auto parsed = chapters::parse_title_reply(c.reply, "fallback");
    EXPECT_EQ(parsed.title, c.title) << c.reply;
    EXPECT_EQ(parsed.summary, c.summary) << c.reply;
  }
  auto blank = chapters::parse_title_reply("\n  \n**\n", "Keyword title");
  EXPECT_EQ(blank.title, "Keyword title");
  EXPECT_EQ(blank.summary, "");
  // An unlabelled first line gives at most 40 characters.
  auto long_line = chapters::parse_title_reply(std::string(100, 'w'), "x");
  EXPECT_EQ(long_line.title, std::string(40, 'w'));
}

TEST(TitleReplies, TheInstructionIsTheFixedText) {
  EXPECT_EQ(chapters::kChapterInstruction.size(), 142u);
  EXPECT_TRUE(chapters::kChapterInstruction.ends_with("Summary: <one sentence>"));
}

TEST(PromptChunks, PackingCountsCharactersNotTheJoiningLineFeed) {
  struct Case {
    Strings texts;
    std::size_t max_chars;
    Strings chunks;
  };
  const Strings abc = {"aaa", "bbb", "ccc"};
  const std::vector<Case> cases = {
      {abc, 6, {"aaa\nbbb", "ccc"}},
      {abc, 5, {"aaa", "bbb", "ccc"}},
      {abc, 2, {"aaa", "bbb", "ccc"}},
      {{}, 10, {}},
      {{"ab", "", "cd"}, 10, {"ab\n\ncd"}},
      // Three characters of six bytes each side: characters are counted.
      {{"预算表", "预算表"}, 6, {"预算表\n预算表"}},
      {{"预算表", "预算表"}, 5, {"预算表", "预算表"}},
  };
  for (const auto& c : cases) EXPECT_EQ(summary::pack_chunks(c.texts, c.max_chars), c.chunks) << c.max_chars;
}

TEST(PromptChunks, LabelledLinesNameTheSpeaker) {
  const std::vector<summary::TranscriptLine> lines = {
      {0, std::string("Ann"), "  hello  "}, {1, std::nullopt, "no speaker"}, {2, std::string(""), "empty label"}};
  EXPECT_EQ(summary::labelled_lines(lines), (Strings{"[Ann] hello", "[Speaker] no speaker", "[] empty label"}));
}

TEST(PromptLines, TheQueryKeepsSpokenLinesAndFailsOnTheFirstUnreadableRow) {
  testing::Library lib;
  lib.add_asset("a1", "talk.m4a", false);
  lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-1', 'a1', 'Ann')");
  auto add = [&](const std::string& id, std::int64_t start, const std::string& kind,
                 const std::optional<std::string>& text, const std::optional<std::string>& speaker) {
    db::insert_segment(lib.conn, id, "a1", start, start + 500, kind, text, speaker);
  };
  add("c", 3000, "correct", std::string("fixed line"), std::string("spk-9"));
  add("u", 1000, "utterance", std::string(" hello "), std::string("spk-1"));
  add("s", 2000, "speech", std::string("no speaker"), std::nullopt);
  add("o", 500, "ocr", std::string("slide text"), std::nullopt);
  add("b", 600, "utterance", std::string("   "), std::string("spk-1"));
  add("n", 700, "utterance", std::nullopt, std::string("spk-1"));
  const auto lines = summary::transcript_lines(lib.conn, "a1");
  EXPECT_EQ(summary::labelled_lines(lines), (Strings{"[Ann] hello", "[Speaker] no speaker", "[Speaker] fixed line"}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, " hello ");
  EXPECT_EQ(lines[0].start_ms, 1000);
  // Each line carries the id of its own row.
  EXPECT_EQ(lines[0].segment_id, "u");
  EXPECT_EQ(lines[1].segment_id, "s");
  EXPECT_EQ(lines[2].segment_id, "c");

  struct Case {
    const char* set;
    const char* error;
  };
  for (const Case& c : {Case{"start_ms = 'soon'", "Invalid column type Text at index: 0, name: start_ms"},
                        Case{"start_ms = 1.5", "Invalid column type Real at index: 0, name: start_ms"},
                        Case{"text = CAST('blob words' AS BLOB)", "Invalid column type Blob at index: 2, name: text"}}) {
    lib.conn.exec(std::string("UPDATE segments SET ") + c.set + " WHERE id = 's'");
    try {
      summary::transcript_lines(lib.conn, "a1");
      ADD_FAILURE() << c.set << " gave no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    lib.conn.exec("UPDATE segments SET start_ms = 2000, text = 'no speaker' WHERE id = 's'");
  }
}

}  // namespace chapter_rules_test
}  // namespace orvix
