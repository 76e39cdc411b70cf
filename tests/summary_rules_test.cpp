// Summary rules that need no model: the templates and their prompt texts,
// Chinese headings, figures and numerals, the opening clean-up, and the
// summary store on a real library file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "deep.hpp"
#include "deep_summaries.hpp"
#include "library_fixture.hpp"
#include "llama_support.hpp"
#include "summary.hpp"
#include "summary_prompts.hpp"

namespace orvix {
namespace summary_rules_test {

using json = nlohmann::json;
using Strings = std::vector<std::string>;

// One expected template, spelled out as literals so that an edit to the real table cannot change
// the expectation with it. The position in the list counts too, since entries are compared with
// summary::TEMPLATES index by index.
struct PinnedTemplate {
  const char* id;
  const char* label;
  bool speaker_based;
  const char* prompt;
};

// The templates exactly as clients are promised them, in listing order.
const std::vector<PinnedTemplate> kPinnedTemplates = {
    {"brief_summary", "Brief summary", false,
     "Write a 2-3 sentence summary of what is said. Describe the content directly; do not begin with \"The "
     "transcript\", \"This recording\" or \"In this\"."},
    {"detailed_summary", "Detailed summary", false,
     "Write a detailed summary in markdown: a one-sentence overview, then '## Key points' with 4-8 bullets covering "
     "every main topic, then '## Details' with the important facts, figures and conclusions."},
    {"summary_based_on_speakers", "Summary by speaker", true,
     "Summarize per speaker in markdown: one '### <speaker label>' heading per speaker, followed by 1-4 bullets of "
     "what that speaker said or argued. Use the speaker labels exactly as given."},
    {"daily_standup_meeting", "Daily stand-up", false,
     "Write stand-up notes in markdown with sections '## Done', '## Next', '## Blockers'. Attribute items to "
     "speakers when it is clear. Write 'None mentioned' for an empty section."},
    {"group_meeting", "Group meeting", false,
     "Write group meeting notes in markdown: '## Purpose', '## Discussion' (bullets), '## Decisions', '## Action "
     "items' (owner if stated)."},
    {"brainstorming_meeting", "Brainstorming", false,
     "Write brainstorming notes in markdown: '## Problem', '## Ideas' (one bullet per distinct idea), '## Favoured "
     "directions', '## Open questions'."},
    {"job_interview_candidate", "Job interview (as candidate)", false,
     "Summarize the interview for the candidate in markdown: '## Role and company', '## Questions asked', '## How I "
     "answered', '## Next steps', '## Things to follow up'."},
    {"job_interview_interviewer", "Job interview (as interviewer)", false,
     "Write interviewer notes in markdown: '## Candidate background', '## Strengths', '## Concerns', '## Notable "
     "answers', '## Recommendation' (only if the transcript supports one)."},
    {"casual_discussion", "Casual conversation", false,
     "Summarize the conversation in a short friendly paragraph, then list the topics touched on as bullets."},
    {"one_on_one_interview", "1-on-1 interview", true,
     "Summarize the 1-on-1 in markdown: '## Context', then '## Q&A' pairing each main question with the speaker's "
     "answer, then '## Takeaways'. Use the speaker labels as given."},
    {"meeting_discussion", "Meeting discussion", false,
     "Write meeting notes in markdown: '## Highlights' (bullets), '## Decisions', '## Action items'. Write 'None "
     "mentioned' for an empty section."},
    {"journalistic_interview", "Journalistic interview", true,
     "Write research-interview notes in markdown: '## Subject', '## Key claims' (attributed to speakers), '## "
     "Quotes' (2-4 short verbatim quotes from the transcript), '## Facts to verify'."},
    {"medical", "Medical consultation", true,
     "Write consultation notes in markdown: '## Reason for visit', '## Symptoms and history', '## Assessment', '## "
     "Plan'. Only record what is stated; do not add diagnoses or advice of your own."},
    {"lecture", "Lecture", false,
     "Write lecture notes in markdown: '## Topic', '## Main concepts' (bullet per concept with a one-line "
     "explanation), '## Examples', '## Summary'."},
    {"course_student", "Course (for students)", false,
     "Write study notes for a student in markdown: '## What this class covered', '## Key terms', '## Things to "
     "remember', '## Possible exam questions'."},
    {"course_professor", "Course (for teachers)", false,
     "Write a teaching recap in markdown: '## Learning objectives covered', '## Student questions and confusion "
     "points', '## Follow-up for next class'."},
    {"podcast_summary", "Podcast", true,
     "Write podcast show notes in markdown: a 2-sentence episode description, '## Topics' (bullets), '## Guest and "
     "host takeaways' (by speaker), '## Notable quotes'."},
    {"investor_meeting", "Investor meeting", false,
     "Write investor-meeting notes in markdown: '## Company and ask', '## Metrics mentioned' (exact figures), '## "
     "Investor questions', '## Concerns', '## Next steps'."},
};

// Checks the template table and the listing built for clients against the same pinned rows, so a
// change to one that misses the other shows up.
TEST(SummaryTemplates, PromptsAndListingMatchThePinnedTable) {
  // The sizes are asserted, not just expected, because the loop below indexes both lists up to the
  // pinned count and would read past the end of a shorter one.
  ASSERT_EQ(summary::TEMPLATES.size(), kPinnedTemplates.size());
  const auto listed = summary::list_templates()["templates"];
  ASSERT_EQ(listed.size(), kPinnedTemplates.size());
  for (std::size_t i = 0; i < kPinnedTemplates.size(); ++i) {
    const auto& pinned = kPinnedTemplates[i];
    // Adds the template id to each failure inside the loop; the index alone would not tell which
    // prompt differs.
    SCOPED_TRACE(pinned.id);
    EXPECT_EQ(summary::TEMPLATES[i].id, pinned.id);
    EXPECT_EQ(summary::TEMPLATES[i].label, pinned.label);
    EXPECT_EQ(summary::TEMPLATES[i].prompt, pinned.prompt);
    EXPECT_EQ(summary::TEMPLATES[i].speaker_based, pinned.speaker_based);
    // Whole objects are compared, so an extra or missing key in the listing fails as well as a
    // wrong value. The flag is spelled speakerBased here and speaker_based in the table.
    EXPECT_EQ(listed[i], json({{"id", pinned.id}, {"label", pinned.label}, {"speakerBased", pinned.speaker_based}}));
  }
}

// Pins the texts wrapped around a template's prompt. The {} slots are part of what is compared:
// adding, dropping or moving one fails here, which is the cue to look at the arguments formatted
// into it.
TEST(SummaryTemplates, FramingTextsMatchThePinnedTexts) {
  // The pairs hold string_view so that == compares characters; with plain char pointers it would
  // compare addresses.
  const std::vector<std::pair<std::string_view, std::string_view>> texts = {
      {summary::kSectionInstruction,
       "Summarize this section of a longer transcript in 2-4 sentences. Keep names, figures and decisions. {} {}"},
      {summary::kSpeakerAttribution, "Attribute statements to the speaker labels."},
      {summary::kMergeInstruction,
       "These are summaries of consecutive parts of one recording. Merge them into one summary of 3-5 sentences, in "
       "order. Keep names, figures and decisions. {} {}"},
      {summary::kFactsRule,
       "Use only facts stated in the transcript: never guess who the speakers are, the event, the date or the "
       "source. Output only the result."},
      {summary::kSpeakerNote,
       " The only speakers are: {}. Use exactly these labels; never rename them or add people who are only "
       "mentioned."},
      {summary::kFinalSystemPrompt, "{}{} {} {}"},
      {summary::kSinglePieceMessage, "File: {}\n\nTranscript:\n{}"},
      {summary::kLongMessage, "File: {}\n\nThe recording is long; these are summaries of its consecutive parts:\n{}"},
      {summary::kPartTag, "[Part {}] {}"},
      {summary::kFigureRetry, "{} Do not write these numbers, they are not in the transcript: {}."},
  };
  for (const auto& [code, pinned] : texts) EXPECT_EQ(code, pinned);
  // Copied into a vector of strings so that it compares with the expected list element by element;
  // a changed order fails too.
  const Strings subjects(summary::kOpeningSubjects.begin(), summary::kOpeningSubjects.end());
  EXPECT_EQ(subjects, (Strings{"the transcript", "this transcript", "the provided transcript", "the recording",
                               "this recording", "the video", "this video", "the audio", "this audio",
                               "the conversation", "this conversation"}));
  // Each verb ends in a space, which belongs to the match. That is why "This recording is about",
  // with nothing after it, is expected to stay whole in StockOpeningsAreCut.
  const Strings verbs(summary::kOpeningVerbs.begin(), summary::kOpeningVerbs.end());
  EXPECT_EQ(verbs, (Strings{"summarizes ", "discusses ", "describes ", "covers ", "is about ", "features ",
                            "highlights ", "presents ", "consists of "}));
}

// Full ids resolve to themselves and the short aliases to a full id. The lookup is exact: other
// letter case, an empty id and a trailing space are errors and are not repaired.
TEST(SummaryTemplates, IdsAndAliasesResolveExactly) {
  const std::vector<std::pair<std::string, std::string>> found = {
      {"brief", "brief_summary"},       {"bullets", "detailed_summary"}, {"meeting", "meeting_discussion"},
      {"medical", "medical"},           {"brief_summary", "brief_summary"}};
  for (const auto& [id, expected] : found) EXPECT_EQ(summary::find_template(id).id, expected) << id;
  std::string all;
  // Builds the list as the error message prints it, each id in double quotes with a comma between.
  // The separator is left out while the string is still empty, so the text starts with
  // "brief_summary" and keeps the listing order.
  for (const auto& t : kPinnedTemplates) all += std::string(all.empty() ? "" : ", ") + "\"" + t.id + "\"";
  for (const std::string id : {"Brief_Summary", "", "BRIEF", "brief "}) {
    // The full message is compared, so it must repeat the id as given, including the trailing
    // space of "brief ", and name the known templates in order.
    EXPECT_EQ(testing::error_text([&] { summary::find_template(id); }),
              "unknown template `" + id + "`; expected one of [" + all + "]");
  }
}

// Follows the quoted section names of a prompt through localize_headings. The instructions around
// them stay English; what changes is the headings the model is told to write.
TEST(SummaryTemplates, ChineseHeadingsOnlyForAChineseReply) {
  const auto zh = summary::output_language_name("", std::string("zh"));
  const auto& standup = summary::find_template("daily_standup_meeting").prompt;
  // The quoted filler 'None mentioned' is translated along with the headings; otherwise a Chinese
  // reply would carry an English phrase in its empty sections.
  EXPECT_EQ(summary::localize_headings(standup, zh),
            "Write stand-up notes in markdown with sections '## 已完成', '## 接下来', '## 阻碍'. Attribute items to "
            "speakers when it is clear. Write '未提及' for an empty section.");
  const auto detailed = summary::localize_headings(summary::find_template("detailed_summary").prompt, zh);
  EXPECT_NE(detailed.find("'## 要点'"), std::string::npos) << detailed;
  EXPECT_NE(detailed.find("'## 细节'"), std::string::npos) << detailed;
  // "Next steps" is replaced whole, never as "Next" followed by " steps".
  const auto candidate = summary::localize_headings(summary::find_template("job_interview_candidate").prompt, zh);
  EXPECT_NE(candidate.find("'## 下一步'"), std::string::npos) << candidate;
  // 接下来 is what "Next" becomes in the stand-up prompt above. Finding it here would mean that the
  // shorter heading had matched inside "Next steps".
  EXPECT_EQ(candidate.find("接下来"), std::string::npos) << candidate;
  // Other languages must get each prompt back unchanged. Japanese is tried beside English so that
  // a test for East Asian languages in general would not pass for a test for Chinese.
  for (const auto& t : summary::TEMPLATES) {
    EXPECT_EQ(summary::localize_headings(t.prompt, summary::output_language_name("", std::string("en"))), t.prompt);
    EXPECT_EQ(summary::localize_headings(t.prompt, summary::output_language_name("", std::string("ja"))), t.prompt);
  }
  // The single quotes are part of the match. Without them the same words are ordinary prose and
  // must be left alone.
  EXPECT_EQ(summary::localize_headings("see ## Done and Done", zh), "see ## Done and Done");
  // The language can also arrive as a whole instruction sentence. Naming Traditional Chinese
  // selects the same headings as zh, both with the ## mark and without it.
  EXPECT_EQ(summary::localize_headings("'## Done' and 'Done'", "Write the output in Traditional Chinese."),
            "'## 已完成' and '已完成'");
}

TEST(SummaryFigures, DigitsInText) {
  // A comma splits a figure, so "1,500" gives 1 and 500. A lone trailing .0 is dropped (12.0
  // becomes 12), but 3.00 stays as written. The full stop in "2.0." is taken off first, which
  // leaves 2.0 and then 2. Repeats are kept in reading order, and full-width digits do not count.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"1,500 people", {"1", "500"}},
      {"about 12.0 and 3.00", {"12", "3.00"}},
      {"version 2.0.", {"2"}},
      {"1.2.3", {"1.2.3"}},
      {"in 2024, 2024 again", {"2024", "2024"}},
      {"full-width １２ is no digit", {}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(summary::figures_in(text), expected) << text;
}

TEST(SummaryFigures, ChineseNumeralsBecomeDigits) {
  // Units multiply and add up: 三万五千 is 3 x 10000 + 5 x 1000 = 35000. After 点 the digits are read
  // one by one, so 两点两五 is 2.25. Without a numeral on both sides 点 stays a character, as in 三点钟,
  // where it means the hour. Text around the numerals is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"十五", "15"},
      {"二十", "20"},
      {"一百零五", "105"},
      {"两千", "2000"},
      {"三万五千", "35000"},
      {"一亿", "100000000"},
      {"二千零二十四年", "2024年"},
      {"三点五", "3.5"},
      {"两点两五倍", "2.25倍"},
      {"三点钟", "3点钟"},
      {"点五", "点5"},
      {"收入是十", "收入是10"},
      {"a 五 b", "a 5 b"},
      // Wraps around instead of overflowing: (10^8)^3 in 64 bits.
      {"一亿亿亿", std::to_string(std::uint64_t{100000000} * 100000000 * 100000000)},
      {"no numerals", "no numerals"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(summary::chinese_numerals_to_digits(text), expected) << text;
}

// Looks for figures in a reply that its transcript does not back up. Chinese numerals in the
// transcript count as digits, so 三万五千 supports 35000.
TEST(SummaryFigures, UnsupportedFiguresOfAReply) {
  struct Case {
    std::string transcript, reply;
    Strings expected;
  };
  // 12 and 12.0 support each other, but 12 and 125 do not support 12.5. Figures up to 10 are not
  // reported even with no support: of 10, 9.5 and 10.5 just 10.5 comes back. Neither is 1.2.3,
  // which is not a single number. A repeat right after the same figure is merged, while a later
  // one is listed again, hence 2024, 2025, 2024.
  const std::vector<Case> cases = {
      {"we made 3 points", "3 points in 2024", {"2024"}},
      {"it cost 12", "it cost 12.0", {}},
      {"it cost 12.0", "it cost 12", {}},
      {"12 and 125", "12.5 today", {"12.5"}},
      {"二千零二十四年的预算", "the 2024 budget", {}},
      {"三万五千人", "35000 people", {}},
      {"增长三点五", "grew 3.5 and 13.5", {"13.5"}},
      {"nothing", "2024, 2024 and 2025 then 2024", {"2024", "2025", "2024"}},
      {"nothing", "1.2.3", {}},
      {"nothing", "10 and 9.5 and 10.5", {"10.5"}},
      {"2024", "", {}},
      {"", "15000", {"15000"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary::unsupported_figures(c.transcript, c.reply), c.expected) << c.transcript << " / " << c.reply;
  }
}

TEST(SummaryOpening, StockOpeningsAreCut) {
  // A cut needs a known subject at the very start, then a known verb, then some text. Letter case
  // is ignored, and the ideographic and no-break spaces count as white space. What remains gets a
  // capital first letter, also outside ASCII (é becomes É). "The recording discusses " loses its
  // last space and then has nothing after the verb, so it is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"The recording discusses the budget.", "The budget."},
      {"  the transcript summarizes   how we plan.  ", "How we plan."},
      {"THE RECORDING DISCUSSES the budget.", "The budget."},
      {"This conversation consists of éclairs.", "Éclairs."},
      {"The video covers İstanbul trips.", "İstanbul trips."},
      {"The audio\u3000is about \u00a0costs.", "Costs."},
      {"The recording discusses ", "The recording discusses"},
      {"This recording is about", "This recording is about"},
      {"In this recording we talk about costs.", "In this recording we talk about costs."},
      {"The recordings discuss costs.", "The recordings discuss costs."},
      {"", ""},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(summary::clean_opening(reply), expected) << reply;
}

// Runs the store against a library with one asset, a1. GoogleTest builds a new fixture for each
// test, so rows saved in one are not seen by the next.
class SummaryStore : public ::testing::Test {
 protected:
  testing::Library lib;
  void SetUp() override { lib.add_asset("a1", "talk.m4a", false); }
  // Flattens the stored rows to template=content/engine. With no rows group_concat yields NULL,
  // which the tests expect to read as <null>. It promises no row order, so the result is compared
  // where one row at most is expected.
  std::string rows() {
    return lib.text("SELECT group_concat(template_id || '=' || content || '/' || engine, ';') FROM asset_summaries "
                    "WHERE asset_id = ?1",
                    "a1");
  }
};

TEST_F(SummaryStore, WhatIsStored) {
  struct Case {
    json summary;
    std::string expected_rows;
  };
  // Content is trimmed at its ends while inner line breaks stay. Blank or non-string content, the
  // engine extract-v1 and a summary that is not an object leave no row, without an error. A
  // missing engine is stored as empty text: a NULL would have turned the whole joined row into
  // NULL.
  const std::vector<Case> cases = {
      {{{"content", "  two lines\n of it \n"}, {"engine", "gguf-summarize-v2"}}, "t=two lines\n of it/gguf-summarize-v2"},
      {{{"content", " \n\t "}, {"engine", "gguf-summarize-v2"}}, "<null>"},
      {{{"content", "extracted"}, {"engine", "extract-v1"}}, "<null>"},
      {{{"content", "no engine"}}, "t=no engine/"},
      {{{"content", 42}, {"engine", "x"}}, "<null>"},
      {json::array(), "<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary.dump());
    // The cases share one database, so a row left by the case before would hide that this one
    // stored nothing.
    lib.conn.execute("DELETE FROM asset_summaries");
    deep::save_summary(lib.conn, "a1", "t", c.summary);
    EXPECT_EQ(rows(), c.expected_rows);
  }
}

TEST_F(SummaryStore, SecondStoreReplacesAndReadsMapOldIds) {
  deep::save_summary(lib.conn, "a1", "brief_summary", {{"content", "first"}, {"engine", "e1"}});
  // Backdates the row so that a renewed created_at can be told apart; two saves in quick
  // succession might carry the same time.
  lib.conn.execute("UPDATE asset_summaries SET created_at = '2000-01-01 00:00:00'");
  deep::save_summary(lib.conn, "a1", "brief_summary", {{"content", "second"}, {"engine", "e2"}});
  EXPECT_EQ(rows(), "brief_summary=second/e2");
  // The row was saved under brief_summary and is read by its alias, so the lookup has to translate
  // the id first.
  const auto record = deep::load_summary(lib.conn, "a1", "brief");
  ASSERT_TRUE(record);
  const auto j = record->to_json();
  EXPECT_EQ(j["templateId"], "brief_summary");
  EXPECT_EQ(j["content"], "second");
  EXPECT_EQ(j["cached"], true);
  EXPECT_NE(j["createdAt"], "2000-01-01 00:00:00");
  // Storing applies no alias; only reads do.
  deep::save_summary(lib.conn, "a1", "meeting", {{"content", "m"}, {"engine", "e"}});
  // The row sits under "meeting", but the read turns that alias into meeting_discussion, where
  // nothing is stored.
  EXPECT_FALSE(deep::load_summary(lib.conn, "a1", "meeting"));
  // Written by plain SQL to put an exact engine name in the row. The alias bullets leads to
  // detailed_summary, which now exists, so the empty result below comes from the engine
  // template-v1 and not from a missing row.
  lib.conn.execute(
      "INSERT INTO asset_summaries (asset_id, template_id, content, engine, created_at) "
      "VALUES ('a1', 'detailed_summary', 'old', 'template-v1', datetime('now'))");
  EXPECT_FALSE(deep::load_summary(lib.conn, "a1", "bullets"));
}

}  // namespace summary_rules_test
}  // namespace orvix
