// The embedding queue and keyframe vectors on the llama-server "embed" role:
// the real server with the tiny GGUF, the scripted stand-in for failures and
// for a model with a vision projector, the SigLIP script protocol, and the
// rounds of the background upgrade.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "llama_support.hpp"
#include "runtime/worker.hpp"
#include "util.hpp"
#include "vector.hpp"
#include "vector/query.hpp"
#include "vector_script.hpp"

namespace orvix {
namespace vector_role_test {

namespace ls = providers::llama_server;
using nlohmann::json;
using namespace std::chrono_literals;

// Placed next to the vision model's own file by vision_stand_in. The keyframe tests need both
// files, because a model without its projector cannot take pictures.
constexpr const char* kQwenProjector = "models/embed/qwen3-vl-embedding-2b/mmproj-q8_0.gguf";

// Each test starts with a migrated library that holds one ready asset, "a1", so segments can be
// added straight away. Vectors live in a separate store that the helpers open on demand. No model
// file is placed here: a test that places none has no role model to ask, which is how the SigLIP
// tests reach the script path.
class RoleQueue : public testing::ModelServerTest {
 protected:
  void SetUp() override {
    ModelServerTest::SetUp();
    // The remembered choice of model belongs to the process, not to a data directory, so an answer
    // left by an earlier test would decide the model here.
    vector::reset_family_memo_for_tests();
    config::set_setting_override("ORVIX_ML_SIDECAR", "0");
    // siglip_script writes Python source, so the interpreter is fixed rather than left to whatever
    // the machine is set up with.
    config::set_setting_override("ORVIX_PYTHON", "/usr/bin/python3");
    for (auto name : {"ORVIX_EMBED", "ORVIX_SIGLIP", "ORVIX_SIGLIP_DEMO", "ORVIX_SIGLIP_MODEL", "ORVIX_SIGLIP_BIN",
                      "ORVIX_EMBED_UPGRADE", "ORVIX_WAIT_UI_READY"})
      config::unset_setting_override(name);
    // Opened after the base SetUp, since the path comes from the test directory.
    library.emplace(db::open(dir.file("library.db")));
    db::migrate(*library);
    asset("a1");
  }
  void TearDown() override {
    // The script timeouts are set through a free function and so outlive the fixture. Without this
    // call the one-second values of the hung-script test would stay in force for the tests that
    // follow.
    vector::detail::set_script_timeouts_for_tests(0s, 0s);
    // Closes the library before the base class tears down the environment that its file lives in.
    library.reset();
    ModelServerTest::TearDown();
  }

  // ?1 serves as both id and file name, so an asset is recognisable by its id in either column.
  // The path names a video that is not created; these tests work from segments and keyframe files
  // alone.
  void asset(const std::string& id) {
    library->execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
        "VALUES (?1, ?2, ?1, 'mp4', 10, 'video', 'ready', datetime('now'), datetime('now'))",
        id, dir.file(id + ".mp4"));
  }
  // Every segment belongs to "a1" and lasts one millisecond. The tests vary the start to keep the
  // lines apart in time; the length plays no part.
  void segment(const std::string& id, const std::string& text, std::int64_t start = 0) {
    db::insert_segment(*library, id, "a1", start, start + 1, "utterance", text, std::nullopt);
  }
  // Opens a new connection on each call. A one-off query can run on the temporary, but a prepared
  // statement needs the connection kept in a local variable for as long as its rows are read.
  db::Connection store() { return vector::open_store(dir.path()); }
  std::string model(const std::string& id) {
    return store().query_text("SELECT model_id FROM segment_embeddings WHERE segment_id = ?1", id).value_or("<none>");
  }
  std::int64_t pending() { return store().query_int64("SELECT COUNT(1) FROM segment_embed_meta WHERE status = 'pending'"); }

  // Keyframe files "kf-<ms>.jpg" holding their own name, every 1000 ms.
  std::vector<vector::Keyframe> keyframes(int n, int missing = 0) {
    std::filesystem::create_directories(dir.file("kf"));
    std::vector<vector::Keyframe> out;
    for (int i = 0; i < n; ++i) {
      const std::string path = dir.file("kf/kf-" + std::to_string(i * 1000) + ".jpg");
      // The first "missing" entries stay in the list but get no file. With keyframes(300, 10), the
      // entries for 0 to 9000 ms point at nothing, and the first readable picture is the one at
      // 10000 ms.
      if (i >= missing) testing::write_text(path, "picture " + std::to_string(i));
      out.emplace_back(i * 1000, path);
    }
    return out;
  }
  // The stand-in serving a picture-capable family model.
  void vision_stand_in(const json& routes) {
    place(testing::kQwenVlQ4File);
    place(kQwenProjector);
    install_stand_in({{"routes", routes}});
  }
  // The body may use json, os and sys without importing them. A second call overwrites the same
  // file, so a test can swap the script between runs. The scripts find the test directory through
  // sys.argv[0] and leave marker files there for the test to read.
  void siglip_script(const std::string& body) {
    const std::string script = dir.file("siglip_embed.py");
    testing::write_text(script, "import json, os, sys\n" + body + "\n");
    config::set_setting_override("ORVIX_SIGLIP_BIN", script);
  }

  std::optional<db::Connection> library;
};

// Runs the real server on the tiny GGUF, which is put where the small embedding model is looked
// for. Stored vectors therefore carry the small model's id, while their width is that of the tiny
// model. Tests have to ask the server for the width instead of assuming it.
class RealRoleQueue : public RoleQueue {
 protected:
  void SetUp() override {
    RoleQueue::SetUp();
    real = testing::real_llama();
    // Skipping in SetUp keeps the test body from running, but TearDown still runs. That works
    // because RoleQueue::SetUp has already finished by then.
    if (!real) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
    config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", real->exe);
    testing::use_one_server_thread();
    place(testing::kSmallEmbedFile, 0, real->model);
  }
  std::optional<testing::RealLlama> real;
};

TEST_F(RealRoleQueue, ReindexStoresTheRolesVectorsAndAnEnqueueEmbedsThemAgain) {
  segment("s1", "the first line of the talk", 0);
  segment("s2", "a second, different line", 10);
  // A text of nothing but spaces is not queued, which is why three segments give two queued and
  // two stored.
  segment("s3", "   ", 20);
  const auto run = vector::reindex_library(*library, dir.path());
  EXPECT_EQ(run.queued, 2u);
  EXPECT_EQ(run.stored, 2u);

  const auto port = ls::embed_server_args(dir.path()).first;
  // Asks the running server directly, past the queue, to learn the vector width independently of
  // what the store says.
  const auto direct = ls::http_request(port, "POST", "/embeddings", json{{"content", {"probe"}}}.dump(), 60s);
  ASSERT_EQ(direct.status, 200);
  // The reply is a list with one entry per text, and each entry's "embedding" is itself a list of
  // vectors. The last of them gives the width.
  const auto width = static_cast<std::int64_t>(json::parse(direct.body)[0]["embedding"].back().size());
  auto db = store();
  auto rows = db.prepare("SELECT segment_id, model_id, dim, length(vector) FROM segment_embeddings ORDER BY segment_id");
  int seen = 0;
  while (rows.step()) {
    ++seen;
    EXPECT_EQ(rows.column_text(1), "qwen3-emb-0.6b-v1");
    EXPECT_EQ(rows.column_int64(2), width);
    // Components are stored as 32-bit floats, so the blob takes four bytes for each one.
    EXPECT_EQ(rows.column_int64(3), width * 4);
  }
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(vector::expected_model(dir.path()), "hash-ngram-v1");

  // The role's model is no expected model of the queue: an enqueue of the
  // unchanged asset puts both lines back, and the next processing embeds them
  // with the role again.
  EXPECT_EQ(vector::enqueue_asset(*library, dir.path(), "a1"), 2u);
  EXPECT_EQ(pending(), 2);
  EXPECT_EQ(vector::process_pending(*library, dir.path(), 200, std::nullopt), 2u);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(model("s1"), "qwen3-emb-0.6b-v1");
  EXPECT_EQ(model("s2"), "qwen3-emb-0.6b-v1");

  // "dim" is the width of the stored vectors of that model.
  const std::string data = dir.path();
  json params = json::object();
  rpc::Call call{*library, data, "vector.stats", params};
  const auto stats = vector::handle_stats(call);
  EXPECT_EQ(stats["engine"], "llama-server");
  EXPECT_EQ(stats["modelId"], "qwen3-emb-0.6b-v1");
  EXPECT_EQ(stats["dim"], width);
  EXPECT_EQ(stats["indexed"], 2);
}

// Texts have a second way to be embedded: when the role fails, the whole batch goes to the hash
// embedder, and process_pending still reports both lines as done. A reply with too few vectors
// counts as a failure just like an error status, so no line can end up with another line's vector.
TEST_F(RoleQueue, AFailingRoleFallsBackToTheHashEmbedderAndIsCounted) {
  struct Case {
    std::string name;
    json reply;
  };
  const std::vector<Case> cases = {
      {"an error page", {{"status", 500}, {"body", {{"error", {{"message", "boom"}}}}}}},
      {"fewer vectors than texts", {{"body", json::array({{{"index", 0}, {"embedding", {{1.0, 0.0}}}}})}}},
  };
  place(testing::kSmallEmbedFile);
  segment("s1", "one line");
  segment("s2", "another line", 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the server of the previous case. It would otherwise go on answering with the previous
    // case's reply.
    ls::stop_all(dir.path());
    install_stand_in({{"routes", {{"/embeddings", {c.reply}}}}});
    // The second case would otherwise begin with the first one's hash vectors in place, and the
    // checks below could pass on those.
    store().execute("DELETE FROM segment_embeddings");
    vector::enqueue_asset(*library, dir.path(), "a1");
    const auto failures = vector::embed_failures.load();
    EXPECT_EQ(vector::process_pending(*library, dir.path(), 200, std::nullopt), 2u);
    // Both texts travel in one request, so the failure is counted once and not once per text.
    EXPECT_EQ(vector::embed_failures.load(), failures + 1);
    EXPECT_EQ(model("s1"), "hash-ngram-v1");
    EXPECT_EQ(store().query_int64("SELECT dim FROM segment_embeddings WHERE segment_id = 's2'"), 256);
    // Shows that the role was really asked. Without this check a queue that went straight to the
    // hash embedder would pass as well, but for the counter.
    EXPECT_FALSE(requests("/embeddings").empty());
  }
}

TEST_F(RoleQueue, AFailingRoleLeavesTheSearchQueryToTheHashEmbedder) {
  place(testing::kSmallEmbedFile);
  install_stand_in({{"routes", {{"/embeddings", {{{"status", 500}, {"body", {{"error", {{"message", "boom"}}}}}}}}}}});
  segment("s1", "harbour lights at night");
  segment("s2", "a quiet morning", 5);
  vector::enqueue_asset(*library, dir.path(), "a1");
  vector::process_pending(*library, dir.path(), 10, std::nullopt);
  // Read after the queue has run, because embedding the two segments has already counted a failure
  // of its own. The difference below then belongs to the search alone.
  const auto failures = vector::embed_failures.load();
  const auto hits = vector::search_vector(*library, dir.path(), "harbour lights at night", 5);
  EXPECT_EQ(vector::embed_failures.load(), failures + 1);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["segmentId"], "s1");
  // The query vector comes from the hash embedder, so the hits must come from vectors of that same
  // model; similarities across models mean nothing.
  for (const auto& hit : hits) EXPECT_EQ(hit["embedModel"], "hash-ngram-v1");
}

TEST_F(RoleQueue, KeyframesGoToTheRoleOfAModelWithAProjector) {
  // The reply holds two vectors on purpose. The second, (3, 4), has length 5 and is stored as
  // (0.6, 0.8); had the first been taken, its equal components would show it.
  json routes = {{"/props", {{{"body", {{"media_marker", "<__pic__>"}}}}}},
                 {"/embeddings", {{{"body", json::array({{{"index", 0}, {"embedding", {{9.0, 9.0}}}},
                                                          {{"index", 1}, {"embedding", {{3.0, 4.0}}}}})}}}}};
  vision_stand_in(routes);
  auto frames = keyframes(300, 10);
  const auto written = vector::VECTORS_WRITTEN.load();
  EXPECT_EQ(vector::embed_keyframes(*library, dir.path(), "a1", frames), 230u);
  EXPECT_EQ(vector::VECTORS_WRITTEN.load(), written + 230);

  const auto posts = requests("/embeddings");
  ASSERT_EQ(posts.size(), 230u);
  // The marker is asked for again with each picture, so there are as many "/props" requests as
  // embedding requests.
  EXPECT_EQ(requests("/props").size(), 230u);
  // The first request is for the keyframe at 10000 ms, since entries without a file cause no
  // request. The prompt is the bare marker, and the picture's bytes travel beside it in base64.
  const json& content = posts.front()["body"]["content"];
  EXPECT_EQ(content["prompt_string"], "<__pic__>");
  EXPECT_EQ(content["multimodal_data"], json::array({ls::base64_encode("picture 10")}));

  auto db = store();
  EXPECT_EQ(db.query_int64("SELECT COUNT(1) FROM segment_embeddings WHERE segment_id LIKE 'siglip-kf-a1-%'"), 230);
  // The last vector of the reply, normalised as the role's replies are.
  const auto stored = vector::asset_embeddings(dir.path(), "a1");
  EXPECT_EQ(stored.at("siglip-kf-a1-10000"), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(model("siglip-kf-a1-10000"), "qwen3-vl-emb-2b-v1");
  EXPECT_EQ(model("siglip-kf-a1-240000"), "<none>");  // the 241st keyframe is never looked at

  // A keyframe also gets a segment in the library, with the same id as its vector. It covers one
  // millisecond from the keyframe's time, and its text is the file name without the directory.
  auto seg = library->prepare("SELECT start_ms, end_ms, kind, text FROM segments WHERE id = 'siglip-kf-a1-10000'");
  ASSERT_TRUE(seg.step());
  EXPECT_EQ(seg.column_int64(0), 10000);
  EXPECT_EQ(seg.column_int64(1), 10001);
  EXPECT_EQ(seg.column_text(2), "visual");
  EXPECT_EQ(seg.column_text(3), "kf-10000.jpg");
  // The fingerprint is taken over the segment's text, which is the file name, and not over the
  // picture's bytes. The row is marked indexed at once, so the text queue has nothing left to do
  // for it.
  EXPECT_EQ(db.query_text("SELECT status || ' ' || content_fingerprint FROM segment_embed_meta WHERE segment_id = ?1",
                          std::string("siglip-kf-a1-10000")),
            "indexed " + vector::content_fingerprint("kf-10000.jpg"));

  // A rerun replaces the rows and segments in place.
  EXPECT_EQ(vector::embed_keyframes(*library, dir.path(), "a1", frames), 230u);
  EXPECT_EQ(db.query_int64("SELECT COUNT(1) FROM segment_embeddings"), 230);
  EXPECT_EQ(db.query_int64("SELECT COUNT(1) FROM segment_embed_meta"), 230);
  EXPECT_EQ(library->query_int64("SELECT COUNT(1) FROM segments WHERE kind = 'visual'"), 230);
  EXPECT_EQ(library->query_int64("SELECT COUNT(DISTINCT id) FROM segments WHERE kind = 'visual'"), 230);
}

// Replacing a keyframe's segment must be all or nothing. If the insert fails, the old segment has
// to be there still, and the connection must not be left inside an open transaction, which would
// block later writers.
TEST_F(RoleQueue, AKeyframeWhoseSegmentCannotBeWrittenKeepsItsOldSegment) {
  vision_stand_in(json::object());
  const auto frames = keyframes(1);
  EXPECT_EQ(vector::embed_keyframes(*library, dir.path(), "a1", frames), 1u);
  // A temporary trigger belongs to this one connection, the same one that embed_keyframes writes
  // through. It refuses new visual segments, while the removal of old ones is not held back.
  library->exec(
      "CREATE TEMP TRIGGER refuse_keyframes BEFORE INSERT ON segments WHEN NEW.kind = 'visual' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  EXPECT_THROW(vector::embed_keyframes(*library, dir.path(), "a1", frames), Error);
  EXPECT_EQ(library->query_int64("SELECT COUNT(1) FROM segments WHERE id = 'siglip-kf-a1-0'"), 1);
  EXPECT_FALSE(library->in_transaction());
}

// Pictures have no hash embedder to fall back on. Each of the three refused requests is counted by
// itself, unlike a batch of texts, and nothing is stored.
TEST_F(RoleQueue, FailedPictureRequestsAreCountedAndSkipped) {
  vision_stand_in({{"/embeddings", {{{"status", 503}, {"body", {{"error", "loading"}}}}}}});
  const auto failures = vector::embed_failures.load();
  EXPECT_EQ(vector::embed_keyframes(*library, dir.path(), "a1", keyframes(3)), 0u);
  EXPECT_EQ(vector::embed_failures.load(), failures + 3);
  EXPECT_EQ(store().query_int64("SELECT COUNT(1) FROM segment_embeddings"), 0);
}

// No model is placed, so the pictures go to the script. Its reply is judged by which keys it has
// before the vector is looked at.
TEST_F(RoleQueue, SiglipRepliesAreReadByTheirRules) {
  config::set_setting_override("ORVIX_SIGLIP_DEMO", "1");
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::vector<float>> stored;  // none: nothing stored
    // Applies when the reply names no model. In demo mode the id differs from the "siglip-base-v1"
    // of a configured model.
    std::string model_id = "siglip-demo-v1";
  };
  // A component that is not a number is read as 0, so [0.25, "x", -1] is stored as (0.25, 0, -1)
  // and keeps its width. The keys "skipped" and "error" discard the vector by being present, even
  // when their values are false and null.
  const std::vector<Case> cases = {
      {"a vector in demo mode", R"({"vector": [0.25, "x", -1]})", std::vector<float>{0.25f, 0.0f, -1.0f}},
      {"the script names its model", R"({"vector": [1], "modelId": "siglip-so400m"})", std::vector<float>{1.0f},
       "siglip-so400m"},
      {"skipped, whatever its value", R"({"skipped": false, "vector": [0.1]})", std::nullopt},
      {"pending", R"({"pending": true, "vector": [0.1]})", std::nullopt},
      {"an error", R"({"error": null, "vector": [0.1]})", std::nullopt},
      {"no vector", R"({"modelId": "m"})", std::nullopt},
      {"an empty vector", R"({"vector": []})", std::nullopt},
      {"not JSON", "nope", std::nullopt},
  };
  const auto frames = keyframes(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store().execute("DELETE FROM segment_embeddings");
    // The script first records its arguments and the demo setting next to itself, then prints the
    // reply. Dumping the reply as a JSON string escapes its quotes, which also makes it a valid
    // Python literal for these cases.
    siglip_script(
        "open(os.path.dirname(sys.argv[0]) + '/siglip-seen.json', 'w').write(json.dumps("
        "{'args': sys.argv[1:], 'demo': os.environ.get('ORVIX_SIGLIP_DEMO')}))\n"
        "sys.stdout.write(" + json(c.reply).dump() + ")");
    const auto failures = vector::embed_failures.load();
    EXPECT_EQ(vector::embed_keyframes(*library, dir.path(), "a1", frames), c.stored ? 1u : 0u);
    // A reply that yields no vector is not counted as a failure, even when it is not JSON. The
    // counter moves for failed role requests, as in the test above.
    EXPECT_EQ(vector::embed_failures.load(), failures);
    const auto seen = json::parse(testing::read_text(dir.file("siglip-seen.json")));
    EXPECT_EQ(seen["args"], json::array({frames[0].second}));
    EXPECT_EQ(seen["demo"], "1");
    if (c.stored) {
      EXPECT_EQ(vector::asset_embeddings(dir.path(), "a1").at("siglip-kf-a1-0"), *c.stored);
      EXPECT_EQ(model("siglip-kf-a1-0"), c.model_id);
    } else {
      EXPECT_EQ(model("siglip-kf-a1-0"), "<none>");
    }
  }
}

// The marker file tells "the script was not started" apart from "the script ran and gave nothing",
// since both make embed_keyframes return 0.
TEST_F(RoleQueue, SiglipRunsOnlyWhenConfiguredAndAHungScriptIsKilled) {
  siglip_script("open(os.path.dirname(sys.argv[0]) + '/ran', 'w').write('x')\nprint('{\"vector\": [1]}')");
  const auto frames = keyframes(2);
  std::filesystem::create_directories(dir.file("empty-model"));
  // An existing directory is not enough to count as configured; the check turns true once
  // model.onnx is in it.
  config::set_setting_override("ORVIX_SIGLIP_MODEL", dir.file("empty-model"));
  EXPECT_FALSE(vector::siglip_model_configured());
  EXPECT_EQ(vector::embed_keyframes(*library, dir.path(), "a1", frames), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));

  testing::write_text(dir.file("empty-model/model.onnx"), "m");
  EXPECT_TRUE(vector::siglip_model_configured());
  // The off switch wins over a configured model, and its value is recognised in upper case too.
  config::set_setting_override("ORVIX_SIGLIP", "OFF");
  EXPECT_EQ(vector::embed_keyframes(*library, dir.path(), "a1", frames), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
  config::unset_setting_override("ORVIX_SIGLIP");
  EXPECT_EQ(vector::embed_keyframes(*library, dir.path(), "a1", frames), 2u);
  EXPECT_EQ(model("siglip-kf-a1-0"), "siglip-base-v1");

  vector::detail::set_script_timeouts_for_tests(1s, 1s);
  // The process id is written before the long sleep, so the test can look for the process after
  // the call has given up on it.
  siglip_script(
      "import time\nopen(os.path.dirname(sys.argv[0]) + '/pid', 'w').write(str(os.getpid()))\ntime.sleep(600)");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(vector::embed_keyframes(*library, dir.path(), "a1", keyframes(1)), 0u);
  // The script sleeps for 600 seconds, so returning in under 60 shows that the call did not wait
  // for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // Returning early is not enough: the process itself must be gone, or each hung script would stay
  // behind.
  EXPECT_TRUE(testing::process_ends(std::stoi(testing::read_text(dir.file("pid"))), 10s));
}

// ---- Model choice helpers ---------------------------------------------------------------

TEST_F(RoleQueue, TheStoresMajorityTextModelDecidesBetweenSmallAndFamilyWithoutAGpu) {
  // Both models have to be present, or there would be no choice to make.
  place(testing::kSmallEmbedFile);
  place(testing::kQwenVlQ4File);
  config::set_setting_override("ORVIX_VRAM_BUDGET_MB", "0");  // no GPU room, whatever the machine has
  const auto chosen = [&] { return ls::embed_model(dir.path()).value().id; };
  // One component is enough here, because the choice counts rows by model id and does not look at
  // the vectors.
  const auto add_vectors = [&](const std::string& prefix, const std::string& model, int n) {
    auto db = store();
    for (int i = 0; i < n; ++i) vector::detail::write_vector(db, prefix + std::to_string(i), "a1", model, std::vector<float>{1.0f});
  };

  // Nothing stored yet: the small model, and no store is made by asking.
  EXPECT_EQ(chosen(), "qwen3-emb-0.6b-v1");
  EXPECT_FALSE(std::filesystem::exists(dir.file("vectors.db")));
  // A "none" answer is kept for a minute: family vectors stored now are not seen yet.
  add_vectors("t", "qwen3-vl-emb-2b-v1", 3);
  EXPECT_EQ(chosen(), "qwen3-emb-0.6b-v1");

  // Asked again, the family's id is the answer for the life of the process.
  vector::reset_family_memo_for_tests();
  EXPECT_EQ(chosen(), "qwen3-vl-emb-2b-v1");
  // Ten hash vectors now outnumber the three of the family, so a fresh count would give the small
  // model. The remembered answer holds.
  add_vectors("h", "hash-ngram-v1", 10);
  EXPECT_EQ(chosen(), "qwen3-vl-emb-2b-v1");

  // Keyframe vectors do not count towards the text model.
  store().execute("DELETE FROM segment_embeddings");
  // If keyframes were counted, the family would win by 5 to 2. Left out, the two hash vectors are
  // the majority and the small model is chosen.
  add_vectors("siglip-kf-a1-", "qwen3-vl-emb-2b-v1", 5);
  add_vectors("x", "hash-ngram-v1", 2);
  vector::reset_family_memo_for_tests();
  EXPECT_EQ(chosen(), "qwen3-emb-0.6b-v1");

  // The setting decides when given, compared exactly.
  for (const auto& [value, id] : std::vector<std::pair<std::string, std::string>>{
           {"small", "qwen3-emb-0.6b-v1"}, {"Small", "qwen3-vl-emb-2b-v1"}, {" small", "qwen3-vl-emb-2b-v1"}}) {
    SCOPED_TRACE(value);
    // The store's own answer is still the small model. "Small" and " small" leading to the family
    // model shows that the setting overrides the store, and that neither spelling is taken as
    // "small".
    config::set_setting_override("ORVIX_EMBED_FAMILY", value);
    EXPECT_EQ(chosen(), id);
  }
}

// Uses no fixture, so it clears the settings itself before and after.
TEST(BackgroundGate, WaitsForTheInterfaceOnlyWhenAskedTo) {
  struct Case {
    std::optional<std::string> wait, grace;
    bool allowed;
  };
  // The grace value is trimmed and read without regard to case, so " NEVER " means the same as
  // "never". A grace of 0 seconds, also written "+0", has already run out and lets work start,
  // while 999999 seconds have not passed yet.
  const std::vector<Case> cases = {
      {std::nullopt, "never", true},
      {" 1", "never", true},  // only exactly "1" asks to wait
      {"1", "never", false},
      {"1", " NEVER ", false},
      {"1", "0", true},
      {"1", "+0", true},
      {"1", "999999", false},
  };
  config::reset_for_tests();
  // The ready mark belongs to the process, and once it is set, waiting is over and the cases that
  // expect false cannot hold.
  if (runtime::worker::ui_ready()) GTEST_SKIP() << "the interface was marked ready in this process";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait.value_or("<unset>") + " / " + c.grace.value_or("<unset>"));
    if (c.wait) config::set_setting_override("ORVIX_WAIT_UI_READY", *c.wait);
    else config::unset_setting_override("ORVIX_WAIT_UI_READY");
    if (c.grace) config::set_setting_override("ORVIX_UI_READY_GRACE_SECS", *c.grace);
    else config::unset_setting_override("ORVIX_UI_READY_GRACE_SECS");
    EXPECT_EQ(runtime::worker::background_allowed(), c.allowed);
  }
  config::reset_for_tests();
}

// ---- Background upgrade ------------------------------------------------------------

class Upgrade : public RoleQueue {
 protected:
  void SetUp() override {
    RoleQueue::SetUp();
    place(testing::kSmallEmbedFile);
    install_stand_in(json::object());
    segment("s1", "an old line", 0);
    segment("s2", "another old line", 1);
    // Creates the queue's rows for both segments. They start as pending, so the update below has
    // to come after this.
    vector::enqueue_asset(*library, dir.path(), "a1");
    // Vectors of an earlier model, indexed.
    store().execute("UPDATE segment_embed_meta SET status = 'indexed'");
    auto db = store();
    for (const char* id : {"s1", "s2"}) {
      auto write = db.prepare(
          "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
          "VALUES (?1, 'a1', 'hash-ngram-v1', 1, x'0000803f', datetime('now'))");
      write.bind(1, id);
      write.run();
    }
  }
  // The time is passed in, so a test can move minutes ahead without sleeping. The state is shared
  // by the rounds of one test, as it would be in one running process.
  vector::RoundOutcome round(std::chrono::steady_clock::time_point at) {
    return vector::upgrade_round(dir.path(), state, at);
  }
  vector::UpgradeState state;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
};

TEST_F(Upgrade, TheFirstRoundRequeuesOtherModelsAndLaterRoundsOnlyServeTheQueue) {
  EXPECT_EQ(round(t0), vector::RoundOutcome::upgraded);
  EXPECT_EQ(model("s1"), "qwen3-emb-0.6b-v1");
  EXPECT_EQ(model("s2"), "qwen3-emb-0.6b-v1");
  EXPECT_TRUE(state.first_round_done);

  // Later rounds do not re-queue again.
  store().execute("UPDATE segment_embeddings SET model_id = 'hash-ngram-v1' WHERE segment_id = 's1'");
  EXPECT_EQ(round(t0 + 8s), vector::RoundOutcome::idle);
  EXPECT_EQ(model("s1"), "hash-ngram-v1");
}

// Each switch is removed before the next is set, so each skip has a single cause.
TEST_F(Upgrade, RoundsAreSkippedByTheSwitchesAndWhileTasksWait) {
  config::set_setting_override("ORVIX_EMBED_UPGRADE", "off");
  EXPECT_EQ(round(t0), vector::RoundOutcome::skipped);
  config::unset_setting_override("ORVIX_EMBED_UPGRADE");
  config::set_setting_override("ORVIX_EMBED", "0");
  EXPECT_EQ(round(t0), vector::RoundOutcome::skipped);
  config::unset_setting_override("ORVIX_EMBED");
  config::set_setting_override("ORVIX_WAIT_UI_READY", "1");
  config::set_setting_override("ORVIX_UI_READY_GRACE_SECS", "never");
  EXPECT_EQ(round(t0), vector::RoundOutcome::skipped);
  config::unset_setting_override("ORVIX_WAIT_UI_READY");

  library->execute(
      "INSERT INTO tasks (id, kind, status, asset_id, created_at, updated_at) "
      "VALUES ('t1', 'analyze', 'queued', 'a1', datetime('now'), datetime('now'))");
  EXPECT_EQ(round(t0), vector::RoundOutcome::skipped);
  EXPECT_EQ(model("s1"), "hash-ngram-v1");
  // A skipped round must not even ask the server, since that could load the model while other work
  // is waiting.
  EXPECT_TRUE(requests("/embeddings").empty());
  library->execute("UPDATE tasks SET status = 'completed'");
  // The skipped rounds have not used up the first round: the lines of the earlier model are still
  // put back now.
  EXPECT_EQ(round(t0 + 8s), vector::RoundOutcome::upgraded);
}

TEST_F(Upgrade, ChatInUsePostponesTheUpgradeBy120Seconds) {
  // Held to the end of the test, so chat is still in use when the upgrade goes ahead at 121
  // seconds. It is the waiting time that ends the delay, not the end of the chat.
  auto chat = model_budget::acquire(false, "llama-chat", 1, 600, [] {}, false);
  EXPECT_EQ(round(t0), vector::RoundOutcome::postponed);
  EXPECT_EQ(round(t0 + 119s), vector::RoundOutcome::postponed);
  EXPECT_EQ(model("s1"), "hash-ngram-v1");
  // The wait is counted from the first postponed round at t0, so 119 seconds are too few and 121
  // are enough. This round re-embeds something and so leaves the busy spell standing, which is why
  // the round at 129 seconds is not postponed.
  EXPECT_EQ(round(t0 + 121s), vector::RoundOutcome::upgraded);
  EXPECT_EQ(model("s1"), "qwen3-emb-0.6b-v1");
  // A round that re-embeds nothing ends the busy spell: the next one waits again.
  EXPECT_EQ(round(t0 + 129s), vector::RoundOutcome::idle);
  EXPECT_FALSE(state.busy_since);
  EXPECT_EQ(round(t0 + 137s), vector::RoundOutcome::postponed);
}

TEST_F(Upgrade, AFailedFirstRoundAsksForTheRequeueAgain) {
  // The store is moved aside rather than deleted, so the old vectors are there again for the
  // second attempt.
  std::filesystem::rename(dir.file("vectors.db"), dir.file("vectors.moved"));
  std::filesystem::create_directories(dir.file("vectors.db"));  // the store cannot be opened
  EXPECT_EQ(round(t0), vector::RoundOutcome::failed);
  // The flag is set after success. Had the failed attempt set it, the next round would serve an
  // empty queue and the old vectors would stay.
  EXPECT_FALSE(state.first_round_done);
  std::filesystem::remove_all(dir.file("vectors.db"));
  std::filesystem::rename(dir.file("vectors.moved"), dir.file("vectors.db"));
  EXPECT_EQ(round(t0 + 8s), vector::RoundOutcome::upgraded);
  EXPECT_EQ(model("s1"), "qwen3-emb-0.6b-v1");
}

TEST_F(Upgrade, TheKeyframePassLooksAtEachAssetOncePerProcess) {
  ls::stop_all(dir.path());
  // Removes the small model from SetUp, which would otherwise compete with the picture-capable one
  // for the role.
  std::filesystem::remove_all(dir.file("models"));
  vision_stand_in(json::object());
  // A unique asset id: the set of assets looked at lives as long as the process.
  const std::string asset_id = "kfpass-" + util::uuid_v4();
  asset(asset_id);
  const auto frames = keyframes(2);
  for (const auto& [ms, path] : frames)
    library->execute("INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
                     "VALUES (?1, ?2, ?3, ?4, 0, datetime('now'))",
                     asset_id + std::to_string(ms), asset_id, ms, path);
  // With both tables empty and no text put back in the queue, the count below comes from the two
  // pictures alone.
  store().execute("DELETE FROM segment_embeddings");
  store().execute("DELETE FROM segment_embed_meta");
  EXPECT_EQ(vector::upgrade_embeddings(*library, dir.path(), false), 2u);
  // Takes the vectors away so that there would be work again. The second pass still returns 0,
  // because it goes by the assets already looked at and not by what is missing from the store.
  store().execute("DELETE FROM segment_embeddings WHERE segment_id LIKE 'siglip-kf-%'");
  EXPECT_EQ(vector::upgrade_embeddings(*library, dir.path(), false), 0u);
  EXPECT_EQ(store().query_int64("SELECT COUNT(1) FROM segment_embeddings"), 0);
}

}  // namespace vector_role_test
}  // namespace orvix
