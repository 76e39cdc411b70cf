// Query intent: the question rules, known people and the keyword rule over
// stdio without a model; the embedding path against the scripted model
// server with chosen vectors and against the real llama-server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "db/segments.hpp"
#include "engine_client.hpp"
#include "intent.hpp"
#include "library_fixture.hpp"
#include "llama_support.hpp"
#include "providers/llama_server.hpp"
#include "support.hpp"
#include "vector.hpp"

namespace orvix {
namespace intent_test {

namespace fs = std::filesystem;
namespace ls = providers::llama_server;
using json = nlohmann::json;

// The complete result of a rule or keyword answer. Comparing whole objects also proves that such
// an answer carries no "scores" or "lowConfidence".
json reply_of(std::string label, std::string method) { return {{"label", label}, {"method", method}}; }

// Sends the queries to one engine process with no model installed, so what the question rules and
// known names don't decide falls to the keyword rule.
TEST(IntentRules, QuestionsPeopleAndKeywordsOverStdio) {
  testing::Library lib;
  // Names that should match sit beside names that shouldn't. "  Mei  " is found without its spaces
  // and "ÉLODIE" by "élodie", so case is folded beyond ASCII. "Speaker 2", "Person 7" and the
  // single letter "Q" don't make a query about people.
  for (const char* name : {"Lin", "Speaker 2", "Person 7", "人物3", "Unknown speaker", "Q", "  Mei  ", "ÉLODIE"}) {
    lib.conn.execute("INSERT INTO people (id, display_name, created_at) VALUES (?1, ?1, datetime('now'))",
                     std::string(name));
  }
  struct Case {
    std::string query;
    json expected;
  };
  const json question = reply_of("question", "rule");
  // Near pairs mark the edges of the rules: "when they talk" is no question until it ends in "?",
  // "who" opens one but "whom" doesn't, and 几 counts in 几个人 but not as the last character of 最后是几.
  const std::vector<Case> cases = {
      {"when they talk about the budget", reply_of("speech", "keywords")},
      {"When they talk about the budget?", question},
      {"when someone mentions the red car", reply_of("scenery", "keywords")},
      {"who spoke first", question},
      {"  Who spoke first", question},
      {"whom", reply_of("speech", "keywords")},
      {"summarize the meeting", question},
      {"is there a dog", question},
      {"这个视频讲了几次", question},
      {"几个人", question},
      {"最后是几", reply_of("speech", "keywords")},
      {"这是什么地方", question},
      {"总结一下会议", question},
      {"你好吗朋友", question},
      {"这个吗", reply_of("speech", "keywords")},
      {"the budget discussion", reply_of("speech", "keywords")},
      {"red car at night", reply_of("scenery", "keywords")},
      {"海边的日落", reply_of("scenery", "keywords")},
      {"clips with lin", reply_of("people", "known-person")},
      {"clips with LIN", reply_of("people", "known-person")},
      {"mei at the market", reply_of("people", "known-person")},
      {"interview with élodie", reply_of("people", "known-person")},
      {"speaker 2 talking", reply_of("speech", "keywords")},
      {"person 7 in the room", reply_of("scenery", "keywords")},
      {"q and a", reply_of("speech", "keywords")},
  };
  std::vector<json> requests;
  for (const auto& c : cases) requests.push_back({{"method", "search.intent"}, {"params", {{"query", c.query}}}});
  // A request without a query goes last, so its error is read from the back and the earlier
  // replies keep the indexes of their cases.
  requests.push_back({{"method", "search.intent"}, {"params", json::object()}});
  const auto lines = testing::stdio_reply_lines(lib.data, requests, {{"ORVIX_PIPELINE_WORKER", "off"}});
  // Stops the test on a missing reply, because the loop below pairs replies with cases by index.
  ASSERT_EQ(lines.size(), requests.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto reply = json::parse(lines[i]);
    EXPECT_EQ(reply["result"], cases[i].expected) << cases[i].query << " -> " << lines[i];
  }
  EXPECT_EQ(json::parse(lines.back())["error"]["message"], "query required");
}

// Losing the table costs the request its known names but not its answer: the reply is an ordinary
// keyword result, not an error.
TEST(IntentRules, AnUnreadablePeopleTableGivesNoNames) {
  testing::Library lib;
  lib.conn.exec("DROP TABLE people");
  const auto lines = testing::stdio_reply_lines(
      lib.data, {{{"method", "search.intent"}, {"params", {{"query", "clips with lin"}}}}}, {{"ORVIX_PIPELINE_WORKER", "off"}});
  EXPECT_EQ(json::parse(lines.at(0))["result"], reply_of("speech", "keywords"));
}

// The cue decides whether the embedding path scores "people" at all. A capital followed by small
// letters counts even at the start of the query, as in "Show", while "SHOW", the two-letter "Al"
// and "Tom's" don't. In Chinese a surname with a title counts, as in 刘老师; 张 alone or 总 in 总是
// doesn't.
TEST(IntentRules, PersonCue) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Show me the beach", true},   {"show me the beach", false}, {"SHOW me the beach", false},
      {"Al at the beach", false},    {"the guest list", true},     {"our CEO on stage", true},
      {"张总的发言", true},          {"刘老师", true},             {"总是这样", false},
      {"张", false},                 {"王先生来了", true},         {"主持人开场", true},
      {"Tom's speech", false},       {"a Tom cat", true},
  };
  for (const auto& [query, cue] : cases) EXPECT_EQ(intent::person_cue(query), cue) << query;
}

// A table of `dim`-component vectors in the stored layout.
std::vector<std::uint8_t> table_bytes(std::uint64_t hash, std::uint32_t dim, std::size_t vectors,
                                      const std::vector<std::int16_t>& first) {
  // The layout is an 8-byte hash and a 4-byte dimension, both low byte first, then the 16-bit
  // components. No vector count is stored, so the length of the table has to reveal it.
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(hash >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(dim >> (8 * i)));
  for (std::size_t v = 0; v < vectors; ++v) {
    for (std::uint32_t d = 0; d < dim; ++d) {
      // The first vector takes its leading components from `first`; the rest of the table is
      // filled with the vector's number counted from 1, which keeps those vectors from being zero.
      // The cast to unsigned makes the shifts plain: -4 becomes 0xFFFC and is stored as FC FF.
      const auto value = static_cast<std::uint16_t>(v == 0 && d < first.size() ? first[d] : std::int16_t(v + 1));
      out.push_back(static_cast<std::uint8_t>(value & 0xff));
      out.push_back(static_cast<std::uint8_t>(value >> 8));
    }
  }
  return out;
}

// Computes the hash separately from the engine's own code, so a changed, added or reordered
// example fails here. The list holds 7 speech, 11 scenery and 6 people examples.
TEST(PrototypeTable, HashCoversTheExamplesAsPhrasedForTheModel) {
  // The example queries in table order, as a client's author would list them.
  const std::vector<std::string> texts = {
      "what was said about the budget", "the part where they discuss pricing", "mention of the product launch date",
      "the sentence about shipping the release", "关于房地产贷款的讨论", "提到销售额增长的那段话", "他们说下季度要做什么",
      "a beach at sunset", "a man in a suit standing in front of a red wall", "a woman with short hair wearing glasses",
      "a cat sitting on a sofa", "people walking on a busy street at night", "a white car parked outside a building",
      "mountains and a lake in the background", "海边日落的画面", "穿红色衣服的人站在门口", "戴帽子的女人在微笑",
      "会议室里有一块白板", "all clips of Sarah", "every time John appears", "moments with our manager Tom",
      "scenes featuring the guest speaker", "张经理出现的片段", "刘老师的所有镜头"};
  for (std::string_view model : {ls::kSmallEmbedId, ls::kQwenVlEmbedId}) {
    std::string bytes;
    // The zero byte closes each text, so moving a character from one example to the next changes
    // the hash. The model's query prefix is hashed too, as it is part of what gets embedded.
    for (const auto& t : texts) bytes += ls::query_prefix(model, t) + '\0';
    std::uint64_t hash = 14695981039346656037ULL;
    // This is 64-bit FNV-1a: xor the byte, then multiply, wrapping modulo 2^64. The bytes must be
    // unsigned, or those of the Chinese texts could be sign-extended and alter the upper bits.
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ULL;
    EXPECT_EQ(intent::example_texts_hash(model), hash) << model;
  }
  // The prefixes differ between the two models, so a table made for one can't pass for the other.
  EXPECT_NE(intent::example_texts_hash(ls::kSmallEmbedId), intent::example_texts_hash(ls::kQwenVlEmbedId));
}

TEST(PrototypeTable, UsedOnlyWhenHashDimensionAndLengthFit) {
  const std::string model(ls::kSmallEmbedId);
  const auto hash = intent::example_texts_hash(model);
  // The table takes 12 + 24 * 4 * 2 = 204 bytes.
  const auto good = table_bytes(hash, 4, 24, {3, -4, 0, 0});
  const auto decoded = intent::decode_prototype_table(good, model, 4);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 24u);
  // Decoding scales vectors to length 1: (3, -4, 0, 0) has length 5 and gives 0.6 and -0.8. The
  // last vector is 24 four times, with length 48, so its components become 0.5.
  EXPECT_NEAR((*decoded)[0][0], 0.6f, 1e-6);
  EXPECT_NEAR((*decoded)[0][1], -0.8f, 1e-6);
  for (float x : (*decoded)[23]) EXPECT_NEAR(x, 0.5f, 1e-6);

  auto longer = good;
  longer.push_back(0);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> table;
    std::string model;
    std::size_t query_dim;
  };
  // Most rows spoil one property of a good table. With dimension 0 the hash, the length and the
  // query's dimension still agree, so the zero itself must be refused. The cut header has 10 bytes
  // of the 12 needed, which has to be noticed before the dimension is read.
  const std::vector<Case> refused = {
      {"another model's texts", table_bytes(intent::example_texts_hash(ls::kQwenVlEmbedId), 4, 24, {}), model, 4},
      {"dimension 0", table_bytes(hash, 0, 24, {}), model, 0},
      {"a vector short", table_bytes(hash, 4, 23, {}), model, 4},
      {"a byte over", longer, model, 4},
      {"query of another dimension", good, model, 8},
      {"header cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 10), model, 4},
  };
  for (const auto& c : refused) EXPECT_FALSE(intent::decode_prototype_table(c.table, c.model, c.query_dim)) << c.name;
}

// ---- the embedding path ------------------------------------------------------------

std::string copy_double(testing::Library& lib, const std::string& name) {
  // The copy lands in the library's own directory. copy_file throws when the target exists, so a
  // double can be copied once per library.
  const auto path = lib.dir.file(name);
  fs::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/" + name, path);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Puts a model file where the engine looks for it under the library's data directory. Without a
// source the file is 4096 bytes of 'g', which is enough with the scripted server but couldn't be
// loaded by a real one.
void place_model(testing::Library& lib, const std::string& rel, const std::optional<std::string>& source = std::nullopt) {
  const auto path = lib.data + "/" + rel;
  fs::create_directories(fs::path(path).parent_path());
  if (source) {
    fs::copy_file(*source, path);
  } else {
    testing::write_text(path, std::string(4096, 'g'));
  }
}

std::vector<json> logged(const std::string& path) {
  // The log holds one JSON object per line. A half-written line would make the parser throw, so
  // the tests read the log after engine.finish(). A log that doesn't exist gives an empty list.
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

// The embedding requests in a request log, as their lists of texts.
std::vector<std::vector<std::string>> embedded_texts(const std::string& log) {
  std::vector<std::vector<std::string>> out;
  for (const auto& record : logged(log)) {
    // Other paths and records without a body are passed over, so what remains counts the embedding
    // calls in the order they were made.
    if (record.value("path", "") != "/embeddings" || !record.contains("body")) continue;
    out.push_back(record["body"]["content"].get<std::vector<std::string>>());
  }
  return out;
}

// A unit vector whose similarity to the first axis is c.
json at_similarity(double c) { return json::array({c, std::sqrt(1 - c * c), 0, 0, 0, 0, 0, 0}); }

// The 24 example vectors in table order: speech best 0.5 and 0.2, scenery
// 0.3 and 0.1235, people 0.9 and 0.8.
json example_vectors() {
  // The expected scores are the mean of a label's two best examples, rounded to thousandths:
  // speech (0.5 + 0.2) / 2 = 0.35, scenery (0.3 + 0.1235) / 2 = 0.21175, shown as 0.212, and
  // people (0.9 + 0.8) / 2 = 0.85.
  json out = json::array();
  for (double c : {0.5, 0.2, 0.1, 0.1, 0.1, 0.1, 0.1}) out.push_back(at_similarity(c));
  out.push_back(at_similarity(0.3));
  out.push_back(at_similarity(0.1235));
  // Nine zeros bring scenery to its 11 examples. Another number would shift the people vectors
  // into the wrong group.
  for (int i = 0; i < 9; ++i) out.push_back(at_similarity(0.0));
  for (double c : {0.9, 0.8, 0.0, 0.0, 0.0, 0.0}) out.push_back(at_similarity(c));
  return out;
}

// A library with a model file and the script for the fake server, both written before an engine
// starts. `lib` must stay declared before `log`, whose initializer uses it. Tests declare the
// engine after this object, so the engine is destroyed first, while its directory still exists.
struct ScriptedEmbedder {
  testing::Library lib;
  std::string log = lib.dir.file("requests.jsonl");

  explicit ScriptedEmbedder(const std::string& model_file, const json& routes) {
    place_model(lib, model_file);
    testing::write_text(lib.dir.file("script.json"), json{{"routes", routes}}.dump());
  }
  // Call this once per object: it copies the server script, and a second copy to the same path
  // throws.
  testing::EnvList env() {
    return {{"ORVIX_LLAMA_SERVER_BIN", copy_double(lib, "fake_llama_server.py")},
            {"FAKE_LLAMA_SCRIPT", lib.dir.file("script.json")},
            {"FAKE_LLAMA_LOG", log},
            {"ORVIX_TIER", "standard"},
            {"ORVIX_PIPELINE_WORKER", "off"}};
  }
};

// Builds the score list in the order given. JSON arrays compare by position, so the expected pairs
// must be written best first.
json scores(std::initializer_list<std::pair<const char*, double>> pairs) {
  json out = json::array();
  for (const auto& [label, score] : pairs) out.push_back({{"label", label}, {"score", score}});
  return out;
}

// The first axis, so the similarity of an example is the number passed to at_similarity.
const json kQueryVector = json::array({1, 0, 0, 0, 0, 0, 0, 0});

// The replies follow the order of the calls: the first query, the batch of 24 examples, then the
// second query. A changed call order would hand a query the wrong reply.
json scripted_routes() {
  return {{"/embeddings", json::array({{{"embedding", kQueryVector}}, {{"embeddings", example_vectors()}},
                                       {{"embedding", kQueryVector}}})}};
}

// Speech at 0.35 is kept as the label here; the test after this one gets the same scores with
// another model and a different outcome.
TEST(IntentEmbedding, SmallModelKeepsAWeakSpeechLabelAndEmbedsTheExamplesOnce) {
  ScriptedEmbedder server(testing::kSmallEmbedFile, scripted_routes());
  testing::StdioEngine engine(server.lib.data, server.env());
  const json speech = engine.call("search.intent", {{"query", "the budget discussion"}});
  EXPECT_EQ(speech, (json{{"label", "speech"},
                          {"method", "embedding-prototypes"},
                          {"scores", scores({{"speech", 0.35}, {"scenery", 0.212}})},
                          {"lowConfidence", false}}))
      << engine.log().text();
  // A capitalised word is a person cue: "people" is scored too.
  const json people = engine.call("search.intent", {{"query", "Show me the beach"}});
  EXPECT_EQ(people["label"], "people");
  EXPECT_EQ(people["scores"], scores({{"people", 0.85}, {"speech", 0.35}, {"scenery", 0.212}}));
  EXPECT_EQ(engine.finish(), 0);

  const auto requests = embedded_texts(server.log);
  // Two queries and one batch: the second query reuses the example vectors held from the first.
  ASSERT_EQ(requests.size(), 3u) << "one per query and one batch of examples";
  const auto& batch = requests[1];
  ASSERT_EQ(batch.size(), 24u);
  // The batch comes second, after the query. Its first and last texts show that the examples are
  // sent in table order and with the model's query prefix, which the scripted vectors rely on.
  EXPECT_EQ(batch.front(), ls::query_prefix(ls::kSmallEmbedId, "what was said about the budget"));
  EXPECT_EQ(batch.back(), ls::query_prefix(ls::kSmallEmbedId, "刘老师的所有镜头"));
  EXPECT_EQ(requests[0], std::vector<std::string>{ls::query_prefix(ls::kSmallEmbedId, "the budget discussion")});
}

// The label is replaced but the scores are left as measured, so speech still heads the list under
// a scenery label. People at 0.85 is strong enough to stand.
TEST(IntentEmbedding, OtherModelsTurnAWeakLabelIntoLowConfidenceScenery) {
  ScriptedEmbedder server(testing::kQwenVlQ4File, scripted_routes());
  testing::StdioEngine engine(server.lib.data, server.env());
  EXPECT_EQ(engine.call("search.intent", {{"query", "the budget discussion"}}),
            (json{{"label", "scenery"},
                  {"method", "embedding-prototypes"},
                  {"scores", scores({{"speech", 0.35}, {"scenery", 0.212}})},
                  {"lowConfidence", true}}))
      << engine.log().text();
  // A strong best label stays.
  const json people = engine.call("search.intent", {{"query", "Show me the beach"}});
  EXPECT_EQ(people["label"], "people");
  EXPECT_EQ(people["lowConfidence"], false);
  EXPECT_EQ(engine.finish(), 0);
}

// Stores a vector of the family model for a new segment of the library.
void add_embedded_segment(testing::Library& lib, db::Connection& store, const std::string& id, const std::string& asset,
                          std::int64_t start_ms, const std::string& kind, const std::string& text, const json& vector) {
  // The segment row goes to the library and its vector to the separate store; the shared segment
  // id ties them together.
  db::insert_segment(lib.conn, id, asset, start_ms, start_ms + 4000, kind, text, std::nullopt);
  std::vector<float> values;
  for (const auto& x : vector) values.push_back(x.get<float>());
  auto write = store.prepare(
      "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))");
  // The first four values are bound together and the blob by its own call at position 5. The model
  // id has to be that of the model the test installs, as vectors are stored per model.
  write.bind_all(id, asset, std::string(ls::kQwenVlEmbedId), static_cast<std::int64_t>(values.size()));
  write.bind_blob(5, vector::vector_blob(values));
  write.run();
}

// Sets a scene description that matches by vector against a spoken line that matches by words, and
// expects both in one list.
TEST(IntentEmbedding, LowConfidenceSceneryFusesVisualAndHybridHits) {
  ScriptedEmbedder server(testing::kQwenVlQ4File, scripted_routes());
  auto& lib = server.lib;
  lib.add_asset("a1", "talk.m4a");
  lib.add_asset("v1", "city.mp4");
  {
    // The inner block closes the store before the engine process starts to use the same data
    // directory.
    auto store = vector::open_store(lib.data);
    for (int i = 0; i < 22; ++i) {
      // u5 alone contains the query's words. Its similarity is just 0.02 * 5 = 0.1, below several
      // other lines, so it has to be found through its text. The best spoken line reaches 0.18,
      // the red car 1.0.
      const std::string text = i == 5 ? "the budget discussion ran long" : "line " + std::to_string(i) + " of the walk";
      add_embedded_segment(lib, store, "u" + std::to_string(i), "a1", i * 10000, "utterance", text,
                           at_similarity(0.02 * (i % 10)));
    }
    add_embedded_segment(lib, store, "vlm-v1-1000", "v1", 1000, "vlm", "a red car at night", at_similarity(1.0));
    add_embedded_segment(lib, store, "vlm-v1-9000", "v1", 9000, "vlm", "a quiet beach", at_similarity(0.5));
  }
  auto env = server.env();
  env.emplace_back("ORVIX_SCENE_CAPTION_Z", "2");
  testing::StdioEngine engine(lib.data, env);
  const json smart = engine.call("search.smart", {{"query", "the budget discussion"}, {"limit", 10}});
  ASSERT_TRUE(smart.contains("items")) << smart << engine.log().text();
  EXPECT_EQ(smart["intent"]["label"], "scenery");
  EXPECT_EQ(smart["intent"]["lowConfidence"], true);
  EXPECT_EQ(smart["intent"]["method"], "embedding-prototypes");
  const auto& items = smart["items"];
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0]["segmentId"], "vlm-v1-1000");
  EXPECT_EQ(items[0]["source"], "visual") << "the strong scene description leads the fused list";
  EXPECT_EQ(items[0]["weak"], false);
  std::size_t car = 0;
  bool lexical_line = false;
  // The car may be found by both searches but must appear once in the fused list. The "lexical"
  // field is optional on an item and counts as false when absent.
  for (const auto& item : items) {
    car += item["segmentId"] == "vlm-v1-1000" ? 1 : 0;
    lexical_line = lexical_line || (item["segmentId"] == "u5" && item.value("lexical", false));
  }
  EXPECT_EQ(car, 1u);
  EXPECT_TRUE(lexical_line) << smart;
  EXPECT_FALSE(smart.contains("visualUnavailable"));
  EXPECT_EQ(engine.finish(), 0);
}

TEST(IntentEmbedding, FailedEmbeddingFallsBackToTheKeywordRule) {
  // The first script fails on the query itself; the second answers the query and fails on the
  // batch of examples. Either way the reply must be a plain keyword result without scores.
  const json failing = {{"/embeddings", json::array({{{"status", 500}, {"body", {{"error", {{"message", "boom"}}}}}}})}};
  const json broken_batch = {{"/embeddings", json::array({{{"embedding", kQueryVector}}, {{"status", 500}}})}};
  // A new server and engine for each script, so no example vectors or failure state carry over.
  for (const auto& routes : {failing, broken_batch}) {
    ScriptedEmbedder server(testing::kSmallEmbedFile, routes);
    testing::StdioEngine engine(server.lib.data, server.env());
    EXPECT_EQ(engine.call("search.intent", {{"query", "red car at night"}}), reply_of("scenery", "keywords"))
        << routes.dump() << engine.log().text();
    EXPECT_EQ(engine.call("search.intent", {{"query", "the budget discussion"}}), reply_of("speech", "keywords"));
    EXPECT_EQ(engine.finish(), 0);
  }
}

// Real vectors can't be predicted, so the checks cover the shape of the reply: two labels, best
// first, rounded scores, and a label that follows from them.
TEST(IntentEmbedding, RealServerScoresAgainstTheExamplesEmbeddedOnce) {
  auto real = testing::real_llama();
  if (!real) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
  testing::Library lib;
  place_model(lib, testing::kSmallEmbedFile, real->model);
  const auto log = lib.dir.file("proxy.jsonl");
  testing::StdioEngine engine(lib.data, {{"ORVIX_LLAMA_SERVER_BIN", copy_double(lib, "logging_llama_proxy.py")},
                                         {"REAL_LLAMA_SERVER", real->exe},
                                         {"PROXY_LOG", log},
                                         {"ORVIX_TIER", "standard"},
                                         {"ORVIX_PIPELINE_WORKER", "off"},
                                         {"ORVIX_LLAMA_THREADS_EMBED", "1"}});
  // None of these queries has a person cue, which is why two scores are expected and not three.
  // The first query returns at the end to show that repeating it embeds no examples again.
  for (const char* query : {"the budget discussion", "a dog in the park", "the budget discussion"}) {
    const json reply = engine.call("search.intent", {{"query", query}});
    ASSERT_EQ(reply["method"], "embedding-prototypes") << reply << engine.log().text();
    const auto& listed = reply["scores"];
    ASSERT_EQ(listed.size(), 2u) << reply;
    EXPECT_EQ(listed[0]["label"] == "speech" ? listed[1]["label"] : listed[0]["label"], "scenery") << reply;
    EXPECT_GE(listed[0]["score"].get<double>(), listed[1]["score"].get<double>());
    for (const auto& s : listed) {
      // A score rounded to thousandths gives a whole number here, such as 0.212 to 212, apart from
      // floating-point error.
      const double thousandths = s["score"].get<double>() * 1000;
      EXPECT_NEAR(thousandths, std::round(thousandths), 1e-6) << reply;
    }
    // For this model speech counts as weak below 0.3, so the 0.35 of the scripted test passes. A
    // weak speech label becomes scenery with low confidence; a leading scenery score isn't weak,
    // however low.
    const bool weak = listed[0]["label"] == "speech" && listed[0]["score"].get<double>() < 0.3;
    EXPECT_EQ(reply["lowConfidence"], weak) << reply;
    EXPECT_EQ(reply["label"], weak ? "scenery" : listed[0]["label"]) << reply;
  }
  EXPECT_EQ(engine.finish(), 0);
  std::size_t example_batches = 0;
  for (const auto& record : logged(log)) {
    // The number of texts tells the batch of 24 examples from the queries, which carry one text.
    if (record.value("path", "") == "/embeddings" && record["body"]["content"].size() == 24) ++example_batches;
  }
  EXPECT_EQ(example_batches, 1u) << "the examples are embedded on the first request only";
}

}  // namespace intent_test
}  // namespace orvix
