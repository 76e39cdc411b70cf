// Rank fusion and hybrid search: the hit key, weighted fusion, the vector
// strength test, the shared hit filters and orderings, and "search.hybrid"
// on the real engine over stdio with the hash embedder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "agent_access.hpp"
#include "db/segments.hpp"
#include "engine_client.hpp"
#include "hit_lists.hpp"
#include "library_fixture.hpp"
#include "search.hpp"
#include "support.hpp"
#include "util/unique_fd.hpp"
#include "vector.hpp"

namespace orvix {
namespace hybrid_search_test {

using json = nlohmann::json;
using testing::EnvGuard;

// Two vector models can describe the same video frame, and both hits must meet under one key to be
// fused. The prefixes "vlm-" and "siglip-kf-" on a segment id lead to "frame:asset:time", whatever
// the kind says; other hits keep "kind:asset:segment". A startMs that is no integer counts as 0
// (2.5 gives "frame:a:0"), and a kind, asset or segment that is missing or no string becomes empty
// text.
TEST(HitKey, FramesShareOneKeyPerAssetAndTime) {
  struct Case {
    json hit;
    std::string key;
  };
  const std::vector<Case> cases = {
      {{{"kind", "transcript"}, {"assetId", "a"}, {"segmentId", "s1"}, {"startMs", 5}}, "transcript:a:s1"},
      {{{"kind", "transcript"}, {"assetId", "a"}, {"segmentId", "vlm-a-500"}, {"startMs", 500}}, "frame:a:500"},
      {{{"kind", "visual"}, {"assetId", "a"}, {"segmentId", "siglip-kf-a-500"}, {"startMs", 500}}, "frame:a:500"},
      {{{"kind", "visual"}, {"assetId", "a"}, {"segmentId", "siglip-kf-x"}, {"startMs", 2.5}}, "frame:a:0"},
      {{{"kind", "filename"}, {"assetId", "a"}, {"segmentId", nullptr}}, "filename:a:"},
      {{{"kind", 3}, {"segmentId", "vlm"}}, "::vlm"},
  };
  for (const auto& c : cases) EXPECT_EQ(search::hit_key(c.hit), c.key) << c.hit.dump();
}

// `extra` is laid over the base fields and can replace them: the filter tests pass their own
// assetId or kind this way.
json hit(const std::string& id, const json& extra = json::object()) {
  return testing::hit_with({{"kind", "transcript"}, {"assetId", "a"}, {"segmentId", id}}, extra);
}

std::vector<std::string> ids(const json& hits) { return testing::segment_ids(hits); }

// The order depends on x counting once. Were both its places added, it would score 1/61 + 1/62 =
// 0.0325 and pass y, which has 1/63 + 1/61 = 0.0323.
TEST(Fusion, RepeatsInOneListCountOnceButUseUpTheirRank) {
  // List 0: x, x, y; list 1: y, z. x = 1/61; y = 1/63 + 1/61; z = 1/62.
  const json lists = {json::array({hit("x"), hit("x"), hit("y")}), json::array({hit("y"), hit("z")})};
  const auto fused = search::fuse_rrf_weighted(lists, [](std::size_t, const json&) { return 1.0; });
  EXPECT_EQ(ids(fused), (std::vector<std::string>{"y", "x", "z"}));
  // Equal scores keep the first-seen order, list 0 first.
  const json ties = {json::array({hit("p")}), json::array({hit("q")})};
  EXPECT_EQ(ids(search::fuse_rrf_weighted(ties, [](std::size_t, const json&) { return 1.0; })),
            (std::vector<std::string>{"p", "q"}));
  // The weight scales a list's contribution.
  const auto weighted = search::fuse_rrf_weighted(ties, [](std::size_t list, const json&) { return list == 1 ? 2.0 : 1.0; });
  // With weight 2 on list 1, q scores 2/61 against 1/61 for p, which overturns the tie order seen
  // above.
  EXPECT_EQ(ids(weighted), (std::vector<std::string>{"q", "p"}));
}

TEST(Fusion, LexicalFlagWinsOverPartialMatch) {
  const json lists = {json::array({hit("a", {{"partialMatch", true}}), hit("b", {{"partialMatch", true}})}),
                      json::array({hit("a", {{"lexical", true}}), hit("c", {{"partialMatch", false}})})};
  const auto fused = search::fuse_rrf_weighted(lists, [](std::size_t, const json&) { return 1.0; });
  // The indexes below rest on this order: a leads with 1/61 from both lists, while b and c tie at
  // 1/62 and keep first-seen order, b from list 0 before c from list 1.
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0]["lexical"], true);
  EXPECT_FALSE(fused[0].contains("partialMatch"));
  EXPECT_EQ(fused[1]["partialMatch"], true);
  EXPECT_EQ(fused[2]["partialMatch"], true) << "a partialMatch key of any value marks the stored hit";
}

// The first half pins the threshold drawn from a whole result list and its query; the second
// judges single hits against a fixed threshold of 3.0.
TEST(WeakHits, ThresholdFollowsShortQueriesAndUnifiedHits) {
  const json plain = json::array({hit("a", {{"vectorZ", 8.0}}), hit("b", {{"vectorZ", 2}})});
  const json unified = json::array({hit("a", {{"vectorZ", 1.0}, {"embedModel", "qwen3-vl-emb-2b-v1"}})});
  // For the two-word query the bar rises to 4.8, which is 0.6 of the list's highest vectorZ, 8.0.
  // The four-word query over the same hits stays at 3.0, as does an empty list. A hit of the
  // unified model gives 3.6 for either query length.
  EXPECT_DOUBLE_EQ(search::weak_threshold(plain, "red car"), 4.8);
  EXPECT_DOUBLE_EQ(search::weak_threshold(plain, "red car park entrance"), 3.0);
  EXPECT_DOUBLE_EQ(search::weak_threshold(unified, "red car park entrance"), 3.6);
  EXPECT_DOUBLE_EQ(search::weak_threshold(unified, "car"), 3.6);
  EXPECT_DOUBLE_EQ(search::weak_threshold(json::array(), "car"), 3.0);

  struct Case {
    json hit;
    bool weak;
  };
  const std::string unified_model = "qwen3-vl-emb-2b-v1";
  // The rules, case by case: a lexical match outweighs a low vectorZ; a partial match needs a
  // vectorZ that is high enough, and 3.5 is enough for a plain model but not for the unified one;
  // the limit itself (3.0) is not weak. Without a lexical or partial flag, a vectorZ that is
  // missing or is a string leaves the hit strong, since there is nothing to judge it by.
  const std::vector<Case> cases = {
      {hit("l", {{"lexical", true}, {"vectorZ", 0.1}}), false},
      {hit("p", {{"partialMatch", true}, {"vectorZ", 3.5}}), false},
      {hit("p", {{"partialMatch", true}, {"vectorZ", 3.5}, {"embedModel", unified_model}}), true},
      {hit("p", {{"partialMatch", true}}), true},
      {hit("v", {{"vectorZ", 2.9}}), true},
      {hit("v", {{"vectorZ", 3.0}}), false},
      {hit("v"), false},
      {hit("v", {{"vectorZ", "1"}}), false},
      {hit("u", {{"vectorZ", 1.0}, {"embedModel", unified_model}, {"source", "visual"}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(search::is_weak_hit(c.hit, 3.0), c.weak) << c.hit.dump();
  // The last case carries the unified model's name but has "visual" as its source, so the model
  // name alone does not make a hit a text hit.
  EXPECT_FALSE(search::is_unified_text_hit(cases.back().hit));
}

TEST(HitFilters, KeepDropAndSplitAsTheRulesSay) {
  // Asset ids are compared as strings, so the number 7 does not pass for an allowed "7". An empty
  // set of allowed assets removes every hit; it does not mean "no restriction".
  json hits = json::array({hit("s1", {{"assetId", "a"}}), hit("s2", {{"assetId", 7}}), hit("s3", {{"assetId", "7"}})});
  search::keep_allowed_assets(hits, {"a", "7"});
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"s1", "s3"}));
  search::keep_allowed_assets(hits, {});
  EXPECT_TRUE(hits.empty());

  // A hit that names no embedding model, such as a purely lexical one, is kept.
  json models = json::array({hit("h", {{"embedModel", "hash-ngram-v1"}}), hit("o", {{"embedModel", "other"}}), hit("n")});
  search::drop_hash_ngram_hits(models);
  EXPECT_EQ(ids(models), (std::vector<std::string>{"o", "n"}));

  // Rows with a segment id are the same when the id matches, even at different times, so the
  // second row goes. Rows without one are compared by asset and time: n=1 stays, although the
  // first row has the same time, and n=3 goes because n=2 already holds time 2.
  json segments = json::array({json{{"assetId", "a"}, {"startMs", 1}, {"segmentId", "x"}},
                               json{{"assetId", "a"}, {"startMs", 2}, {"segmentId", "x"}},
                               json{{"assetId", "a"}, {"startMs", 1}, {"n", 1}},
                               json{{"assetId", "a"}, {"startMs", 2}, {"n", 2}},
                               json{{"assetId", "a"}, {"startMs", 2}, {"n", 3}}});
  search::first_per_segment(segments);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[1]["n"], 1);
  EXPECT_EQ(segments[2]["n"], 2);

  // The limit of 2 counts captions kept, not hits looked at: "kf" is passed over, the third hit
  // still gets in, and "vlm-2" falls to the limit. A hit without segKind is not dropped.
  const json frames = json::array({hit("vlm-1", {{"segKind", "vlm"}}), hit("kf", {{"segKind", "visual"}}),
                                   json{{"segmentId", "siglip-kf-a-1"}}, hit("vlm-2", {{"segKind", "vlm"}})});
  EXPECT_EQ(ids(search::caption_hits(frames, 2)), (std::vector<std::string>{"vlm-1", "siglip-kf-a-1"}));

  // A strong scene hit needs both the source "visual" and a boolean false in "weak"; the string
  // "false" does not do. The scene split is wider, as either the source or the kind "visual" puts
  // a hit on the scene side, which is why "k" moves there.
  const json scenes = json::array({hit("w", {{"source", "visual"}, {"weak", false}}),
                                   hit("t", {{"source", "visual"}, {"weak", "false"}}), hit("x", {{"weak", false}}),
                                   hit("k", {{"kind", "visual"}})});
  auto [strong, rest] = search::split_strong_scene_hits(scenes);
  EXPECT_EQ(ids(strong), std::vector<std::string>{"w"});
  EXPECT_EQ(ids(rest), (std::vector<std::string>{"t", "x", "k"}));
  auto [speech, scene] = search::split_scene_hits(scenes);
  EXPECT_EQ(ids(speech), std::vector<std::string>{"x"});
  EXPECT_EQ(ids(scene), (std::vector<std::string>{"w", "t", "k"}));
  EXPECT_EQ(search::strong_hit_keys(scenes, json::array()).size(), 2u);

  // Length is measured in characters after trimming: "好的" takes six bytes in UTF-8 but is two
  // characters, and " uh " shrinks to two, so both are thin. A blank or missing snippet is not
  // called thin and stays with the full ones.
  const json snippets = json::array({hit("blank", {{"snippet", "   "}}), hit("zh", {{"snippet", "好的"}}),
                                     hit("ok", {{"snippet", "okay"}}), hit("uh", {{"snippet", " uh "}}), hit("none")});
  auto [full, thin] = search::split_thin_snippets(snippets);
  EXPECT_EQ(ids(full), (std::vector<std::string>{"blank", "ok", "none"}));
  EXPECT_EQ(ids(thin), (std::vector<std::string>{"zh", "uh"}));
}

TEST(HitFilters, OrderingsAreStableAndSmallHelpersKeepTheirOrder) {
  // Just the boolean true marks a weak hit, so "b" with the string "true" stays in front. Within
  // both groups the incoming order is kept.
  json weak = json::array({hit("a", {{"weak", true}}), hit("b", {{"weak", "true"}}), hit("c"), hit("d", {{"weak", true}})});
  search::order_weak_last(weak);
  EXPECT_EQ(ids(weak), (std::vector<std::string>{"b", "c", "a", "d"}));

  // Higher checks come first, and a missing or non-numeric check ranks as 0: b and d at 0.9, then
  // a and c as 0, then e at -0.5. Equal values keep their order.
  json checks = json::array({hit("a"), hit("b", {{"sceneCheck", 0.9}}), hit("c", {{"sceneCheck", "1"}}),
                             hit("d", {{"sceneCheck", 0.9}}), hit("e", {{"sceneCheck", -0.5}})});
  search::order_by_scene_check(checks);
  EXPECT_EQ(ids(checks), (std::vector<std::string>{"b", "d", "a", "c", "e"}));

  // The pairs stay in the order given, with no sorting by score. A NaN score becomes a JSON null,
  // and a value that is not an object passes through without a score.
  json rrf = search::attach_rrf({{0.5, hit("a")}, {std::nan(""), hit("b")}, {1.0, json("not an object")}});
  EXPECT_EQ(rrf[0]["rrf"], 0.5);
  EXPECT_TRUE(rrf[1]["rrf"].is_null());
  EXPECT_EQ(rrf[2], "not an object");

  // The first member is the number of matches: each file that reaches the highest number (2) is
  // kept, in input order.
  EXPECT_EQ(search::best_matching_files({{2, "a.mp4"}, {1, "b.mp4"}, {2, "c.mp4"}}),
            (std::vector<std::string>{"a.mp4", "c.mp4"}));
  const json files = json::array({hit("1", {{"fileName", "a.mp4"}}), hit("2", {{"fileName", "b.mp4"}}), hit("3")});
  EXPECT_EQ(ids(search::hits_of_files(files, {"a.mp4"})), std::vector<std::string>{"1"});

  std::vector<std::string> lines;
  // Step by step: "hello" is added, "hello world" replaces it because it contains it, "world" is
  // left out as already contained, and "bye" is added.
  for (const char* line : {"hello", "hello world", "world", "bye"}) search::drop_contained_lines(lines, line);
  EXPECT_EQ(lines, (std::vector<std::string>{"hello world", "bye"}));

  // The result follows the order of the pairs, not that of the ids asked for. When no id matches,
  // the whole list comes back instead of an empty one.
  const std::vector<std::pair<std::int64_t, std::string>> pairs = {{1, "one"}, {2, "two"}, {3, "three"}};
  EXPECT_EQ(search::keep_ids_or_all(pairs, {3, 1}), (std::vector<std::pair<std::int64_t, std::string>>{{1, "one"}, {3, "three"}}));
  EXPECT_EQ(search::keep_ids_or_all(pairs, {9}), pairs);
}

// A library whose transcript is embedded by the real queue with the hash
// embedder, searched by the real engine.
class HybridEngine : public ::testing::Test {
 protected:
  // Declared ahead of `lib` so that the setting is in place before the constructor body embeds the
  // lines in this process. The engines started later get the same setting through their own
  // environment.
  EnvGuard no_models{"ORVIX_EMBED", "off"};
  testing::Library lib;

  HybridEngine() {
    lib.add_asset("a1", "harbour-walk.m4a");
    lib.add_asset("a2", "market.m4a");
    // The third column is in seconds; each line lasts 5 s. The gap between u4 (40 s) and u5 (80 s)
    // is what lets the context test show where the context window ends.
    const std::vector<std::tuple<const char*, const char*, int, const char*>> lines = {
        {"a1", "u0", 0, "we left the hotel early"},
        {"a1", "u1", 10, "the tide was coming in"},
        {"a1", "u2", 20, "the lighthouse keeper waved at the ferry"},
        {"a1", "u3", 30, "gulls followed the boat"},
        {"a1", "u4", 40, "then it started to rain"},
        {"a1", "u5", 80, "much later we had dinner"},
        {"a2", "m0", 0, "fresh fish at the market stall"},
        {"a2", "m1", 10, "the ferry timetable changed"},
    };
    // The label comes back as speakerLabel in the search results, and the segments inserted below
    // refer to this row by its id.
    lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-1', 'a1', 'Keeper')");
    for (const auto& [asset, id, second, text] : lines) {
      db::insert_segment(lib.conn, id, asset, second * 1000, second * 1000 + 5000, "utterance", std::string(text),
                         std::string("spk-1"));
    }
    // Embedding happens here, before an engine process starts, so the index built at an engine's
    // start-up already covers all eight segments.
    for (const char* asset : {"a1", "a2"}) vector::enqueue_asset(lib.conn, lib.data, asset);
    vector::process_pending(lib.conn, lib.data, 100, std::nullopt);
  }

  // Runs one engine process for the whole list of requests, so a change made by an earlier request
  // is seen by the later ones.
  std::vector<json> results(const std::vector<json>& requests, std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("ORVIX_EMBED", "off");
    env.emplace_back("ORVIX_PIPELINE_WORKER", "off");
    return testing::stdio_results(lib.data, requests, std::move(env));
  }
  // Holds just the method and its params; a test that talks to the engine directly has to add
  // "jsonrpc" and "id" itself.
  static json hybrid(const std::string& query, std::int64_t limit = 10) {
    return {{"method", "search.hybrid"}, {"params", {{"query", query}, {"limit", limit}}}};
  }
};

// The query is the exact text of u2, which makes u2 the first hit of both retrievers. Asking
// "search.query" for its vector mode must give the same top hit and the same reply fields as
// "search.hybrid".
TEST_F(HybridEngine, SegmentFoundByBothRetrieversComesFirstWithItsContext) {
  const std::string query = "the lighthouse keeper waved at the ferry";
  const auto replies = results({hybrid(query), {{"method", "search.query"}, {"params", {{"query", query}, {"mode", "vector"}}}}},
                               {{"ORVIX_HASH_VECTOR_SEARCH", "on"}});
  for (const auto& reply : replies) {
    ASSERT_TRUE(reply.contains("items")) << reply.dump();
    EXPECT_EQ(reply["mode"], "hybrid");
    EXPECT_EQ(reply["embedModel"], "hash-ngram-v1");
    EXPECT_EQ(reply["embedEngine"], "hash-ngram");
    EXPECT_EQ(reply["reranked"], false);
    EXPECT_TRUE(reply["rerankModel"].is_null());
    const auto& top = reply["items"].at(0);
    EXPECT_EQ(top["segmentId"], "u2");
    EXPECT_EQ(top["source"], "hybrid");
    EXPECT_EQ(top["lexical"], true);
    // First place in each of the two lists is worth 1/61, so the sum is 2/61. The vector score is
    // 1 because equal texts get equal hash vectors.
    EXPECT_DOUBLE_EQ(top["rrf"].get<double>(), 2.0 / 61.0);
    EXPECT_NEAR(top["vectorScore"].get<double>(), 1.0, 1e-6);
    EXPECT_EQ(top["embedModel"], "hash-ngram-v1");
    EXPECT_EQ(top["speakerLabel"], "Keeper");
    // Two speech rows on each side within 20 s; the dinner line lies beyond.
    EXPECT_EQ(top["context"], (json{{"startMs", 0},
                                    {"endMs", 45000},
                                    {"text", "we left the hotel early the tide was coming in the lighthouse keeper waved at "
                                             "the ferry gulls followed the boat then it started to rain"}}));
    // The source reads "hybrid" on every item, also on those further down the list, so it does not
    // tell which retriever found an item.
    for (const auto& item : reply["items"]) EXPECT_EQ(item["source"], "hybrid");
  }
}

// "rrf" is attached when the lists are fused, so its absence shows that the hash vectors took no
// part. The value "on" used by the other tests is matched exactly: "ON" and "yes" do not switch
// them on.
TEST_F(HybridEngine, HashVectorsTakePartOnlyWhenAllowed) {
  const std::string query = "the lighthouse keeper waved at the ferry";
  for (const char* setting : {"", "ON", "yes"}) {
    std::vector<std::pair<std::string, std::string>> env;
    // The empty string stands for leaving the variable out of the engine's environment, not for
    // setting it to an empty value.
    if (*setting) env.emplace_back("ORVIX_HASH_VECTOR_SEARCH", setting);
    const auto reply = results({hybrid(query)}, env).at(0);
    // Without this check an empty reply would let the loop below pass with nothing examined.
    ASSERT_FALSE(reply["items"].empty()) << reply.dump();
    for (const auto& item : reply["items"]) {
      EXPECT_FALSE(item.contains("rrf")) << setting << item.dump();
      EXPECT_EQ(item["source"], "hybrid");
    }
  }
}

TEST_F(HybridEngine, ExactScanAnswersTheSameAsTheIndexOnASmallStore) {
  std::vector<json> requests;
  // A limit of 30 is far above the eight stored segments, so a difference between the two scans
  // cannot hide behind a cut-off list.
  for (const char* query : {"the lighthouse keeper waved at the ferry", "ferry", "rain at the market", "boat tide"})
    requests.push_back(hybrid(query, 30));
  const auto indexed = results(requests, {{"ORVIX_HASH_VECTOR_SEARCH", "on"}});
  const auto exact = results(requests, {{"ORVIX_HASH_VECTOR_SEARCH", "on"}, {"ORVIX_VEC_EXACT", "true"}});
  ASSERT_EQ(indexed.size(), exact.size());
  for (std::size_t i = 0; i < indexed.size(); ++i) {
    // Compares the whole reply, so scores, contexts and order must agree, not just the segments
    // found.
    EXPECT_EQ(indexed[i], exact[i]) << requests[i].dump();
    EXPECT_FALSE(indexed[i]["items"].empty());
  }
}

// Searches by direct call, since the filter scope lives in this process. The hash setting
// therefore has to be guarded here too, instead of being passed to an engine.
TEST_F(HybridEngine, AScopeThatAllowsNoAssetAnswersNothing) {
  EnvGuard hash("ORVIX_HASH_VECTOR_SEARCH", "on");
  const std::string query = "the ferry";
  const auto open = search::search_hybrid(lib.conn, lib.data, query, 10);
  EXPECT_FALSE(open["items"].empty());
  {
    // Denies everything and lists no exception. The enclosing braces end this scope before the
    // next one is set up.
    agent_access::FilterScope none(std::make_shared<const agent_access::Filter>("agent", agent_access::Rule::deny_all(),
                                                                                std::unordered_set<std::string>{}));
    EXPECT_TRUE(search::search_hybrid(lib.conn, lib.data, query, 10)["items"].empty());
  }
  // The same denying rule with a2 listed as an exception. Both assets have a line with "ferry", so
  // results from a1 would show up if the filter did not hold.
  agent_access::FilterScope only_a2(
      std::make_shared<const agent_access::Filter>("agent", agent_access::Rule::deny_all(), std::unordered_set<std::string>{"a2"}));
  const auto scoped = search::search_hybrid(lib.conn, lib.data, query, 10);
  ASSERT_FALSE(scoped["items"].empty());
  for (const auto& item : scoped["items"]) EXPECT_EQ(item["assetId"], "a2");
}

TEST_F(HybridEngine, QueryWithoutTermsFailsAsTheLexicalSearchDoes) {
  // A blank query and a missing one must give the same error, so a client need not tell them
  // apart.
  const auto replies = results({hybrid("   "), {{"method", "search.hybrid"}, {"params", json::object()}}}, {});
  EXPECT_EQ(replies[0], (json{{"error", "query required"}}));
  EXPECT_EQ(replies[1], (json{{"error", "query required"}}));
}

// Lines stored at the ends of the time range and a query holding a NUL reach
// every search method: each answers (the sanitizers end the engine on an
// overflowing window), the NUL parts the query's words as a space does, and no
// database text about the match expression reaches the client.
TEST_F(HybridEngine, ExtremeStoredTimesAndANulInTheQueryAnswerInEveryMethod) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The times are chosen so that simple arithmetic on them leaves the int64 range: 20 s before
  // u0's start, 20 s after u5's, or u0's end minus its start. u5 also gains the word "keeper" so
  // that the queries can reach it.
  const json edit = {{"method", "library.updateSegments"},
                     {"params", {{"assetId", "a1"},
                                 {"segments",
                                  {{{"id", "u0"}, {"startMs", kMin}, {"endMs", 5000}, {"text", "we left the hotel early"}},
                                   {{"id", "u2"}, {"startMs", 20000}, {"endMs", kMax},
                                    {"text", "the lighthouse keeper waved at the ferry"}},
                                   {{"id", "u5"}, {"startMs", kMax}, {"endMs", kMax},
                                    {"text", "much later the keeper had dinner"}}}}}}};
  const std::vector<std::string> methods = {"search.query", "search.hybrid",  "search.smart",
                                            "search.overview", "memory.ask", "memory.searchMemory"};
  // The lengths are given because a string built from a bare literal would stop at the NUL.
  // "lighthouse", the NUL and "keeper" make 10 + 1 + 6 = 17 bytes; "hotel" and its NUL make 6.
  const std::vector<std::string> queries = {"lighthouse keeper", std::string("lighthouse\0keeper", 17),
                                            std::string("hotel\0", 6)};
  std::vector<json> requests = {edit};
  for (const auto& query : queries) {
    for (const auto& method : methods) requests.push_back({{"method", method}, {"params", {{"query", query}}}});
  }
  const auto replies = results(requests, {{"ORVIX_HASH_VECTOR_SEARCH", "on"}});
  ASSERT_EQ(replies.size(), requests.size());
  // The edit is the first request, and the others mean something only if it took effect.
  ASSERT_FALSE(replies[0].contains("error")) << replies[0].dump();
  for (std::size_t i = 1; i < replies.size(); ++i) {
    const auto& method = requests[i]["method"];
    EXPECT_FALSE(replies[i].contains("error")) << method << " " << json(requests[i]["params"]).dump() << ": "
                                               << replies[i].dump();
  }
  // Both spellings of the two words find the stored line.
  for (std::size_t q = 0; q < 2; ++q) {
    // Replies lie in blocks of six, one per method, after the edit at index 0. With q = 0 and 1
    // this picks indexes 1 and 7, the "search.query" answers to the spellings with a space and
    // with the NUL.
    const auto& found = replies[1 + q * methods.size()];
    EXPECT_NE(found.dump().find("lighthouse keeper waved"), std::string::npos) << found.dump();
  }
}

// The engine builds the majority model's index once at start-up; removing an
// asset rebuilds it before the next search, which never answers the removed
// segments.
TEST_F(HybridEngine, StartUpBuildsTheIndexOnceAndRemovalRebuildsIt) {
  const std::string query = "the ferry";
  std::string input;
  const std::vector<json> requests = {hybrid(query), hybrid(query),
                                      {{"method", "library.removeAssets"}, {"params", {{"assetIds", {"a2"}}}}},
                                      hybrid(query)};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    json r = requests[i];
    r["jsonrpc"] = "2.0";
    r["id"] = i;
    input += r.dump() + "\n";
  }
  // Starts the engine directly because the test reads its standard error as well as its replies.
  const auto out = testing::run_engine({}, input,
                                       {{"ORVIX_DATA_DIR", lib.data},
                                        {"ORVIX_EMBED", "off"},
                                        {"ORVIX_PIPELINE_WORKER", "off"},
                                        {"ORVIX_HASH_VECTOR_SEARCH", "on"}});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::vector<json> replies(requests.size());
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    auto reply = json::parse(line);
    // The id doubles as the request's index, so replies are put in place whatever their order;
    // lines without an id are skipped.
    if (reply.contains("id")) replies.at(reply["id"].get<std::size_t>()) = reply;
  }
  bool a2_before = false;
  for (const auto& item : replies[0]["result"]["items"]) a2_before = a2_before || item["assetId"] == "a2";
  // Shows that a2 was findable at first, so that its absence from the last reply can be put down
  // to the removal.
  EXPECT_TRUE(a2_before);
  for (const auto& item : replies[3]["result"]["items"]) EXPECT_NE(item["assetId"], "a2") << item.dump();
  std::size_t builds = 0;
  for (auto at = out.err.find("vector index built"); at != std::string::npos; at = out.err.find("vector index built", at + 1))
    ++builds;
  // One build at start-up and one after the removal; the searches before the removal add none.
  EXPECT_EQ(builds, 2u) << out.err;
  // All eight segments first, then six once a2's two are gone. The space after the number keeps
  // "vectors=8" from also matching a longer number such as 80.
  EXPECT_NE(out.err.find("vector index built vectors=8 "), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("vector index built vectors=6 "), std::string::npos) << out.err;
}

// The engine over a library whose vector store another process changes: a
// search whose words the store's vectors match, and how many of its items
// came from the vector side.
class StoreSearches : public testing::StdioEngine {
 public:
  explicit StoreSearches(const std::string& data)
      : StdioEngine(data,
                    {{"ORVIX_EMBED", "off"}, {"ORVIX_PIPELINE_WORKER", "off"}, {"ORVIX_HASH_VECTOR_SEARCH", "on"}}) {}
  json search() {
    return call("search.hybrid", {{"query", "the lighthouse keeper waved at the ferry"}, {"limit", 10}});
  }
  std::size_t vector_hits() {
    std::size_t n = 0;
    // An error reply has no "items" and counts as zero vector hits instead of throwing.
    for (const auto& item : search().value("items", json::array())) n += item.contains("vectorScore") ? 1 : 0;
    return n;
  }
};

// Another process shortens or replaces "vectors.db" between searches of a
// running engine: the engine reads no mapping of it and opens only a regular
// file without waiting, so each change costs at most the searches made while
// it lasts (they answer, from the lexical side alone when the store cannot be
// read), and once the store is back the searches find its vectors again.
TEST_F(HybridEngine, AStoreShortenedOrReplacedUnderTheEngineCostsAtMostThoseSearches) {
  namespace fs = std::filesystem;
  const std::string store = lib.data + "/vectors.db";
  testing::TempDir saved;
  // SQLite may hold committed pages in the "-wal" file that the main file does not have yet. The
  // copy taken next is complete only if that file is missing or empty.
  ASSERT_FALSE(fs::exists(store + "-wal") && fs::file_size(store + "-wal") > 0);
  fs::copy_file(store, saved.file("vectors.db"));
  const auto size = fs::file_size(store);
  // The journal files go too, because a "-wal" left from the old store does not belong to a copy
  // put in its place. Removing a file that does not exist is not an error.
  const auto remove_store = [&] {
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(store + end);
  };
  const auto aside = saved.file("aside");
  fs::create_directories(aside);
  const auto put_back_copy = [&] {
    remove_store();
    fs::copy_file(saved.file("vectors.db"), store);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> put_back;
  };
  const std::vector<Case> cases = {
      {"truncated in place to half", [&] { fs::resize_file(store, size / 2); }, put_back_copy},
      {"truncated in place to nothing", [&] { fs::resize_file(store, 0); }, put_back_copy},
      {"removed with its journal files, then moved back",
       [&] {
         for (const char* end : {"", "-wal", "-shm"}) {
           if (fs::exists(store + end)) fs::rename(store + end, aside + "/vectors.db" + end);
         }
       },
       [&] {
         remove_store();
         for (const char* end : {"", "-wal", "-shm"}) {
           if (fs::exists(aside + "/vectors.db" + end)) fs::rename(aside + "/vectors.db" + end, store + end);
         }
       }},
      {"removed alone, then moved back", [&] { fs::rename(store, aside + "/vectors.db"); },
       [&] { fs::rename(aside + "/vectors.db", store); }},
      {"removed alone, then copied back", [&] { fs::rename(store, aside + "/vectors.db"); }, put_back_copy},
      {"replaced by a FIFO",
       [&] {
         // Opening a FIFO for reading normally blocks until a writer appears, so an engine that
         // waited on the open would hang here. The assertion leaves just this lambda, not the
         // test.
         remove_store();
         ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
       },
       put_back_copy},
  };
  // One engine runs through all cases, so whatever it retains from one damaged store is carried
  // into the next. The first search proves that vectors are found while the store is whole.
  StoreSearches engine(lib.data);
  ASSERT_GT(engine.vector_hits(), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // The second search runs when the engine has already met the changed store once.
    for (int i = 0; i < 2; ++i) {
      const auto reply = engine.search();
      EXPECT_TRUE(reply.contains("items") || reply.contains("error")) << reply.dump();
    }
    // An answer to "ping" shows that the process is still running and reading requests, apart from
    // what the searches returned.
    EXPECT_EQ(engine.call("ping").value("ok", false), true);
    c.put_back();
    // The case that moves the store away and then restores a copy leaves the moved file here; it
    // must not be taken for the next case's.
    fs::remove_all(aside);
    fs::create_directories(aside);
    EXPECT_GT(engine.vector_hits(), 0u);
  }
  EXPECT_EQ(engine.finish(), 0);
  // Read after the engine has ended, so that a report written during its shutdown is included.
  EXPECT_FALSE(testing::has_sanitizer_report(engine.log().text())) << engine.log().text();
}

// Another process shortens "vectors.db" in place and writes its bytes back,
// over and over, while the engine searches: a search that meets the store
// short answers (with an error, or from the lexical side), none brings the
// engine down, and once the store is left whole the searches find its
// vectors again.
TEST_F(HybridEngine, AStoreShortenedInPlaceWhileSearchesRunNeverBringsTheEngineDown) {
  namespace fs = std::filesystem;
  const std::string store = lib.data + "/vectors.db";
  ASSERT_FALSE(fs::exists(store + "-wal") && fs::file_size(store + "-wal") > 0);
  // The bytes are taken before the engine and the writer thread start, and serve as the whole
  // content for each write-back.
  const std::string bytes = testing::read_text(store);
  ASSERT_FALSE(bytes.empty());
  StoreSearches engine(lib.data);
  ASSERT_GT(engine.vector_hits(), 0u);

  // The same file (its inode) throughout: cut to half, to nothing, and
  // written back whole.
  const auto write_back = [&](int fd) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  };
  // Stopped and joined however the searches end.
  std::jthread shortener([&](const std::stop_token& stop) {
    util::UniqueFd fd(::open(store.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    while (!stop.stop_requested()) {
      // A round cuts to half, restores, cuts to nothing and restores. The stop request is looked
      // at just between rounds, so a thread that stops normally leaves the store whole.
      for (off_t size : {static_cast<off_t>(bytes.size() / 2), off_t{0}}) {
        ASSERT_EQ(::ftruncate(fd.get(), size), 0);
        write_back(fd.get());
      }
    }
  });
  // Nothing synchronises the searches with the writer, so which state a search meets is chance;
  // either kind of answer is accepted.
  for (int i = 0; i < 30; ++i) {
    const auto reply = engine.search();
    EXPECT_TRUE(reply.contains("items") || reply.contains("error")) << reply.dump();
  }
  shortener.request_stop();
  // The checks that follow need the store whole and at rest, so the writer must have ended first.
  shortener.join();
  EXPECT_EQ(engine.call("ping").value("ok", false), true);
  EXPECT_GT(engine.vector_hits(), 0u);
  EXPECT_EQ(engine.finish(), 0);
  EXPECT_FALSE(testing::has_sanitizer_report(engine.log().text())) << engine.log().text();
}

}  // namespace hybrid_search_test
}  // namespace orvix
