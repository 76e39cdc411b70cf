// Text embeddings on the "embed" role: the model choice from the installed
// files, reply parsing, batching, the precedence of queries over documents
// and the query cache, against the stand-in and the real llama-server.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "error.hpp"
#include "llama_support.hpp"
#include "providers/llama_server.hpp"
#include "providers/llama_server_embed.hpp"
#include "usage.hpp"

namespace orvix {
namespace llama_embed_test {

namespace ls = providers::llama_server;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSmall = testing::kSmallEmbedFile;
constexpr const char* kQwenQ4 = testing::kQwenVlQ4File;
constexpr const char* kQwenQ8 = "models/embed/qwen3-vl-embedding-2b/q8_0.gguf";
// A projector is optional. The model choice pairs it with the model of its own family and leaves
// the field empty when the file is not there.
constexpr const char* kQwenProj = "models/embed/qwen3-vl-embedding-2b/mmproj-q8_0.gguf";
constexpr const char* kJina = "models/embed/jina-v5-omni-small/retrieval-q8_0.gguf";
constexpr const char* kJinaProj = "models/embed/jina-v5-omni-small/vision-mmproj-f16.gguf";

// Widens to double before multiplying, so that the sum over a long vector adds no float rounding
// to what the test measures.
double norm(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  return std::sqrt(sum);
}

// Equal up to the rounding of a batch computed in another shape.
bool close(const std::vector<float>& a, const std::vector<float>& b) {
  // The sizes are compared first because the loop indexes b by the length of a.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::abs(a[i] - b[i]) > 1e-3) return false;
  }
  return true;
}

class Embed : public testing::ModelServerTest {};

TEST_F(Embed, ModelChoiceFollowsTheFilesAndSettings) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    // None means that the setting is unset, which is not the same as a value the code does not
    // know, such as "Jina".
    std::optional<std::string> family_setting;
    std::optional<std::string> expected;  // path under the data directory; none: no model
    std::optional<std::string> projector;
  };
  // With no usable request the order is qwen3-vl, then jina, then small, and within qwen3-vl q4
  // before q8. A setting moves its family to the front only if that family's file is installed:
  // "small" with just the q4 file still gives q4.
  const std::vector<Case> cases = {
      {"nothing installed", {}, std::nullopt, std::nullopt, std::nullopt},
      {"q4 preferred over q8", {kQwenQ4, kQwenQ8}, "jina", kQwenQ4, std::nullopt},
      {"only q8 in the qwen3-vl folder", {kQwenQ8, kQwenProj}, "jina", kQwenQ8, kQwenProj},
      {"qwen3-vl before jina", {kQwenQ4, kJina}, std::nullopt, kQwenQ4, std::nullopt},
      {"jina first on request", {kQwenQ4, kJina, kJinaProj}, "jina", kJina, kJinaProj},
      {"a capital letter is another value", {kQwenQ4, kJina}, "Jina", kQwenQ4, std::nullopt},
      {"small needs its file", {kQwenQ4}, "small", kQwenQ4, std::nullopt},
      {"small with its file", {kQwenQ4, kSmall}, "small", kSmall, std::nullopt},
      {"the family setting keeps the family", {kQwenQ4, kSmall}, "jina", kQwenQ4, std::nullopt},
      {"no family falls to the small model", {kSmall}, std::nullopt, kSmall, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous case would take part in the choice, so every case starts from an empty
    // folder.
    std::filesystem::remove_all(dir.file("models"));
    for (const auto& f : c.files) place(f);
    if (c.family_setting) {
      config::set_setting_override("ORVIX_EMBED_FAMILY", *c.family_setting);
    } else {
      // Overrides outlast a case, so a case without a setting has to remove the one before it.
      config::unset_setting_override("ORVIX_EMBED_FAMILY");
    }
    auto model = ls::embed_model(dir.path());
    if (!c.expected) {
      EXPECT_EQ(model, std::nullopt);
      continue;
    }
    ASSERT_TRUE(model);
    EXPECT_EQ(model->gguf, dir.file(*c.expected));
    EXPECT_EQ(model->projector, c.projector ? std::optional(dir.file(*c.projector)) : std::nullopt);
    // The id names the family and not the file: q4 and q8 of qwen3-vl share one id.
    const std::string expected_id = *c.expected == kSmall  ? "qwen3-emb-0.6b-v1"
                                    : *c.expected == kJina ? "jina-v5-omni-small-v1"
                                                           : "qwen3-vl-emb-2b-v1";
    EXPECT_EQ(model->id, expected_id);
  }

  // Incomplete files do not count: too small, or with a download marker beside.
  std::filesystem::remove_all(dir.file("models"));
  config::unset_setting_override("ORVIX_EMBED_FAMILY");
  // The only model file is 100 bytes long and is treated as not installed, so there is no family
  // at all.
  place(kQwenQ4, 100);
  EXPECT_EQ(ls::embed_family(dir.path()), std::nullopt);
  // An explicit GGUF is the qwen3-vl model with that family's projector.
  place(kQwenProj);
  // Placed outside models/, where only the explicit setting can lead to it.
  const std::string own = place("own/embed.gguf");
  config::set_setting_override("ORVIX_EMBED_GGUF", own);
  EXPECT_EQ(ls::embed_family(dir.path()), (ls::EmbedModel{own, dir.file(kQwenProj), "qwen3-vl-emb-2b-v1"}));
  // An explicit path to a file that does not exist gives no model.
  config::set_setting_override("ORVIX_EMBED_GGUF", dir.file("own/missing.gguf"));
  EXPECT_EQ(ls::embed_family(dir.path()), std::nullopt);
}

TEST_F(Embed, AdmissionSizeAndTheTooLargeTest) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::size_t>> files;  // path, MiB
    std::string tier;
    std::optional<std::string> budget;
    // True when the files' size plus 2000 MiB is above the budget. Files of 3 and 1 MiB need 2004,
    // so 2003 is too small and 2004 is enough. A budget of 0 counts as no budget, the lite tier
    // exceeds without one, and the small model never exceeds.
    bool exceeds;
    // The placement and the MiB to reserve: the files plus 600, or plus 300 in the lite tier.
    // Files of 3 and 1 MiB therefore give 604 and 304.
    ls::EmbedNeed need;
  };
  // No usable GPU here: every model is admitted on the CPU.
  const std::vector<Case> cases = {
      {"nothing installed", {}, "standard", std::nullopt, false, {}},
      {"no VRAM figure", {{kQwenQ4, 3}, {kQwenProj, 1}}, "standard", std::nullopt, false, {ls::Placement::cpu, 604}},
      {"budget below files plus 2000", {{kQwenQ4, 3}, {kQwenProj, 1}}, "standard", "2003", true,
       {ls::Placement::cpu, 604}},
      {"budget just enough", {{kQwenQ4, 3}, {kQwenProj, 1}}, "standard", "2004", false, {ls::Placement::cpu, 604}},
      {"budget 0 is none", {{kQwenQ4, 3}}, "standard", "0", false, {ls::Placement::cpu, 603}},
      {"the lite tier", {{kQwenQ4, 3}, {kQwenProj, 1}}, "lite", std::nullopt, true, {ls::Placement::cpu, 304}},
      {"the small model is never too large", {{kSmall, 2}}, "standard", "10", false, {ls::Placement::cpu, 602}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.file("models"));
    // The table is in MiB and place() takes bytes.
    for (const auto& [path, mib] : c.files) place(path, mib * 1048576);
    config::set_setting_override("ORVIX_TIER", c.tier);
    if (c.budget) {
      config::set_setting_override("ORVIX_VRAM_BUDGET_MB", *c.budget);
    } else {
      config::unset_setting_override("ORVIX_VRAM_BUDGET_MB");
    }
    EXPECT_EQ(ls::embed_exceeds_vram(dir.path()), c.exceeds);
    EXPECT_EQ(ls::embed_vram_need(dir.path()), c.need);
  }
}

TEST_F(Embed, QueriesCarryTheirModelsInstruction) {
  EXPECT_EQ(ls::query_prefix("qwen3-emb-0.6b-v1", "cats"),
            "Instruct: Given a search query, retrieve relevant passages that answer the query\nQuery: cats");
  // The second id belongs to no installed model. It gets the same instruction because it also
  // begins with qwen3-vl.
  for (auto id : {"qwen3-vl-emb-2b-v1", "qwen3-vl-other"})
    EXPECT_EQ(ls::query_prefix(id, "cats"), "Instruct: Retrieve images or text relevant to the user's query.\nQuery: cats");
  // The small model's id is matched in full: the same name ending in v2 gets no instruction, and
  // neither does an empty id.
  for (auto id : {"jina-v5-omni-small-v1", "qwen3-emb-0.6b-v2", ""}) EXPECT_EQ(ls::query_prefix(id, "cats"), "cats");
}

TEST_F(Embed, RepliesParseIntoUnitVectorsInIndexOrder) {
  struct Case {
    std::string name, body;
    std::vector<std::vector<float>> expected;
  };
  // Vectors are scaled to length 1: [3, 4] has length 5 and becomes [0.6, 0.8]. In the case with a
  // missing and a negative index the entries sort by 0, 1 and 0. The sort keeps equal keys in
  // reply order, so the third entry comes second. The all-zero vector is left as it is, since its
  // length cannot be divided by.
  const std::vector<Case> cases = {
      {"single object", R"({"index": 0, "embedding": [3, 4]})", {{0.6F, 0.8F}}},
      {"per-token arrays give the last token", R"([{"index": 0, "embedding": [[1, 0], [0, 2]]}])", {{0, 1}}},
      {"indexes out of order", R"([{"index": 1, "embedding": [0, 5]}, {"index": 0, "embedding": [5, 0]}])",
       {{1, 0}, {0, 1}}},
      {"a missing or negative index is the position",
       R"([{"index": -1, "embedding": [2]}, {"embedding": [0, 3]}, {"index": 0, "embedding": [4, 0]}])",
       {{1}, {1, 0}, {0, 1}}},
      {"all-zero vector stays unnormalised", R"([{"embedding": [0, 0, 0]}])", {{0, 0, 0}}},
      {"non-numbers are skipped", R"([{"embedding": [3, "x", null, 4]}])", {{0.6F, 0.8F}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ls::parse_embeddings(c.body);
    // Stops the case here on a mismatch, because the loops below index both lists by the size of
    // one.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].size(), c.expected[i].size()) << i;
      for (std::size_t j = 0; j < got[i].size(); ++j) EXPECT_NEAR(got[i][j], c.expected[i][j], 1e-6) << i << "," << j;
    }
  }
  // Four shapes with one message: no embedding, a text in its place, a list that mixes arrays and
  // numbers, and an entry that is not an object.
  for (auto bad : {R"({"index": 0})", R"([{"embedding": "no"}])", R"([{"embedding": [[1], 2]}])", R"([5])"}) {
    try {
      ls::parse_embeddings(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "bad embedding") << bad;
    }
  }
  // Text that is not JSON must also surface as the program's own Error, not as the JSON library's
  // exception.
  EXPECT_THROW(ls::parse_embeddings("not json"), Error);
}

// ---- Against the stand-in --------------------------------------------------------

TEST_F(Embed, DocumentsGoInCpuBatchesAndTextsAreCut) {
  install_stand_in(json::object());
  place(kSmall);
  std::vector<std::string> docs;
  std::uint64_t estimate = 0;
  for (int i = 0; i < 10; ++i) {
    docs.push_back("document " + std::to_string(i));
    // Summed text by text, since an estimate of all the texts joined together could round
    // differently.
    estimate += usage::estimate_tokens(docs.back());
  }
  auto result = ls::embed_texts(dir.path(), docs, false);
  EXPECT_EQ(result.model_id, "qwen3-emb-0.6b-v1");
  EXPECT_EQ(result.vectors.size(), 10u);
  // Every batch's tokens are counted, as if each had been recorded alone.
  EXPECT_EQ(tokens_in(), estimate);
  auto sent = requests("/embeddings");
  // Ten documents in batches of four make requests of 4, 4 and 2.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["body"], (json{{"content", {"document 0", "document 1", "document 2", "document 3"}}}));
  EXPECT_EQ(sent[2]["body"]["content"], (json{"document 8", "document 9"}));
  // Queries, however many, go in one request.
  ls::embed_texts(dir.path(), docs, true);
  // The ten queries added a single request to the three before.
  EXPECT_EQ(requests("/embeddings").size(), 4u);
  // The role was started for embeddings with the full context.
  const auto started = starts();
  // Documents and queries were served by the same process, started once.
  ASSERT_EQ(started.size(), 1u);
  std::string argv;
  // Joined with blanks so that one search covers both the options and their order.
  for (const auto& a : started[0]) argv += a + " ";
  EXPECT_NE(argv.find("--embedding --pooling last -c 4096 -ub 4096 -b 4096"), std::string::npos) << argv;

  struct Limit {
    std::optional<std::string> setting;
    std::size_t sent_chars;
  };
  // 4000 characters, more than the default limit of 3000, so a missing cut shows in the size.
  const std::string long_text = std::string(2000, 'a') + std::string(2000, 'b');
  // A leading plus sign is accepted. Text that is not a number and negative numbers fall back to
  // 3000. Zero is a valid limit: the document is then sent as an empty text, not skipped.
  for (const Limit& c : std::vector<Limit>{{std::nullopt, 3000}, {"+10", 10}, {"abc", 3000}, {"-5", 3000}, {"0", 0}}) {
    SCOPED_TRACE(c.setting.value_or("unset"));
    if (c.setting) {
      config::set_setting_override("ORVIX_EMBED_MAX_CHARS", *c.setting);
    } else {
      config::unset_setting_override("ORVIX_EMBED_MAX_CHARS");
    }
    ls::embed_texts(dir.path(), {long_text}, false);
    EXPECT_EQ(requests("/embeddings").back()["body"]["content"][0].get<std::string>().size(), c.sent_chars);
  }
}

TEST_F(Embed, FailuresNameTheStatusAndDropEarlierBatches) {
  const std::string page = "<html>" + std::string(400, 'x') + "</html>";
  // The first request gets the default answer and the second the 503, so the failure comes after a
  // batch that succeeded.
  install_stand_in({{"routes", {{"/embeddings", {json::object(), {{"status", 503}, {"raw", page}}}}}}});
  place(kSmall);
  const std::uint64_t before = tokens_in();
  try {
    // Five texts make a batch of four and a batch of one. The call throws as a whole, so the four
    // vectors already received are not returned.
    ls::embed_texts(dir.path(), {"a", "b", "c", "d", "e"}, false);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // The message quotes 200 characters of the page: "<html>" and 194 of the x's.
    EXPECT_EQ(std::string(e.what()), "embed HTTP 503: " + page.substr(0, 200));
  }
  // The first batch's tokens stay counted.
  EXPECT_EQ(tokens_in(), before + 4);

  // Whichever batch fails and however, the batches answered before it stay
  // counted and the failing one does not.
  struct LaterFailure {
    const char* name;
    json replies;
    std::string error;
    std::uint64_t counted;
  };
  // An answer with status 200 whose body has no embedding, so it fails in parsing and not on the
  // status.
  const json bad = {{"body", {{"vectors", {1, 0}}}}};
  const json down = {{"status", 500}, {"raw", "down"}};
  // Nine texts go out as 4, 4 and 1, and a text of four letters counts as one token. A failure in
  // the second batch therefore leaves 4 counted and one in the third leaves 8.
  for (const LaterFailure& c : std::vector<LaterFailure>{
           {"unparsable second batch", {json::object(), bad}, "bad embedding", 4},
           {"third batch refused", {json::object(), json::object(), down}, "embed HTTP 500: down", 8},
           {"first batch refused", json::array({down}), "embed HTTP 500: down", 0},
       }) {
    SCOPED_TRACE(c.name);
    // The server of the previous case is stopped first, so that the next call starts one with the
    // replies installed below.
    ls::stop_all(dir.path());
    install_stand_in({{"routes", {{"/embeddings", c.replies}}}});
    const std::uint64_t start = tokens_in();
    try {
      ls::embed_texts(dir.path(), {"aaaa", "bbbb", "cccc", "dddd", "eeee", "ffff", "gggg", "hhhh", "iiii"}, false);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(tokens_in(), start + c.counted);
  }

  // A query batch answered with fewer vectors than queries.
  ls::stop_all(dir.path());
  // A reply that parses without fault but holds one vector for two queries. It has to be refused,
  // because the vectors are matched to the queries by position.
  install_stand_in({{"routes", {{"/embeddings", {{{"body", json::array({{{"embedding", {1, 0}}}})}}}}}}});
  try {
    ls::embed_query_batch(dir.path(), {"one", "two"});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "embed returned 1 vectors for 2 queries");
  }

  std::filesystem::remove_all(dir.file("models"));
  // The inner try checks the message and throws the error on, so that the outer macro can check
  // its type and that something was thrown at all.
  EXPECT_THROW(
      {
        try {
          ls::embed_texts(dir.path(), {"x"}, false);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "no embedding gguf");
          throw;
        }
      },
      Error);
}

TEST_F(Embed, DocumentBatchesWaitForAQueryInFlight) {
  // The first document batch is answered once the query has arrived; the
  // query after 300 ms (slow work, so a batch that does not wait for it is sent
  // meanwhile); the second batch at once.
  const std::string query_arrived = dir.file("query-arrived");
  // Replies are handed out in the order the requests arrive, so the test relies on the sequence
  // first batch, query, second batch, and the steps below enforce it.
  install_stand_in({{"log_replies", true},
                    {"routes",
                     {{"/embeddings", {{{"hold_until", query_arrived}}, {{"delay_ms", 300}}, json::object()}}}}});
  place(kSmall);
  ls::embed_server_args(dir.path());  // the role runs before the race starts
  std::vector<std::string> docs = {"doc a", "doc b", "doc c", "doc d", "doc e"};
  auto indexing = std::async(std::launch::async, [&] { return ls::embed_texts(dir.path(), docs, false); });
  // The query is started only once the first batch has reached the server; otherwise it could take
  // the held reply meant for the batch.
  ASSERT_TRUE(testing::eventually([&] { return requests("/embeddings").size() == 1; }, 60s));
  auto query = std::async(std::launch::async, [&] { return ls::embed_query(dir.path(), "query meanwhile"); });
  // The query arrives while the first batch is still unanswered, so queries do not wait for
  // documents.
  EXPECT_TRUE(testing::eventually([&] { return requests("/embeddings").size() == 2; }, 60s));
  // Releases the first batch. From here on the second batch may be sent, while the query still has
  // its 300 ms to run.
  testing::write_text(query_arrived, "");
  EXPECT_EQ(query.get().second.size(), 8u);
  EXPECT_EQ(indexing.get().vectors.size(), 5u);

  // Requests and the starts of their replies, in arrival order.
  std::vector<double> received, reply_started;
  for (const auto& record : log_records()) {
    // The log also holds records for other requests, and some may have no path; value() reads
    // those as an empty text instead of throwing.
    if (record.value("path", "") != "/embeddings") continue;
    // A request and the start of its reply are separate records, told apart by the keys they hold.
    if (record.contains("method")) received.push_back(record["received"].get<double>());
    if (record.contains("reply_started")) reply_started.push_back(record["reply_started"].get<double>());
  }
  ASSERT_EQ(received.size(), 3u);
  // Confirms that the second arrival was the query, which the comparison below takes for granted.
  ASSERT_EQ(requests("/embeddings")[1]["body"]["content"][0], ls::query_prefix("qwen3-emb-0.6b-v1", "query meanwhile"));
  // The second batch was sent after the query's answer had begun (the latest
  // reply start before the second batch arrived is the query's).
  std::sort(reply_started.begin(), reply_started.end());
  // In order, the reply starts are first batch, query, second batch. Had the second batch not
  // waited, it would have been answered at once, ahead of the query; reply_started[1] would then
  // be its own reply, which starts after it was received, and the check would fail.
  EXPECT_GE(received[2], reply_started[1]);
}

// ---- With the real llama-server -----------------------------------------------------

class RealEmbed : public testing::ModelServerTest {
 protected:
  void SetUp() override {
    ModelServerTest::SetUp();
    real = testing::real_llama();
    // Returns from SetUp, so real holds a value in the lines below and the test body does not run
    // without the files.
    if (!real) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
    config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", real->exe);
    testing::use_one_server_thread();
    // The fetched model takes the place of the small embedding file. The choice goes by the path,
    // so results carry the small model's id.
    place(kSmall, 0, real->model);
  }
  std::optional<testing::RealLlama> real;
};

TEST_F(RealEmbed, DocumentsComeBackAsUnitVectorsOfTheModelsWidth) {
  std::vector<std::string> docs;
  std::uint64_t estimate = 0;
  for (int i = 0; i < 10; ++i) {
    docs.push_back("a short document number " + std::to_string(i) + " about the library");
    estimate += usage::estimate_tokens(docs.back());
  }
  auto result = ls::embed_texts(dir.path(), docs, false);
  EXPECT_EQ(result.model_id, "qwen3-emb-0.6b-v1");
  ASSERT_EQ(result.vectors.size(), 10u);
  // The model's own width, from a request of the test's own to the same child.
  const auto port = ls::embed_server_args(dir.path()).first;
  // Sends document 3 alone and past the embedding code, which gives the test an answer to compare
  // with that code's result.
  auto direct = ls::http_request(port, "POST", "/embeddings", json{{"content", {docs[3]}}}.dump(), 60s);
  ASSERT_EQ(direct.status, 200);
  // The raw reply holds one array per token, so the width is the length of the last array and not
  // the number of arrays.
  const auto width = json::parse(direct.body)[0]["embedding"].back().size();
  EXPECT_GT(width, 1u);
  for (const auto& v : result.vectors) {
    EXPECT_EQ(v.size(), width);
    EXPECT_NEAR(norm(v), 1.0, 1e-4);
  }
  // Different documents must give different vectors; without this, one constant unit vector would
  // pass the loop above.
  EXPECT_NE(result.vectors[0], result.vectors[1]);
  // Compared with a tolerance, because document 3 was computed here on its own and above in a
  // batch.
  EXPECT_TRUE(close(result.vectors[3], ls::parse_embeddings(direct.body)[0]));
  EXPECT_EQ(tokens_in(), estimate);
  // Embeddings produce no text, so only input tokens are recorded.
  EXPECT_EQ(tokens_out(), 0u);
}

TEST_F(RealEmbed, QueriesAreCachedFirstInFirstOut) {
  const std::string first = "where is the red bicycle";
  auto [model_id, vec] = ls::embed_query(dir.path(), first);
  EXPECT_EQ(model_id, "qwen3-emb-0.6b-v1");
  const std::string as_sent = ls::query_prefix(model_id, first);
  // The vector is that of the text with its instruction, not of the bare query.
  auto texts = ls::embed_texts(dir.path(), {as_sent, first}, true);
  // embed_texts() adds no instruction even for queries; embed_query() does that. The text with its
  // instruction written out must therefore match, and the bare one must not.
  EXPECT_TRUE(close(vec, texts.vectors[0]));
  EXPECT_FALSE(close(vec, texts.vectors[1]));

  // A repeat sends nothing: no tokens are counted for it.
  std::uint64_t before = tokens_in();
  // Exact equality, since the vector comes from the cache and is not computed again.
  EXPECT_EQ(ls::embed_query(dir.path(), first).second, vec);
  EXPECT_EQ(tokens_in(), before);

  // 32 more distinct queries push the first out; it costs a request again.
  for (int i = 0; i < 32; ++i) ls::embed_query(dir.path(), "another query " + std::to_string(i));
  before = tokens_in();
  // After it was pushed out the query is computed anew, as a single text like the first time, and
  // must give the same vector.
  EXPECT_EQ(ls::embed_query(dir.path(), first).second, vec);
  // The tokens counted are those of the text as sent, with its instruction.
  EXPECT_EQ(tokens_in(), before + usage::estimate_tokens(as_sent));
}

}  // namespace llama_embed_test
}  // namespace orvix
