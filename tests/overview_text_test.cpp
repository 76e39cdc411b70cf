// The pieces of the search overview on their own: the word rules, the hit
// texts read from a real library file, the excerpts and their budgets, the
// choice of hits and the fact-question test.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "cited.hpp"
#include "db/segments.hpp"
#include "library_fixture.hpp"
#include "search/excerpts.hpp"
#include "search/hit_text.hpp"
#include "search/overview.hpp"
#include "search/overview_words.hpp"

namespace orvix {
namespace overview_text_test {

using json = nlohmann::json;
using Strings = std::vector<std::string>;

// Tokens part where Latin and Chinese meet. Letters are lowercased beyond ASCII too, so É becomes
// é, and an underscore vanishes without splitting: "Hello_World" is one token. A single Latin
// letter is kept.
TEST(OverviewWords, TokensTermsAndStopWords) {
  EXPECT_EQ(cited::tokenize("abc中文def"), (Strings{"abc", "中文", "def"}));
  EXPECT_EQ(cited::tokenize("Hello_World, ÉTÉ 2024! a"), (Strings{"helloworld", "été", "2024", "a"}));
  // Single Chinese characters are never tokens.
  EXPECT_EQ(cited::tokenize("我们讨论了预算"), (Strings{"我们", "讨论", "预算"}));
  EXPECT_EQ(cited::tokenize("  ,,  "), Strings{});

  // A Chinese run gives its slices of two and three characters by starting point: 报告书 yields 报告,
  // 报告书 and 告书. In the next check the short Latin runs "on" and "Q3" go, 会议 stays, and "trip"
  // comes twice because repeats are kept.
  EXPECT_EQ(search::overview_terms("Budget, 2024 报告书"), (Strings{"budget", "2024", "报告", "报告书", "告书"}));
  // Runs of 2 characters or fewer name nothing; CJK and Latin runs part where they meet.
  EXPECT_EQ(search::overview_terms("on Q3 trip会议 trip"), (Strings{"trip", "会议", "trip"}));
  EXPECT_EQ(search::overview_terms("会"), Strings{});

  // Containment, exact in case: parts of a generic word are generic too.
  for (const auto& [word, stop] : std::vector<std::pair<const char*, bool>>{
           {"meet", true}, {"view", true}, {"the", true}, {"讨", true}, {"会议", true}, {"", true},
           {"recordings", false}, {"MEETING", false}, {"budget", false}}) {
    // The word must lie inside a listed one, not the other way round.
    EXPECT_EQ(search::is_overview_stop_word(word), stop) << word;
  }
  // The list is changed in place and the words that stay keep their order: "meetings" and 讨论会 go
  // along with "the".
  Strings words = {"budget", "the", "meetings", "recordings", "讨论会"};
  search::drop_overview_stop_words(words);
  EXPECT_EQ(words, (Strings{"budget", "recordings"}));
}

TEST(OverviewWords, QuestionKeywordsAndBigrams) {
  auto keywords = search::question_keywords("Budget预算和计划");
  // Sorting is checked first because adjacent_find sees only neighbours: it proves that there are
  // no duplicates only when equal words stand side by side.
  EXPECT_TRUE(std::is_sorted(keywords.begin(), keywords.end()));
  EXPECT_EQ(std::adjacent_find(keywords.begin(), keywords.end()), keywords.end());
  for (const char* word : {"budget", "预算", "计划"}) {
    EXPECT_NE(std::find(keywords.begin(), keywords.end(), word), keywords.end()) << word;
  }
  // The tagger's words come in too, single characters included.
  EXPECT_NE(std::find(keywords.begin(), keywords.end(), "和"), keywords.end()) << ::testing::PrintToString(keywords);
  // What the segmenter finds between words is no word.
  EXPECT_EQ(search::question_keywords("budget cut， 计划？"), (Strings{"budget", "cut", "计划"}));

  using Pair = std::pair<char32_t, char32_t>;
  EXPECT_EQ(search::char_bigrams(U"你好吗"), (std::vector<Pair>{{U'你', U'好'}, {U'好', U'吗'}}));
  // The score is twice the shared distinct pairs over the sum of both counts. "abab" has ab and
  // ba, "ab" has ab: 2 * 1 / (2 + 1). For the Chinese words two of three pairs on each side are
  // shared: 2 * 2 / (3 + 3). A text without pairs scores 0 and does not divide by zero.
  EXPECT_DOUBLE_EQ(search::bigram_overlap("abab", "ab"), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(search::bigram_overlap("预算会议", "会议预算"), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(search::bigram_overlap("a", "a"), 0.0);
  EXPECT_DOUBLE_EQ(search::bigram_overlap("ab", ""), 0.0);
}

// Scores count matched characters: "budget" gives 6 and "2024" gives 4, together 10. For 报告书 the
// overlapping slices are not added up to 2 + 3 + 2; the result is 3.
TEST(OverviewWords, FileNameScores) {
  const json no_items = json::array();
  const json common = json::array({{{"fileName", "other.m4a"}, {"snippet", "今天的会议很长"}},
                                   {{"fileName", "会议记录.m4a"}, {"snippet", "会议开始"}}});
  struct Case {
    const char* name;
    const char* query;
    // Held by reference, so the item lists must be declared before the cases and outlive them.
    const json& items;
    std::size_t score;
  };
  const std::vector<Case> cases = {
      {"budget-2024.m4a", "budget 2024 报告书", no_items, 10},
      {"年度报告书.pdf", "budget 2024 报告书", no_items, 3},
      {"Budget.m4a", "budget budget", no_items, 12},  // a repeated term counts twice
      {"budgets.m4a", "budget", no_items, 0},         // whole words only
      {"会议记录.m4a", "会议", no_items, 2},
      {"会议记录.m4a", "会议", common, 0},            // another file's snippet says it: a common word
      {"会议记录.m4a", "会议记", common, 3},          // three characters always count
      {"notes.m4a", "the", no_items, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search::file_name_match_score(c.name, search::overview_terms(c.query), c.items), c.score)
        << c.name << " / " << c.query;
  }
}

// Start and end are the same, which makes a hit a point in time. Whether two hits overlap then
// depends on the window alone.
json hit(const char* asset, std::int64_t start_ms, const char* snippet, const char* file = "a.m4a") {
  return {{"assetId", asset}, {"startMs", start_ms}, {"endMs", start_ms}, {"snippet", snippet}, {"fileName", file}};
}

// The choice goes through the hits in order and skips one that is too close to a hit already kept
// from the same recording.
TEST(OverviewChoice, SpacedHitsWithEnoughLettersAndTheNamedFile) {
  const std::vector<json> items = {
      hit("a1", 10000, "budget talk"), hit("a1", 50000, "budget again"), hit("a2", 50000, "budget elsewhere"),
      hit("a1", 200000, "budget later"), hit("a3", 0, "ok"),             hit("a4", 0, "会议记录"),
      hit("a5", 0, "…  --"),
  };
  // Writes a hit as asset@start, so an expectation shows both the choice and its order.
  auto ids = [](const std::vector<json>& hits) {
    Strings out;
    for (const auto& h : hits) out.push_back(h["assetId"].get<std::string>() + "@" + h["startMs"].dump());
    return out;
  };
  // a1 at 50 s is only 40 s after the kept hit at 10 s, inside the 60 s window; a2 at 50 s is
  // another recording, and a1 at 200 s is far enough away. "ok" has too few letters and a5 has
  // none, while four Chinese characters are enough.
  EXPECT_EQ(ids(search::choose_overview_hits(items, 10, 60000)),
            (Strings{"a1@10000", "a2@50000", "a1@200000", "a4@0"}));
  EXPECT_EQ(ids(search::choose_overview_hits(items, 2, 60000)), (Strings{"a1@10000", "a2@50000"}));
  // Without a window the hits at 10 s and 50 s no longer overlap.
  EXPECT_EQ(ids(search::choose_overview_hits(items, 3, 0)), (Strings{"a1@10000", "a1@50000", "a2@50000"}));

  const std::vector<json> named = {hit("a1", 0, "x", "harbour-walk.m4a"), hit("a2", 0, "x", "kitchen.m4a"),
                                   hit("a3", 0, "x", "harbour-walk.m4a"), hit("a4", 0, "x", "walk-home.m4a")};
  // Focus works on files, not on single hits: both hits from harbour-walk.m4a stay.
  EXPECT_EQ(ids(search::focus_on_named_file(named, search::overview_terms("the harbour"))),
            (Strings{"a1@0", "a3@0"}));
  // Two files share the best score: both stay. No file named: all stay.
  EXPECT_EQ(ids(search::focus_on_named_file(named, search::overview_terms("walk"))),
            (Strings{"a1@0", "a3@0", "a4@0"}));
  // A query that names no file must not empty the result.
  EXPECT_EQ(search::focus_on_named_file(named, search::overview_terms("ferry")).size(), 4u);
}

TEST(OverviewChoice, HitBudgetAndWindowSettings) {
  struct Case {
    std::optional<std::string> setting;
    std::uint64_t top_n;
    std::uint64_t hits;
  };
  // Unset, a top N of 3 is raised to 8 and 12 is lowered to 10. Once set, the setting counts and
  // top N does not: 7 stays 7 and 0 becomes 1. A value that is not accepted, such as "-5" or one
  // with a leading blank, gives 10, even for a top N of 3.
  for (const auto& c : std::vector<Case>{{std::nullopt, 3, 8}, {std::nullopt, 12, 10}, {"0", 3, 1}, {"-5", 3, 10},
                                         {"7", 20, 7}, {"+2", 20, 2}, {" 2", 20, 10}}) {
    testing::EnvGuard env("ORVIX_OVERVIEW_HITS", c.setting);
    EXPECT_EQ(search::overview_hit_budget(c.top_n), c.hits) << c.setting.value_or("unset") << " " << c.top_n;
  }
  struct Window {
    std::optional<std::string> setting;
    std::int64_t ms;
  };
  // Seconds become milliseconds, so the largest value would overflow when multiplied by 1000; it
  // ends at the type's maximum instead. Negative windows become 0, and text that is no number
  // gives the default of 60 s.
  for (const auto& c : std::vector<Window>{{std::nullopt, 60000}, {"15", 15000}, {"-3", 0}, {"x", 60000},
                                           {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                                           {"-9223372036854775808", 0}}) {
    testing::EnvGuard env("ORVIX_OVERVIEW_WINDOW_S", c.setting);
    EXPECT_EQ(search::overview_window_ms(), c.ms) << c.setting.value_or("unset");
  }
}

// The tests write segments straight into a library and read the text around a hit back from it.
// Each test starts with an empty one, so segment ids may repeat between tests.
class HitText : public ::testing::Test {
 protected:
  testing::Library lib;

  void speech(const std::string& id, const std::string& asset, std::int64_t ms, const std::string& text,
              std::optional<std::string> speaker = std::nullopt) {
    db::insert_segment(lib.conn, id, asset, ms, ms + 1000, "utterance", text, speaker);
  }
  // On-screen text is stored as a segment of kind "ocr" in the same table as speech; the kind is
  // what tells them apart.
  void screen(const std::string& id, const std::string& asset, std::int64_t ms, const std::string& text) {
    db::insert_segment(lib.conn, id, asset, ms, ms + 500, "ocr", text, std::nullopt);
  }
  // Budget and window change places on the way to hit_context_text. Both are integers, so a swap
  // would compile unnoticed.
  std::optional<std::string> context(const json& h, std::size_t budget = 6000, std::int64_t window = 5000) {
    return search::hit_context_text(lib.conn, h, window, budget);
  }
};

TEST_F(HitText, SpeechLinesWithLabelsAndOnScreenText) {
  lib.add_asset("a1", "talk.m4a");
  lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-1', 'a1', 'Dana')");
  speech("s1", "a1", 10000, "  hello there  ", std::string("spk-1"));
  speech("s2", "a1", 12000, "general kenobi", std::string("spk-2"));  // no label row: the id stands in
  speech("s3", "a1", 13000, "   ");                                   // no text, no line
  speech("s4", "a1", 14000, "no speaker at all");
  speech("s5", "a1", 300000, "far away");
  // Lines are trimmed and joined in time order. The one at 300 s is outside the 5 s window.
  EXPECT_EQ(context(hit("a1", 10000, "hello there")),
            "Dana: hello there / spk-2: general kenobi / no speaker at all");

  lib.add_asset("a2", "sign.m4a");
  speech("t1", "a2", 0, "only line");
  EXPECT_EQ(context(hit("a2", 0, "only line")), std::nullopt);  // one line and nothing on screen
  screen("o1", "a2", 100, "EXIT");
  screen("o2", "a2", 200, "ABC");    // three letters are not enough
  screen("o3", "a2", 300, "12345");  // digits are no letters
  screen("o4", "a2", 400, "Main Street");
  screen("o5", "a2", 500, "Main Street Station");  // replaces the text it holds
  screen("o6", "a2", 600, "Street");                // held by a kept text
  screen("o7", "a2", 9000, "Too Late To Show");     // beyond 5 s of the hit
  EXPECT_EQ(context(hit("a2", 0, "only line")), "only line / On screen: EXIT / Main Street Station");

  lib.add_asset("a3", "poster.m4a");
  screen("p1", "a3", 0, "WELCOME HOME");
  // This recording has no speech, so the trimmed snippet takes the place of the spoken lines.
  EXPECT_EQ(context(hit("a3", 0, "  the sign  ")), "the sign / On screen: WELCOME HOME");
  std::string long_text;
  for (char c : std::string("xyz")) {
    std::string text(90, c);
    long_text += (long_text.empty() ? "" : " / ") + text;
    screen(std::string("q") + c, "a3", 1000, text);
  }
  // On-screen text is cut at 200 characters. "WELCOME HOME" and its separator take 15, which
  // leaves 185: two texts of 90 with their separator make 183, and the last two characters are the
  // start of the next separator.
  EXPECT_EQ(context(hit("a3", 0, "sign")), "sign / On screen: WELCOME HOME / " + long_text.substr(0, 185));

  // Without a text asset id or an integer start there is no context.
  json no_asset = hit("a1", 10000, "hello");
  no_asset.erase("assetId");
  json float_start = hit("a1", 10000, "hello");
  float_start["startMs"] = 10000.0;
  json huge_start = hit("a1", 10000, "hello");
  huge_start["startMs"] = std::uint64_t{1} << 63;
  // Each of these hits points to a place that does have context, so the missing result comes from
  // the field itself. 10000.0 has the right value but the wrong type, and 2^63 is one more than a
  // signed 64-bit time can hold.
  for (const auto& h : {no_asset, float_start, huge_start}) EXPECT_EQ(context(h), std::nullopt) << h;
}

TEST_F(HitText, BudgetCutsAroundTheSnippet) {
  lib.add_asset("a1", "long.m4a");
  // Two lines joined by " / ": 300 characters with the snippet at character 150.
  const std::string first(147, 'a'), second = "SNIPPET" + std::string(143, 'b');
  speech("s1", "a1", 0, first);
  speech("s2", "a1", 500, second);
  const std::string text = first + " / " + second;
  ASSERT_EQ(text.size(), 300u);
  // A third of the budget goes before the snippet: it starts at 150, so the cut starts at 150 - 30
  // = 120.
  EXPECT_EQ(context(hit("a1", 0, "SNIPPET"), 90), text.substr(120, 90));
  // A snippet that is not in the text leaves nothing to centre on, so the cut is made from the
  // beginning.
  EXPECT_EQ(context(hit("a1", 0, "not in it"), 90), text.substr(0, 90));
  EXPECT_EQ(context(hit("a1", 0, "SNIPPET"), 300), text);

  lib.add_asset("a2", "late.m4a");
  const std::string early(277, 'c'), late = "SNIPPET" + std::string(13, 'd');
  speech("t1", "a2", 0, early);
  speech("t2", "a2", 500, late);
  const std::string text2 = early + " / " + late;
  // The snippet starts at 280 of 300 characters. A start at 250 would give only 50, so the cut
  // moves back to 300 - 90 = 210 and uses the whole budget.
  EXPECT_EQ(context(hit("a2", 0, "SNIPPET"), 90), text2.substr(210));

  // Characters, not bytes, are counted.
  lib.add_asset("a3", "zh.m4a");
  speech("z1", "a3", 0, "预算很紧张");
  speech("z2", "a3", 500, "下个月再谈");
  // 紧张 is at character 3, and a third of 6 is 2, so the cut starts at 1. It runs for six
  // characters into the separator and is not trimmed afterwards.
  EXPECT_EQ(context(hit("a3", 0, "紧张"), 6), "算很紧张 /");
}

// Dropping the speaker table makes the speech query fail. The failure must end as no context,
// without an exception and without falling back to the on-screen text.
TEST_F(HitText, SpeechThatCannotBeReadGivesNone) {
  lib.add_asset("a1", "talk.m4a");
  speech("s1", "a1", 0, "one line");
  screen("o1", "a1", 0, "ON SCREEN");
  lib.conn.execute("DROP TABLE asset_speakers");
  EXPECT_EQ(context(hit("a1", 0, "one line")), std::nullopt);
}

TEST_F(HitText, ExcerptLines) {
  lib.add_asset("a1", "talk.m4a");
  speech("s1", "a1", 60000, "first said", std::nullopt);
  speech("s2", "a1", 61000, "then answered", std::nullopt);
  struct Case {
    json citation;
    std::size_t budget;
    std::uint64_t n;
    std::string line;
  };
  // A PDF shows its anchor, or "document" without one, and its start time is left out. Other times
  // are cut toward zero: 65999 ms is 65s and -1500 ms is -1s. Fields that are missing or of the
  // wrong type give 0 or an empty text. The ellipsis comes on top of the budget, so four
  // characters become "abcd…".
  const std::vector<Case> cases = {
      {{{"n", 1}, {"fileName", "report.pdf"}, {"startMs", 5000}, {"snippet", " the numbers  "}}, 700, 1,
       "[1] (report.pdf, document) the numbers"},
      {{{"n", 2}, {"fileName", "report.PDF"}, {"anchor", "p. 3"}, {"snippet", "x"}}, 700, 2, "[2] (report.PDF, p. 3) x"},
      {{{"n", 3}, {"fileName", "take.m4a"}, {"startMs", 65999}, {"snippet", "late"}}, 700, 3, "[3] (take.m4a, 65s) late"},
      {{{"n", 3}, {"fileName", "take.m4a"}, {"startMs", -1500}, {"snippet", "early"}}, 700, 3, "[3] (take.m4a, -1s) early"},
      {{{"n", 4}, {"startMs", 12000}, {"snippet", "nameless"}}, 700, 4, "[4] (, 12s) nameless"},
      {{{"fileName", "a.m4a"}, {"startMs", 12.5}, {"snippet", 7}}, 700, 0, "[0] (a.m4a, 0s) "},
      {{{"n", 5}, {"fileName", "a.m4a"}, {"snippet", "abcdefghij"}}, 4, 5, "[5] (a.m4a, 0s) abcd…"},
      // A hit with speech around it quotes the speech.
      {{{"n", 6}, {"fileName", "talk.m4a"}, {"assetId", "a1"}, {"startMs", 60000}, {"endMs", 61000},
        {"snippet", "first said"}},
       700, 6, "[6] (talk.m4a, 60s) first said / then answered"},
  };
  for (const auto& c : cases) {
    // The number is returned beside the line, so a caller need not read it back out of the text.
    auto [n, line] = search::excerpt_line(lib.conn, c.citation, 5000, c.budget);
    EXPECT_EQ(n, c.n) << c.citation;
    EXPECT_EQ(line, c.line) << c.citation;
  }
}

// The citations name no asset, so the excerpts quote their snippets and only the context size
// decides what fits.
TEST_F(HitText, BuiltExcerptsFollowTheContextSize) {
  const json citations = json::array({{{"n", 1}, {"fileName", "a.m4a"}, {"snippet", "the first excerpt"}},
                                      {{"n", 2}, {"fileName", "b.m4a"}, {"snippet", "the second excerpt"}}});
  testing::EnvGuard tier("ORVIX_TIER", "standard");  // the lite tier fixes the context at 4096
  {
    testing::EnvGuard ctx("ORVIX_LLAMA_CTX", "8192");
    EXPECT_EQ(search::build_excerpts(lib.conn, citations, 5000),
              "[1] (a.m4a, 0s) the first excerpt\n[2] (b.m4a, 0s) the second excerpt");
  }
  {
    // No room at all: the first line alone, cut.
    testing::EnvGuard ctx("ORVIX_LLAMA_CTX", "900");
    // A context of 900 leaves a token budget of 0. The first line has 33 characters and is cut by
    // quarters: 24, 18, then 13, which is short enough to stop.
    EXPECT_EQ(search::build_excerpts(lib.conn, citations, 5000), "[1] (a.m4a, 0…");
  }
}

TEST(ExcerptBudgets, TokenAndCharacterBudgets) {
  struct Case {
    std::uint64_t ctx;
    std::size_t count;
    std::uint64_t tokens;
    std::size_t chars;
  };
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // 984 tokens are held back and nine tenths of the rest are used: (8192 - 984) * 0.9 is 6487.
  // Each excerpt gets three characters per token, shared by count: 6487 * 3 / 5 is 3892. That is
  // held between 700 and 6000, and a count of 0 must not divide. The huge case is worked out in
  // tenths because multiplying by 9 first would overflow 64 bits.
  for (const auto& c : std::vector<Case>{{8192, 1, 6487, 6000},
                                         {8192, 5, 6487, 3892},
                                         {8192, 8, 6487, 2432},
                                         {8192, 10, 6487, 1946},
                                         {8192, 0, 6487, 6000},
                                         {4096, 10, 2800, 840},
                                         {900, 1, 0, 700},
                                         {900, 10, 0, 700},
                                         {985, 1, 0, 700},
                                         {994, 1, 9, 700},
                                         {huge, 10, (huge - 984) / 10 * 9 + (huge - 984) % 10 * 9 / 10, 6000}}) {
    EXPECT_EQ(search::excerpt_token_budget(c.ctx), c.tokens) << c.ctx;
    EXPECT_EQ(search::excerpt_char_budget(c.ctx, c.count), c.chars) << c.ctx << " / " << c.count;
  }
}

TEST(ExcerptBudgets, FittingLinesToTheTokenBudget) {
  using search::Excerpt;
  const std::string line = "[1] (a.m4a, 0s) " + std::string(24, 'x');  // 40 characters: 10 tokens, 11 with its break
  struct Case {
    std::vector<Excerpt> excerpts;
    std::uint64_t tokens;
    std::string fitted;
  };
  // Three lines need 3 * 11 = 33 tokens, so a budget of 32 drops the third one whole. Only the
  // first line is ever shortened, and it is never dropped: even a budget of 0 returns something.
  const std::vector<Case> cases = {
      {{}, 100, ""},
      {{{1, line}, {2, line}, {3, line}}, 33, line + "\n" + line + "\n" + line},
      {{{1, line}, {2, line}, {3, line}}, 32, line + "\n" + line},  // the third overflows: two stay whole
      {{{1, line}, {2, line}}, 11, line},
      {{{1, "[1] (, 0s) short"}, {2, line}}, 0, "[1] (, 0s) short"},  // 16 characters stay whole
      // 40 characters cut by quarters (30, 22, 16) until 16 or fewer remain.
      {{{1, line}, {2, line}}, 0, line.substr(0, 16) + "…"},
      // 40 -> 30 characters: 8 tokens, 9 with its break, fits 9.
      {{{1, line}}, 9, line.substr(0, 30) + "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(search::fit_excerpts_to_budget(c.excerpts, c.tokens), c.fitted) << c.tokens;
  }
}

TEST(FactQuestions, FactsAgainstDiscussion) {
  // A fact question needs a fitting opener, and a word of discussion overrules it. The text is
  // trimmed and lowercased first, so "  WHEN is the launch" passes. An opener with nothing behind
  // it is not enough, and neither is a fact word such as "price" without an opener. The Chinese
  // cases depend on a counting word and not on how they begin.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"What year was the office opened?", true},
      {"What did they say about the budget?", false},  // "budget?" is no fact word; "say" marks discussion
      {"what was the deadline", true},
      {"Which budget?", true},             // opener "which "
      {"How many people came", true},
      {"  WHEN is the launch", true},
      {"Who said it first", false},        // "said"
      {"what is the essay about", false},  // "say" inside essay
      {"How did the launch go", false},
      {"Which", false},
      {"Where", false},
      {"tell me the price", false},
      {"为什么推迟", false},
      {"会议是几点", true},                 // "几" anywhere
      {"他们开会多久了", true},
      {"他们怎么看预算", false},
      {"", false},
  };
  for (const auto& [text, fact] : cases) EXPECT_EQ(search::is_fact_question(text), fact) << text;
}

}  // namespace overview_text_test
}  // namespace orvix
