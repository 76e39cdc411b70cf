// "memory.ask" as a client sees it: the real engine over its standard
// streams on a library file, without a model, with the scripted chat server
// answering chosen texts, and with the real llama-server; the excerpt
// selection also in process, its model calls replayed from a tape.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "config.hpp"
#include "db/segments.hpp"
#include "library_fixture.hpp"
#include "llama_support.hpp"
#include "llm_gguf.hpp"
#include "memory.hpp"

namespace orvix {
namespace memory_ask_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Path inside the library's data folder. place_model() writes a dummy file there and the
// real-model test copies the tiny model to it, so the engine finds a chat model in both cases.
constexpr const char* kChatModel = "models/llm/qwen3.5-2b-q4_k_m.gguf";
// Expected answer whenever a model was asked but its reply is refused, as "ungrounded", "model" or
// "no_evidence". A question without hits gets the text of no_hits_message() instead.
constexpr const char* kNotFound = "I couldn't find anything in your recordings that answers this.";
// The second request carries this sentence after the excerpt prompt when the first answer gave a
// figure the excerpts do not have.
constexpr const char* kFiguresSentence =
    "Give every figure exactly as the excerpts say it: never add, subtract, convert or work out a figure, and give "
    "no figure that the excerpts do not say.";
// Shared by the excerpt and the summary prompt. The tests compare whole prompts, so a changed
// word, space or punctuation mark in the engine's wording has to be changed here as well.
constexpr const char* kRules =
    "Rules: (1) End every sentence with the number(s) of the excerpt(s) it is based on, like [2] or [1][3]. (2) An "
    "answer may combine excerpts from different recordings. (3) Use only what the excerpts say; never guess or add "
    "outside knowledge. (4) If the excerpts do not contain the answer, reply with exactly NOT_IN_RECORDINGS and "
    "nothing else.";
// Also part of the tape key in MemoryAskSelection, where a difference of one character shows up as
// a tape miss and not as a text mismatch.
const std::string kExcerptSystem =
    std::string("You are Vesker for an offline media orvix. Answer the question briefly using only the numbered "
                "excerpts from the user's own recordings. Mention people and times when they matter. Excerpts are "
                "speech-recognition output and may contain misheard words (e.g. 筒比 for 同比) or mixed languages; "
                "read them sensibly. ") +
    kRules + " Write the output in English.";
const std::string kSummarySystem =
    std::string("You are Vesker for an offline media orvix. Answer the question briefly using only the numbered "
                "summaries of the user's own recordings. Say which recording when it matters. Answer exactly what is "
                "asked: action items / to-dos are tasks someone is to do, not decisions; if the summaries list none, "
                "say that none were recorded. ") +
    kRules + " Write the output in English.";
// Never compared directly: it is hashed into or looked up by the tape key, so the replayed
// selection is found only if the engine sends exactly this text.
constexpr const char* kSelectionSystem =
    "You check whether recordings answer a question. You get the question and numbered excerpts "
    "(speech-recognition output). Name the specific thing the question asks about (one to four words copied from "
    "the question), then list the numbers of the excerpts that say something about it which answers the question, "
    "or NONE if no excerpt does. An excerpt that only shares a general word with the question does not count. "
    "Reply in exactly two lines, like this:\nTOPIC: office printer\nEXCERPTS: 3, 6";

// Members a full reply has, whether or not a model answered. The reply to a blank question is
// shorter and is compared as a whole in its own test.
const std::vector<std::string> kReplyKeys = {"query",        "answer",       "answered",   "refusal",
                                             "evidence",     "sentences",    "cited",      "mentionCount",
                                             "assetCount",   "citations",    "windowDays", "sqlMentionCount",
                                             "mode",         "engine",       "gguf"};

// The answer built from counts alone, used when no model is placed and also when the model's reply
// is blank or an error. With 1 mention of budget it starts "Found 1 mention(s)" and ends with the
// default window of 90 days.
std::string budget_message(int mentions, const std::string& question, int days = 90) {
  return "Found " + std::to_string(mentions) + " mention(s) in your Vesker matching \u201c" + question +
         "\u201d (last " + std::to_string(days) + " days). Each citation links to the source moment.";
}
std::string no_hits_message(const std::string& question, int days = 90) {
  return "No Memory hits for \u201c" + question + "\u201d in the last " + std::to_string(days) +
         " days. Import media and wait for Smart Index to finish.";
}

// The query is written after the extra parameters are taken in, so it wins over a "query" member
// in them. Passing the extras by value lets the function add to them and move them on without
// touching the caller's object.
json ask_request(const std::string& query, json extra = json::object()) {
  extra["query"] = query;
  return {{"method", "memory.ask"}, {"params", std::move(extra)}};
}

using testing::message_text;

// Common ground of the tests: each writes recordings into its own library through lib.conn, then
// ask() runs the engine on lib.data with a list of requests and returns the replies. For a chat
// model, stand_in() first prepares the scripted server and yields the environment to pass to
// ask(); chat_requests() afterwards reads what that server was sent.
class MemoryAsk : public ::testing::Test {
 protected:
  testing::Library lib;

  // A recording with one line per (second, text).
  void recording(const std::string& id, const std::string& name,
                 const std::vector<std::pair<std::int64_t, std::string>>& lines, const std::string& status = "indexed") {
    // The asset row goes in first, as the segments below refer to its id.
    lib.add_asset(id, name, true, status);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Seconds become milliseconds and each line lasts two seconds: the third line of a recording
      // "a1" at second 900 is stored as "a1-s2" from 900000 to 902000. Tests rely on these ids and
      // times in the citations.
      db::insert_segment(lib.conn, id + "-s" + std::to_string(i), id, lines[i].first * 1000,
                         lines[i].first * 1000 + 2000, "utterance", lines[i].second, std::nullopt);
    }
    // Runs after the loop so that all lines are stored when the recording's memory is rebuilt from
    // them.
    memory::rebuild_asset(lib.conn, id);
  }

  // The content is filler and cannot be loaded as a model. That is enough here because the
  // scripted server answers in place of one; only the file's presence at the expected path
  // matters.
  void place_model() {
    const auto model = lib.data + "/" + kChatModel;
    fs::create_directories(fs::path(model).parent_path());
    testing::write_text(model, std::string(4096, 'g'));
  }

  // stand_in() hands this same path to the server as its log and deletes the file beforehand, so
  // both sides must go through this one function.
  std::string log_path() const { return lib.dir.file("chat-requests.jsonl"); }

  // The scripted server as the chat server, replying `chat` in turn (the
  // last one repeating); each element is a reply object of its script.
  std::vector<std::pair<std::string, std::string>> stand_in(const std::vector<json>& chat) {
    // The model file stays in the library after this call, so later requests of the same test find
    // it too.
    place_model();
    const auto server = lib.dir.file("llama-server");
    // Several tests call stand_in() more than once on one library. copy_file reports an error when
    // the target exists, so the script is copied only the first time; the mode is set so that it
    // can be run as a program.
    if (!fs::exists(server)) {
      fs::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/fake_llama_server.py", server);
      ::chmod(server.c_str(), 0755);
    }
    // Replaces the whole script, including routes a test added to an earlier one. Extra routes
    // therefore have to be written after stand_in().
    testing::write_text(lib.dir.file("script.json"), json{{"routes", {{"/v1/chat/completions", chat}}}}.dump());
    // Clears the requests of earlier calls, so that the counts taken from chat_requests() cover
    // only the questions asked since this point.
    fs::remove(log_path());
    return {{"ORVIX_LLAMA_SERVER_BIN", server},
            {"FAKE_LLAMA_SCRIPT", lib.dir.file("script.json")},
            {"FAKE_LLAMA_LOG", log_path()}};
  }

  // Turns plain reply texts into script elements. Replies that are not texts, such as a status of
  // 500, are written out by the test.
  static std::vector<json> texts(const std::vector<std::string>& chat) {
    std::vector<json> out;
    for (const auto& text : chat) out.push_back({{"content", text}});
    return out;
  }

  // Takes a batch of requests and gives one result for each in the same order, which is why tests
  // index the replies by request. Embedding and the pipeline worker are switched off so that
  // results depend only on the stored rows and the scripted replies.
  std::vector<json> ask(const std::vector<json>& requests, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("ORVIX_EMBED", "off");
    env.emplace_back("ORVIX_PIPELINE_WORKER", "off");
    return testing::stdio_results(lib.data, requests, std::move(env));
  }
  // The first element is copied into the return value before the temporary vector goes away, so
  // the caller owns its reply.
  json ask_one(const std::string& query, std::vector<std::pair<std::string, std::string>> env = {}) {
    return ask({ask_request(query)}, std::move(env))[0];
  }

  // The chat request bodies the scripted server received.
  std::vector<json> chat_requests() const { return testing::logged_chat_requests(log_path()); }
};

// A question of blanks is trimmed to nothing and gets an empty result, while a missing or non-text
// query is an error. Both are compared as whole objects, so an added member would fail the test.
TEST_F(MemoryAsk, BlankAndMissingQuestions) {
  recording("a1", "talk.m4a", {{0, "the budget was cut to 50 million this spring"}});
  auto replies = ask({ask_request("  \t "), ask_request(""), {{"method", "memory.ask"}, {"params", json::object()}},
                      {{"method", "memory.ask"}, {"params", {{"query", 7}}}}});
  const json blank = {{"query", ""}, {"answer", ""}, {"citations", json::array()}, {"mentionCount", 0},
                      {"assetCount", 0}};
  EXPECT_EQ(replies[0], blank);
  EXPECT_EQ(replies[1], blank);
  EXPECT_EQ(replies[2], json({{"error", "query required"}}));
  EXPECT_EQ(replies[3], json({{"error", "query required"}}));
}

// The question is sent with blanks around it and comes back as "budget", which is also the form
// quoted in the answer.
TEST_F(MemoryAsk, WithoutModelTheMentionCountAnswers) {
  recording("a1", "talk.m4a", {{0, "the budget was cut to 50 million this spring"}});
  auto replies = ask({ask_request("  budget "), ask_request("zeppelin")});

  const json& found = replies[0];
  EXPECT_EQ(found["query"], "budget");
  EXPECT_EQ(found["answer"], budget_message(1, "budget")) << found;
  EXPECT_EQ(found["answered"], true);
  EXPECT_EQ(found["refusal"], nullptr);
  // Evidence describes the excerpt selection, which did not take place here. The member is still
  // present, as null.
  EXPECT_EQ(found["evidence"], nullptr);
  EXPECT_EQ(found["sentences"], json::array());
  EXPECT_EQ(found["cited"], json::array());
  EXPECT_EQ(found["engine"], "memory-ask-v2");
  EXPECT_EQ(found["gguf"], false);
  EXPECT_EQ(found["mode"], "hybrid");
  EXPECT_EQ(found["windowDays"], 90);
  EXPECT_EQ(found["mentionCount"], 1);
  EXPECT_EQ(found["sqlMentionCount"], 1);
  EXPECT_EQ(found["assetCount"], 1);
  for (const auto& key : kReplyKeys) EXPECT_TRUE(found.contains(key)) << key;
  // Stops the test before the first citation is read when there is none.
  ASSERT_EQ(found["citations"].size(), 1u) << found;
  const json& c = found["citations"][0];
  EXPECT_EQ(c["n"], 1);
  EXPECT_EQ(c["assetId"], "a1");
  EXPECT_EQ(c["segmentId"], "a1-s0");
  EXPECT_EQ(c["startMs"], 0);
  EXPECT_EQ(c["endMs"], 2000);
  EXPECT_EQ(c["fileName"], "talk.m4a");
  EXPECT_NE(c["snippet"].get<std::string>().find("budget"), std::string::npos) << c;
  EXPECT_EQ(c["speakerLabel"], "\u2014");
  // Only the presence of these members is checked, not their values.
  for (const char* key : {"contentType", "kind", "context", "rerankScore", "rerankModel", "anchor"}) {
    EXPECT_TRUE(c.contains(key)) << key << " in " << c;
  }

  const json& none = replies[1];
  EXPECT_EQ(none["answer"], no_hits_message("zeppelin"));
  EXPECT_EQ(none["answered"], false);
  // Finding nothing counts as a refusal with its own reason, and the engine name is still the one
  // used for answers without a model.
  EXPECT_EQ(none["refusal"], "no_hits");
  EXPECT_EQ(none["engine"], "memory-ask-v2");
  EXPECT_EQ(none["citations"], json::array());
  EXPECT_EQ(none["mentionCount"], 0);
  EXPECT_EQ(none["assetCount"], 0);
}

TEST_F(MemoryAsk, WindowDaysAndImportTimes) {
  recording("new", "new.m4a", {{0, "the harbour crane was repaired on monday"}});
  recording("old", "old.m4a", {{0, "the harbour crane broke down again"}});
  recording("undated", "undated.m4a", {{0, "the harbour crane needs new cables"}});
  // 200 days lies outside the default window of 90 and inside the windows of 250 and 3650, so this
  // recording tells the cases apart.
  lib.conn.execute("UPDATE assets SET imported_at = datetime('now', '-200 days') WHERE id = 'old'");
  // An empty import time cannot be placed in a window. Every case below expects such a recording
  // to be cited, even with a window of one day.
  lib.conn.execute("UPDATE assets SET imported_at = '' WHERE id = 'undated'");
  struct Case {
    std::optional<std::string> days;
    int window_days;
    std::set<std::string> cited;
  };
  // Numbers are clamped to 1 through 3650: "0" and "-5" give 1, "9999" gives 3650 and "250" stays.
  // A value that is no number, like "ninety", falls back to 90, the same as an unset variable.
  const std::vector<Case> cases = {
      {std::nullopt, 90, {"new", "undated"}},
      {"0", 1, {"new", "undated"}},
      {"-5", 1, {"new", "undated"}},
      {"9999", 3650, {"new", "old", "undated"}},
      {"ninety", 90, {"new", "undated"}},
      {"250", 250, {"new", "old", "undated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days.value_or("(unset)"));
    std::vector<std::pair<std::string, std::string>> env;
    // An unset case leaves the variable out of the environment, which is different from passing an
    // empty value.
    if (c.days) env.emplace_back("ORVIX_MEMORY_ASK_DAYS", *c.days);
    auto reply = ask_one("crane", env);
    EXPECT_EQ(reply["windowDays"], c.window_days) << reply;
    std::set<std::string> cited;
    // Collected in a set because the order of the citations does not matter here, only which
    // recordings they come from.
    for (const auto& citation : reply["citations"]) cited.insert(citation["assetId"].get<std::string>());
    EXPECT_EQ(cited, c.cited) << reply;
  }
}

TEST_F(MemoryAsk, ThinSnippetsAndRepeatedMomentsAreNotCited) {
  // Two lines of one moment, a third far away in the same recording.
  recording("a1", "walk.m4a",
            {{0, "the lighthouse keeper waved"}, {3, "the lighthouse keeper waved again"},
             {900, "the lighthouse keeper left at dusk"}});
  // A recording whose only hit is too thin to quote still counts as found.
  recording("a2", "short.m4a", {{0, "ok!"}});
  // The first question has three matching lines at 0, 3 and 900 seconds but two citations: the
  // first two lines are one moment. Which of them is kept is left open; the one at 900000 ms must
  // be there.
  auto replies = ask({ask_request("lighthouse keeper"), ask_request("ok")});

  std::vector<std::int64_t> starts;
  for (const auto& citation : replies[0]["citations"]) starts.push_back(citation["startMs"].get<std::int64_t>());
  ASSERT_EQ(starts.size(), 2u) << replies[0];
  EXPECT_TRUE(std::find(starts.begin(), starts.end(), 900000) != starts.end()) << replies[0];
  // Numbers run on without a gap after the repeated moment has been dropped.
  EXPECT_EQ(replies[0]["citations"][0]["n"], 1);
  EXPECT_EQ(replies[0]["citations"][1]["n"], 2);

  const json& thin = replies[1];
  EXPECT_EQ(thin["citations"], json::array()) << thin;
  EXPECT_EQ(thin["refusal"], "no_hits");
  // The hit is too short to cite, so the refusal is the same as for no hits, yet its recording is
  // still counted.
  EXPECT_EQ(thin["assetCount"], 1);
}

TEST_F(MemoryAsk, LimitIsClampedAndSearchesTwiceAsFar) {
  // 45 recordings are more than the highest limit of 40, so the upper clamp can be seen in the
  // number of citations. One line in each keeps them from being merged as one moment.
  for (int i = 0; i < 45; ++i) {
    const auto id = "r" + std::to_string(100 + i);
    recording(id, id + ".m4a", {{0, "the invoice for the catering was paid"}});
  }
  // The limit is held as JSON so that the cases can send values of different types.
  struct Case {
    json limit;
    std::size_t citations;
  };
  // Whole numbers are clamped to 1 through 40: 100 gives 40, while 0 and -5 give 1. A text, a
  // fraction or a number far beyond the integer range is not clamped but ignored, which gives the
  // default of 12.
  const std::vector<Case> cases = {
      {nullptr, 12}, {100, 40}, {-5, 1}, {0, 1}, {3, 3}, {"7", 12}, {2.5, 12}, {json::parse("1e30"), 12},
  };
  std::vector<json> requests;
  for (const auto& c : cases) {
    json params = json::object();
    // Null marks the case without a limit: the parameter is left out, not sent as null.
    if (!c.limit.is_null()) params["limit"] = c.limit;
    requests.push_back(ask_request("invoice", params));
  }
  auto replies = ask(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].limit.dump());
    EXPECT_EQ(replies[i]["citations"].size(), cases[i].citations) << replies[i]["answer"];
    // The limit cuts the citations only; the mention count stays at 45 in every case, even when
    // one citation is returned.
    EXPECT_EQ(replies[i]["mentionCount"], 45);
  }
}

TEST_F(MemoryAsk, StoredCountsMatchTheQuestionLiterally) {
  lib.add_asset("a1", "notes.m4a");
  // The events come in near pairs that differ only where a pattern character stands. In an SQL
  // LIKE pattern, % matches any run of characters and _ any single one, so an unescaped "100%"
  // would also count e2, and "file_name" would also count e4.
  const std::vector<std::pair<std::string, std::string>> events = {
      {"e1", "we expect 100% growth"}, {"e2", "we expect 1000 growth"},  {"e3", "the file_name column"},
      {"e4", "the fileXname column"},  {"e5", "a back\\slash here"},     {"e6", "a backXslash here"},
      {"e7", "The Budget Plan"},
  };
  for (const auto& [id, text] : events) {
    // Events are inserted directly, without segments, so the stored texts are exactly those listed
    // above.
    memory::insert_event(lib.conn, id, "a1", 0, 1000, "utterance", text, "", std::nullopt, std::nullopt, std::nullopt);
  }
  struct Case {
    std::string question;
    int stored;
  };
  // "growth" shows that ordinary words still match both events, and "budget plan" that case is
  // ignored against "The Budget Plan". The doubled backslash is one character in the question,
  // which must match e5 and not e6.
  const std::vector<Case> cases = {
      {"100%", 1}, {"file_name", 1}, {"back\\slash", 1}, {"growth", 2}, {"budget plan", 1}, {"1000 growth", 1},
  };
  std::vector<json> requests;
  for (const auto& c : cases) requests.push_back(ask_request(c.question));
  auto replies = ask(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].question);
    EXPECT_EQ(replies[i]["sqlMentionCount"], cases[i].stored) << replies[i];
    // The mention count may also take in what the search found, so it is only bounded from below
    // by the stored count.
    EXPECT_GE(replies[i]["mentionCount"].get<int>(), cases[i].stored);
  }
}

// The stored count covers the whole library, so a client with restricted access must not see it.
// The same question is asked as the client and as the owner to show both results.
TEST_F(MemoryAsk, AgentClientsGetCountsFromTheirCitationsOnly) {
  recording("a1", "talk.m4a", {{0, "the budget was cut to 50 million this spring"}});
  // A second event without a segment raises the stored count to 2 while the citations stay at 1,
  // so the two numbers cannot be confused.
  memory::insert_event(lib.conn, "extra", "a1", 60000, 61000, "utterance", "budget again", "", std::nullopt,
                       std::nullopt, std::nullopt);
  // The client is registered in the file before the engine runs, as the first request already
  // refers to it by name.
  testing::write_text(lib.data + "/clients.json",
                      R"({"clients":[{"name":"bot","scope":"read","token":"tok-bot"}],"version":1})");
  // The order matters: access is set by the first request, and only then is the question asked in
  // the client's name. The last request has no client and serves as the comparison.
  auto replies = ask({{{"method", "agents.setAccess"},
                       {"params", {{"client", "bot"}, {"mode", "selected"}, {"folders", {lib.media}}}}},
                      ask_request("budget", {{"_agentAccess", "bot"}}), ask_request("budget")});
  const json& bot = replies[1];
  // The stored count is withheld as 0, and the mention count is 1, the number of citations this
  // client was given.
  EXPECT_EQ(bot["sqlMentionCount"], 0) << bot;
  EXPECT_EQ(bot["mentionCount"], 1);
  EXPECT_EQ(bot["citations"].size(), 1u);
  EXPECT_EQ(replies[2]["sqlMentionCount"], 2) << replies[2];
  EXPECT_EQ(replies[2]["mentionCount"], 2);
}

TEST_F(MemoryAsk, ModelAnswersAreCheckedAgainstTheExcerpts) {
  recording("a1", "talk.m4a", {{0, "the budget was cut to 50 million this spring"}});
  // A checked sentence is kept without its marker; the excerpt number moves to "cites".
  const json cited_answer = {{{"text", "The budget was cut to 50 million."}, {"cites", {1}}}};
  struct Case {
    std::vector<json> chat;
    json expected;  // the reply members that must match
    // Number of chat requests expected: 2 where the first answer was rejected for its figure and
    // asked for again.
    std::size_t asks;
  };
  // The excerpt says 50 million. An answer with 75 is asked for again; since the last scripted
  // reply repeats, the one-reply case gives 75 twice and ends as "ungrounded", while the two-reply
  // case recovers with 50. NOT_IN_RECORDINGS is a refusal by the model and is not retried. A blank
  // reply or a status of 500 falls back to the counted answer, with gguf false.
  const std::vector<Case> cases = {
      {texts({"The budget was cut to 50 million [1]."}),
       {{"answered", true},
        {"refusal", nullptr},
        {"answer", "The budget was cut to 50 million [1]."},
        {"sentences", cited_answer},
        {"cited", {1}},
        {"engine", "memory-ask-gguf-v2"},
        {"gguf", true}},
       1},
      {texts({"The budget was cut to 75 million [1]."}),
       {{"answered", false},
        {"refusal", "ungrounded"},
        {"answer", kNotFound},
        {"sentences", json::array()},
        {"cited", json::array()},
        {"engine", "memory-ask-gguf-v2"},
        {"gguf", true}},
       2},
      {texts({"The budget was cut to 75 million [1].", "The budget was cut to 50 million [1]."}),
       {{"answered", true}, {"answer", "The budget was cut to 50 million [1]."}, {"cited", {1}}},
       2},
      {texts({"NOT_IN_RECORDINGS"}),
       {{"answered", false},
        {"refusal", "model"},
        {"answer", kNotFound},
        {"engine", "memory-ask-gguf-v2"},
        {"gguf", true}},
       1},
      {texts({"   "}),
       {{"answered", true},
        {"refusal", nullptr},
        {"answer", budget_message(1, "budget")},
        {"engine", "memory-ask-v2"},
        {"gguf", false}},
       1},
      {{{{"status", 500}, {"body", {{"error", {{"message", "boom"}}}}}}},
       {{"answered", true}, {"answer", budget_message(1, "budget")}, {"engine", "memory-ask-v2"}, {"gguf", false}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat.front().dump());
    auto env = stand_in(c.chat);
    // With the selection off, the first logged request is already the one for the answer, which
    // the checks on asks[0] need.
    env.emplace_back("ORVIX_ASK_SELECT", "0");
    auto reply = ask_one("budget", env);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(reply[key], value) << key << " in " << reply;
    EXPECT_EQ(reply["evidence"], nullptr);
    EXPECT_EQ(reply["citations"].size(), 1u);
    auto asks = chat_requests();
    // Ends the test before asks[0] is read if nothing was logged; the exact count is checked
    // without stopping.
    ASSERT_GE(asks.size(), 1u);
    EXPECT_EQ(asks.size(), c.asks);
    EXPECT_EQ(message_text(asks[0]["messages"][0]), kExcerptSystem);
    EXPECT_EQ(message_text(asks[0]["messages"][1]),
              "Question: budget\n\nExcerpts:\n[1] (talk.m4a, 0s) the budget was cut to 50 million this spring\n"
              "Answer:");
    EXPECT_EQ(asks[0]["max_tokens"], 320);
    // The second try changes only the system prompt, by adding the sentence about figures. The
    // question and the excerpts are sent again unchanged.
    if (asks.size() == 2) {
      EXPECT_EQ(message_text(asks[1]["messages"][0]), kExcerptSystem + " " + kFiguresSentence);
      EXPECT_EQ(asks[1]["messages"][1], asks[0]["messages"][1]);
    }
  }
}

TEST_F(MemoryAsk, TheModelSeesTheFirstEightCitations) {
  // Twelve recordings match the default limit of 12, so every one is cited, but only eight go into
  // the prompt.
  for (int i = 0; i < 12; ++i) {
    const auto id = "r" + std::to_string(10 + i);
    recording(id, id + ".m4a", {{0, "the ferry timetable changes in october"}});
  }
  // The reply cites 1, which the model was shown, and 9, which is a valid citation of the reply
  // but was not in the prompt. Only the marker for 1 may survive.
  auto env = stand_in(texts({"The ferry timetable changes [1][9]."}));
  env.emplace_back("ORVIX_ASK_SELECT", "0");
  auto reply = ask_one("ferry timetable", env);
  EXPECT_EQ(reply["citations"].size(), 12u) << reply;
  EXPECT_EQ(reply["answered"], true) << reply;
  EXPECT_EQ(reply["answer"], "The ferry timetable changes [1].");
  EXPECT_EQ(reply["cited"], json({1}));
  auto asks = chat_requests();
  ASSERT_EQ(asks.size(), 1u);
  const auto user = message_text(asks[0]["messages"][1]);
  // The line break and the bracket that opens the file name tie the number to the start of an
  // excerpt line, so a number inside a text does not count.
  for (int n = 1; n <= 8; ++n) EXPECT_NE(user.find("\n[" + std::to_string(n) + "] ("), std::string::npos) << n;
  EXPECT_EQ(user.find("[9]"), std::string::npos) << user;
}

// Adds stored summaries to the recordings. A row names the template and the engine that wrote it,
// and both decide whether the summary may be used to answer.
class MemoryAskSummaries : public MemoryAsk {
 protected:
  void summary_row(const std::string& asset, const std::string& template_id, const std::string& engine,
                   const std::string& content) {
    lib.conn.execute(
        "INSERT INTO asset_summaries (asset_id, template_id, content, engine, created_at) "
        "VALUES (?1, ?2, ?3, ?4, datetime('now'))",
        asset, template_id, content, engine);
  }
};

// Ends with a line break, which the expected prompt keeps. The first bullet serves as the snippet
// of the citation, without its dash and without the heading above it.
constexpr const char* kStandupSummary =
    "## Notes\n- Ana sends the venue report by Friday.\n- Ben books the train tickets.\n";

TEST_F(MemoryAskSummaries, ActionItemsAreAnsweredFromTheMeetingSummary) {
  // The spoken line has nothing to do with action items, so the answer can come only from the
  // summary.
  recording("rec1", "standup.m4a", {{0, "good morning everyone let us begin"}});
  summary_row("rec1", "meeting_discussion", "gguf-qwen", kStandupSummary);
  auto env = stand_in(texts({"Ana sends the venue report by Friday [1]."}));
  auto reply = ask_one("What were the action items?", env);
  EXPECT_EQ(reply["engine"], "memory-ask-summary-v1") << reply;
  EXPECT_EQ(reply["answered"], true);
  EXPECT_EQ(reply["refusal"], nullptr);
  EXPECT_EQ(reply["answer"], "Ana sends the venue report by Friday [1].");
  EXPECT_EQ(reply["cited"], json({1}));
  // Stays false on this path although a model worded the answer. The test with weak excerpt hits
  // expects true for the same engine name.
  EXPECT_EQ(reply["gguf"], false);
  ASSERT_EQ(reply["citations"].size(), 1u);
  // Compared as a whole: a summary has no segment and no moment, so the id is null and both times
  // are 0, and unlike an excerpt's citation it has no "anchor" member.
  EXPECT_EQ(reply["citations"][0], json({{"n", 1},
                                         {"assetId", "rec1"},
                                         {"segmentId", nullptr},
                                         {"startMs", 0},
                                         {"endMs", 0},
                                         {"fileName", "standup.m4a"},
                                         {"snippet", "Ana sends the venue report by Friday."},
                                         {"speakerLabel", "\u2014"},
                                         {"contentType", "Summary"},
                                         {"kind", "summary"},
                                         {"context", nullptr},
                                         {"rerankScore", nullptr},
                                         {"rerankModel", nullptr}}));
  auto asks = chat_requests();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(message_text(asks[0]["messages"][0]), kSummarySystem);
  // The summary is put in verbatim. Its own final line break and the two before "Answer:" make two
  // blank lines.
  EXPECT_EQ(message_text(asks[0]["messages"][1]),
            std::string("Question: What were the action items?\n\nSummaries:\n[1] Summary of the recording "
                        "\"standup.m4a\":\n") +
                kStandupSummary + "\n\nAnswer:");
  EXPECT_EQ(asks[0]["max_tokens"], 360);
}

TEST_F(MemoryAskSummaries, WhichSummariesCountAndWhenTheyAreNotUsed) {
  recording("rec1", "standup.m4a", {{0, "good morning everyone let us begin"}});
  const json failing = {{"status", 500}, {"body", {{"error", {{"message", "boom"}}}}}};
  const json answer = {{"content", "Ana sends the venue report by Friday [1]."}};
  struct Case {
    std::string name;
    std::vector<std::array<std::string, 2>> rows;  // (template, engine)
    std::string question;
    std::vector<json> chat;  // the scripted replies: the summariser's first when it is asked
    bool answered;
  };
  // Case one has no meeting summary, so the summariser is asked, fails, and the model's brief
  // summary is used instead. In case two the only summary was not written by the model and does
  // not count, and the failing reply repeats. The last two have a usable summary but a topic it
  // lacks, or a question that is not about a meeting although the words occur in it.
  const std::vector<Case> cases = {
      {"brief summary by the model, summariser failing", {{"brief_summary", "gguf-qwen"}},
       "What were the action items?", {failing, answer}, true},
      {"only a summary the model did not write, summariser failing", {{"meeting_discussion", "extractive-v2"}},
       "What were the action items?", {failing}, false},
      {"the topic is in no summary", {{"meeting_discussion", "gguf-qwen"}}, "What did we decide about the launch?",
       {answer}, false},
      {"not a question about a meeting", {{"meeting_discussion", "gguf-qwen"}}, "Where is the venue report?",
       {answer}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one library, so rows of the case before, including any the engine stored
    // itself, would change the outcome.
    lib.conn.execute("DELETE FROM asset_summaries");
    for (const auto& row : c.rows) summary_row("rec1", row[0], row[1], kStandupSummary);
    auto reply = ask_one(c.question, stand_in(c.chat));
    EXPECT_EQ(reply["answered"], c.answered) << reply;
    if (c.answered) {
      EXPECT_EQ(reply["engine"], "memory-ask-summary-v1");
      EXPECT_EQ(reply["citations"][0]["kind"], "summary");
    } else {
      EXPECT_EQ(reply["refusal"], "no_hits") << reply;
      EXPECT_EQ(reply["engine"], "memory-ask-v2");
      // Other chat requests are allowed here, such as the failed one to the summariser; the
      // summary prompt must not be among them.
      for (const auto& request : chat_requests()) EXPECT_NE(message_text(request["messages"][0]), kSummarySystem);
    }
    // A failed summary is never kept.
    EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(*) FROM asset_summaries WHERE engine LIKE 'gguf-summarize%'"), 0);
  }
}

TEST_F(MemoryAskSummaries, AMeetingSummaryIsMadeOnceWhenNoneIsStored) {
  recording("rec1", "standup.m4a", {{0, "good morning everyone let us begin"}});
  const std::string made = "Action items:\n- Ana sends the venue report by Friday.";
  // The replies are used up in order: the first becomes the stored summary and the second the
  // answer based on it. The test below checks that the requests came in that order.
  auto env = stand_in(texts({made, "Ana sends the venue report by Friday [1]."}));
  auto replies = ask({ask_request("What were the action items?")}, env);
  EXPECT_EQ(replies[0]["engine"], "memory-ask-summary-v1") << replies[0];
  EXPECT_EQ(replies[0]["answer"], "Ana sends the venue report by Friday [1].");
  auto asks = chat_requests();
  ASSERT_EQ(asks.size(), 2u);
  EXPECT_NE(message_text(asks[0]["messages"][0]), kSummarySystem);  // the summariser's request
  EXPECT_EQ(message_text(asks[1]["messages"][0]), kSummarySystem);
  // The summary just made, not another text, is what the answer was asked from.
  EXPECT_NE(message_text(asks[1]["messages"][1]).find(made), std::string::npos);
  EXPECT_EQ(lib.conn.query_text("SELECT engine FROM asset_summaries WHERE asset_id = 'rec1' AND "
                                "template_id = 'meeting_discussion'"),
            std::optional<std::string>("gguf-summarize-v2"));
  EXPECT_EQ(lib.conn.query_text("SELECT content FROM asset_summaries WHERE asset_id = 'rec1'"),
            std::optional<std::string>(made));

  // The stored summary answers the next question without asking the summariser again.
  env = stand_in(texts({"Ana sends the venue report by Friday [1]."}));
  replies = ask({ask_request("What were the action items?")}, env);
  EXPECT_EQ(replies[0]["engine"], "memory-ask-summary-v1") << replies[0];
  asks = chat_requests();
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(message_text(asks[0]["messages"][0]), kSummarySystem);
}

TEST_F(MemoryAskSummaries, WeakHitsOfAMeetingQuestionGoToTheSummaries) {
  // This line does match the question, unlike in the tests above, so the summaries are reached
  // only because the reranker rates the hit low.
  recording("rec1", "planning.m4a", {{0, "so the budget for the venue came up again"}});
  summary_row("rec1", "meeting_discussion", "gguf-qwen", "Decisions:\n- The venue budget was cut to 40 thousand.\n");
  const auto rerank_model = lib.data + "/models/rerank/qwen3-vl-reranker-2b/q4_k_m.gguf";
  fs::create_directories(fs::path(rerank_model).parent_path());
  // Filler like the chat model: the rerank scores come from the scripted server too.
  testing::write_text(rerank_model, std::string(4096, 'g'));
  auto env = stand_in(texts({"The venue budget was cut to 40 thousand [1]."}));
  // The reranker finds the hit far off the question.
  const json doubtful = {{"completion_probabilities",
                          json::array({{{"top_logprobs", json::array({{{"token", "no"}, {"logprob", -0.1}},
                                                                      {{"token", "yes"}, {"logprob", -9.0}}})}}})}};
  // stand_in() has just written a script with the chat route alone. It is read back and the rerank
  // route added, which has to happen before the question is asked.
  json script = json::parse(testing::read_text(lib.dir.file("script.json")));
  script["routes"]["/completion"] = json::array({{{"body", json::array({doubtful})}}});
  testing::write_text(lib.dir.file("script.json"), script.dump());
  env.insert(env.end(), {{"ORVIX_RERANK", "on"}, {"ORVIX_RERANK_GGUF_CPU", "1"}, {"ORVIX_ML_SIDECAR", "off"}});

  auto reply = ask_one("What did we decide about the budget?", env);
  ASSERT_EQ(reply["citations"].size(), 1u) << reply;
  EXPECT_EQ(reply["engine"], "memory-ask-summary-v1") << reply;
  EXPECT_EQ(reply["gguf"], true);
  EXPECT_EQ(reply["answered"], true);
  EXPECT_EQ(reply["answer"], "The venue budget was cut to 40 thousand [1].");
  EXPECT_EQ(reply["citations"][0]["contentType"], "Summary");
  // The first line is a plain line and not a "##" heading, so it is taken as the snippet as it
  // stands.
  EXPECT_EQ(reply["citations"][0]["snippet"], "Decisions:");
  const auto asks = chat_requests();
  ASSERT_EQ(asks.size(), 1u) << "the excerpts were never put to the model";
  EXPECT_EQ(message_text(asks[0]["messages"][0]), kSummarySystem);
}

// The excerpt selection in process: its model call and the answer are
// replayed from the thread's tape under the keys their prompts give.
class MemoryAskSelection : public MemoryAsk {
 protected:
  // The reset comes first so that it cannot remove the overrides set after it. stand_in() still
  // supplies the model file and the server path, but its reply text is not expected anywhere, as
  // the model calls are answered from the tape.
  void SetUp() override {
    config::reset_for_tests();
    config::set_setting_override("ORVIX_EMBED", "off");
    for (const auto& [name, value] : stand_in(texts({"unused"}))) config::set_setting_override(name, value);
    recording("a1", "north.m4a", {{0, "the greenhouse roof leaks near the door"}});
    recording("a2", "south.m4a", {{0, "the greenhouse heater was replaced in may"}});
  }
  // Discards a tape left behind when a test ends between starting and taking it, so the next test
  // on this thread does not replay it.
  void TearDown() override {
    llm_gguf::take_tape();
    config::reset_for_tests();
  }

  // Rebuilds an excerpt line of the prompt from the citation in the reply. The time is fixed at 0s
  // because both recordings of this fixture have their only line at second 0.
  static std::string excerpt(const json& citation) {
    return "[" + citation["n"].dump() + "] (" + citation["fileName"].get<std::string>() + ", 0s) " +
           citation["snippet"].get<std::string>();
  }
};

TEST_F(MemoryAskSelection, PickedExcerptsAloneReachTheAnswer) {
  const std::string question = "Was the greenhouse heater replaced?";
  // A first run on an empty tape (no model reply at all) gives the citations' order.
  llm_gguf::start_replay({});
  const json plain = memory::ask(lib.conn, lib.data, question, 12);
  llm_gguf::take_tape();
  ASSERT_EQ(plain["citations"].size(), 2u) << plain;
  // Found by its recording and not by its place, so the test holds for either ranking.
  const json& heater = plain["citations"][0]["assetId"] == "a2" ? plain["citations"][0] : plain["citations"][1];
  const auto heater_n = heater["n"].get<std::int64_t>();
  // The two citations are numbered 1 and 2, so 3 minus one gives the other: with the heater at 2,
  // the other is 1.
  const auto other_n = 3 - heater_n;
  const std::string block = excerpt(plain["citations"][0]) + "\n" + excerpt(plain["citations"][1]);
  const std::string selection_user = "Question: " + question + "\n\nExcerpts:\n" + block;
  // Holds the picked excerpt alone but under its original number, so it may start with [2]. Unlike
  // the selection prompt, it ends with "Answer:".
  const std::string answer_user = "Question: " + question + "\n\nExcerpts:\n" + excerpt(heater) + "\nAnswer:";

  // One scripted selection, the answer if one is to be asked for, and the reply members that must
  // match. No answer means that the engine has to stop after the selection.
  struct Case {
    std::string selection;
    std::optional<std::string> answer;
    json expected;
  };
  // Marker of the excerpt that was not picked. The second case has the model cite it wrongly, and
  // the checks below make sure that it never shows in the answer.
  const std::string tag = "[" + std::to_string(other_n) + "]";
  // With NONE the reply is refused as "no_evidence" and the topic is kept in the evidence. In the
  // second case the wrong marker is dropped, and the sentence is tied to the picked excerpt
  // instead and flagged as inferred.
  const std::vector<Case> cases = {
      {"TOPIC: greenhouse heater\nEXCERPTS: NONE", std::nullopt,
       {{"answered", false},
        {"refusal", "no_evidence"},
        {"answer", kNotFound},
        {"engine", "memory-ask-gguf-v2"},
        {"gguf", true},
        {"evidence", {{"topic", "greenhouse heater"}, {"picked", json::array()}, {"missing", json::array()},
                      {"key", nullptr}}}}},
      {"TOPIC: greenhouse heater\nEXCERPTS: " + std::to_string(heater_n),
       "The heater was replaced in May " + tag + ".",
       {{"answered", true},
        {"cited", {heater_n}},
        {"sentences", {{{"text", "The heater was replaced in May."}, {"cites", {heater_n}}, {"inferred", true}}}},
        {"engine", "memory-ask-gguf-v2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection);
    // A key joins the system prompt, the user prompt and the token limit, 48 for the selection and
    // 320 for the answer. A change to one of them in the engine makes the lookup miss.
    std::map<std::string, std::string> tape = {
        {llm_gguf::tape_key(kSelectionSystem, selection_user, 48), c.selection}};
    if (c.answer) tape[llm_gguf::tape_key(kExcerptSystem, answer_user, 320)] = *c.answer;
    llm_gguf::start_replay(tape);
    const json reply = memory::ask(lib.conn, lib.data, question, 12);
    // Takes the tape off the thread before the next case starts its own, and gives access to the
    // lookups that failed.
    auto left = llm_gguf::take_tape();
    ASSERT_TRUE(left.has_value());
    // No misses means that every model call used exactly the prompts built above. In the NONE case
    // it also shows that no answer was asked for, since the tape has none.
    EXPECT_TRUE(left->misses.empty()) << json(left->misses);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(reply[key], value) << key << " in " << reply;
    EXPECT_EQ(reply["evidence"]["picked"], c.answer ? json({heater_n}) : json::array());
    EXPECT_EQ(reply["answer"].get<std::string>().find(tag), std::string::npos) << reply["answer"];
    // The selection narrows what the model reads, not what the client gets: both citations stay in
    // the reply.
    EXPECT_EQ(reply["citations"].size(), 2u);
  }
}

// What a tiny model writes cannot be foreseen, so the test checks the members of the reply and how
// they agree, not the wording of the answer.
TEST(MemoryAskRealModel, TheTinyModelAnswersInTheReplyShape) {
  auto real = testing::real_llama();
  // The server and the model are fetched separately. Without them the test is skipped and does not
  // fail.
  if (!real) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
  testing::Library lib;
  lib.add_asset("a1", "talk.m4a");
  db::insert_segment(lib.conn, "a1-s0", "a1", 0, 2000, "utterance", "the budget was cut to 50 million this spring",
                     std::nullopt);
  memory::rebuild_asset(lib.conn, "a1");
  fs::create_directories(fs::path(lib.data + "/" + kChatModel).parent_path());
  // The tiny model is stored under the usual chat model's name, so the engine picks it up without
  // a setting of its own.
  fs::copy_file(real->model, lib.data + "/" + kChatModel);
  auto reply = testing::stdio_results(lib.data, {ask_request("What happened to the budget?")},
                                      {{"ORVIX_LLAMA_SERVER_BIN", real->exe},
                                       {"ORVIX_EMBED", "off"},
                                       {"ORVIX_PIPELINE_WORKER", "off"},
                                       {"ORVIX_TIER", "standard"},
                                       {"ORVIX_LLAMA_THREADS_CHAT", "1"}})[0];
  for (const auto& key : kReplyKeys) EXPECT_TRUE(reply.contains(key)) << key << " in " << reply;
  // Null stands for an accepted answer. "no_hits" is left out on purpose, since the question does
  // match the recording and getting it would be a failure.
  const std::set<json> refusals = {nullptr, "weak_evidence", "no_evidence", "model", "ungrounded"};
  EXPECT_TRUE(refusals.count(reply["refusal"])) << reply;
  EXPECT_EQ(reply["engine"], "memory-ask-gguf-v2") << reply;
  EXPECT_EQ(reply["gguf"], true);
  EXPECT_EQ(reply["citations"].size(), 1u);
  // Whatever the model says, a reply counts as answered exactly when it has no refusal.
  EXPECT_EQ(reply["answered"], reply["refusal"].is_null());
}

}  // namespace memory_ask_test
}  // namespace orvix
