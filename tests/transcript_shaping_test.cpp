// Transcript rows from recogniser pieces: sentence splitting, time shares and
// the filters for lines recognisers invent on silence.
#include <gtest/gtest.h>

#include "tasks/utterances.hpp"

namespace orvix {
namespace transcript_shaping_test {

using Transcript = providers::AsrTranscript;
using tasks::SegmentWrite;

struct SplitCase {
  std::string text;
  std::vector<std::string> sentences;
};

// A full stop ends a sentence before a blank, a quote, a bracket or a Chinese character, but not
// before a Latin letter, a digit or another dot. Known abbreviations and single-letter initials,
// accented ones included, do not end one. Capitals are not needed: "he sat down." starts a
// sentence too.
TEST(SentenceSplit, EndsSentencesWhereAReaderWould) {
  // The cut comes right after the mark, so a closing quote or bracket opens the next sentence, and
  // in "Really?!" the "!" stands alone. A run of dots stays together.
  const std::vector<SplitCase> cases = {
      {"Mr. Smith arrived. He sat down.", {"Mr. Smith arrived.", "He sat down."}},
      {"mr. smith arrived. he sat down.", {"mr. smith arrived.", "he sat down."}},
      {"Pi is 3.14 today. Yes", {"Pi is 3.14 today.", "Yes"}},
      {"J. Smith wrote it. Then left.", {"J. Smith wrote it.", "Then left."}},
      {"Dr. No etc. and Prof. X approx. done.", {"Dr. No etc. and Prof. X approx. done."}},
      {"你好。我们走吧", {"你好。", "我们走吧"}},
      {"Done.好的", {"Done.", "好的"}},
      {"He said \"go.\" Then went.", {"He said \"go.", "\" Then went."}},
      {"Really?! Yes!", {"Really?", "!", "Yes!"}},
      {"a.b.c end", {"a.b.c end"}},
      {"(see 3.) next", {"(see 3.", ") next"}},
      {"Wait... what", {"Wait...", "what"}},
      {"  leading and trailing  ", {"leading and trailing"}},
      {"Élan. Über alles.", {"Élan.", "Über alles."}},
      {"É. Martin came.", {"É. Martin came."}},
  };
  for (const auto& c : cases) EXPECT_EQ(tasks::split_sentences(c.text), c.sentences) << c.text;
}

// The lengths are 12, 12 and 4, 28 in all. 12/28 of 10000 ms is 4285.7, rounded down to 4285 for
// each long sentence, so the second ends at 8570. The last one takes what is left up to 10000,
// which absorbs the rounding.
TEST(TimeShare, SharesBySentenceLengthAndEndsAtTheRowEnd) {
  std::vector<std::string> three = {std::string(12, 'a'), std::string(12, 'b'), std::string(4, 'c')};
  using Times = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(tasks::share_time(three, 0, 10000), (Times{{0, 4285}, {4285, 8570}, {8570, 10000}}));
  // A row too short to share still gives every sentence at least 1 ms.
  EXPECT_EQ(tasks::share_time(three, 5, 5), (Times{{5, 6}, {6, 7}, {7, 8}}));
  // Half of 1 ms rounds down to 0 and is raised to 1, so the last sentence ends at 102, past the
  // row's own end of 101.
  EXPECT_EQ(tasks::share_time({"x", "y"}, 100, 101), (Times{{100, 101}, {101, 102}}));
}

Transcript timed(std::vector<providers::AsrSegment> pieces) {
  Transcript t;
  // The text has to be joined before the pieces are moved away below.
  for (const auto& p : pieces) t.text += p.text;
  t.segments = std::move(pieces);
  t.engine = "test";
  return t;
}

// Time is shared inside each piece, not over the whole transcript: the second piece keeps its
// 12000 to 13000, and the gap before it stays. The duration of 20000 has no effect on timed
// pieces.
TEST(BuildUtterances, OneRowPerSentenceWithItsShare) {
  auto rows = tasks::build_utterances(
      timed({{0, 10000, "Aaaaaaaaaaa. Bbbbbbbbbbb? Ccc!"}, {12000, 13000, "  single piece  "}}), 20000);
  std::vector<SegmentWrite> expected = {
      {"Aaaaaaaaaaa.", std::nullopt, std::nullopt, "utterance", 0, 4285},
      {"Bbbbbbbbbbb?", std::nullopt, std::nullopt, "utterance", 4285, 8570},
      {"Ccc!", std::nullopt, std::nullopt, "utterance", 8570, 10000},
      // One sentence keeps its text untrimmed.
      {"  single piece  ", std::nullopt, std::nullopt, "utterance", 12000, 13000},
  };
  EXPECT_EQ(rows, expected);
}

// Without timed pieces the whole text is treated as one row from 0 to the duration.
TEST(BuildUtterances, UntimedTranscriptSpansTheDuration) {
  Transcript whole;
  whole.text = "First one. Second one.";
  auto with_duration = tasks::build_utterances(whole, 9000);
  ASSERT_EQ(with_duration.size(), 2u);
  EXPECT_EQ(with_duration[0].start_ms, 0);
  EXPECT_EQ(with_duration[1].end_ms, 9000);

  // An unknown duration and a duration of 0 both give a row that ends at 1, so it is never empty
  // in time.
  whole.text = "just words";
  auto without = tasks::build_utterances(whole, std::nullopt);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(std::make_pair(without[0].start_ms, without[0].end_ms), std::make_pair(std::int64_t{0}, std::int64_t{1}));

  auto zero = tasks::build_utterances(whole, 0);
  EXPECT_EQ(zero[0].end_ms, 1);

  // Blank text still gives one row, with its blanks kept.
  whole.text = "   ";
  auto blank = tasks::build_utterances(whole, 500);
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].text, "   ");
}

// The filters see single sentences, after the split. The credit therefore goes alone, and the real
// words in front of it, from the same piece, are kept.
TEST(BuildUtterances, DropsHallucinatedSentences) {
  auto rows = tasks::build_utterances(timed({{0, 2000, "Fuck."}, {3000, 9000, "Real words here. 请不吝点赞 订阅"}}),
                                      std::nullopt);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "Real words here.");
}

struct ProfanityCase {
  std::string text;
  std::int64_t ms;
  bool dropped;
};

// A line is dropped only if several things hold together: at most four words, at least one of them
// swearing, the others fillers, and a short time. 3000 ms still counts as short, 3500 ms does not.
// Six swear words in a row are kept because of their number.
TEST(ShortProfanity, OnlyShortLinesOfSwearingAndFillers) {
  const std::vector<ProfanityCase> cases = {
      {"fuck", 800, true},
      {"fuck", 3000, true},
      {"fuck", 3500, false},
      {"Oh my God", 800, false},           // fillers alone
      {"oh my god fuck", 800, true},       // four words, one profanity
      {"'Fucking' shit!", 200, true},      // apostrophes trimmed, case ignored
      {"well fuck this man right", 800, false},  // five words
      {"fuck fuck fuck fuck fuck fuck", 800, false},
      {"fuck the food", 800, false},       // a word that is neither
      {"fück", 800, false},                // an accented letter
      {"shit ç", 800, false},
      {"", 100, false},
      {"123 !!", 100, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tasks::is_short_profanity(c.text, c.ms), c.dropped) << c.text << " " << c.ms;
}

// The known phrases are found with or without other text around them, and blanks between their
// parts do not prevent a match.
TEST(SubtitleCredit, CreditLinesAnywhereInTheLine) {
  const std::vector<std::string> credits = {
      "明镜与点点",
      "谢谢 明镜 需要您的 支持 再见",
      "请不吝点赞",
      "点赞 订阅 转发 打赏",
      "字幕由Amara.org社区提供",
      "Amara.org 社区",
      "Subtitles by the Amara.org community",
      "Transcribed by ESOTERIC",
      "字幕志愿者 李",
      "中文字幕志愿者",
      "優優獨播劇場",
      "YoYo Television Series Exclusive",
      "ご視聴ありがとうございました",
  };
  for (const auto& line : credits) EXPECT_TRUE(tasks::is_subtitle_credit(line)) << line;
  // Near misses: talk about subtitles, or "transcribed by" with an ordinary word after it, is not
  // enough to make a credit.
  for (const std::string line : {"we talked about subtitles", "明天见", "", "transcribed by hand"}) {
    EXPECT_FALSE(tasks::is_subtitle_credit(line)) << line;
  }
}

// Both filters apply here. The credit goes although it lasts 59 seconds, as length matters only
// for swearing, and "damn" goes at 400 ms. The input rows are compared afterwards, so the call
// must leave them unchanged.
TEST(DropHallucinatedLines, KeepsOrderAndRowsWithoutText) {
  std::vector<SegmentWrite> rows = {
      {"hello there", std::nullopt, std::nullopt, "utterance", 0, 1000},
      {"明镜需要您的支持", std::nullopt, std::nullopt, "utterance", 1000, 60000},
      {std::nullopt, std::nullopt, std::nullopt, "speech", 2000, 3000},
      {"damn", std::nullopt, std::nullopt, "utterance", 3000, 3400},
      {"and then", std::nullopt, std::nullopt, "utterance", 4000, 5000},
  };
  auto kept = tasks::drop_hallucinated_lines(rows);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], rows[0]);
  EXPECT_EQ(kept[1], rows[2]);
  EXPECT_EQ(kept[2], rows[4]);
}

}  // namespace transcript_shaping_test
}  // namespace orvix
