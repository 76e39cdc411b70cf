// "llm.chat" over stdio: the local keyword route, the model route with its
// excerpt choice, history and retries against the scripted stand-in, and the
// real llama-server streaming its answer and ranking by stored vectors.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "deep.hpp"
#include "deep_summaries.hpp"
#include "llama_support.hpp"
#include "model_library.hpp"
#include "providers/llama_server.hpp"
#include "summary.hpp"
#include "usage.hpp"
#include "vector.hpp"

namespace orvix {
namespace asset_chat_test {

using json = nlohmann::json;
using testing::answer;
using testing::failure;
using testing::ModelLibrary;
using testing::system_text;
using testing::user_text;

// Both model tests compare the system text exactly, so a change of even one character in the
// engine's wording fails them. The trailing blank matters: the language sentence is joined
// straight onto it.
constexpr const char* kSystemStart =
    "You answer questions about one recording using only its summary and transcript excerpts. The transcript is "
    "speech-recognition output and may contain homophone errors (e.g. 筒比 for 同比) or mixed languages; read it "
    "sensibly. Be concise. If the excerpts do not contain the answer, say so. ";
// Starts with a blank because it follows the language sentence. It is expected only when a choice
// of lines was sent; the "full" route below is checked without it.
constexpr const char* kExcerptSentence =
    " The transcript excerpts are the parts most relevant to the question, with [speaker seconds] tags.";
// Used twice, to size the lines in five_long_lines and as the engine's ORVIX_LLAMA_CTX. Both must
// be the same number, or the lines no longer take the share of the budget that the expected
// excerpts rest on.
constexpr std::uint64_t kSmallContext = 2048;

// A line whose chat form costs `cost` budget tokens, holding `words`.
std::string line_costing(std::size_t index, std::uint64_t cost, const std::string& words) {
  // The same tag the prompt puts before a line, so its tokens count towards the cost. The tests'
  // lines start ten seconds apart, hence index 3 gives "[Speaker 30s] ".
  const std::string prefix = "[Speaker " + std::to_string(index * 10) + "s] ";
  // Grows by one word at a time until the estimate plus one token for the line reaches `cost`. The
  // result therefore costs at least `cost` and may pass it by part of a filler word; words that
  // already cost more come back unchanged.
  std::string text = words;
  while (usage::estimate_tokens(prefix + text) + 1 < cost) text += " filler";
  return text;
}

// Five lines of 3/10 of the budget of `message` each at the small context, so
// that a walk from any line takes three of them.
std::vector<std::string> five_long_lines(const std::string& message, const std::vector<std::string>& words) {
  // Must follow the engine's own sum, which is why it calls the same chat_budget. The message is
  // counted together with "[]", an empty JSON array, so the helper suits calls that pass no
  // history.
  const std::uint64_t budget = summary::chat_budget(kSmallContext, usage::estimate_tokens(message + "[]"));
  std::vector<std::string> lines;
  // Adding 9 before dividing rounds up: a budget of 1001 gives 301, not 300. Three lines then take
  // about 9/10 of the budget, and a fourth would need 12/10 and cannot fit. `words` must hold at
  // least five entries.
  for (std::size_t i = 0; i < 5; ++i) lines.push_back(line_costing(i, (budget * 3 + 9) / 10, words[i]));
  return lines;
}

json evidence_starts(const json& reply) {
  json out = json::array();
  for (const auto& item : reply["evidence"]) out.push_back(item["startMs"]);
  return out;
}

void store_vectors(const std::string& data_dir, const std::string& asset, const std::string& model,
                   const std::vector<std::pair<std::string, std::vector<float>>>& rows) {
  auto store = vector::open_store(data_dir);
  for (const auto& [segment, values] : rows) {
    auto write = store.prepare(
        "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))");
    // Fills ?1 to ?4 only; the vector is bound apart as ?5 because it is a blob. The stored dim
    // comes from the vector itself, so the two cannot disagree.
    write.bind_all(segment, asset, model, static_cast<std::int64_t>(values.size()));
    write.bind_blob(5, vector::vector_blob(values));
    write.run();
  }
}

// Two vectors on one axis have the product of their weights as dot product, but a cosine of 1
// whatever the weights. Lines told apart by 0.9 and 0.1 thus need a ranking that keeps the length.
// `k` must be below 8.
std::vector<float> axis(std::size_t k, float weight = 1) {
  std::vector<float> v(8, 0);
  v[k] = weight;
  return v;
}

TEST(AssetChat, TheLocalRouteQuotesTheBestMatchingLines) {
  ModelLibrary lib;
  lib.add_lines("a1", {"The budget is fixed.", "Timeline and budget agreed.", "Lunch break.", "The timeline slips.",
                       "BUDGET again", "budget once more"});
  lib.add_lines("empty", {});
  testing::StdioEngine engine(lib.data, {{"ORVIX_PIPELINE_WORKER", "0"}});
  // The blanks around the message are trimmed before it is echoed, and the comma and question mark
  // do not hinder the match.
  const json reply = engine.call("llm.chat", {{"assetId", "a1"}, {"message", "  budget, timeline? "}});
  EXPECT_EQ(reply["engine"], "local-chat-retrieval-v1") << reply;
  EXPECT_EQ(reply["gguf"], false);
  EXPECT_EQ(reply["message"], "budget, timeline?");
  EXPECT_EQ(reply["reply"],
            "Based on this file’s transcript: Timeline and budget agreed. / The budget is fixed. / The timeline "
            "slips. / BUDGET again");
  EXPECT_EQ(reply["evidence"][0], json({{"startMs", 10000}, {"score", 2}, {"text", "Timeline and budget agreed."}}));
  EXPECT_EQ(evidence_starts(reply), json({10000, 0, 30000, 40000}));

  // With no match the evidence is an empty array, not null, and the reply quotes the question.
  const json none = engine.call("llm.chat", {{"assetId", "a1"}, {"message", "weather"}});
  EXPECT_EQ(none["reply"], "No transcript lines matched “weather”. Try keywords from the speech, or run ASR first.");
  EXPECT_EQ(none["evidence"], json::array());

  // A blank message and one that is not a string give the same error. Errors arrive as ordinary
  // replies, so the engine goes on answering and still finishes with 0.
  EXPECT_EQ(engine.call("llm.chat", {{"assetId", "a1"}, {"message", "   "}}), json({{"error", "message required"}}));
  EXPECT_EQ(engine.call("llm.chat", {{"assetId", "a1"}, {"message", 5}}), json({{"error", "message required"}}));
  EXPECT_EQ(engine.call("llm.chat", {{"message", "hi"}}), json({{"error", "assetId required"}}));
  EXPECT_EQ(engine.finish(), 0);
}

// The request log grows over the whole test, so the order of the calls counts: the first must
// leave it empty, the second adds entry 0 and the third entry 1.
TEST(AssetChat, TheModelRouteSendsTheTranscriptSummaryAndHistory) {
  ModelLibrary lib;
  lib.add_lines("empty", {});
  lib.add_lines("short", {"We agreed on the budget.", "  Hiring starts in June. "});
  lib.add_lines("summed", {"We agreed on the budget."});
  // Stored before the engine starts. Only its "content" is expected in the prompt, as the
  // "Summary:" paragraph ahead of the transcript.
  deep::save_summary(lib.conn, "summed", "brief_summary",
                     json({{"content", "A budget meeting."}, {"engine", "gguf-summary-v1"}}));
  // Even entries are the user's and odd ones the assistant's. Only the last twelve of the thirty
  // may be sent, entries 18 to 29, so what is sent still opens with a user turn.
  json history = json::array();
  for (int i = 0; i < 30; ++i) {
    history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "turn " + std::to_string(i)}});
  }
  // The one scripted answer serves both model calls. Its outer blanks must be gone from the reply.
  testing::StdioEngine engine(lib.data, lib.stand_in({{"/v1/chat/completions", {answer("  It is fixed.  ")}}}));

  // Without transcript lines there is nothing to ask the model about, so the local route answers
  // even though a chat server is set up.
  const json none = engine.call("llm.chat", {{"assetId", "empty"}, {"message", "budget?"}});
  EXPECT_EQ(none["engine"], "local-chat-retrieval-v1") << none;
  EXPECT_EQ(none["evidence"], json::array());
  EXPECT_EQ(none["reply"], "No transcript lines matched “budget?”. Try keywords from the speech, or run ASR first.");
  EXPECT_TRUE(lib.chat_requests().empty());

  // The whole object is compared, so an added or missing key fails too. Evidence keeps the stored
  // text with its blanks, while the prompt further down has the line trimmed. A null speaker
  // appears there as "Speaker".
  const json reply = engine.call("llm.chat", {{"assetId", "short"}, {"message", "What about the budget?"},
                                              {"history", history}, {"streamId", "s1"}});
  EXPECT_EQ(reply, json({{"assetId", "short"},
                         {"message", "What about the budget?"},
                         {"reply", "It is fixed."},
                         {"evidence",
                          {{{"startMs", 0}, {"speaker", nullptr}, {"text", "We agreed on the budget."}},
                           {{"startMs", 10000}, {"speaker", nullptr}, {"text", "  Hiring starts in June. "}}}},
                         {"retrieval", "full"},
                         {"contextLines", 2},
                         {"historyTurns", 6},
                         {"engine", "gguf-chat-v2"},
                         {"gguf", true}}))
      << engine.log().text();
  auto requests = lib.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& messages = requests[0]["messages"];
  // One system message, twelve of history and the question make 14.
  ASSERT_EQ(messages.size(), 14u);
  EXPECT_EQ(system_text(requests[0]), std::string(kSystemStart) + "Write the output in English.");
  for (std::size_t k = 0; k < 12; ++k) {
    EXPECT_EQ(messages[k + 1], history[18 + k]) << k;
  }
  EXPECT_EQ(user_text(requests[0]),
            "Transcript:\n[Speaker 0s] We agreed on the budget.\n[Speaker 10s] Hiring starts in June.\n\n"
            "Question: What about the budget?");
  EXPECT_EQ(requests[0]["max_tokens"], 512);
  EXPECT_EQ(requests[0]["stream"], true);
  // The streamed pieces are read from the engine's log, not from the reply, so the test waits for
  // one before it takes the first.
  ASSERT_TRUE(engine.log().wait_for("llmDelta")) << engine.log().text();
  EXPECT_EQ(engine.events("llmDelta")[0]["streamId"], "s1");

  // Five entries count as two turns: pairs are counted, and the odd one adds nothing.
  const json summed = engine.call("llm.chat", {{"assetId", "summed"}, {"message", "Summarize this"},
                                               {"history", json::array({history[0], history[1], history[2],
                                                                        history[3], history[4]})}});
  EXPECT_EQ(summed["historyTurns"], 2) << summed;
  // The earlier list is a snapshot and has to be read again to show the second request.
  requests = lib.chat_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(user_text(requests[1]),
            "Summary: A budget meeting.\n\nTranscript:\n[Speaker 0s] We agreed on the budget.\n\n"
            "Question: Summarize this");
  EXPECT_EQ(engine.finish(), 0);
}

// Each chosen line is taken with its neighbours until the budget is full, and the evidence is then
// given in time order. Every asset has five lines of which three fit, so the three starts show
// which line led.
TEST(AssetChat, ExcerptsAreChosenByIntentVectorsOrKeywords) {
  ModelLibrary lib;
  const std::string wide = "what was discussed?";
  // The middle line repeats the question on purpose. A keyword search would put it first, so its
  // absence from the evidence proves that the broad question was spread over the recording.
  lib.add_lines("spread", five_long_lines(wide, {"alpha", "beta", "what was discussed", "delta", "epsilon"}));
  const std::string pointed = "Where is the budget?";
  // Both assets get the same lines, so only their stored vectors can send the same question down
  // different routes.
  const auto lines = five_long_lines(pointed, {"one", "two", "three", "four", "five budget"});
  lib.add_lines("vectors", lines);
  lib.add_lines("other-model", lines);
  // Most of the video's vectors are keyframe pictures of the same length;
  // only the text vectors of the question's model may be compared.
  std::vector<std::pair<std::string, std::vector<float>>> keyframes, texts;
  // Each picture would score 1.0 against the question's vector, above the best text line's 0.9,
  // and there are ten of them to five texts. Letting them in would change the result.
  for (int i = 0; i < 10; ++i) keyframes.push_back({"siglip-kf-vectors-" + std::to_string(i), axis(0)});
  for (int i = 0; i < 5; ++i) texts.push_back({"vectors-s" + std::to_string(i), axis(0, i == 2 ? 0.9f : 0.1f)});
  store_vectors(lib.data, "vectors", "siglip-picture-v1", keyframes);
  store_vectors(lib.data, "vectors", std::string(providers::llama_server::kSmallEmbedId), texts);
  // This asset has a vector, but under another model's id. It cannot be compared with the
  // question's, which leaves the keyword route.
  store_vectors(lib.data, "other-model", "another-text-model", {{"other-model-s1", axis(0)}});

  // Any text sent for embedding gets axis(0) back, so a line's dot product with the question is
  // simply its stored weight.
  auto env = lib.stand_in({{"/v1/chat/completions", {answer("ok")}},
                           {"/embeddings", {{{"embedding", axis(0)}}}}});
  {
    const auto small = lib.data + "/" + testing::kSmallEmbedFile;
    std::filesystem::create_directories(std::filesystem::path(small).parent_path());
    // The file only has to exist at the embedding model's path; the scripted server answers in its
    // place, so the bytes are never loaded as a model.
    testing::write_text(small, std::string(4096, 'e'));
  }
  env.emplace_back("ORVIX_LLAMA_CTX", std::to_string(kSmallContext));
  testing::StdioEngine engine(lib.data, env);

  const json spread = engine.call("llm.chat", {{"assetId", "spread"}, {"message", wide}});
  EXPECT_EQ(spread["retrieval"], "spread") << spread;
  // Lines 0 and 4 lead the walk: 0 with 1, then 3 (4 no longer fits).
  EXPECT_EQ(evidence_starts(spread), json({0, 10000, 30000}));
  auto requests = lib.chat_requests();
  ASSERT_EQ(requests.size(), 1u);
  // Chosen excerpts change the prompt in two places: the extra system sentence here and the
  // heading "Transcript excerpts:" instead of "Transcript:".
  EXPECT_EQ(system_text(requests[0]), std::string(kSystemStart) + "Write the output in English." + kExcerptSentence);
  EXPECT_TRUE(user_text(requests[0]).starts_with("Transcript excerpts:\n[Speaker 0s] alpha")) << user_text(requests[0]);

  const json ranked = engine.call("llm.chat", {{"assetId", "vectors"}, {"message", pointed}});
  EXPECT_EQ(ranked["retrieval"], "embedding") << ranked << engine.log().text();
  EXPECT_EQ(evidence_starts(ranked), json({10000, 20000, 30000}));

  const json keyword = engine.call("llm.chat", {{"assetId", "other-model"}, {"message", pointed}});
  EXPECT_EQ(keyword["retrieval"], "keyword") << keyword;
  // Only the last line names the budget: it leads, the first line follows.
  EXPECT_EQ(evidence_starts(keyword), json({0, 30000, 40000}));
  EXPECT_EQ(engine.finish(), 0);
}

// A 400 leads to further tries with a shorter prompt, three requests in all; a 500 ends the model
// route after one. Either way the user still gets the local answer.
TEST(AssetChat, OnlyRejectedPromptsAreRetriedWithFewerExcerpts) {
  struct Case {
    const char* name;
    json replies;
    std::size_t requests;
  };
  // The single scripted failure is repeated for every request, so the last number is where the
  // engine itself stops.
  const std::vector<Case> cases = {
      {"too long three times", json::array({failure(400)}), 3},
      {"a server error", json::array({failure(500)}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelLibrary lib;
    std::vector<std::string> lines;
    // Every line holds "budget", so the local answer has forty matches to draw on and its evidence
    // reaches the limit of four.
    for (int i = 0; i < 40; ++i) lines.push_back("Budget line " + std::to_string(i) + " with some more words here");
    lib.add_lines("a1", lines);
    auto env = lib.stand_in({{"/v1/chat/completions", c.replies}});
    env.emplace_back("ORVIX_LLAMA_CTX", "1500");
    testing::StdioEngine engine(lib.data, env);
    const json reply = engine.call("llm.chat", {{"assetId", "a1"}, {"message", "budget 7"}});
    EXPECT_EQ(reply["engine"], "local-chat-retrieval-v1") << reply;
    EXPECT_EQ(reply["evidence"].size(), 4u);
    const auto requests = lib.chat_requests();
    ASSERT_EQ(requests.size(), c.requests);
    // Each retry must be strictly shorter than the one before. With a single request the loop has
    // nothing to compare.
    for (std::size_t k = 1; k < requests.size(); ++k) {
      EXPECT_LT(user_text(requests[k]).size(), user_text(requests[k - 1]).size()) << k;
    }
    EXPECT_EQ(engine.finish(), 0);
  }
}

// Needs two engine runs on one library: the first stores the lines' vectors, the second answers a
// question from them.
TEST(AssetChat, TheRealServerStreamsAndRanksByStoredVectors) {
  auto real = testing::real_llama();
  if (!real) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
  ModelLibrary lib;
  std::vector<std::string> lines;
  for (int i = 0; i < 12; ++i) {
    std::string text = i == 7 ? "The travel budget for the offsite is four thousand euros" : "Notes on item " +
                                                                                                  std::to_string(i);
    while (usage::estimate_tokens(text) < 90) text += " and further remarks";
    lines.push_back(text);
  }
  lib.add_lines("a1", lines);
  const auto small = lib.data + "/" + testing::kSmallEmbedFile;
  std::filesystem::create_directories(std::filesystem::path(small).parent_path());
  // The same tiny model file stands at the embedding path here and becomes the chat model later.
  std::filesystem::copy_file(real->model, small);
  const testing::EnvList base = {{"ORVIX_TIER", "standard"},
                                 {"ORVIX_PIPELINE_WORKER", "0"},
                                 {"ORVIX_LLAMA_CTX", std::to_string(kSmallContext)},
                                 {"ORVIX_LLAMA_THREADS_CHAT", "1"},
                                 {"ORVIX_LLAMA_THREADS_EMBED", "1"}};
  {
    // The embedding role fills the segments' vectors as chapters are cut.
    auto env = base;
    env.emplace_back("ORVIX_LLAMA_SERVER_BIN", real->exe);
    testing::StdioEngine engine(lib.data, env);
    ASSERT_TRUE(engine.call("library.listChapters", {{"assetId", "a1"}, {"generate", true}}).contains("items"))
        << engine.log().text();
    EXPECT_EQ(engine.finish(), 0);
  }
  // Checked before the chat, since the "embedding" route expected below rests on these vectors.
  // Each of the twelve lines must have one under this model's id.
  ASSERT_EQ(vector::asset_text_embeddings_of_model(lib.data, "a1", std::string(providers::llama_server::kSmallEmbedId))
                .size(),
            12u);

  // Placed only after the first run has ended, so that run had just the embedding model to work
  // with.
  lib.place_chat_model(real->model);
  // A copy in the temporary directory gets the execute bit, which leaves the source tree
  // untouched.
  const auto proxy = lib.dir.file("logging_llama_proxy.py");
  std::filesystem::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/logging_llama_proxy.py", proxy);
  std::filesystem::permissions(proxy, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  // The budget assumes about four characters a token; the tiny model's byte
  // tokenizer needs about one token a character, so its server gets a wider
  // context than the engine plans with.
  const auto wide = lib.dir.file("wide-context-llama-server");
  // "$@" passes the engine's arguments on unchanged, and the added -c comes last so that it
  // overrides theirs. exec replaces the shell, so stopping the process stops the server itself.
  testing::write_text(wide, "#!/bin/sh\nexec '" + real->exe + "' \"$@\" -c 16384\n");
  std::filesystem::permissions(wide, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  auto env = base;
  // The engine starts the proxy, the proxy starts the wide script, and that starts the real
  // server. The proxy's log is the one chat_requests reads.
  env.insert(env.end(), {{"ORVIX_LLAMA_SERVER_BIN", proxy}, {"REAL_LLAMA_SERVER", wide}, {"PROXY_LOG", lib.log_path}});
  testing::StdioEngine engine(lib.data, env);
  // A real model's words cannot be foretold, so the checks cover the route, the stream and the
  // request but not the answer's text.
  const json reply =
      engine.call("llm.chat", {{"assetId", "a1"}, {"message", "How large is the travel budget?"}, {"streamId", "q7"}});
  EXPECT_EQ(reply["engine"], "gguf-chat-v2") << reply << engine.log().text();
  EXPECT_EQ(reply["gguf"], true);
  EXPECT_EQ(reply["retrieval"], "embedding");
  EXPECT_GT(reply["contextLines"].get<int>(), 0);
  ASSERT_TRUE(engine.log().wait_for("llmDelta")) << engine.log().text();
  const auto deltas = engine.events("llmDelta");
  for (const auto& delta : deltas) EXPECT_EQ(delta["streamId"], "q7");
  const auto requests = lib.chat_requests();
  // Exactly one request also shows that the prompt was accepted at the first try.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["max_tokens"], 512);
  EXPECT_EQ(requests[0]["stream"], true);
  EXPECT_EQ(engine.finish(), 0);
}

}  // namespace asset_chat_test
}  // namespace orvix
