// Asset summaries and the library overview as a client sees them: the real
// engine over its standard streams on a library file, the scripted chat
// server answering chosen texts (its request log showing every call), the
// engine without any model, and the real llama-server with the tiny model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/segments.hpp"
#include "engine_client.hpp"
#include "library_fixture.hpp"
#include "llama_support.hpp"
#include "summary.hpp"

namespace orvix {
namespace summary_methods_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Relative to the library's data directory; place_model puts its file here, and the tests without
// a model just leave the path empty.
constexpr const char* kChatModel = "models/llm/qwen3.5-2b-q4_k_m.gguf";
// These prompt texts are compared word for word with what the engine sends, so a change of wording
// in the engine has to be made here too.
constexpr const char* kBriefPrompt =
    "Write a 2-3 sentence summary of what is said. Describe the content directly; do not begin with \"The "
    "transcript\", \"This recording\" or \"In this\".";
// Follows the task text in the final and the merge calls, but is not part of the section calls.
constexpr const char* kFacts =
    "Use only facts stated in the transcript: never guess who the speakers are, the event, the date or the source. "
    "Output only the result.";
constexpr const char* kEnglish = "Write the output in English.";
// In a section call a slot between this head and the language sentence holds the attribution
// sentence for speaker templates. For other templates the slot is empty, which leaves two spaces
// in a row.
constexpr const char* kSectionHead =
    "Summarize this section of a longer transcript in 2-4 sentences. Keep names, figures and decisions.";
constexpr const char* kMergeHead =
    "These are summaries of consecutive parts of one recording. Merge them into one summary of 3-5 sentences, in "
    "order. Keep names, figures and decisions.";

using testing::message_text;
// The checks rely on the message order: the system prompt first, the user text second.
std::string system_text(const json& body) { return message_text(body["messages"][0]); }
std::string user_text(const json& body) { return message_text(body["messages"][1]); }

// Reads a log with one json record per line and keeps the bodies sent to one route, in the order
// logged. A log that was never written reads as an empty list, so "no calls" needs no special
// case.
std::vector<json> logged(const std::string& path, const std::string& route) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto record = json::parse(line);
    if (record.value("path", "") == route && record.contains("body")) out.push_back(record["body"]);
  }
  return out;
}

std::string copy_double(const testing::TempDir& dir, const std::string& name) {
  const auto path = dir.file(name);
  if (!fs::exists(path)) {
    fs::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/" + name, path);
    ::chmod(path.c_str(), 0755);
  }
  return path;
}

// The extra params are merged last and so win over the defaults. "brief" is a short name: the
// replies carry the full id "brief_summary".
json summarize(const std::string& asset, const std::string& tmpl = "brief", json extra = json::object()) {
  json params = {{"assetId", asset}, {"templateId", tmpl}};
  params.update(extra);
  return {{"method", "llm.summarize"}, {"params", params}};
}

// The usual path through a test is to fill `lib`, call ask() or plain() to run the engine on that
// data directory, then read chat_requests() for what the model was asked. The library outlives
// each run, so a later engine sees what an earlier one stored.
class SummaryMethods : public ::testing::Test {
 protected:
  testing::Library lib;

  void SetUp() override { lib.add_asset("a1", "talk.m4a", false); }

  // Without a source the file holds 4096 filler bytes, which is enough where the scripted server
  // answers and does not need a real model. With a source the copy throws if the file is already
  // there, so call it once per test.
  void place_model(const std::optional<std::string>& source = std::nullopt) {
    const auto model = lib.data + "/" + kChatModel;
    fs::create_directories(fs::path(model).parent_path());
    if (source) {
      fs::copy_file(*source, model);
    } else {
      testing::write_text(model, std::string(4096, 'g'));
    }
  }

  // The id is made of the asset and the start time, so two lines of one asset need different
  // starts. The speaker id is passed on as it is and may name a speaker that has no row.
  void line(const std::string& asset, std::int64_t start_ms, const std::string& text,
            const std::optional<std::string>& speaker = std::nullopt) {
    db::insert_segment(lib.conn, asset + "-" + std::to_string(start_ms), asset, start_ms, start_ms + 1000, "utterance",
                       text, speaker);
  }
  void speaker(const std::string& asset, const std::string& id, const std::string& label) {
    lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES (?1, ?2, ?3)", id, asset, label);
  }

  // Lines of `width` labelled characters ("[Speaker] " and a filler) whose
  // transcript text ("\n"-joined) is exactly `total` characters long.
  void transcript_of(std::size_t total, std::size_t width = 1000) {
    // The label is counted in the length but not stored: the engine puts it before a line that has
    // no known speaker.
    const std::string label = "[Speaker] ";
    std::size_t used = 0;
    for (int i = 0; used < total; ++i) {
      // Every line but the first costs one more character, the line feed that joins it to the one
      // before.
      const std::size_t room = total - used - (i ? 1 : 0);
      // A remainder below one and a half widths goes into the last line whole, so no line falls
      // under about half a width, where the subtraction of the label could wrap around. For 6000
      // at width 1000: five lines of 1000 use 5004 with their line feeds, and the sixth takes the
      // last 995.
      const std::size_t take = room < width + width / 2 ? room : width;
      std::string text(take - label.size(), 'a' + static_cast<char>(i % 26));
      // A fixed first letter lets the tests look for "[Speaker] W" at the start of a prompt
      // whichever line it begins with.
      text[0] = 'W';
      line("a1", i * 60000, text);
      used += take + (i ? 1 : 0);
    }
  }

  std::string log_path() const { return lib.dir.file("chat-requests.jsonl"); }
  std::vector<json> chat_requests() const { return logged(log_path(), "/v1/chat/completions"); }

  // The answers to `requests` with the scripted chat server replying `chat`
  // in turn (the last one repeating); a reply that is a number is that HTTP
  // status with an error body.
  std::vector<json> ask(const std::vector<json>& requests, const std::vector<json>& chat,
                        testing::EnvList env = {}) {
    // A script entry is either a status with an error body or a content text, so a case can mix
    // failures and answers in one list.
    json replies = json::array();
    for (const auto& reply : chat) {
      if (reply.is_number()) {
        replies.push_back({{"status", reply}, {"body", {{"error", {{"message", "scripted failure"}}}}}});
      } else {
        replies.push_back({{"content", reply}});
      }
    }
    // The old log is dropped first, so that chat_requests() shows the calls of the latest ask()
    // alone.
    fs::remove(log_path());
    testing::write_text(lib.dir.file("script.json"), json{{"routes", {{"/v1/chat/completions", replies}}}}.dump());
    env.emplace_back("ORVIX_LLAMA_SERVER_BIN", copy_double(lib.dir, "fake_llama_server.py"));
    env.emplace_back("FAKE_LLAMA_SCRIPT", lib.dir.file("script.json"));
    env.emplace_back("FAKE_LLAMA_LOG", log_path());
    return plain(requests, std::move(env));
  }
  // Runs the requests without setting up the scripted server. The tier is pinned to "standard"
  // unless the caller names one, because the length at which the section route begins depends on
  // it.
  std::vector<json> plain(const std::vector<json>& requests, testing::EnvList env = {}) {
    if (std::none_of(env.begin(), env.end(), [](const auto& e) { return e.first == "ORVIX_TIER"; })) {
      env.emplace_back("ORVIX_TIER", "standard");
    }
    env.emplace_back("ORVIX_EMBED", "off");
    env.emplace_back("ORVIX_PIPELINE_WORKER", "off");
    return testing::stdio_results(lib.data, requests, std::move(env));
  }

  // Counts over all assets, so zero means that nothing was stored for any request of the test.
  std::int64_t stored_count() { return lib.conn.query_int64("SELECT COUNT(*) FROM asset_summaries"); }
};

TEST_F(SummaryMethods, TemplatesAreListedAndAnUnknownOneFailsBeforeAnyModelCall) {
  place_model();
  line("a1", 0, "We agreed on the budget.");
  // The replies come back in the order of the requests, which the indexes below rely on. A model
  // is in place and an answer is scripted, so the empty log at the end shows that the refusals
  // came before any call.
  auto replies = ask({{{"method", "llm.listTemplates"}},
                      summarize("a1", "Brief_Summary"),
                      summarize("a1", ""),
                      {{"method", "llm.summarize"}, {"params", {{"templateId", "brief"}}}}},
                     {"unused"});
  const auto& templates = replies[0]["templates"];
  ASSERT_EQ(templates.size(), 18u) << replies[0];
  EXPECT_EQ(templates[0], json({{"id", "brief_summary"}, {"label", "Brief summary"}, {"speakerBased", false}}));
  EXPECT_EQ(templates[2]["speakerBased"], true);
  EXPECT_EQ(templates[17]["id"], "investor_meeting");
  std::string ids;
  // The expected list is built from the engine's own listing, so the error must name the same ids
  // in the same order, each in double quotes.
  for (const auto& t : templates) ids += std::string(ids.empty() ? "" : ", ") + "\"" + t["id"].get<std::string>() + "\"";
  EXPECT_TRUE(ids.starts_with("\"brief_summary\", \"detailed_summary\", ")) << ids;
  // Template names are matched by exact case, and an empty name is an error too, not a request for
  // the default.
  EXPECT_EQ(replies[1]["error"], "unknown template `Brief_Summary`; expected one of [" + ids + "]");
  EXPECT_EQ(replies[2]["error"], "unknown template ``; expected one of [" + ids + "]");
  EXPECT_EQ(replies[3]["error"], "assetId required");
  EXPECT_TRUE(chat_requests().empty());
}

TEST_F(SummaryMethods, ShortTranscriptGoesInOnePieceAndIsStored) {
  place_model();
  transcript_of(6000);
  // 6000 characters is the longest transcript that the standard tier still sends in one piece.
  const auto result = ask({summarize("a1", "brief", {{"streamId", "st-1"}})}, {"The recording discusses the budget."})[0];
  // The model's opening "The recording discusses" is cut off and the rest gets a capital letter
  // again. The cleaned text is what gets stored as well.
  EXPECT_EQ(result["content"], "The budget.") << result;
  EXPECT_EQ(result["engine"], "gguf-summarize-v2");
  EXPECT_EQ(result["gguf"], true);
  EXPECT_EQ(result["templateId"], "brief_summary");
  EXPECT_EQ(result["label"], "Brief summary");
  EXPECT_EQ(result["fileName"], "talk.m4a");
  EXPECT_EQ(result["segmentSummaries"], json::array());
  // transcript_of(6000) makes six lines: five of 1000 characters and one of 995.
  EXPECT_EQ(result["segmentCount"], 6);
  auto asks = chat_requests();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(system_text(asks[0]), std::string(kBriefPrompt) + " " + kFacts + " " + kEnglish);
  EXPECT_TRUE(user_text(asks[0]).starts_with("File: talk.m4a\n\nTranscript:\n[Speaker] W")) << user_text(asks[0]);
  EXPECT_EQ(asks[0]["max_tokens"], 384);
  EXPECT_EQ(asks[0]["stream"], true);
  // Another engine reads what the first one stored.
  const auto replies =
      plain({{{"method", "library.getSummary"}, {"params", {{"assetId", "a1"}, {"templateId", "brief"}}}},
             {{"method", "library.getSummary"}, {"params", {{"assetId", "a1"}, {"templateId", "lecture"}}}}});
  // The short name "brief" finds the row stored under "brief_summary", so names are resolved on
  // reading as well.
  const auto& stored = replies[0];
  EXPECT_EQ(stored["templateId"], "brief_summary") << stored;
  EXPECT_EQ(stored["content"], "The budget.");
  EXPECT_EQ(stored["engine"], "gguf-summarize-v2");
  EXPECT_EQ(stored["cached"], true);
  EXPECT_TRUE(stored["createdAt"].is_string());
  // A known template with nothing stored answers null content and not an error, which lets a
  // client tell "not made yet" from a failure.
  EXPECT_EQ(replies[1], json({{"assetId", "a1"}, {"templateId", "lecture"}, {"content", nullptr}}));
}

TEST_F(SummaryMethods, AFailingStoreStillAnswersTheSummary) {
  place_model();
  line("a1", 0, "We agreed on the budget.");
  // The trigger aborts each insert into the summaries table, which makes the store fail after the
  // model has answered. The reply must still carry the text, and the count of zero confirms that
  // no row got in.
  lib.conn.execute(
      "CREATE TRIGGER refuse_summaries BEFORE INSERT ON asset_summaries BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const auto result = ask({summarize("a1", "meeting")}, {"Budget agreed."})[0];
  EXPECT_EQ(result["content"], "Budget agreed.") << result;
  EXPECT_EQ(result["templateId"], "meeting_discussion");
  EXPECT_EQ(result["gguf"], true);
  EXPECT_EQ(stored_count(), 0);
}

TEST_F(SummaryMethods, TheTierDecidesWhereTheSectionRouteBegins) {
  place_model();
  struct Case {
    const char* tier;
    std::size_t chars;
    std::size_t requests;  // one section reply per chunk, then the final call
  };
  // Each pair sits on both sides of a limit: 6000 characters for standard, 3500 for lite. One
  // character more gives two sections and a final call, three requests in all. The pro tier is
  // past its limit at the same 6001 as standard.
  const std::vector<Case> cases = {{"standard", 6000, 1}, {"standard", 6001, 3}, {"lite", 3500, 1},
                                   {"lite", 3501, 3},     {"pro", 6001, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tier) + " " + std::to_string(c.chars));
    // The line ids repeat from case to case and the lengths would add up, so the old lines have to
    // go first.
    lib.conn.execute("DELETE FROM segments");
    // A quarter of the length as width gives four lines in each case, so there are line ends at
    // which the text can be split in two.
    transcript_of(c.chars, c.chars / 4);
    auto result = ask({summarize("a1")}, {"Summary."}, {{"ORVIX_TIER", c.tier}})[0];
    EXPECT_EQ(result["gguf"], true) << result;
    EXPECT_EQ(chat_requests().size(), c.requests);
    // The last request is the final call; every one before it gave one section summary.
    EXPECT_EQ(result["segmentSummaries"].size(), c.requests - 1);
  }
}

TEST_F(SummaryMethods, LongTranscriptIsSummarisedInSectionsFirst) {
  place_model();
  // One character over the limit. The six lines fall into two sections of three, 3002 and 2998
  // characters, since a fourth line would pass 3500.
  transcript_of(6001);
  auto result = ask({summarize("a1", "brief", {{"streamId", "st-1"}})}, {"One.", "Two.", "Whole."})[0];
  EXPECT_EQ(result["content"], "Whole.") << result;
  EXPECT_EQ(result["segmentSummaries"], json({"One.", "Two."}));
  auto asks = chat_requests();
  ASSERT_EQ(asks.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The two spaces are meant to match exactly: the slot for the attribution sentence is empty
    // for this template.
    EXPECT_EQ(system_text(asks[i]), std::string(kSectionHead) + "  " + kEnglish);
    EXPECT_EQ(asks[i]["max_tokens"], 256);
    // A client with a stream id should see the summary itself grow, not the text of the sections
    // on the way to it.
    EXPECT_FALSE(asks[i].value("stream", false)) << "only the final call streams";
    EXPECT_TRUE(user_text(asks[i]).starts_with("[Speaker] W"));
  }
  // The final call gets the section summaries in place of the transcript, numbered from 1 in time
  // order.
  EXPECT_EQ(user_text(asks[2]),
            "File: talk.m4a\n\nThe recording is long; these are summaries of its consecutive parts:\n[Part 1] One.\n"
            "[Part 2] Two.");
  EXPECT_EQ(asks[2]["max_tokens"], 384);
  EXPECT_EQ(asks[2]["stream"], true);
}

TEST_F(SummaryMethods, SectionSummariesTooLongTogetherAreMerged) {
  place_model();
  // Each full line is 3400 characters, so no two fit in one section. The seventh line takes the
  // remaining 4094 and still makes a single section, which shows that a line longer than a section
  // is not cut.
  transcript_of(7 * 3500, 3400);  // seven sections
  const std::string long_reply(1000, 's');
  // The script follows the calls in order: seven sections, three merges, then the final answer,
  // eleven in all.
  std::vector<json> chat(7, long_reply);
  for (auto text : {"M1.", "M2.", "M3.", "Final."}) chat.emplace_back(text);
  auto result = ask({summarize("a1", "detailed_summary")}, chat)[0];
  EXPECT_EQ(result["content"], "Final.") << result;
  // The reply lists the seven section summaries, not the three merged ones that the final prompt
  // was built from.
  EXPECT_EQ(result["segmentSummaries"].size(), 7u);
  auto asks = chat_requests();
  ASSERT_EQ(asks.size(), 11u);
  // Requests 7 to 9 are the merge calls. Unlike the section calls they carry the facts rule.
  for (std::size_t i = 7; i < 10; ++i) {
    EXPECT_EQ(system_text(asks[i]), std::string(kMergeHead) + " " + kFacts + " " + kEnglish);
    EXPECT_EQ(asks[i]["max_tokens"], 320);
  }
  // The first merge takes three replies joined by line feeds, 3002 characters.
  EXPECT_EQ(user_text(asks[7]), long_reply + "\n" + long_reply + "\n" + long_reply);
  // After merging, the parts are numbered afresh, so the final prompt speaks of three parts and
  // not of seven.
  EXPECT_EQ(user_text(asks[10]),
            "File: talk.m4a\n\nThe recording is long; these are summaries of its consecutive parts:\n[Part 1] M1.\n"
            "[Part 2] M2.\n[Part 3] M3.");
  EXPECT_EQ(asks[10]["max_tokens"], 1024);
}

TEST_F(SummaryMethods, FailedSectionCallsLeaveNoParts) {
  place_model();
  transcript_of(6001);
  // The two numbers make both section calls fail with status 500. Neither is tried again, and the
  // final call still goes out: three requests in total.
  auto result = ask({summarize("a1")}, {500, 500, "Whole."})[0];
  EXPECT_EQ(result["content"], "Whole.") << result;
  EXPECT_EQ(result["segmentSummaries"], json::array());
  auto asks = chat_requests();
  ASSERT_EQ(asks.size(), 3u);
  // With no part left the prompt ends right after its heading line; no empty "[Part 1]" entries
  // are written for the failed sections.
  EXPECT_EQ(user_text(asks[2]),
            "File: talk.m4a\n\nThe recording is long; these are summaries of its consecutive parts:\n");
}

TEST_F(SummaryMethods, InventedFiguresAreAskedForOnce) {
  place_model();
  line("a1", 0, "We sold 300 units.");
  // Against a transcript that says only 300, this reply has two invented figures, 2024 and 15000.
  // The repeated 15000 must be named once in the retry, and 300 not at all.
  const std::string first = "It was 2024 and 15000 units, then 15000 again and 300.";
  struct Case {
    std::vector<json> chat;
    std::string content;
  };
  // The second answer replaces the first only if it has fewer invented figures. "They sold 300
  // units." has none against two, so it is taken; 2025 and 16000 are two against two, so the first
  // is kept. A failing retry keeps the first as well, and the result still counts as made by the
  // model.
  const std::vector<Case> cases = {
      {{first, "They sold 300 units."}, "They sold 300 units."},
      {{first, "In 2025 they sold 16000."}, first},  // no fewer invented: the first stays
      {{first, 500}, first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto result = ask({summarize("a1")}, c.chat)[0];
    EXPECT_EQ(result["content"], c.content) << result;
    EXPECT_EQ(result["gguf"], true);
    auto asks = chat_requests();
    // Two requests in every case: the second answer is not questioned again, even when it invents
    // figures of its own.
    ASSERT_EQ(asks.size(), 2u);
    // The retry is the same request with one sentence added to the system prompt. The figures
    // appear in the order of the first reply.
    EXPECT_EQ(system_text(asks[1]),
              system_text(asks[0]) + " Do not write these numbers, they are not in the transcript: 2024, 15000.");
    EXPECT_EQ(user_text(asks[1]), user_text(asks[0]));
    EXPECT_EQ(asks[1]["max_tokens"], 384);
  }
}

TEST_F(SummaryMethods, SpeakerTemplatesNameTheSpeakersAndChineseGetsChineseHeadings) {
  place_model();
  // Bob has the first id and speaks first, yet the prompt lists "Alice, Bob", so the order comes
  // from the names and not from the rows or the talk.
  speaker("a1", "s1", "Bob");
  speaker("a1", "s2", "Alice");
  line("a1", 0, "预算是三万五千元。", std::string("s1"));
  line("a1", 1000, "我们下周再谈。", std::string("s2"));
  line("a1", 2000, "好的。", std::string("s1"));
  // No speaker row has this id, so the line falls back to the plain "[Speaker]" label and adds
  // nobody to the list of speakers.
  line("a1", 3000, "没有说话人。", std::string("nobody"));
  std::vector<json> asks;
  // Each request gets an ask() of its own, so the log holds just its single call. The first two
  // leave the language to be found from the Chinese text; the third sets it and must win over
  // that.
  for (const auto& request : {summarize("a1", "summary_based_on_speakers"), summarize("a1", "daily_standup_meeting"),
                              summarize("a1", "daily_standup_meeting", {{"language", "en"}})}) {
    EXPECT_EQ(ask({request}, {"好的"})[0]["gguf"], true);
    auto sent = chat_requests();
    ASSERT_EQ(sent.size(), 1u);
    asks.push_back(sent[0]);
  }
  // The order of the parts is fixed: the template's task, the allowed speakers, the facts rule,
  // then the language.
  EXPECT_EQ(system_text(asks[0]),
            "Summarize per speaker in markdown: one '### <speaker label>' heading per speaker, followed by 1-4 bullets "
            "of what that speaker said or argued. Use the speaker labels exactly as given. The only speakers are: "
            "Alice, Bob. Use exactly these labels; never rename them or add people who are only mentioned. " +
                std::string(kFacts) + " Write the output in Simplified Chinese.");
  EXPECT_EQ(asks[0]["max_tokens"], 1024);
  EXPECT_NE(user_text(asks[0]).find("\n[Speaker] 没有说话人。"), std::string::npos) << user_text(asks[0]);
  const auto standup = system_text(asks[1]);
  // For Chinese output the headings inside the template are translated too, as is the text to use
  // for an empty section.
  for (auto heading : {"'## 已完成'", "'## 接下来'", "'## 阻碍'", "'未提及'"}) {
    EXPECT_NE(standup.find(heading), std::string::npos) << heading << " in " << standup;
  }
  // With the language set to "en" the headings stay English although the transcript is Chinese.
  EXPECT_NE(system_text(asks[2]).find("'## Done', '## Next', '## Blockers'"), std::string::npos);
  EXPECT_TRUE(system_text(asks[2]).ends_with(kEnglish));
}

TEST_F(SummaryMethods, SpeakerTemplateSectionsAskForAttribution) {
  place_model();
  transcript_of(6001);
  // The one scripted answer repeats, so it serves both sections and the final call.
  ask({summarize("a1", "podcast_summary")}, {"Part."});
  auto asks = chat_requests();
  ASSERT_EQ(asks.size(), 3u);
  // For a template based on speakers the attribution sentence fills the slot that is left empty
  // elsewhere, so the section summaries keep who said what.
  EXPECT_EQ(system_text(asks[0]),
            std::string(kSectionHead) + " Attribute statements to the speaker labels. " + kEnglish);
  // No labelled speaker on the lines: the final prompt names none.
  EXPECT_EQ(system_text(asks[2]).find("The only speakers are"), std::string::npos);
}

TEST_F(SummaryMethods, WithoutAWorkingModelTheSummaryIsExtractedAndNotStored) {
  // Seven lines at ten-second steps come out as four groups of two, two, two and one. That is why
  // the expected starts are 0:00, 0:20, 0:40 and 1:00.
  for (int i = 0; i < 7; ++i) {
    line("a1", i * 10000, "Budget planning line " + std::to_string(i) + " about budget and planning.");
  }
  lib.add_asset("c1", "chapters.m4a", false);
  line("c1", 0, "hello there");
  // An asset with chapters lists them instead of extracting from its lines, so "hello there" does
  // not appear. 65000 ms prints as 1:05 and 3723000 ms as 1:02:03, with hours written just when
  // there are some. Titles are trimmed, and the blank one gives no row.
  for (auto [idx, start, title] : {std::tuple{0, 65000, "  Opening words "}, std::tuple{1, 3723000, "Later on"},
                                   std::tuple{2, 3800000, "   "}}) {
    lib.conn.execute(
        "INSERT INTO asset_chapters (asset_id, idx, start_ms, end_ms, title) VALUES ('c1', ?1, ?2, ?2 + 1000, ?3)",
        idx, start, title);
  }
  lib.add_asset("e1", "empty.m4a", false);
  const std::vector<json> requests = {summarize("a1"), summarize("c1", "meeting"), summarize("e1")};
  // Both runs share these checks: having no model file and having a model that fails must give the
  // client the same result. Since neither run stores anything, the second starts from the same
  // library.
  const auto check = [&](const std::vector<json>& replies) {
    const auto& groups = replies[0];
    EXPECT_EQ(groups["engine"], "extract-v1") << groups;
    EXPECT_EQ(groups["gguf"], false);
    EXPECT_FALSE(groups.contains("segmentSummaries"));
    EXPECT_EQ(groups["segmentCount"], 7);
    const auto content = groups["content"].get<std::string>();
    std::vector<std::string> rows;
    // Splits at line feeds and keeps an empty last row, so a stray line feed at the end would show
    // up as a fifth row. After the last row `at` becomes size + 1, which ends the loop.
    for (std::size_t at = 0, nl; at <= content.size(); at = nl + 1) {
      nl = content.find('\n', at);
      if (nl == std::string::npos) nl = content.size();
      rows.push_back(content.substr(at, nl - at));
    }
    ASSERT_EQ(rows.size(), 4u) << content;
    const std::vector<std::string> starts = {"0:00", "0:20", "0:40", "1:00"};
    for (std::size_t g = 0; g < 4; ++g) EXPECT_TRUE(rows[g].starts_with("- **" + starts[g] + "** ")) << rows[g];
    EXPECT_EQ(replies[1]["content"], "- **1:05** Opening words\n- **1:02:03** Later on") << replies[1];
    EXPECT_EQ(replies[1]["templateId"], "meeting_discussion");
    EXPECT_EQ(replies[2]["content"], "");
    EXPECT_EQ(replies[2]["segmentCount"], 0);
    EXPECT_EQ(stored_count(), 0);
  };
  {
    SCOPED_TRACE("no model file");
    // Has to run before place_model(), as the file stays in the library from then on.
    check(plain(requests));
  }
  SCOPED_TRACE("the chat call failing");
  place_model();
  check(ask(requests, {500}));
  // One failed call each for a1 and c1, with no second try.
  EXPECT_EQ(chat_requests().size(), 2u) << "the empty transcript asks nothing";
}

TEST_F(SummaryMethods, ThirteenLinesMakeFiveGroups) {
  for (int i = 0; i < 13; ++i) line("a1", i * 1000, "Line number " + std::to_string(i) + " of the plan.");
  const auto content = plain({summarize("a1")})[0]["content"].get<std::string>();
  // Four line feeds make five rows, with none after the last. Groups of three lines give the
  // starts 0:00, 0:03, 0:06, 0:09 and 0:12, and the thirteenth line stands alone.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 4) << content;
  EXPECT_TRUE(content.starts_with("- **0:00** ")) << content;
  EXPECT_NE(content.find("\n- **0:12** "), std::string::npos) << content;
}

class LibraryOverview : public SummaryMethods {
 protected:
  // Writes the row straight into the table under the brief template, so an overview finds a ready
  // summary without any model call.
  void stored_brief(const std::string& asset, const std::string& content) {
    lib.conn.execute(
        "INSERT INTO asset_summaries (asset_id, template_id, content, engine, created_at) "
        "VALUES (?1, 'brief_summary', ?2, 'gguf-summarize-v2', datetime('now'))",
        asset, content);
  }
  // A null limit leaves the key out altogether, so null in a test means "no limit given". The
  // params start as an explicit empty object because a default json would be sent as null.
  static json overview(json limit) {
    json params = json::object();
    if (!limit.is_null()) params["limit"] = limit;
    return {{"method", "llm.overview"}, {"params", params}};
  }
};

TEST_F(LibraryOverview, NothingReadyAnswersTheFixedText) {
  // The asset has a line and a stored summary, so its status alone must keep it out of the
  // overview.
  lib.conn.execute("UPDATE assets SET status = 'importing'");
  line("a1", 0, "words");
  stored_brief("a1", "a stored summary");
  const auto reply = plain({overview(nullptr)})[0];
  // The json type keeps object keys sorted, so comparing the dumped text is stable and also shows
  // any extra field.
  EXPECT_EQ(reply.dump(),
            R"({"assetCount":0,"content":"No transcribed assets for overview.","engine":"template-overview-v1",)"
            R"("items":[],"templateId":"overview"})");
}

TEST_F(LibraryOverview, LimitDecidesHowManyAssetsAreLookedAt) {
  // The asset from SetUp would count as one more, so it is removed and just the 25 made here
  // remain.
  lib.conn.execute("DELETE FROM assets");
  for (int i = 0; i < 25; ++i) {
    const auto id = "x" + std::to_string(i);
    // Both states must count as finished: the 20 assets expected for the limit of 50 are more than
    // the 13 "transcribed" ones alone.
    lib.add_asset(id, id + ".m4a", false, i % 2 ? "ready" : "transcribed");
    stored_brief(id, "summary " + std::to_string(i));
  }
  // Whole numbers are held between 1 and 20, so 0 and -3 give 1 and 50 gives 20. A text, a
  // fraction, a missing limit and a number too large for a signed 64-bit value give the default of
  // 8.
  const std::vector<std::pair<json, std::size_t>> cases = {{0, 1},      {1, 1},        {-3, 1},  {50, 20},
                                                            {"5", 8},   {2.5, 8},      {nullptr, 8},
                                                            {3, 3},     {json(std::numeric_limits<std::uint64_t>::max()), 8}};
  std::vector<json> requests;
  for (const auto& c : cases) requests.push_back(overview(c.first));
  const auto replies = plain(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first.dump());
    EXPECT_EQ(replies[i]["assetCount"], cases[i].second) << replies[i];
    EXPECT_EQ(replies[i]["items"].size(), cases[i].second);
  }
  // Index 7 is the limit of 3. The assets added last come first, and their texts are joined by a
  // blank line.
  EXPECT_EQ(replies[7]["content"], "summary 24\n\nsummary 23\n\nsummary 22");
  EXPECT_EQ(replies[7]["items"][0]["cached"], true);
}

TEST_F(LibraryOverview, StoredSummariesAreUsedOthersMadeOnTheSpotAndNotStored) {
  place_model();
  // The import times fix the order of the items: a1 is new, b1 dates from 2001 and n1 from 2000.
  // Asset p1 has a line but is still pending, so it must appear neither in the count nor in the
  // text.
  line("a1", 0, "We planned the garden.");
  lib.add_asset("b1", "older.m4a", false);
  lib.conn.execute("UPDATE assets SET imported_at = '2001-01-01 00:00:00' WHERE id = 'b1'");
  stored_brief("b1", "The stored one.");
  lib.add_asset("p1", "pending.m4a", false, "pending");
  line("p1", 0, "not ready yet");
  lib.add_asset("n1", "none.m4a", false);
  lib.conn.execute("UPDATE assets SET imported_at = '2000-01-01 00:00:00' WHERE id = 'n1'");
  stored_brief("n1", "");  // an empty piece still joins
  // Asking twice in one run is what shows that a1's summary is not kept: a stored one would save
  // the second call.
  const auto replies = ask({overview(nullptr), overview(nullptr)}, {"The garden was planned."});
  for (const auto& reply : replies) {
    EXPECT_EQ(reply["assetCount"], 3) << reply;
    // The line feeds at the end come from n1: its stored text is empty but still takes its place
    // in the join.
    EXPECT_EQ(reply["content"], "The garden was planned.\n\nThe stored one.\n\n");
    EXPECT_EQ(reply["items"][0]["engine"], "gguf-summarize-v2");
    // An item made on the spot lacks the key altogether; it is not set to false.
    EXPECT_FALSE(reply["items"][0].contains("cached"));
    EXPECT_EQ(reply["items"][1]["cached"], true);
    EXPECT_EQ(reply["items"][1]["templateId"], "brief_summary");
  }
  EXPECT_EQ(chat_requests().size(), 2u) << "made again: nothing was stored";
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(*) FROM asset_summaries WHERE asset_id = 'a1'"), 0);
}

TEST_F(LibraryOverview, WithoutAModelItemsAreExtracted) {
  line("a1", 0, "We planned the garden together.");
  // No model was placed, so the item falls back to extraction just as a single summary does, and
  // it is not stored either.
  const auto reply = plain({overview(nullptr)})[0];
  ASSERT_EQ(reply["assetCount"], 1) << reply;
  EXPECT_EQ(reply["items"][0]["engine"], "extract-v1");
  EXPECT_TRUE(reply["content"].get<std::string>().starts_with("- **0:00** ")) << reply;
  EXPECT_EQ(stored_count(), 0);
}

// The real llama-server with the tiny model as the chat role: its words are
// noise, so the checks are the calls it was asked, in order, and the stream.
class SummaryRealModel : public SummaryMethods {
 protected:
  // Empty when the server or the model is not there. env() and the test read through it unchecked,
  // so the skip has to come first.
  std::optional<testing::RealLlama> real = testing::real_llama();
  std::string proxy_log() const { return lib.dir.file("proxy.jsonl"); }
  testing::EnvList env() {
    // The engine starts the logging proxy as its server, and the proxy is told where the real one
    // is. The log it writes takes the place of the scripted server's.
    testing::EnvList env = {{"ORVIX_LLAMA_SERVER_BIN", copy_double(lib.dir, "logging_llama_proxy.py")},
                            {"REAL_LLAMA_SERVER", real->exe},
                            {"PROXY_LOG", proxy_log()},
                            {"ORVIX_TIER", "standard"},
                            {"ORVIX_EMBED", "off"},
                            {"ORVIX_PIPELINE_WORKER", "off"}};
    for (auto& setting : testing::one_server_thread()) env.push_back(std::move(setting));
    return env;
  }
};

TEST_F(SummaryRealModel, OnePieceSectionsAndTheStreamedFinalCall) {
  if (!real) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
  place_model(real->model);
  line("a1", 0, "We agreed to plant tomatoes in the north bed next week.");
  lib.add_asset("l1", "long.m4a", false);
  for (int i = 0; i < 7; ++i) {
    // Eight characters of "Part A: " and 990 of filler make 998; the "[Speaker] " label brings a
    // line to 1008. Three lines with their line feeds are 3026 and a fourth would make 4035, so
    // the seven lines split 3, 3 and 1.
    line("l1", i * 60000, "Part " + std::string(1, 'A' + static_cast<char>(i)) + ": " + std::string(990, 'w'));
  }
  // One engine serves both summaries, so its proxy log keeps growing and has to be read by
  // position.
  testing::StdioEngine engine(lib.data, env());
  const auto single = engine.call("llm.summarize", {{"assetId", "a1"}, {"streamId", "real-1"}});
  auto asks = logged(proxy_log(), "/v1/chat/completions");
  ASSERT_GE(asks.size(), 1u) << single;
  // The model's words cannot be foreseen and may hold figures that the transcript lacks. One call
  // or one call with its retry are therefore both right.
  ASSERT_LE(asks.size(), 2u);
  EXPECT_EQ(single["engine"], "gguf-summarize-v2") << single;
  EXPECT_EQ(single["gguf"], true);
  EXPECT_EQ(system_text(asks[0]), std::string(kBriefPrompt) + " " + kFacts + " " + kEnglish);
  EXPECT_EQ(asks[0]["max_tokens"], 384);
  EXPECT_EQ(asks[0]["stream"], true);

  // Marks where the second summary's requests begin in the shared log.
  const auto before = asks.size();
  const auto sectioned = engine.call("llm.summarize", {{"assetId", "l1"}});
  EXPECT_EQ(sectioned["gguf"], true) << sectioned;
  asks = logged(proxy_log(), "/v1/chat/completions");
  const auto sections = sectioned["segmentSummaries"].size();
  EXPECT_EQ(sections, 3u);  // seven lines of 1008 characters in chunks of 3500
  // A lower limit, because the final call may be followed by a retry here too.
  ASSERT_GE(asks.size(), before + sections + 1);
  for (std::size_t i = before; i < before + sections; ++i) {
    EXPECT_EQ(system_text(asks[i]), std::string(kSectionHead) + "  " + kEnglish);
    EXPECT_EQ(asks[i]["max_tokens"], 256);
    EXPECT_FALSE(asks[i].value("stream", false));
  }
  // Three short section summaries need no merging, so the final call comes right after the section
  // calls.
  const auto& final_ask = asks[before + sections];
  EXPECT_TRUE(user_text(final_ask).starts_with("File: long.m4a\n\nThe recording is long;")) << user_text(final_ask);
  EXPECT_EQ(final_ask["max_tokens"], 384);
  // Every event line is in once the engine has ended.
  ASSERT_EQ(engine.finish(), 0);
  std::string streamed;
  const auto deltas = engine.events("llmDelta");
  EXPECT_FALSE(deltas.empty());
  for (const auto& delta : deltas) {
    // The second summary was asked for without a stream id, so every delta must belong to the
    // first one.
    EXPECT_EQ(delta["streamId"], "real-1") << delta;
    streamed += delta.value("delta", "");
  }
  // The transcript as the engine sends it, label included, since the figures of a reply are
  // checked against that text.
  const auto transcript = "[Speaker] We agreed to plant tomatoes in the north bed next week.";
  if (before == 1) {
    // The deltas carry the model's raw words, while the result has its opening cleaned, so the
    // same cleaning is applied before comparing.
    EXPECT_EQ(summary::clean_opening(streamed), single["content"]) << streamed;
  } else {
    // A retry is made exactly for the figures of the streamed first reply.
    std::string invented;
    // Joined in the same way as in the retry sentence, so the whole prompt can be compared.
    for (const auto& f : summary::unsupported_figures(transcript, streamed)) invented += (invented.empty() ? "" : ", ") + f;
    ASSERT_FALSE(invented.empty()) << streamed;
    EXPECT_EQ(system_text(asks[1]), system_text(asks[0]) + " Do not write these numbers, they are not in the transcript: " +
                                        invented + ".");
    // The retry is not streamed; the collected deltas are therefore the first reply alone, which
    // is what the figures above are taken from.
    EXPECT_FALSE(asks[1].value("stream", false));
  }
}

}  // namespace summary_methods_test
}  // namespace orvix
