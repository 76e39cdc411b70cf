// The embedding queue over a real library and store: what enqueueing marks,
// what processing serves and in what order, the whole-library re-index on the
// real engine against an independent reference of the hash embedder, and the
// ONNX embedder's script protocol with its fallback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config.hpp"
#include "library_fixture.hpp"
#include "support.hpp"
#include "util.hpp"
#include "vector.hpp"
#include "vector_script.hpp"

namespace orvix {
namespace vector_queue_test {

using nlohmann::json;
using namespace std::chrono_literals;

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  util::hex_lower(bytes, out);
  return out;
}

// The outermost text of what `body` throws.
template <typename F>
std::string error_text(F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A body that does not throw gives this marker, so a comparison with the expected message fails
  // and shows why.
  return "(no error)";
}

// The reference embedding and fingerprint of each text, from Python.
json reference(const std::vector<std::string>& texts) {
  process::Command command("/usr/bin/python3");
  command.arg(std::string(ORVIX_SOURCE_DIR) + "/tests/data/vector/reference.py");
  command.stdin_mode = process::Stream::pipe;
  const auto out = process::run(command, json(texts).dump(), 60s);
  if (!out.success()) throw std::runtime_error("reference.py: " + out.err);
  return json::parse(out.out);
}

// googletest builds a new fixture for each test, so every test gets its own library. The settings
// are not part of the fixture, which is why SetUp and TearDown both reset them.
class VectorQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    config::reset_for_tests();
    config::set_setting_override("ORVIX_ML_SIDECAR", "0");
    config::set_setting_override("ORVIX_PYTHON", "/usr/bin/python3");
    // With no embedder override left, a test starts on the hash embedder. Tests that want the ONNX
    // one opt in through install_onnx_script.
    for (auto name : {"ORVIX_EMBED", "ORVIX_EMBED_MODEL", "ORVIX_EMBED_ONNX", "ORVIX_EMBED_BIN", "ORVIX_LLAMA_SERVER_BIN"})
      config::unset_setting_override(name);
    lib.add_asset("a1", "a1.m4a");
  }
  void TearDown() override {
    // The hang test shortens these to 1 s. Resetting them here also covers a test that stopped
    // early, since TearDown runs after a failed assertion too.
    vector::detail::set_script_timeouts_for_tests(0s, 0s);
    config::reset_for_tests();
  }

  // Writes the segment row directly and does not touch the queue, so a test must call an enqueue
  // or re-index function before the row can be embedded. Passing std::nullopt stands for a segment
  // without text, which is different from blank text.
  void segment(const std::string& id, const std::string& asset, const std::optional<std::string>& text,
               const std::string& kind = "utterance", std::int64_t start = 0) {
    lib.conn.execute(
        "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, created_at) "
        "VALUES (?1, ?2, ?3, ?3 + 1, ?4, ?5, datetime('now'))",
        id, asset, start, kind, text);
  }
  std::string status(const std::string& id) {
    return store().query_text("SELECT status FROM segment_embed_meta WHERE segment_id = ?1", id).value_or("<none>");
  }
  std::string model(const std::string& id) {
    return store().query_text("SELECT model_id FROM segment_embeddings WHERE segment_id = ?1", id).value_or("<none>");
  }
  std::int64_t count(const std::string& sql) { return store().query_int64(sql); }
  // Opens a new connection on each call, so the checks read what the code under test has written
  // to the store rather than the state of a shared handle.
  db::Connection store() { return vector::open_store(lib.data); }

  // A fake "embed_onnx.py" with `body` as its Python code, and the model file
  // that makes the ONNX embedder available.
  void install_onnx_script(const std::string& body) {
    const std::string script = lib.dir.file("embed_onnx.py");
    testing::write_text(script, "import json, os, sys\n" + body + "\n");
    // Calling this again in the same test overwrites the script at the same path, so the next
    // embed call runs the new body.
    config::set_setting_override("ORVIX_EMBED_BIN", script);
    // The content is not a real model. The scripts in these tests never load it; the file just has
    // to exist where the embedder looks.
    const std::string model = vector::embed_model_dir(lib.data) + "/onnx/model.onnx";
    std::filesystem::create_directories(std::filesystem::path(model).parent_path());
    testing::write_text(model, "onnx");
  }

  testing::Library lib;
};

// Ten segments go in and six come out. The blank and the missing text drop out for having no
// words, while "pan left" and "frame.jpg" have text and drop out because of their kind.
TEST_F(VectorQueue, ReindexOnTheEngineStoresExactlyTheUsableLinesAsReferenceHashVectors) {
  lib.add_asset("a2", "a2.m4a");
  segment("l1", "a1", "Hello World", "utterance", 0);
  segment("l2", "a1", "  Ünïcode STRASSE und Straße  ", "utterance", 10);
  segment("blank", "a1", " \t ", "utterance", 20);
  segment("none", "a1", std::nullopt, "utterance", 25);
  segment("cam", "a1", "pan left", "camera", 30);
  segment("kf", "a1", "frame.jpg", "visual", 40);
  segment("l3", "a2", "abc", "utterance", 0);
  segment("l4", "a2", "ab", "utterance", 1);
  segment("l5", "a2", "A", "utterance", 2);
  segment("l6", "a2", "日本語のテキスト", "utterance", 3);
  // A std::map iterates in key order, so the loop that collects the texts and the loop that checks
  // the rows both run l1 to l6. That is what lets the index i pair each row with its reference
  // entry.
  const std::map<std::string, std::string> usable = {{"l1", "Hello World"},
                                                     {"l2", "  Ünïcode STRASSE und Straße  "},
                                                     {"l3", "abc"},
                                                     {"l4", "ab"},
                                                     {"l5", "A"},
                                                     {"l6", "日本語のテキスト"}};

  const auto lines = testing::stdio_reply_lines(lib.data, {json{{"method", "vector.reindexLibrary"}}},
                                                {{"ORVIX_ML_SIDECAR", "0"}});
  // Stops here with the whole reply as the message if the engine answered with an error; otherwise
  // at("result") below would throw and hide it.
  ASSERT_TRUE(json::parse(lines.at(0)).contains("result")) << lines.at(0);
  EXPECT_EQ(json::parse(lines.at(0)).at("result"),
            (json{{"queued", 6}, {"indexedThisRun", 6}, {"total", 6}, {"pending", 0}, {"indexed", 6}}));

  std::vector<std::string> texts;
  for (const auto& [id, text] : usable) texts.push_back(text);
  const json expected = reference(texts);
  auto db = store();
  std::size_t i = 0;
  for (const auto& [id, text] : usable) {
    SCOPED_TRACE(id);
    auto row = db.prepare(
        "SELECT e.model_id, e.dim, e.vector, m.content_fingerprint, m.status, m.asset_id FROM segment_embeddings e "
        "JOIN segment_embed_meta m USING (segment_id) WHERE segment_id = ?1");
    row.bind(1, id);
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column_text(0), "hash-ngram-v1");
    EXPECT_EQ(row.column_int64(1), 256);
    // Compares the stored bytes and not rounded floats, so a change in element order, width or
    // normalisation shows up. The reference receives the text as stored, padding included, so
    // trimming and case handling must agree as well.
    EXPECT_EQ(hex_of(row.column_blob(2)), expected[i]["vector"].get<std::string>());
    EXPECT_EQ(row.column_text(3), expected[i]["fingerprint"].get<std::string>());
    EXPECT_EQ(row.column_text(4), "indexed");
    EXPECT_EQ(row.column_text(5), id == "l1" || id == "l2" ? "a1" : "a2");
    ++i;
  }
  // The same vectors straight from the embedder, so the byte form is the only difference.
  EXPECT_EQ(hex_of(vector::vector_blob(vector::hash_embed("ab"))), expected[3]["vector"].get<std::string>());
}

TEST_F(VectorQueue, EnqueueRependsOnlyChangedTextMissingVectorsAndOtherModels) {
  segment("s1", "a1", "first line", "utterance", 0);
  segment("s2", "a1", "second line", "utterance", 1);
  segment("s3", "a1", "third line", "utterance", 2);
  // The return value counts the asset's usable segments, not the rows that became pending. It
  // stays 3 in the later calls here, even when nothing needs new work.
  EXPECT_EQ(vector::enqueue_asset(lib.conn, lib.data, "a1"), 3u);
  EXPECT_EQ(vector::process_pending(lib.conn, lib.data, 200, std::nullopt), 3u);

  // Padding only: the trimmed text and so the fingerprint stay.
  lib.conn.execute("UPDATE segments SET text = '  first line  ' WHERE id = 's1'");
  lib.conn.execute("UPDATE segments SET text = 'second line, edited' WHERE id = 's2'");
  // No ONNX model is installed in this test, so the hash embedder is the expected one and a vector
  // from another model counts as out of date.
  store().execute("UPDATE segment_embeddings SET model_id = 'minilm-multilingual-l12-v2' WHERE segment_id = 's3'");
  EXPECT_EQ(vector::enqueue_asset(lib.conn, lib.data, "a1"), 3u);
  EXPECT_EQ(status("s1"), "indexed");
  EXPECT_EQ(status("s2"), "pending");
  EXPECT_EQ(status("s3"), "pending");

  // The text of s1 is unchanged and its queue row says indexed, so only a check for the vector row
  // itself can bring it back. s2 and s3 are still pending from before, hence 3 processed below.
  store().execute("DELETE FROM segment_embeddings WHERE segment_id = 's1'");
  EXPECT_EQ(vector::enqueue_asset(lib.conn, lib.data, "a1"), 3u);
  EXPECT_EQ(status("s1"), "pending");
  EXPECT_EQ(vector::process_pending(lib.conn, lib.data, 200, std::nullopt), 3u);
  EXPECT_EQ(model("s3"), "hash-ngram-v1");
  EXPECT_EQ(count("SELECT COUNT(1) FROM segment_embed_meta WHERE status = 'pending'"), 0);

  // A second enqueue of the unchanged asset leaves every row as it is.
  EXPECT_EQ(vector::enqueue_asset(lib.conn, lib.data, "a1"), 3u);
  EXPECT_EQ(count("SELECT COUNT(1) FROM segment_embed_meta WHERE status = 'pending'"), 0);

  // An asset without segments opens no store.
  testing::TempDir other;
  // The empty directory is passed as the data folder, so a vectors.db in it could only come from
  // this call.
  EXPECT_EQ(vector::enqueue_asset(lib.conn, other.path(), "nothing"), 0u);
  EXPECT_FALSE(std::filesystem::exists(other.file("vectors.db")));
}

TEST_F(VectorQueue, PendingRowsWithoutUsableTextSettleAndAreNotOfferedAgain) {
  segment("gone", "a1", "will be deleted", "utterance", 0);
  segment("kept", "a1", "will be deleted with its vector kept", "utterance", 1);
  segment("blanked", "a1", "will be blanked", "utterance", 2);
  vector::enqueue_asset(lib.conn, lib.data, "a1");
  EXPECT_EQ(vector::process_pending(lib.conn, lib.data, 200, std::nullopt), 3u);
  store().execute("DELETE FROM segment_embeddings WHERE segment_id = 'gone'");
  // Done after the vectors were stored, so all three rows wait in the queue while only "gone"
  // lacks a vector. That difference decides how each one settles.
  store().execute("UPDATE segment_embed_meta SET status = 'pending'");

  lib.conn.execute("DELETE FROM segments WHERE id IN ('gone', 'kept')");
  lib.conn.execute("UPDATE segments SET text = '   ' WHERE id = 'blanked'");
  // Nothing is embedded, so the count is 0, yet the rows must still leave the pending state.
  // Otherwise they would take up places in each later batch.
  EXPECT_EQ(vector::process_pending(lib.conn, lib.data, 200, std::nullopt), 0u);
  EXPECT_EQ(status("gone"), "skipped");   // no vector row
  EXPECT_EQ(status("kept"), "indexed");   // its vector row survives
  EXPECT_EQ(status("blanked"), "indexed");
  EXPECT_EQ(count("SELECT COUNT(1) FROM segment_embed_meta WHERE status = 'pending'"), 0);
  EXPECT_EQ(vector::process_pending(lib.conn, lib.data, 200, std::nullopt), 0u);
}

TEST_F(VectorQueue, LimitsAreClampedAndTheOldestRowsAreServedFirst) {
  {
    // One transaction for all 600 inserts avoids a commit per row. The number is above the largest
    // batch of 500, so the upper limit can be seen.
    db::Transaction tx(lib.conn);
    for (int i = 0; i < 600; ++i) segment("s" + std::to_string(i), "a1", "line " + std::to_string(i), "utterance", i);
    tx.commit();
  }
  vector::enqueue_asset(lib.conn, lib.data, "a1");
  struct Case {
    std::int64_t limit;
    std::uint32_t processed;
  };
  // The limit is held between 1 and 500: 0 and -5 become 1, 10'000 becomes 500, and 7 and 500 pass
  // unchanged.
  for (const auto& c : {Case{0, 1}, Case{-5, 1}, Case{7, 7}, Case{10'000, 500}, Case{500, 500}}) {
    SCOPED_TRACE(c.limit);
    // Each case needs the full queue again. Without this, the earlier cases would have used 1 + 1
    // + 7 + 500 rows and left 91 for the last one, which expects 500.
    store().execute("UPDATE segment_embed_meta SET status = 'pending'");
    EXPECT_EQ(vector::process_pending(lib.conn, lib.data, c.limit, std::nullopt), c.processed);
  }

  // 300 older pending rows of a1: indexing a new asset serves 200 of them and none of its own.
  store().execute("UPDATE segment_embed_meta SET status = 'indexed'");
  store().execute("UPDATE segment_embed_meta SET status = 'pending', updated_at = '2000-01-01 00:00:00' "
                  "WHERE rowid IN (SELECT rowid FROM segment_embed_meta ORDER BY rowid LIMIT 300)");
  lib.add_asset("new", "new.m4a");
  segment("n1", "new", "a line of the new asset");
  // index_asset queues the new asset but then serves the shared queue, oldest updated_at first, in
  // a batch of 200. The rows dated 2000 fill it, so n1 waits and 300 - 200 = 100 rows of a1
  // remain.
  const auto run = vector::index_asset(lib.conn, lib.data, "new");
  EXPECT_EQ(run.queued, 1u);
  EXPECT_EQ(run.stored, 200u);
  EXPECT_EQ(status("n1"), "pending");
  EXPECT_EQ(count("SELECT COUNT(1) FROM segment_embed_meta WHERE status = 'pending' AND asset_id = 'a1'"), 100);

  // An asset id limits the batch to that asset.
  EXPECT_EQ(vector::process_pending(lib.conn, lib.data, 200, std::string("new")), 1u);
  EXPECT_EQ(status("n1"), "indexed");
}

TEST_F(VectorQueue, ProcessPendingMethodReadsItsLimitAsWritten) {
  {
    db::Transaction tx(lib.conn);
    for (int i = 0; i < 400; ++i) segment("s" + std::to_string(i), "a1", "line " + std::to_string(i), "utterance", i);
    tx.commit();
  }
  vector::enqueue_asset(lib.conn, lib.data, "a1");
  // 2.5, the string "7" and a number too large for a signed 64-bit integer are not taken as limits
  // and give the default of 100. -3 is an integer, so it is raised to 1.
  const std::vector<json> limits = {2.5, -3, "7", json::parse("18446744073709551615"), 5, nullptr};
  std::vector<json> requests;
  for (const auto& limit : limits) {
    json params = json::object();
    // The null entry leaves the parameter out altogether, which tests the default rather than an
    // explicit null.
    if (!limit.is_null()) params["limit"] = limit;
    requests.push_back({{"method", "vector.processPending"}, {"params", params}});
  }
  const auto lines = testing::stdio_reply_lines(lib.data, requests, {{"ORVIX_ML_SIDECAR", "0"}});
  std::vector<std::int64_t> processed;
  for (const auto& line : lines) processed.push_back(json::parse(line).at("result").at("processed").get<std::int64_t>());
  // The requests share one queue, so their order matters: 400 - 100 - 1 - 100 - 100 - 5 leaves 94
  // for the last request, fewer than its default of 100.
  EXPECT_EQ(processed, (std::vector<std::int64_t>{100, 1, 100, 100, 5, 94}));
  EXPECT_EQ(json::parse(lines.back()).at("result"),
            (json{{"processed", 94}, {"total", 400}, {"pending", 0}, {"indexed", 400}}));
}

TEST_F(VectorQueue, OnnxEmbedderFindsItsModelOnlyWhereTheSettingsSay) {
  // The script is never run in this test; it only has to be in place for the availability checks.
  install_onnx_script("print('{}')");
  EXPECT_TRUE(vector::onnx_embed_available(lib.data));
  EXPECT_EQ(vector::expected_model(lib.data), "minilm-multilingual-l12-v2");

  config::set_setting_override("ORVIX_EMBED", "Off");
  EXPECT_FALSE(vector::onnx_embed_available(lib.data));
  config::unset_setting_override("ORVIX_EMBED");

  // A named model file that is missing hides the folder's model.
  config::set_setting_override("ORVIX_EMBED_ONNX", lib.dir.file("missing.onnx"));
  EXPECT_FALSE(vector::onnx_embed_available(lib.data));
  EXPECT_EQ(vector::expected_model(lib.data), "hash-ngram-v1");
  config::set_setting_override("ORVIX_EMBED_ONNX", vector::embed_model_dir(lib.data) + "/onnx/model.onnx");
  EXPECT_TRUE(vector::onnx_embed_available(lib.data));
  config::unset_setting_override("ORVIX_EMBED_ONNX");

  // The folder's names, in order of preference.
  const std::string folder = lib.dir.file("folder");
  EXPECT_EQ(vector::onnx_model_file(folder), std::nullopt);
  // The names run from least to most preferred. Files from earlier rounds stay in the folder, so
  // each new one must win over all those before it.
  for (const char* rel : {"model.onnx", "onnx/model.onnx", "onnx/model_fp16.onnx", "onnx/model_quantized.onnx"}) {
    std::filesystem::create_directories(std::filesystem::path(folder + "/" + rel).parent_path());
    testing::write_text(folder + "/" + rel, "m");
    EXPECT_EQ(vector::onnx_model_file(folder), folder + "/" + rel);
  }
  config::set_setting_override("ORVIX_EMBED_MODEL", folder);
  EXPECT_EQ(vector::embed_model_dir(lib.data), folder);
}

TEST_F(VectorQueue, OnnxScriptRepliesAreReadByTheirRules) {
  struct Case {
    std::string name;
    std::string reply;  // the script's standard output
    std::vector<std::string> texts;
    std::string error;  // empty: success
    std::vector<std::vector<float>> vectors;
    std::string model_id = "minilm-multilingual-l12-v2";
  };
  // The error text case also carries vectors, which shows that a reported error wins over usable
  // data. In a row, elements that are not numbers become 0 and keep their place, so the dimension
  // does not shrink.
  const std::vector<Case> cases = {
      {"numbers of each kind", R"({"vectors": [[1, -2, 0.5]]})", {"t"}, "", {{1.0f, -2.0f, 0.5f}}},
      {"other elements are zero", R"({"vectors": [["x", null, 2]]})", {"t"}, "", {{0.0f, 0.0f, 2.0f}}},
      {"the script names the model", R"(  {"modelId": "e5", "vectors": [[1], [2]]}  )", {"a", "b"}, "", {{1}, {2}}, "e5"},
      {"size mismatch", R"({"vectors": []})", {"a", "b"}, "embed batch size mismatch: got 0 want 2", {}},
      {"error text", R"({"error": "no model", "vectors": [[1]]})", {"t"}, "embed_onnx.py: no model", {}},
      {"no vectors", R"({"modelId": "x"})", {"t"}, "embed_onnx.py missing vectors", {}},
      {"row not an array", R"({"vectors": [1]})", {"t"}, "vector row not array", {}},
      {"not JSON", "vectors!", {"t"}, "parse embed_onnx.py stdout", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dumping the reply as JSON quotes it into a literal that Python reads as the same string. The
    // script reads its input first so that it does not exit while the request is still being
    // written.
    install_onnx_script("sys.stdin.read()\nsys.stdout.write(" + json(c.reply).dump() + ")");
    try {
      const auto batch = vector::embed_onnx(lib.data, c.texts);
      // Reached only when nothing was thrown, so a case that expects an error fails here. A
      // success case that throws fails in the handler, where its expected error is empty.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(batch.vectors, c.vectors);
      EXPECT_EQ(batch.model_id, c.model_id);
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST_F(VectorQueue, OnnxScriptGetsOneRequestAndItsFailuresAndHangsEndInAnError) {
  install_onnx_script(
      "data = sys.stdin.read()\n"
      "open(os.environ['ORVIX_DATA_DIR'] + '/seen.json', 'w').write(json.dumps({'stdin': data, "
      "'model': os.environ.get('ORVIX_EMBED_MODEL'), 'args': sys.argv[1:]}))\n"
      "print(json.dumps({'vectors': [[len(t)] for t in json.loads(data)['texts']]}))");
  const auto batch = vector::embed_onnx(lib.data, {"ab", "üü"});
  // Python's len counts characters, so "üü" gives 2 although it is 4 bytes in UTF-8. A result of 4
  // would mean the text was decoded wrongly on the way.
  EXPECT_EQ(batch.vectors, (std::vector<std::vector<float>>{{2}, {2}}));
  const auto seen = json::parse(testing::read_text(lib.data + "/seen.json"));
  EXPECT_EQ(seen["stdin"], R"({"texts":["ab","üü"]})");
  EXPECT_EQ(seen["model"], vector::embed_model_dir(lib.data));
  EXPECT_EQ(seen["args"], json::array());
  // No texts: nothing is started.
  std::filesystem::remove(lib.data + "/seen.json");
  EXPECT_TRUE(vector::embed_onnx(lib.data, {}).vectors.empty());
  EXPECT_FALSE(std::filesystem::exists(lib.data + "/seen.json"));

  install_onnx_script("sys.stderr.write('  it broke\\n')\nsys.exit(3)");
  // The script's error output is trimmed before it joins the message: "  it broke\n" ends up as
  // "it broke".
  EXPECT_EQ(error_text([&] { vector::embed_onnx(lib.data, {"t"}); }),
            "embed_onnx.py exit exit status 3: it broke");

  // A script that never answers is killed at its deadline, with its children.
  vector::detail::set_script_timeouts_for_tests(1s, 1s);
  // The process ids are written before the long sleep, so the file is there when the deadline
  // strikes. The child is a separate process, which killing the script alone would leave running.
  install_onnx_script(
      "import subprocess, time\n"
      "child = subprocess.Popen(['/bin/sleep', '600'])\n"
      "open(os.environ['ORVIX_DATA_DIR'] + '/pids', 'w').write('%d %d' % (os.getpid(), child.pid))\n"
      "time.sleep(600)");
  EXPECT_EQ(error_text([&] { vector::embed_onnx(lib.data, {"t"}); }), "embed_onnx.py timed out after 1 s");
  std::istringstream pids(testing::read_text(lib.data + "/pids"));
  pid_t script = 0, child = 0;
  pids >> script >> child;
  // The 10 s wait is far below the 600 s sleeps, so neither process can pass by simply finishing.
  EXPECT_TRUE(testing::process_ends(script, 10s));
  EXPECT_TRUE(testing::process_ends(child, 10s));

  // The queue then falls back to the hash embedder.
  segment("s1", "a1", "some words");
  vector::enqueue_asset(lib.conn, lib.data, "a1");
  // The hanging script is still installed, so this batch first runs into the 1 s deadline. The row
  // is then embedded by the other embedder in the same call and counts as processed.
  EXPECT_EQ(vector::process_pending(lib.conn, lib.data, 10, std::nullopt), 1u);
  EXPECT_EQ(model("s1"), "hash-ngram-v1");
}

TEST_F(VectorQueue, OnnxVectorsAreKeptAcrossEnqueuesOfTheUnchangedAsset) {
  install_onnx_script(
      "texts = json.loads(sys.stdin.read())['texts']\n"
      "print(json.dumps({'vectors': [[1.0, float(len(t))] for t in texts]}))");
  segment("s1", "a1", "one");
  segment("s2", "a1", "three", "utterance", 5);
  vector::enqueue_asset(lib.conn, lib.data, "a1");
  // The counter is shared by the whole process and may already have moved in earlier tests, so
  // only the difference is checked.
  const auto written = vector::VECTORS_WRITTEN.load();
  EXPECT_EQ(vector::process_pending(lib.conn, lib.data, 200, std::nullopt), 2u);
  // One step of the written counter per stored row, not per batch.
  EXPECT_EQ(vector::VECTORS_WRITTEN.load(), written + 2);
  EXPECT_EQ(model("s2"), "minilm-multilingual-l12-v2");
  // The script returns [1.0, 5.0] for "three", so the stored dimension follows the reply and is
  // not fixed at the hash embedder's 256.
  EXPECT_EQ(count("SELECT dim FROM segment_embeddings WHERE segment_id = 's2'"), 2);
  // The ONNX model is still available and so still the expected one, which matches the stored
  // rows. The same model id is re-queued in the enqueue test above, where the hash embedder is
  // expected.
  vector::enqueue_asset(lib.conn, lib.data, "a1");
  EXPECT_EQ(count("SELECT COUNT(1) FROM segment_embed_meta WHERE status = 'pending'"), 0);
  EXPECT_EQ(vector::process_pending(lib.conn, lib.data, 200, std::nullopt), 0u);
}

}  // namespace vector_queue_test
}  // namespace orvix
