// Reranking of hybrid hits: which backend is ready ("rerank.stats" on the real
// engine), the GGUF reranker on the real llama-server behind "search.hybrid",
// the reading of "/completion" replies from the scripted server, and the
// one-shot scoring script's protocol, failures and time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include "db/segments.hpp"
#include "hit_lists.hpp"
#include "library_fixture.hpp"
#include "llama_support.hpp"
#include "ml_sidecar.hpp"
#include "rerank.hpp"
#include "runtime/worker.hpp"
#include "support.hpp"
#include "usage.hpp"

namespace orvix {
namespace rerank_test {

using json = nlohmann::json;
using testing::error_text;

// Exercises reranking at three levels: whole engine processes fed requests over standard input,
// the in-process call against a scripted model server, and the same call with a one-shot Python
// script. The relative paths below decide what a data directory offers, so a test makes a backend
// ready by placing a file there. In-process tests steer the code through setting overrides, which
// outlive a single call and are therefore set and cleared by the fixtures. Most checks compare the
// order of segment ids, as a rerank moves eligible hits among their own slots and leaves the
// others where they were.
constexpr const char* kRerankGguf = "models/rerank/qwen3-vl-reranker-2b/q4_k_m.gguf";
constexpr const char* kOnnxModel = "models/rerank/msmarco-minilm-l6/model.onnx";
// The score expected for a document the server gave no result for. It sorts behind every real
// score and, unlike negative infinity, can still be written as a JSON number.
constexpr double kLowest = std::numeric_limits<double>::lowest();

// Creates the missing folders first, since model files lie several levels below a fresh temporary
// directory.
void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testing::write_text(path, text);
}

// The tiny random GGUF whose vocabulary holds "yes" and "no" as whole tokens.
void make_yes_no_gguf(const std::string& out) {
  std::filesystem::create_directories(std::filesystem::path(out).parent_path());
  process::Command writer("/usr/bin/python3");
  writer.arg(std::string(testing::source_dir()) + "/scripts/make-tiny-gguf.py").arg("--yes-no").arg(out);
  // The script needs Python modules that are not part of the system's Python, so their folder is
  // passed to the child process alone.
  writer.set_env("PYTHONPATH", testing::runtime_path("gguf-pythonpath"));
  const auto result = process::run(writer, {}, std::chrono::seconds(60));
  // Throwing ends the calling test at once. Going on without the model would only produce a
  // puzzling failure later.
  if (!result.success()) throw std::runtime_error("make-tiny-gguf.py: " + result.err);
}

// The snippet is JSON and not a string, so a test can also pass a number or null. The extra
// members, such as a context, are added to the hit.
json hit(const std::string& id, json snippet, const json& extra = json::object()) {
  return testing::hit_with({{"segmentId", id}, {"snippet", std::move(snippet)}}, extra);
}

std::vector<std::string> ids(const json& hits) { return testing::segment_ids(hits); }

// ---- "rerank.stats" on the engine --------------------------------------------------

TEST(RerankStats, ReportsTheBackendEachSetUpMakesReady) {
  // Starts a new engine for each case, because what is under test is how its environment and files
  // at start-up decide on the backend.
  const auto llama = testing::real_llama();
  if (!llama) GTEST_SKIP() << "llama-server is not fetched";
  testing::TempDir dir;
  const std::string data = dir.file("data");
  // Not a real model: the stats call it ready all the same, so readiness is judged without loading
  // the file.
  write_file(data + "/" + kRerankGguf, std::string(4096, 'g'));
  // The cross-encoder lies outside the data directory: the set-ups without
  // ORVIX_RERANK_MODEL find none.
  write_file(dir.file("cross-encoder/model.onnx"), "onnx bytes");
  // The script, too, just has to exist here; this test scores nothing.
  write_file(dir.file("rerank_onnx.py"), "print('{}')\n");

  using Env = std::vector<std::pair<std::string, std::string>>;
  // Takes the base list by value, so the shared lists below stay as they are from case to case.
  auto with = [](Env env, const Env& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
  };
  // The GGUF backend needs a server program and, when it is to run on the CPU, explicit leave.
  // Several cases below take away one of the two.
  const Env gguf = with({{"ORVIX_LLAMA_SERVER_BIN", llama->exe}, {"ORVIX_RERANK_GGUF_CPU", "1"}},
                        testing::one_server_thread());
  const Env onnx = {{"ORVIX_RERANK_BIN", dir.file("rerank_onnx.py")}, {"ORVIX_RERANK_MODEL", dir.file("cross-encoder")}};
  const json none = {{"onnxReady", false}, {"ggufReady", false}, {"backend", nullptr}, {"modelId", nullptr}};
  // The model id is a fixed name that does not come from the path, so it is the same for a file
  // named by a setting.
  const json gguf_ready = {{"onnxReady", false}, {"ggufReady", true}, {"backend", "gguf"}, {"modelId", "qwen3-vl-reranker-2b"}};
  struct Case {
    std::string name;
    Env env;
    json expected;
  };
  // Rules the table pins down: the off switch ignores case, the CPU switch accepts just "1", and a
  // named file that is missing does not fall back to the default one although that exists. To hide
  // llama-server, PATH is pointed away too. With both backends ready ONNX wins, and when its file
  // is missing GGUF takes over.
  const std::vector<Case> cases = {
      {"switched off", with(with(gguf, onnx), {{"ORVIX_RERANK", "off"}}), none},
      {"switch in capitals", with(gguf, {{"ORVIX_RERANK", "FALSE"}}), none},
      {"gguf on the CPU", gguf, gguf_ready},
      {"gguf without leave to run on the CPU", {{"ORVIX_LLAMA_SERVER_BIN", llama->exe}}, none},
      {"CPU switch other than 1", with({{"ORVIX_LLAMA_SERVER_BIN", llama->exe}}, {{"ORVIX_RERANK_GGUF_CPU", "true"}}), none},
      {"named gguf missing", with(gguf, {{"ORVIX_RERANK_GGUF", dir.file("absent.gguf")}}), none},
      {"named gguf present", with(gguf, {{"ORVIX_RERANK_GGUF", data + "/" + kRerankGguf}}), gguf_ready},
      {"no llama-server", {{"ORVIX_LLAMA_SERVER_BIN", dir.file("none")}, {"ORVIX_RERANK_GGUF_CPU", "1"}, {"PATH", "/nonexistent"}}, none},
      {"onnx first", with(gguf, onnx),
       {{"onnxReady", true}, {"ggufReady", true}, {"backend", "onnx"}, {"modelId", "msmarco-minilm-l6-v2"}}},
      {"named onnx missing", with(with(gguf, onnx), {{"ORVIX_RERANK_ONNX", dir.file("absent.onnx")}}), gguf_ready},
  };
  for (const auto& c : cases) {
    // The other model features are switched off, so that the answer depends on the rerank settings
    // alone.
    Env env = with(c.env, {{"ORVIX_EMBED", "off"}, {"ORVIX_PIPELINE_WORKER", "off"}, {"ORVIX_ML_SIDECAR", "off"}});
    const auto line = testing::stdio_reply_lines(data, {{{"method", "rerank.stats"}}}, env).at(0);
    const json reply = json::parse(line);
    ASSERT_TRUE(reply.contains("result")) << c.name << ": " << line;
    const json& stats = reply["result"];
    // Compares just the members a case lists; the two that are not in the table are checked below.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(stats[key], value) << c.name << ": " << key;
    // The folder is reported even where no backend is ready: the configured one if there is one,
    // else the default below the data directory.
    const bool own_folder = std::any_of(c.env.begin(), c.env.end(), [](const auto& e) { return e.first == "ORVIX_RERANK_MODEL"; });
    EXPECT_EQ(stats["modelDir"], own_folder ? dir.file("cross-encoder") : data + "/models/rerank/msmarco-minilm-l6") << c.name;
    EXPECT_EQ(stats["mlSidecarReady"], false) << c.name;
  }
}

// ---- "search.hybrid" with the GGUF reranker on the real llama-server -------------------

TEST(HybridRerank, RealServerScoresTheEligibleHitsAndKeepsTheShortOneInPlace) {
  // The scores of a random model cannot be known in advance. The test therefore checks what must
  // hold for any scores: descending order, the fixed slot of the short hit, and the marks on the
  // scored ones.
  const auto llama = testing::real_llama();
  if (!llama) GTEST_SKIP() << "llama-server is not fetched";
  testing::Library lib;
  make_yes_no_gguf(lib.data + "/" + kRerankGguf);
  // Each line lies in its own recording, so each hit's context is its own line.
  const std::vector<std::pair<const char*, const char*>> lines = {
      {"a1", "fog over the harbour at dawn"}, {"a2", "fog"},
      {"a3", "the ferry waited for the fog to lift"}, {"a4", "thick fog closed the airport again"},
      {"a5", "we walked home through the fog and rain"}, {"a6", "fog horns sounded all night long"},
  };
  for (const auto& [asset, text] : lines) {
    lib.add_asset(asset, std::string(asset) + ".m4a");
    db::insert_segment(lib.conn, std::string("s-") + asset, asset, 0, 5000, "utterance", std::string(text), std::nullopt);
  }
  // One engine process per search, with the rerank switch as the sole difference. What differs
  // between the two results is thus due to reranking.
  auto search = [&](const std::string& rerank_switch) {
    const json request = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "search.hybrid"}, {"params", {{"query", "fog"}, {"limit", 10}}}};
    std::vector<std::pair<std::string, std::string>> env = {{"ORVIX_DATA_DIR", lib.data},
                                                            {"ORVIX_EMBED", "off"},
                                                            {"ORVIX_PIPELINE_WORKER", "off"},
                                                            {"ORVIX_ML_SIDECAR", "off"},
                                                            {"ORVIX_LLAMA_SERVER_BIN", llama->exe},
                                                            {"ORVIX_RERANK_GGUF_CPU", "1"},
                                                            {"ORVIX_RERANK", rerank_switch}};
    for (auto& setting : testing::one_server_thread()) env.push_back(std::move(setting));
    const auto out = testing::run_engine({}, request.dump() + "\n", env);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    const json reply = json::parse(out.out);
    EXPECT_TRUE(reply.contains("result")) << out.out << out.err;
    // An empty object stands in for a missing result, so the expectations further down fail with
    // their own messages instead of an exception here.
    return reply.value("result", json::object());
  };
  // The fused order is the yardstick: it tells which slot the short hit held before the reranker
  // moved the others around it.
  const json fused = search("off");
  ASSERT_EQ(fused["reranked"], false);
  ASSERT_TRUE(fused["rerankModel"].is_null());
  const json result = search("on");
  // The pid file must be gone while the log stays, which together show that a server was started
  // and was stopped again.
  EXPECT_FALSE(std::filesystem::exists(lib.data + "/llama-server.rerank.pid")) << "the engine stops its child at exit";
  EXPECT_TRUE(std::filesystem::exists(lib.data + "/llama-server.rerank.log")) << "the rerank role was started";

  EXPECT_EQ(result["reranked"], true) << result.dump();
  EXPECT_EQ(result["rerankModel"], "qwen3-vl-reranker-2b");
  const json& items = result["items"];
  ASSERT_EQ(items.size(), lines.size()) << result.dump();
  ASSERT_EQ(fused["items"].size(), lines.size());
  std::vector<double> scores;
  // Walks both lists in step, so position i means the same slot before and after.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (fused["items"][i]["segmentId"] == "s-a2") {
      EXPECT_EQ(items[i]["segmentId"], "s-a2") << "the three-letter hit keeps its slot " << i;
      EXPECT_FALSE(items[i].contains("rerankScore")) << items[i].dump();
      EXPECT_FALSE(items[i].contains("rerankModel"));
      continue;
    }
    ASSERT_TRUE(items[i]["rerankScore"].is_number()) << items[i].dump();
    EXPECT_EQ(items[i]["rerankModel"], "qwen3-vl-reranker-2b");
    scores.push_back(items[i]["rerankScore"].get<double>());
  }
  // Read from back to front the scores must rise, which is the same as falling from the front,
  // with equal neighbours allowed.
  EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend())) << result.dump();
  // If all scores were equal, the order check above would pass without showing that anything was
  // sorted.
  EXPECT_NE(scores.front(), scores.back()) << "the documents' scores should differ";
}

// ---- The GGUF reranker's replies, from the scripted server ------------------------------

json candidates(const std::vector<std::pair<std::string, double>>& tokens, const char* list = "top_logprobs",
                const char* token_key = "token", const char* value_key = "logprob") {
  // One result as the server writes it, with a single entry for the single token it is asked to
  // predict. The names of the list and its keys are parameters because replies come in two
  // spellings, "top_logprobs" with "logprob" and "probs" with "prob".
  json out = json::array();
  for (const auto& [token, value] : tokens) out.push_back({{token_key, token}, {value_key, value}});
  return {{"completion_probabilities", json::array({{{list, out}}})}};
}

// The index ties a result to the prompt at that position in the request, whatever its place in the
// reply.
json indexed(std::size_t index, json result) {
  result["index"] = index;
  return result;
}

// Runs the reranker inside the test process against the scripted server. The overrides allow it on
// the CPU and keep the sidecar out of the way; the placed file makes the backend ready.
class GgufRerank : public testing::ModelServerTest {
 protected:
  void SetUp() override {
    ModelServerTest::SetUp();
    config::set_setting_override("ORVIX_RERANK_GGUF_CPU", "1");
    config::set_setting_override("ORVIX_ML_SIDECAR", "off");
    place(kRerankGguf);
  }
  void TearDown() override {
    // The counter is a global of the process, so a value set by one test would make later ones
    // believe that analysis is running.
    runtime::worker::RUNNING_TASKS = 0;
    ModelServerTest::TearDown();
  }
  // a, b, c are eligible; x (three letters with blanks) is not.
  static json fused() {
    // The short hit sits between eligible ones. If it is still second afterwards, the others were
    // moved around it and not merely sorted as a whole.
    return json::array({hit("a", "alpha harbour"), hit("x", "a b c"), hit("b", "bravo harbour"), hit("c", "charlie harbour")});
  }
};

// A score is the log probability of "yes" minus that of "no": -0.1 and -2.0 give 1.9. The cases
// cover replies that are short, shuffled or spelled differently.
TEST_F(GgufRerank, RepliesAreReadAsTheServerWritesThem) {
  struct Case {
    std::string name;
    json body;
    std::vector<std::string> order;
    std::vector<double> scores;  // of a, b, c
  };
  // Plain probabilities are turned into logarithms first, so 0.5 for yes and 0.25 for no give ln
  // 0.5 - ln 0.25 = ln 2.
  const double ln2 = std::log(2.0);
  // Two kinds of gap differ: a result with an empty candidate list scores 0, while a prompt
  // without a result gets the lowest score. Tokens are compared without blanks and case, and the
  // first match counts, so " Yes" at 0.5 hides the later "yes" at 0.9. Index 7 is beyond the three
  // prompts and is dropped.
  const std::vector<Case> cases = {
      {"fewer results than prompts: the missing documents sort last",
       json::array({indexed(2, candidates({{"yes", -0.1}, {"no", -2.0}}))}), {"c", "x", "a", "b"}, {kLowest, kLowest, 1.9}},
      {"no without yes is negative",
       json::array({candidates({{"no", -0.5}, {"maybe", -3.0}}), candidates({{"yes", -1.0}, {"no", -1.0}}),
                    candidates({{"yes", -0.2}, {"no", -2.0}})}),
       {"c", "x", "b", "a"}, {-3.5, 0.0, 1.8}},
      {"probs with tok_str, a capital Yes with a blank, the first match only",
       json::array({candidates({{" Yes", 0.5}, {"yes", 0.9}, {"NO ", 0.25}}, "probs", "tok_str", "prob"),
                    indexed(1, json{{"completion_probabilities", json::array({{{"top_logprobs", json::array()}}})}}),
                    indexed(2, candidates({{"yes", -3.0}, {"no", -0.1}}))}),
       {"a", "x", "b", "c"}, {ln2, 0.0, -2.9}},
      {"results out of order go by their index",
       json::array({indexed(2, candidates({{"yes", -0.1}, {"no", -0.3}})), indexed(0, candidates({{"yes", -0.5}, {"no", -0.1}})),
                    indexed(1, candidates({{"yes", -0.1}, {"no", -0.9}})), indexed(7, candidates({{"yes", 0.0}, {"no", -9.0}}))}),
       {"b", "x", "c", "a"}, {-0.4, 0.8, 0.2}},
      {"one object is one result", candidates({{"yes", -0.1}, {"no", -0.6}}), {"a", "x", "b", "c"}, {0.5, kLowest, kLowest}},
  };
  // The server is given one reply per case in the order of the table, so the searches below must
  // run in that same order, one request each.
  json replies = json::array();
  for (const auto& c : cases) replies.push_back({{"body", c.body}});
  install_stand_in({{"routes", {{"/completion", replies}}}});
  for (const auto& c : cases) {
    const auto out = rerank::rerank_in_place(dir.path(), "harbour", fused(), 10);
    ASSERT_TRUE(out.reranked) << c.name;
    EXPECT_EQ(out.model_id, "qwen3-vl-reranker-2b");
    EXPECT_EQ(ids(out.hits), c.order) << c.name;
    // The order differs from case to case, so scores are looked up by id and not by position.
    std::map<std::string, json> by_id;
    for (const auto& h : out.hits) by_id[h["segmentId"]] = h;
    EXPECT_FALSE(by_id["x"].contains("rerankScore")) << c.name;
    EXPECT_FALSE(by_id["x"].contains("rerankModel")) << c.name;
    const std::vector<std::string> scored = {"a", "b", "c"};
    for (std::size_t i = 0; i < scored.size(); ++i) {
      // Differences such as -0.1 - -2.0 are not exact in binary, hence the small tolerance.
      EXPECT_NEAR(by_id[scored[i]]["rerankScore"].get<double>(), c.scores[i], 1e-9) << c.name << " " << scored[i];
      EXPECT_EQ(by_id[scored[i]]["rerankModel"], "qwen3-vl-reranker-2b");
    }
  }
  // One server, one request per search, with every prompt and the fixed options.
  const auto started = starts();
  // Five searches and a single start: the server stays loaded from one search to the next.
  ASSERT_EQ(started.size(), 1u);
  const auto& argv = started[0];
  const std::string joined = [&] {
    std::string s;
    for (const auto& a : argv) s += a + " ";
    return s;
  }();
  // The text searched for ends in a blank, and a blank follows each argument in the joined line,
  // so "-np 40" would not pass for "-np 4".
  EXPECT_NE(joined.find("-c 8192 -np 4 "), std::string::npos) << joined;
  const auto sent = requests("/completion");
  ASSERT_EQ(sent.size(), cases.size());
  // Three prompts go out for four hits, in fused order: the short hit is not sent at all. One
  // predicted token is enough, since the score is read from its candidates.
  const json expected_body = {{"prompt", {rerank::gguf_prompt("harbour", "alpha harbour"), rerank::gguf_prompt("harbour", "bravo harbour"),
                                          rerank::gguf_prompt("harbour", "charlie harbour")}},
                              {"n_predict", 1},
                              {"n_probs", 100},
                              {"temperature", 0},
                              {"cache_prompt", true}};
  EXPECT_EQ(sent[0]["body"], expected_body);
  std::uint64_t tokens = 0;
  // Usage is estimated from the prompts, not read from the reply. Each of the five searches sends
  // the same three prompts, hence the product below.
  for (const auto& p : expected_body["prompt"]) tokens += usage::estimate_tokens(p.get<std::string>());
  EXPECT_EQ(tokens_in(), tokens * cases.size());
}

TEST_F(GgufRerank, PromptAsksForYesOrNoAndCutsTheDocumentByCharacters) {
  // The accented letter is character 1200 but takes up bytes 1200 and 1201. A cut after 1200 bytes
  // would leave half of it; a cut by characters keeps it whole and drops the tail.
  const std::string document = std::string(1199, 'd') + "\xC3\xA9" + "tail beyond the cut";
  const std::string prompt = rerank::gguf_prompt("red car", document);
  // The prompt already holds an empty think block, so the next token the model predicts is the
  // answer itself.
  EXPECT_EQ(prompt,
            "<|im_start|>system\nJudge whether the Document meets the requirements based on the Query and the Instruct "
            "provided. Note that the answer can only be \"yes\" or \"no\".<|im_end|>\n<|im_start|>user\n<Instruct>: Given a "
            "search query, retrieve relevant passages that answer the query\n\n<Query>: red car\n<Document>: " +
                std::string(1199, 'd') + "\xC3\xA9" + "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
}

// A search must survive a broken reranker: the hits come back just as they were fused, and the log
// alone tells what went wrong.
TEST_F(GgufRerank, AFailedRequestKeepsTheFusedOrderAndSaysWhy) {
  struct Case {
    std::string name;
    json reply;
    std::string cause;
  };
  // The first cause is compared up to the end of the message. The second stops after the prefix,
  // as the rest is the JSON library's own wording.
  const std::vector<Case> cases = {
      {"HTTP 500", {{"status", 500}, {"body", {{"error", {{"message", "slot unavailable"}}}}}},
       "rerank failed (rerank HTTP 500: {\"error\": {\"message\": \"slot unavailable\"}}); keeping RRF order"},
      {"body not JSON", {{"raw", "<html>busy</html>"}}, "rerank failed ([json.exception.parse_error"},
  };
  json replies = json::array();
  for (const auto& c : cases) replies.push_back(c.reply);
  install_stand_in({{"routes", {{"/completion", replies}}}});
  for (const auto& c : cases) {
    // A new capture for each case, so a message from the case before cannot satisfy this one.
    testing::CaptureStderr log;
    const auto out = rerank::rerank_in_place(dir.path(), "harbour", fused(), 10);
    EXPECT_FALSE(out.reranked) << c.name;
    EXPECT_FALSE(out.model_id) << c.name;
    // Compares whole hits, not just their order, so a score left behind by a half-finished rerank
    // would show as well.
    EXPECT_EQ(out.hits, fused()) << c.name;
    EXPECT_NE(log.text().find(c.cause), std::string::npos) << c.name << ": " << log.text();
  }
  EXPECT_EQ(tokens_in(), 0u) << "nothing answered, nothing counted";
}

TEST_F(GgufRerank, WhileAnalysisRunsTheRerankerLoadsOnlyWhenItFits) {
  // A single scripted reply serves both of the searches below that get as far as scoring.
  install_stand_in({{"routes", {{"/completion", json::array({{{"body", candidates({{"yes", -0.1}, {"no", -0.2}})}}})}}}});
  // Pretends that one analysis task is running. The budget then decides whether a reranker that is
  // not loaded may be started.
  runtime::worker::RUNNING_TASKS = 1;
  config::set_setting_override("ORVIX_MODEL_BUDGET_MB", "100");  // the CPU need is 0 MiB + 500
  {
    testing::CaptureStderr log;
    const auto out = rerank::rerank_in_place(dir.path(), "harbour", fused(), 10);
    EXPECT_FALSE(out.reranked);
    EXPECT_EQ(out.hits, fused());
    EXPECT_NE(log.text().find("rerank skipped: reranker not loaded and analysis running"), std::string::npos) << log.text();
    EXPECT_TRUE(starts().empty()) << "no server is started for a search that skips";
  }
  // 600 MiB covers the need of 500, so the same search that was skipped at 100 now starts the
  // server.
  config::set_setting_override("ORVIX_MODEL_BUDGET_MB", "600");
  EXPECT_TRUE(rerank::rerank_in_place(dir.path(), "harbour", fused(), 10).reranked);
  // Resident now: a smaller budget no longer keeps it from scoring.
  config::set_setting_override("ORVIX_MODEL_BUDGET_MB", "100");
  // Checked first, so that the success of the next search can be put down to the model being
  // loaded already.
  EXPECT_TRUE(model_budget::is_resident("llama-rerank"));
  EXPECT_TRUE(rerank::rerank_in_place(dir.path(), "harbour", fused(), 10).reranked);
}

// ---- The ONNX backend's one-shot script ------------------------------------------------

// Scores each document by the number it starts with (0 without one) and
// keeps the request it was given.
constexpr const char* kNumberScorer = R"(import json, os, sys
request = json.load(sys.stdin)
with open(os.path.join(os.environ["ORVIX_DATA_DIR"], "request.json"), "w") as f:
    json.dump({"request": request, "model": os.environ.get("ORVIX_RERANK_MODEL")}, f)
def score(doc):
    try:
        return float(doc.split()[0])
    except (IndexError, ValueError):
        return 0
print(json.dumps({"scores": [score(d) for d in request["documents"]]}))
)";

// Runs the ONNX path with a small script in place of the real scorer, so the tests choose the
// scores by the text of the hits. The model file is a dummy that just has to exist.
class OnnxRerank : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears overrides left by earlier tests before setting its own; done the other way round, it
    // would wipe these.
    config::reset_for_tests();
    config::set_setting_override("ORVIX_PYTHON", "/usr/bin/python3");
    config::set_setting_override("ORVIX_ML_SIDECAR", "off");
    config::set_setting_override("ORVIX_RERANK_BIN", dir.file("rerank_onnx.py"));
    write_file(dir.file(kOnnxModel), "onnx bytes");
    use_script(kNumberScorer);
  }
  void TearDown() override {
    // One test shortens the time-out to a second. It is kept outside the fixture, so it has to be
    // set back here or later tests would run with it.
    rerank::set_script_timeout_for_tests(std::chrono::seconds(0));
    config::reset_for_tests();
  }
  // Overwrites the file at the path that is already configured, so a test can change the script
  // between two searches without touching the settings.
  void use_script(const std::string& body) { testing::write_text(dir.file("rerank_onnx.py"), body); }
  // Reads what the number-scoring script wrote down. It is therefore of use just after a search in
  // which that script ran.
  json request_seen() const { return json::parse(testing::read_text(dir.file("request.json"))); }

  testing::TempDir dir;
};

// Looks at both sides of the exchange: the documents handed to the script, in fused order, and the
// order of hits made from its scores.
TEST_F(OnnxRerank, EligibleHitsAreSortedAmongTheirOwnSlots) {
  struct Case {
    std::string name;
    json hits;
    std::size_t top;
    std::vector<std::string> order;
    std::vector<std::string> documents;
  };
  // In the first case slots 0, 2 and 4 are eligible with scores 1, 3 and 2, so they are refilled
  // with b, c and a while x and n stay put. In the third, b has a null context and is sent as an
  // empty text; it scores 0 and comes last, although the 9 in its snippet would have put it first.
  std::vector<Case> cases = {
      {"short and missing snippets keep their slots",
       json::array({hit("a", "1 alpha"), hit("x", "x y z"), hit("b", "3 bravo"), hit("n", 42), hit("c", "2 charlie")}), 10,
       {"b", "x", "c", "n", "a"}, {"1 alpha", "3 bravo", "2 charlie"}},
      {"equal scores keep their fused order",
       json::array({hit("a", "5 alpha"), hit("b", "5 bravo"), hit("c", "7 charlie"), hit("d", "5 delta")}), 10,
       {"c", "a", "b", "d"}, {"5 alpha", "5 bravo", "7 charlie", "5 delta"}},
      {"the context text is the document; a null one is empty",
       json::array({hit("a", "alpha harbour", {{"context", {{"text", "1 low"}}}}),
                    hit("b", "9 bravo harbour", {{"context", {{"text", nullptr}}}}),
                    hit("c", "charlie harbour", {{"context", {{"text", "4 high"}}}})}),
       10, {"c", "a", "b"}, {"1 low", "", "4 high"}},
      {"four ideographs are eligible",
       json::array({hit("a", "1 alpha"), hit("z", "港口大雾", {{"context", {{"text", "8 港口大雾"}}}})}), 10, {"z", "a"},
       {"1 alpha", "8 港口大雾"}},
      {"top 0 scores the first hit only",
       json::array({hit("a", "1 alpha"), hit("b", "3 bravo"), hit("c", "2 charlie")}), 0, {"a", "b", "c"}, {"1 alpha"}},
      {"the tail after the head is appended untouched",
       json::array({hit("a", "1 alpha"), hit("b", "3 bravo"), hit("c", "9 charlie"), hit("d", "8 delta")}), 2,
       {"b", "a", "c", "d"}, {"1 alpha", "3 bravo"}},
  };
  // Hit i scores i, so the scored part comes out reversed. The request asks for 80 but the limit
  // is 50: h49 down to h0, followed by h50 to h79 in their old order.
  json many = json::array();
  std::vector<std::string> many_order, many_docs;
  for (int i = 0; i < 80; ++i) many.push_back(hit("h" + std::to_string(i), std::to_string(i) + " hits"));
  for (int i = 49; i >= 0; --i) many_order.push_back("h" + std::to_string(i));
  for (int i = 50; i < 80; ++i) many_order.push_back("h" + std::to_string(i));
  for (int i = 0; i < 50; ++i) many_docs.push_back(std::to_string(i) + " hits");
  cases.push_back({"top 80 scores 50", many, 80, many_order, many_docs});

  for (const auto& c : cases) {
    const auto out = rerank::rerank_in_place(dir.path(), "harbour fog", c.hits, c.top);
    ASSERT_TRUE(out.reranked) << c.name;
    EXPECT_EQ(out.model_id, "msmarco-minilm-l6-v2");
    EXPECT_EQ(ids(out.hits), c.order) << c.name;
    const json seen = request_seen();
    // Equality of the whole object also shows that nothing besides the query and the documents is
    // sent.
    EXPECT_EQ(seen["request"], (json{{"query", "harbour fog"}, {"documents", c.documents}})) << c.name;
    // The script is told the model's folder, not the path of the .onnx file.
    EXPECT_EQ(seen["model"], dir.file("models/rerank/msmarco-minilm-l6"));
    std::size_t scored = 0;
    for (std::size_t i = 0; i < out.hits.size(); ++i) {
      const json& h = out.hits[i];
      if (!h.contains("rerankScore")) {
        EXPECT_FALSE(h.contains("rerankModel")) << c.name;
        continue;
      }
      ++scored;
      EXPECT_EQ(h["rerankModel"], "msmarco-minilm-l6-v2") << c.name;
    }
    // As many scored hits as documents: neither the tail nor a skipped hit was given a score.
    EXPECT_EQ(scored, c.documents.size()) << c.name;
  }
}

TEST_F(OnnxRerank, NothingToScoreComesBackUnchanged) {
  // Eligibility goes by letters and digits, not by length: the quoted fog is five characters long
  // but has just three letters, one too few.
  const std::vector<std::pair<std::string, json>> cases = {
      {"empty list", json::array()},
      {"no eligible hit", json::array({hit("a", "abc"), hit("b", "«fog»"), hit("c", nullptr)})},
  };
  for (const auto& [name, hits] : cases) {
    const auto out = rerank::rerank_in_place(dir.path(), "fog", hits, 10);
    EXPECT_FALSE(out.reranked) << name;
    EXPECT_EQ(out.hits, hits) << name;
    // No search in this test has run the script yet and the folder is new, so the file can only
    // come from a script that was started in vain.
    EXPECT_FALSE(std::filesystem::exists(dir.file("request.json"))) << name << ": the script must not run";
  }
  // The same holds for hits that could be scored once reranking is switched off.
  config::set_setting_override("ORVIX_RERANK", "off");
  const json hits = json::array({hit("a", "1 alpha"), hit("b", "3 bravo")});
  const auto off = rerank::rerank_in_place(dir.path(), "fog", hits, 10);
  EXPECT_FALSE(off.reranked);
  EXPECT_EQ(off.hits, hits);
}

// Each way a script can fail leads to the same result: unchanged hits, no model id and a warning
// that names the cause.
TEST_F(OnnxRerank, AFailingScriptKeepsTheFusedOrderAndTheWarningNamesTheCause) {
  // The last script sleeps for an hour, so the limit has to be short for the test to finish soon.
  rerank::set_script_timeout_for_tests(std::chrono::seconds(1));
  const std::string pid_file = dir.file("script.pid");
  struct Case {
    std::string name;
    std::string script;
    std::string cause;
  };
  // Each script reads its input to the end before it misbehaves, so the failure seen is the
  // intended one and not a broken pipe while the request is being written.
  const std::vector<Case> cases = {
      {"exit 3", "import sys\nsys.stdin.read()\nsys.stderr.write('model exploded\\n')\nsys.exit(3)\n",
       "rerank_onnx.py exit exit status 3: model exploded"},
      {"error answer", "import sys\nsys.stdin.read()\nprint('{\"error\": \"x\"}')\n", "rerank_onnx.py: x"},
      {"two scores for three documents", "import sys\nsys.stdin.read()\nprint('{\"scores\": [1, 2]}')\n",
       "rerank size mismatch: got 2 want 3"},
      {"no scores", "import sys\nsys.stdin.read()\nprint('{\"ranked\": []}')\n", "rerank missing scores"},
      {"not JSON", "import sys\nsys.stdin.read()\nprint('scores: 1 2 3')\n", "parse rerank_onnx.py stdout: "},
      {"hangs", "import os, sys, time\nsys.stdin.read()\nopen('" + pid_file + "', 'w').write(str(os.getpid()))\ntime.sleep(3600)\n",
       "rerank_onnx.py timed out after 1 s"},
  };
  // Four hits but three documents, since x is too short. That is why two scores are reported as
  // "got 2 want 3".
  const json hits = json::array({hit("a", "1 alpha"), hit("b", "3 bravo"), hit("x", "a b"), hit("c", "2 charlie")});
  for (const auto& c : cases) {
    use_script(c.script);
    testing::CaptureStderr log;
    const auto out = rerank::rerank_in_place(dir.path(), "fog", hits, 10);
    EXPECT_FALSE(out.reranked) << c.name;
    EXPECT_FALSE(out.model_id) << c.name;
    EXPECT_EQ(out.hits, hits) << c.name;
    // The text searched for has no closing bracket, because for output that is not JSON the
    // parser's own message follows the cause.
    EXPECT_NE(log.text().find("rerank failed (" + c.cause), std::string::npos) << c.name << ": " << log.text();
    EXPECT_NE(log.text().find("keeping RRF order"), std::string::npos) << c.name;
  }
  // The hung script was killed, not left behind.
  const pid_t pid = std::stoi(testing::read_text(pid_file));
  // Waits for a while, as a killed process need not be gone at the very moment the search returns.
  EXPECT_TRUE(testing::process_ends(pid, std::chrono::seconds(5)));
}

// With a working sidecar the script is not started at all; it steps in for the single search in
// which the sidecar fails.
TEST_F(OnnxRerank, TheSidecarAnswersFirstAndTheScriptOnlyWhenItFails) {
  config::unset_setting_override("ORVIX_ML_SIDECAR");
  config::set_setting_override("ORVIX_ML_SIDECAR_BIN", std::string(testing::source_dir()) + "/tests/doubles/fake_ml_sidecar.py");
  // The mode is kept in a file and not in the setting itself, so the test can change it from one
  // search to the next.
  config::set_setting_override("FAKE_SIDECAR_MODE", dir.file("mode"));
  config::set_setting_override("FAKE_SIDECAR_LOG", dir.file("sidecar.log"));
  // The sidecar scores by length, the script by the leading number: their orders differ.
  const json hits = json::array({hit("a", "9 alp"), hit("b", "1 bravo harbour")});
  struct Case {
    std::string mode;
    std::vector<std::string> order;
    bool script_ran;
  };
  // The second "good" matters: one failure must not keep the sidecar from being asked again.
  const std::vector<Case> cases = {{"good", {"b", "a"}, false}, {"error", {"a", "b"}, true}, {"good", {"b", "a"}, false}};
  for (const auto& c : cases) {
    testing::write_text(dir.file("mode"), c.mode);
    // Removes what an earlier script run left, so the file's existence afterwards speaks for this
    // case alone.
    std::filesystem::remove(dir.file("request.json"));
    const auto out = rerank::rerank_in_place(dir.path(), "fog", hits, 10);
    ASSERT_TRUE(out.reranked) << c.mode;
    EXPECT_EQ(ids(out.hits), c.order) << c.mode;
    EXPECT_EQ(std::filesystem::exists(dir.file("request.json")), c.script_ran) << c.mode;
  }
  // The log holds the request inside a JSON string, where its quotes are escaped. The text to find
  // therefore contains backslashes.
  EXPECT_NE(testing::read_text(dir.file("sidecar.log")).find("\\\"op\\\":\\\"rerank\\\""), std::string::npos)
      << testing::read_text(dir.file("sidecar.log"));
  // Leaves no sidecar behind: a failed exchange ends it.
  testing::write_text(dir.file("mode"), "eof");
  // The reply breaks off in this mode, so the call throws. The check below makes sure that no
  // process outlives the test.
  EXPECT_ANY_THROW(ml_sidecar::embed(dir.path(), {"x"}));
  EXPECT_FALSE(ml_sidecar::running_pid());
}

// Runs the real script on a folder that has the dummy model but no tokenizer. It must answer with
// an error that names the missing file, which then reaches the log like any other failure.
TEST_F(OnnxRerank, TheShippedScriptSaysWhatItLacks) {
  config::set_setting_override("ORVIX_RERANK_BIN", std::string(testing::source_dir()) + "/tools/rerank_onnx.py");
  const json hits = json::array({hit("a", "1 alpha"), hit("b", "3 bravo")});
  testing::CaptureStderr log;
  const auto out = rerank::rerank_in_place(dir.path(), "fog", hits, 10);
  EXPECT_FALSE(out.reranked);
  EXPECT_EQ(out.hits, hits);
  EXPECT_NE(log.text().find("rerank failed (rerank_onnx.py: " + dir.file("models/rerank/msmarco-minilm-l6/tokenizer.json") +
                            " is missing)"),
            std::string::npos)
      << log.text();
}

TEST_F(OnnxRerank, MissingPiecesFailBeforeAnyScriptRuns) {
  // The script is found but the model is named away: the ONNX backend is not
  // available, and without a GGUF reranker nothing is reranked.
  config::set_setting_override("ORVIX_RERANK_ONNX", dir.file("absent.onnx"));
  // The default model file still exists, so this also shows that a named file that is missing is
  // not replaced by it.
  EXPECT_FALSE(rerank::onnx_available(dir.path()));
  EXPECT_EQ(rerank::backend(dir.path()), rerank::Backend::none);
  const json hits = json::array({hit("a", "1 alpha"), hit("b", "3 bravo")});
  EXPECT_FALSE(rerank::rerank_in_place(dir.path(), "fog", hits, 10).reranked);
  config::unset_setting_override("ORVIX_RERANK_ONNX");
  // With the setting gone the function looks into the folder it is given and finds the plain
  // model.onnx there.
  EXPECT_EQ(rerank::onnx_model_file(dir.file("models/rerank/msmarco-minilm-l6")), dir.file(kOnnxModel));
  // Once a quantized model lies in the onnx subfolder it is preferred, although model.onnx is
  // still present.
  write_file(dir.file("models/rerank/msmarco-minilm-l6/onnx/model_quantized.onnx"), "q");
  EXPECT_EQ(rerank::onnx_model_file(dir.file("models/rerank/msmarco-minilm-l6")),
            dir.file("models/rerank/msmarco-minilm-l6/onnx/model_quantized.onnx"));
}

}  // namespace rerank_test
}  // namespace orvix
