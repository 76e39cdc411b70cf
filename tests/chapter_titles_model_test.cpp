// Chapter titles from the language model: the scripted stand-in's chosen
// replies, and the real llama-server with the tiny model, over stdio.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chapters.hpp"
#include "db/segments.hpp"
#include "engine_client.hpp"
#include "library_fixture.hpp"
#include "llama_support.hpp"
#include "util/unicode.hpp"
#include "vector.hpp"

namespace orvix {
namespace chapter_titles_model_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Runs `library.listChapters` with `generate` set in an engine started over stdio, and checks its
// effects from outside. Each test first puts a model file and transcript segments into a temporary
// library, because the engine gets its data folder and environment once, at construction. It then
// calls the engine and compares the reply with the rows in the database. The two title tests also
// read the chat requests from a JSON log that a substitute server executable leaves behind. A test
// ends by expecting `finish()` to return 0.
constexpr const char* kChatModel = "models/llm/qwen3.5-2b-q4_k_m.gguf";

// Three lines within two minutes: a single chapter.
std::string add_short_talk(testing::Library& lib, const std::string& asset, const std::string& line) {
  // The returned text is the three lines joined by single spaces. The caller compares it with the
  // prompt the engine sent, so the joining here has to match the engine's. The last line ends at
  // 59000 ms.
  lib.add_asset(asset, asset + ".m4a", false);
  std::string text;
  for (int i = 0; i < 3; ++i) {
    const std::string words = line + " part " + std::to_string(i) + ".";
    db::insert_segment(lib.conn, asset + "-s" + std::to_string(i), asset, i * 20000, i * 20000 + 19000, "utterance",
                       words, std::string("spk-1"));
    text += (i ? " " : "") + words;
  }
  return text;
}

// `copy_file` throws when the target exists, so each double can be copied only once per library.
// Mode 0755 gives the copy the execute permission it needs to be started as a program.
std::string copy_executable(testing::Library& lib, const std::string& double_name) {
  const auto path = lib.dir.file(double_name);
  fs::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/" + double_name, path);
  ::chmod(path.c_str(), 0755);
  return path;
}

// `copy_file` does not create missing folders, so the parent path is made first. An existing
// target makes it throw.
void place_copy(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to);
}

// Reads one JSON value per line and skips empty lines. A missing file gives an empty vector, while
// a malformed line throws from `json::parse`.
std::vector<json> logged_lines(const std::string& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// The chat requests of a log: each the stand-in's or the proxy's record.
std::vector<json> chat_requests(const std::string& log) {
  std::vector<json> out;
  // Records keep their log order, which lets the tests match request i with case or chapter i. A
  // record without a "path" falls back to "" and is passed over instead of throwing.
  for (auto& record : logged_lines(log)) {
    if (record.value("path", "") == "/v1/chat/completions") out.push_back(record["body"]);
  }
  return out;
}

// The two messages differ in shape: the system content is a plain string, while the user content
// is an array of parts whose first entry holds the text.
std::string system_message(const json& body) { return body["messages"][0]["content"].get<std::string>(); }
std::string user_text(const json& body) { return body["messages"][1]["content"][0]["text"].get<std::string>(); }

TEST(ChapterTitlesFromTheModel, RepliesAreReadIntoTitlesAndSummaries) {
  testing::Library lib;
  const auto model = lib.data + "/" + kChatModel;
  fs::create_directories(fs::path(model).parent_path());
  // 4096 bytes of 'g' take the place of the chat model at its expected path; the replies come from
  // the scripted double, not from this file.
  testing::write_text(model, std::string(4096, 'g'));
  struct Case {
    std::string reply;
    std::string title;
    std::string summary;
  };
  // In the third case one line serves twice: without a title label its first 40 characters, up to
  // "quarter a", become the title, and the text after "Summary:" becomes the summary.
  const std::vector<Case> cases = {
      {"**Title:** Budget review\n**Summary:** The team checks the numbers.", "Budget review",
       "The team checks the numbers."},
      {"标题：季度预算\n摘要：团队讨论了下个季度的预算。", "季度预算", "团队讨论了下个季度的预算。"},
      {"Summary: The plan for the next quarter and its costs", "Summary: The plan for the next quarter a",
       "The plan for the next quarter and its costs"},
      {"An unlabelled first line\nand a second one\nand a third", "An unlabelled first line", "and a second one"},
      {"\n   \n\n", "", ""},  // the keyword title, filled in below
  };
  // The replies are listed in case order and the assets are asked for in the same order below, so
  // reply i belongs to asset "t" + i.
  json replies = json::array();
  for (const auto& c : cases) replies.push_back({{"content", c.reply}});
  const auto script = lib.dir.file("script.json");
  testing::write_text(script, json({{"routes", {{"/v1/chat/completions", replies}}}}).dump());
  const auto log = lib.dir.file("requests.jsonl");

  // Kept for the prompt check at the end. The first text has 3 × 708 characters plus two spaces,
  // 2126 in all, so it must be cut to 1500; the others have 137 and must arrive whole.
  std::vector<std::string> texts;
  // The first chapter is longer than the excerpt.
  texts.push_back(add_short_talk(lib, "t0", std::string(700, 'w')));
  for (std::size_t i = 1; i < cases.size(); ++i) {
    texts.push_back(add_short_talk(lib, "t" + std::to_string(i), "Budget planning for hiring and travel"));
  }
  testing::StdioEngine engine(lib.data, {{"ORVIX_LLAMA_SERVER_BIN", copy_executable(lib, "fake_llama_server.py")},
                                         {"FAKE_LLAMA_SCRIPT", script},
                                         {"FAKE_LLAMA_LOG", log},
                                         {"ORVIX_TIER", "standard"},
                                         {"ORVIX_PIPELINE_WORKER", "0"}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string asset = "t" + std::to_string(i);
    const json reply = engine.call("library.listChapters", {{"assetId", asset}, {"generate", true}});
    ASSERT_EQ(reply["items"].size(), 1u) << reply;
    const json& chapter = reply["items"][0];
    std::string title = cases[i].title;
    // An empty expected title marks the blank reply. The expected fallback is computed from the
    // chapter's own text, with weights from that single document. The log line is waited for, up
    // to five seconds, rather than looked up once.
    if (title.empty()) {
      title = chapters::keyword_title(texts[i], chapters::idf_weights({chapters::terms(texts[i])}));
      EXPECT_TRUE(engine.log().wait_for("chapter title unparsed: ", std::chrono::seconds(5))) << engine.log().text();
    }
    EXPECT_EQ(chapter["title"], title) << asset;
    EXPECT_EQ(chapter["summary"], cases[i].summary) << asset;
    EXPECT_EQ(lib.text("SELECT title FROM asset_chapters WHERE asset_id = ?1", asset), title);
  }

  const auto requests = chat_requests(log);
  // One request per chapter, with no repeat even for the blank reply. Stopping here on a mismatch
  // also keeps the indexing below in range.
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(system_message(requests[i]), chapters::kChapterInstruction);
    EXPECT_EQ(user_text(requests[i]), std::string(util::first_chars(texts[i], 1500))) << i;
    EXPECT_EQ(requests[i]["max_tokens"], 96);
  }
  EXPECT_EQ(util::char_count(user_text(requests[0])), 1500u);
  EXPECT_EQ(engine.finish(), 0);
}

TEST(ChapterTitlesFromTheModel, TheRealServerIsAskedOncePerChapter) {
  auto real = testing::real_llama();
  if (!real) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
  testing::Library lib;
  place_copy(real->model, lib.data + "/" + kChatModel);
  const std::string exe = real->exe;
  lib.add_asset("a1", "talk.m4a", false);
  // Ten minutes of two topics in 30-second lines.
  for (int i = 0; i < 20; ++i) {
    const std::string text = i < 10 ? "The travel budget and office rent costs rise this quarter."
                                    : "Hiring engineers and interviews with candidates start in June.";
    db::insert_segment(lib.conn, "a1-s" + std::to_string(i), "a1", i * 30000, i * 30000 + 29500, "utterance", text,
                       std::string("spk-1"));
  }
  const auto log = lib.dir.file("requests.jsonl");
  // The engine is pointed at the proxy copy, and the path of the real server is handed on in
  // `REAL_LLAMA_SERVER`.
  testing::StdioEngine engine(lib.data, {{"ORVIX_LLAMA_SERVER_BIN", copy_executable(lib, "logging_llama_proxy.py")},
                                         {"REAL_LLAMA_SERVER", exe},
                                         {"PROXY_LOG", log},
                                         {"ORVIX_TIER", "standard"},
                                         {"ORVIX_PIPELINE_WORKER", "0"},
                                         // One thread: on a busy machine more make each token take seconds.
                                         {"ORVIX_LLAMA_THREADS_CHAT", "1"}});
  const json reply = engine.call("library.listChapters", {{"assetId", "a1"}, {"generate", true}});
  // Gathered before the first assertion so that a failed call can show the logs in its message.
  // Only files directly in the data folder are looked at.
  std::string server_logs;
  for (const auto& entry : fs::directory_iterator(lib.data)) {
    if (entry.path().extension() == ".log") server_logs += entry.path().string() + ":\n" + testing::read_text(entry.path());
  }
  ASSERT_TRUE(reply.contains("items")) << reply << engine.log().text() << server_logs;
  const json& items = reply["items"];
  ASSERT_FALSE(items.empty());
  const auto requests = chat_requests(log);
  // The number of chapters is not fixed in advance; what must hold is one chat request for each.
  ASSERT_EQ(requests.size(), items.size()) << engine.log().text();
  for (std::size_t k = 0; k < items.size(); ++k) {
    EXPECT_EQ(system_message(requests[k]), chapters::kChapterInstruction);
    EXPECT_LE(util::char_count(user_text(requests[k])), 1500u);
    const std::string title = items[k]["title"].get<std::string>();
    EXPECT_FALSE(title.empty());
    // The tiny model's noise carries no label: its first line, cut to 40.
    if (title.find("Title") == std::string::npos) {
      EXPECT_LE(util::char_count(title), 40u) << title;
    }
    // `idx` counts from 0, so it equals the item's position in the reply.
    EXPECT_EQ(lib.conn.query_text("SELECT title FROM asset_chapters WHERE asset_id = 'a1' AND idx = ?1",
                                  static_cast<std::int64_t>(k)),
              title);
  }
  EXPECT_EQ(engine.finish(), 0);
}

TEST(ChapterVectorBackfill, TheRealEmbeddingRoleFillsMissingVectorsBeforeTheBoundaryChoice) {
  auto real = testing::real_llama();
  if (!real) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
  testing::Library lib;
  // Only the embedding model is placed in this library, and no title is checked.
  place_copy(real->model, lib.data + "/" + testing::kSmallEmbedFile);
  const std::string exe = real->exe;
  lib.add_asset("a1", "talk.m4a", false);
  // The segments go in without vectors, so the 12 found later must have been stored by the engine
  // during the run.
  for (int i = 0; i < 12; ++i) {
    db::insert_segment(lib.conn, "a1-s" + std::to_string(i), "a1", i * 30000, i * 30000 + 29500, "utterance",
                       "Line number " + std::to_string(i) + " of the travel budget talk.", std::string("spk-1"));
  }
  testing::StdioEngine engine(lib.data, {{"ORVIX_LLAMA_SERVER_BIN", exe},
                                         {"ORVIX_TIER", "standard"},
                                         {"ORVIX_PIPELINE_WORKER", "0"},
                                         {"ORVIX_LLAMA_THREADS_EMBED", "1"}});
  const json reply = engine.call("library.listChapters", {{"assetId", "a1"}, {"generate", true}});
  ASSERT_TRUE(reply.contains("items")) << reply << engine.log().text();
  // Every line got its vector first, so the boundaries came from them.
  ASSERT_FALSE(reply["items"].empty());
  for (const auto& item : reply["items"]) EXPECT_EQ(item["method"], "texttiling") << item;
  const auto stored = vector::asset_embeddings_of(lib.data, "a1", vector::VectorSource::text);
  EXPECT_EQ(stored.size(), 12u) << engine.log().text();
  // Made by the embedding role, not the built-in fallback embedder.
  auto store = vector::open_store(lib.data);
  // The count of 12 alone would not tell which embedder made the vectors, so the rows carrying the
  // hash embedder's model id are counted too and must be none.
  EXPECT_EQ(store.query_int64("SELECT COUNT(*) FROM segment_embeddings WHERE asset_id = 'a1' AND model_id = ?1",
                              std::string(vector::kHashModelId)),
            0);
  EXPECT_EQ(engine.finish(), 0);
}

}  // namespace chapter_titles_model_test
}  // namespace orvix
