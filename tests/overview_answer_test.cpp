// The written answer of "search.overview" as a client sees it: the real
// engine over its standard streams on a library file, with the scripted chat
// server answering chosen texts, and the tape record of each call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "db/segments.hpp"
#include "library_fixture.hpp"
#include "llama_support.hpp"
#include "llm_gguf.hpp"

namespace orvix {
namespace overview_answer_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The path is relative to the library's data folder. The fixture writes filler there and the
// real-model test copies a true model to the same place, so the two share this constant.
constexpr const char* kChatModel = "models/llm/qwen3.5-2b-q4_k_m.gguf";
// The second request's system text is compared whole with the first one plus a blank and this
// sentence, so a single changed character on either side fails the test.
constexpr const char* kFiguresSentence =
    "Give every figure exactly as the excerpts say it: never add, subtract, convert or work out a figure, and give "
    "no figure that the excerpts do not say.";

// Each test gets its own library with one recording, a1, and a file at the chat model's path. A
// test adds its segments first, then calls ask, and only then reads the chat log or the tape
// folder.
class OverviewAnswer : public ::testing::Test {
 protected:
  testing::Library lib;

  // The 4096 bytes are filler, no usable model: replies come from the scripted server that ask
  // puts in place of llama-server. The path has subfolders, so they are made before the file is
  // written.
  void SetUp() override {
    lib.add_asset("a1", "talk.m4a");
    const auto model = lib.data + "/" + kChatModel;
    fs::create_directories(fs::path(model).parent_path());
    testing::write_text(model, std::string(4096, 'g'));
  }

  // Takes whole seconds but stores milliseconds: second 3 would give 3000 to 5000, since a segment
  // here lasts two seconds. No speaker is set.
  void segment(const std::string& id, std::int64_t second, const std::string& text) {
    db::insert_segment(lib.conn, id, "a1", second * 1000, second * 1000 + 2000, "utterance", text, std::nullopt);
  }

  std::string log_path() const { return lib.dir.file("chat-requests.jsonl"); }

  // The answers to `requests`, the scripted server replying `chat` in turn
  // (the last one repeating).
  std::vector<json> ask(const std::vector<json>& requests, const std::vector<std::string>& chat,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
    const auto server = lib.dir.file("llama-server");
    // A test may call ask more than once in the same folder, and copy_file throws when its target
    // exists, so the script is copied and made executable only the first time.
    if (!fs::exists(server)) {
      fs::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/fake_llama_server.py", server);
      ::chmod(server.c_str(), 0755);
    }
    json replies = json::array();
    for (const auto& text : chat) replies.push_back({{"content", text}});
    testing::write_text(lib.dir.file("script.json"), json{{"routes", {{"/v1/chat/completions", replies}}}}.dump());
    // These settings are added behind those of the caller, which is how a test passes in a tape
    // folder. Only the chat route has scripted replies, and embedding and the pipeline worker are
    // switched off.
    env.emplace_back("ORVIX_LLAMA_SERVER_BIN", server);
    env.emplace_back("FAKE_LLAMA_SCRIPT", lib.dir.file("script.json"));
    env.emplace_back("FAKE_LLAMA_LOG", log_path());
    env.emplace_back("ORVIX_EMBED", "off");
    env.emplace_back("ORVIX_PIPELINE_WORKER", "off");
    return testing::stdio_results(lib.data, requests, std::move(env));
  }

  // The chat requests the scripted server received.
  std::vector<json> chat_requests() const { return testing::logged_chat_requests(log_path()); }

  // Only the query is sent, so the tests see the engine's defaults for whatever else the method
  // accepts.
  static json overview(const std::string& query) {
    return {{"method", "search.overview"}, {"params", {{"query", query}}}};
  }
};

using testing::message_text;
// Message 0 of a chat request carries the instructions; message 1 carries the question and its
// excerpts.
std::string system_text(const json& body) { return message_text(body["messages"][0]); }

TEST_F(OverviewAnswer, CitedAnswerRefusalsAndUnbackedFigures) {
  segment("s1", 0, "the budget was cut to 50 million this spring");
  // `expected` lists just the members that matter to a case, not the whole reply. `asks` is the
  // number of chat requests: 2 when the first answer gives a figure the excerpts do not hold.
  struct Case {
    std::vector<std::string> chat;
    json expected;  // the reply members that must match
    std::size_t asks;
  };
  // The one excerpt says 50. An answer with 75 is asked for again: a script with a single reply
  // gives 75 twice and ends as "ungrounded", while one whose second reply says 50 is answered with
  // that text. A blank reply is neither an error nor a refusal: content is null after one request.
  // In `sentences` the tag moves out of the text into `cites`, and the full stop stays.
  const std::vector<Case> cases = {
      {{"The budget was cut to 50 million [1]."},
       {{"answered", true},
        {"cited", {1}},
        {"gguf", true},
        {"ggufReady", true},
        {"engine", "gguf-overview-v2"},
        {"error", nullptr},
        {"content", "The budget was cut to 50 million [1]."},
        {"sentences", {{{"text", "The budget was cut to 50 million."}, {"cites", {1}}}}}},
       1},
      {{"NOT_IN_RECORDINGS"},
       {{"answered", false},
        {"refusal", "model"},
        {"gguf", true},
        {"cited", json::array()},
        {"engine", "gguf-overview-v2"},
        {"content", "I couldn't find anything in your recordings that answers this."}},
       1},
      {{"The budget was cut to 75 million [1]."},
       {{"answered", false},
        {"refusal", "ungrounded"},
        {"gguf", false},
        {"rejected", {{"answer", "The budget was cut to 75 million [1]."}, {"numbers", {"75"}}}}},
       2},
      {{"The budget was cut to 75 million [1].", "It was cut to 50 million [1]."},
       {{"answered", true}, {"content", "It was cut to 50 million [1]."}, {"cited", {1}}},
       2},
      {{"   "}, {{"content", nullptr}, {"gguf", false}, {"error", nullptr}, {"cited", json::array()}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat.front());
    // Requests left over from the case before would be counted in `asks`, so each case starts
    // without a log.
    fs::remove(log_path());
    auto reply = ask({overview("budget")}, c.chat)[0];
    // Indexing a non-const json object with a missing key adds it as null. An expected null
    // therefore matches both a member that is null and one that is absent.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(reply[key], value) << key << " in " << reply;
    EXPECT_EQ(reply["query"], "budget");
    // The citation is in the reply even when the answer is refused or blank, so a client can still
    // show what was found.
    ASSERT_EQ(reply["citations"].size(), 1u) << reply;
    auto asks = chat_requests();
    ASSERT_EQ(asks.size(), c.asks);
    const std::string first = system_text(asks[0]);
    // "budget" is a search phrase and no question, which selects the keyword prompt. An English
    // query asks for English output, and the limit of 150 words goes with 384 tokens.
    EXPECT_NE(first.find("The search is a keyword or phrase"), std::string::npos) << first;
    EXPECT_NE(first.find(" Keep it under 150 words. Write the output in English."), std::string::npos) << first;
    EXPECT_EQ(asks[0]["max_tokens"], 384);
    // The segment starts at 0 ms, hence "0s". The number in front is the one the answer must cite.
    EXPECT_NE(message_text(asks[0]["messages"][1]).find("Question: budget\n\nExcerpts:\n[1] (talk.m4a, 0s) "),
              std::string::npos);
    if (c.asks == 2) {
      EXPECT_EQ(system_text(asks[1]), first + " " + kFiguresSentence);
    }
  }
}

// The marker comes wrapped in bold signs and still counts as the model's refusal, so the reply is
// tidied before it is compared. The query's language decides both the refusal text and the output
// language asked for.
TEST_F(OverviewAnswer, ChineseQueryGetsTheChineseRefusal) {
  segment("s1", 0, "预算削减到五千万");
  auto reply = ask({overview("预算")}, {"**NOT_IN_RECORDINGS**"})[0];
  EXPECT_EQ(reply["refusal"], "model") << reply;
  EXPECT_EQ(reply["content"], "你的录音里没有找到能回答这个问题的内容。");
  EXPECT_NE(system_text(chat_requests().at(0)).find("Write the output in Simplified Chinese."), std::string::npos);
}

TEST_F(OverviewAnswer, TapeFolderGetsOneRecordPerCall) {
  segment("s1", 0, "the budget was cut to 50 million this spring");
  // The test does not make this nested folder, so the engine has to create it; otherwise the
  // directory iterator below would throw.
  const auto folder = lib.dir.file("tapes/overview");
  auto replies = ask({overview("budget"), overview("budget cut")}, {"The budget was cut to 50 million [1]."},
                     {{"ORVIX_OVERVIEW_TAPE", folder}});
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 2u);
  for (const auto& reply : replies) {
    const auto query = reply["query"].get<std::string>();
    // Directory order is unspecified, so each record is found through the query in its reply. The
    // key comes from the query, which gives the two calls separate files.
    const auto path = fs::path(folder) / (llm_gguf::tape_key(query, "", 0) + ".json");
    ASSERT_TRUE(fs::exists(path)) << path;
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto record = json::parse(text);
    // Parsing and dumping again must give the same bytes: two-space indent, sorted keys and no
    // line break at the end.
    EXPECT_EQ(text, record.dump(2));
    EXPECT_EQ(record["query"], query);
    EXPECT_EQ(record["intent"], reply["intent"]);
    // Evidence was found and both queries are phrases, so both flags are false. The timing and the
    // context size vary between machines, so only their types are checked.
    EXPECT_EQ(record["weak"], false);
    EXPECT_EQ(record["question"], false);
    EXPECT_TRUE(record["answerMs"].is_number_integer());
    EXPECT_TRUE(record["ctxTokens"].is_number_integer());
    // These sizes are asserted because the loop indexes all three lists with the same `i`.
    ASSERT_EQ(record["citations"].size(), reply["citations"].size());
    ASSERT_EQ(record["excerpts"].size(), reply["citations"].size());
    for (std::size_t i = 0; i < reply["citations"].size(); ++i) {
      const auto& c = reply["citations"][i];
      // Whole objects are compared, so the record may keep these four members of a citation and no
      // others. An excerpt is stored as a pair of number and line, numbered from 1.
      EXPECT_EQ(record["citations"][i],
                json({{"n", c["n"]}, {"fileName", c["fileName"]}, {"startMs", c["startMs"]}, {"endMs", c["endMs"]}}));
      EXPECT_EQ(record["excerpts"][i][0], c["n"]);
      EXPECT_TRUE(record["excerpts"][i][1].get<std::string>().starts_with("[" + std::to_string(i + 1) + "] (talk.m4a, "));
    }
    // The model calls are kept as an object whose values are the replies. A single entry shows
    // that the backed figure 50 caused no retry.
    ASSERT_EQ(record["llm"].size(), 1u) << record["llm"];
    EXPECT_EQ(record["llm"].begin().value(), "The budget was cut to 50 million [1].");
    EXPECT_EQ(record["result"], json({{"answered", reply["answered"]},
                                      {"content", reply["content"]},
                                      {"cited", reply["cited"]},
                                      {"refusal", nullptr}}));
    EXPECT_TRUE(record["df"].is_object());
    EXPECT_TRUE(record["df"].contains("budget")) << record["df"];
    // The blank between the words is no word (by name it would match every "Speaker N").
    for (const auto& [word, count] : record["df"].items()) {
      EXPECT_NE(word.find_first_not_of(" \t"), std::string::npos) << record["df"];
    }
  }
}

// A setting of blanks must count as unset. If it were taken as a path, the record would land in a
// folder named with three blanks, so the library folder and that relative path are both searched.
TEST_F(OverviewAnswer, BlankTapeSettingLeavesTapeModeOff) {
  segment("s1", 0, "the budget was cut to 50 million this spring");
  auto reply = ask({overview("budget")}, {"The budget was cut to 50 million [1]."}, {{"ORVIX_OVERVIEW_TAPE", "   "}})[0];
  EXPECT_EQ(reply["answered"], true) << reply;
  const auto record_name = llm_gguf::tape_key("budget", "", 0) + ".json";
  for (const auto& entry : fs::recursive_directory_iterator(lib.dir.path())) {
    EXPECT_NE(entry.path().filename(), record_name) << entry.path();
  }
  EXPECT_FALSE(fs::exists(fs::path("   ") / record_name));
}

// The real llama-server with the tiny model as the chat role: its words are
// noise, so only the reply's shape and the tape record are checked.
TEST(OverviewRealModel, AnswersThroughTheChatRoleAndRecordsTheCall) {
  // The server and the tiny model are optional downloads, so without them the test is skipped and
  // does not fail.
  auto real = testing::real_llama();
  if (!real) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
  testing::Library lib;
  lib.add_asset("a1", "talk.m4a");
  db::insert_segment(lib.conn, "s1", "a1", 0, 2000, "utterance", "the budget was cut to 50 million this spring",
                     std::nullopt);
  const auto model = lib.data + "/" + kChatModel;
  fs::create_directories(fs::path(model).parent_path());
  // This test makes its own library because the fixture leaves filler at this very path, where
  // copy_file would throw.
  fs::copy_file(real->model, model);
  const auto folder = lib.dir.file("tape");
  std::vector<std::pair<std::string, std::string>> env = {{"ORVIX_LLAMA_SERVER_BIN", real->exe},
                                                          {"ORVIX_OVERVIEW_TAPE", folder},
                                                          {"ORVIX_EMBED", "off"},
                                                          {"ORVIX_PIPELINE_WORKER", "off"}};
  for (auto& setting : testing::one_server_thread()) env.push_back(std::move(setting));
  auto reply =
      testing::stdio_results(lib.data, {{{"method", "search.overview"}, {"params", {{"query", "budget"}}}}}, env)[0];
  EXPECT_EQ(reply["engine"], "gguf-overview-v2") << reply;
  EXPECT_EQ(reply["ggufReady"], true);
  ASSERT_EQ(reply["citations"].size(), 1u);
  // The tiny model's words decide which branch runs. A usable answer or a refusal by the model has
  // text; otherwise the content is null or the reply names a refusal.
  if (reply["gguf"] == true) {
    EXPECT_TRUE(reply["content"].is_string()) << reply;
    EXPECT_TRUE(reply["answered"].is_boolean());
  } else {
    EXPECT_TRUE(reply["content"].is_null() || reply.contains("refusal")) << reply;
  }
  const auto path = fs::path(folder) / (llm_gguf::tape_key("budget", "", 0) + ".json");
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  const auto record = json::parse(in);
  // A noisy answer may contain a figure that leads to a second call, so one call is the least and
  // not the exact number.
  EXPECT_GE(record["llm"].size(), 1u) << record;
  EXPECT_EQ(record["result"]["content"], reply["content"]);
  // A reply without content may leave out `answered`; the record then holds null in its place.
  EXPECT_EQ(record["result"]["answered"], reply.contains("answered") ? reply["answered"] : json(nullptr));
}

}  // namespace overview_answer_test
}  // namespace orvix
