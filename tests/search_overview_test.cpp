// "search.overview" as a client sees it with no language model: the real
// engine over its standard streams on a library file, citing the hits it
// chooses.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "db/segments.hpp"
#include "library_fixture.hpp"

namespace orvix {
namespace search_overview_test {

using json = nlohmann::json;

class SearchOverview : public ::testing::Test {
 protected:
  testing::Library lib;

  // Takes the start in whole seconds and makes each segment two seconds long, so second 200 is
  // stored as 200000 to 202000 ms.
  void segment(const std::string& id, const std::string& asset, std::int64_t second, const std::string& text,
               std::optional<std::string> speaker = std::nullopt) {
    db::insert_segment(lib.conn, id, asset, second * 1000, second * 1000 + 2000, "utterance", text, speaker);
  }

  // Each call goes through a separate stdio_results run with its own environment. Embedding and
  // the background worker are switched off for all of them, leaving the text search to find the
  // hits.
  std::vector<json> results(const std::vector<json>& requests, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("ORVIX_EMBED", "off");
    env.emplace_back("ORVIX_PIPELINE_WORKER", "off");
    return testing::stdio_results(lib.data, requests, std::move(env));
  }
  static json overview(json params) { return {{"method", "search.overview"}, {"params", std::move(params)}}; }

  // Keeps the citation order. at() throws if a reply has no citations, so an error reply ends the
  // test instead of looking like an empty list.
  static std::vector<std::string> cited_segments(const json& reply) {
    std::vector<std::string> ids;
    for (const auto& citation : reply.at("citations")) ids.push_back(citation.at("segmentId").get<std::string>());
    return ids;
  }
};

TEST_F(SearchOverview, CitesSpacedHitsWithoutAModel) {
  lib.add_asset("a1", "weekly.m4a");
  lib.add_asset("a2", "notes.pdf");
  lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-1', 'a1', 'Dana')");
  segment("s10", "a1", 10, "the budget for the trip is set", "spk-1");
  segment("s50", "a1", 50, "we spent the budget on fuel", "spk-1");
  segment("s200", "a1", 200, "next year the budget doubles", "spk-1");
  segment("p1", "a2", 0, "budget table for the office");
  lib.conn.execute("UPDATE segments SET anchor = 'p. 3' WHERE id = 'p1'");

  // The last request runs the ordinary search on the same library. Its intent and ranking serve as
  // the reference for the overview, so the test need not fix which of two close hits ranks higher.
  auto replies = results({overview({{"query", "budget"}}), overview(json::object()), overview({{"query", 7}}),
                          {{"method", "search.smart"}, {"params", {{"query", "budget"}, {"limit", 30}}}}});
  const json& reply = replies[0];
  EXPECT_EQ(reply["query"], "budget");
  EXPECT_TRUE(reply["content"].is_null());
  EXPECT_EQ(reply["gguf"], false);
  EXPECT_EQ(reply["ggufReady"], false);
  EXPECT_TRUE(reply.contains("intent"));
  EXPECT_EQ(reply["intent"], replies[3]["intent"]);
  EXPECT_FALSE(reply["intent"].is_null()) << reply;

  // 10 s and 50 s lie within a minute of each other: only the one the search
  // ranks first is cited. 200 s is apart from both.
  std::string first_close;
  // Walks the ranked hits and remembers the first of the two close segments, the one expected to
  // be cited.
  for (const auto& hit : replies[3]["items"]) {
    if (first_close.empty() && (hit["segmentId"] == "s10" || hit["segmentId"] == "s50")) first_close = hit["segmentId"];
  }
  ASSERT_FALSE(first_close.empty()) << replies[3];
  // Compared as a set, because the order of the citations is not what this test fixes.
  std::set<std::string> cited;
  for (const auto& id : cited_segments(reply)) cited.insert(id);
  EXPECT_EQ(cited, (std::set<std::string>{first_close, "s200", "p1"})) << reply;

  const json& citations = reply["citations"];
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const json& citation = citations[i];
    // Citation numbers start at 1 and follow the list order without gaps.
    EXPECT_EQ(citation["n"], i + 1);
    // Every key must be there even when it has no value; a recording without an anchor, for
    // instance, still carries a null one.
    for (const char* key : {"assetId", "fileName", "startMs", "endMs", "snippet", "segmentId", "context",
                            "speakerLabel", "anchor"}) {
      EXPECT_TRUE(citation.contains(key)) << key << " in " << citation;
    }
    EXPECT_EQ(citation["anchor"], citation["segmentId"] == "p1" ? json("p. 3") : json(nullptr)) << citation;
    if (citation["segmentId"] == "s200") {
      EXPECT_EQ(citation["fileName"], "weekly.m4a");
      EXPECT_EQ(citation["startMs"], 200000);
      EXPECT_EQ(citation["endMs"], 202000);
      EXPECT_EQ(citation["snippet"], "next year the budget doubles");
    }
  }

  EXPECT_EQ(replies[1], json({{"error", "query required"}}));
  EXPECT_EQ(replies[2], json({{"error", "query required"}}));
}

TEST_F(SearchOverview, ShortSnippetsAndFileNamesTheQueryNames) {
  lib.add_asset("a1", "harbour-walk.m4a");
  lib.add_asset("a2", "kitchen.m4a");
  lib.add_asset("a3", "garden.m4a");
  segment("ok1", "a1", 0, "ok");
  segment("ok2", "a2", 0, "ok ok then");
  segment("h1", "a1", 100, "the ferry left the harbour late");
  segment("k1", "a2", 0, "the ferry schedule is on the fridge");
  segment("g1", "a3", 0, "we watched the ferry from the garden");

  // In the second query k1 and g1 also match "ferry", but "harbour" picks out the file of a1, so
  // their hits are dropped. The last query matches nothing and must still give an empty array
  // rather than an error.
  auto replies = results({overview({{"query", "ok"}}), overview({{"query", "ferry harbour"}}),
                          overview({{"query", "ferry"}}), overview({{"query", "nothing matches zebra"}})});
  // "ok" has two letters: never cited, even as the only hit of its file.
  EXPECT_EQ(cited_segments(replies[0]), std::vector<std::string>{"ok2"}) << replies[0];
  // "harbour" is a whole word of one file name: only that file is cited.
  EXPECT_EQ(cited_segments(replies[1]), std::vector<std::string>{"h1"}) << replies[1];
  // No file named: every file's hits stay.
  EXPECT_EQ(cited_segments(replies[2]).size(), 3u) << replies[2];
  EXPECT_EQ(replies[3]["citations"], json::array());
  EXPECT_EQ(replies[3]["ggufReady"], false);
}

TEST_F(SearchOverview, HitBudgetFromSettingAndTopN) {
  // Twelve recordings, one hit each: nothing is left out for overlapping.
  for (int i = 0; i < 12; ++i) {
    auto asset = "a" + std::to_string(i);
    lib.add_asset(asset, "take" + std::to_string(i) + ".m4a");
    segment("s" + std::to_string(i), asset, 0, "the lighthouse stood on the cliff");
  }
  struct Case {
    const char* setting;  // nullptr: unset
    std::vector<std::pair<json, std::size_t>> top_n_cited;  // topN (null: none given), citations
  };
  // With no setting, topN can only raise the default of 8, up to 10; smaller, negative or text
  // values leave it at 8. A numeric setting wins over topN: "4" holds against 12, "0" still gives
  // one citation, and "-5" gives 10. An unreadable setting leaves topN in charge.
  const std::vector<Case> cases = {
      {nullptr, {{3, 8}, {nullptr, 8}, {-4, 8}, {"9", 8}, {9, 9}, {12, 10}}},
      {"0", {{3, 1}}},
      {"-5", {{3, 10}}},
      {"4", {{12, 4}}},
      {"bad", {{9, 9}}},
  };
  for (const auto& c : cases) {
    std::vector<json> requests;
    for (const auto& [top_n, cited] : c.top_n_cited) {
      json params = {{"query", "lighthouse"}};
      // A null in the table means that the key is left out of the request, not that null is sent.
      if (!top_n.is_null()) params["topN"] = top_n;
      requests.push_back(overview(params));
    }
    std::vector<std::pair<std::string, std::string>> env;
    if (c.setting) env.emplace_back("ORVIX_OVERVIEW_HITS", c.setting);
    auto replies = results(requests, env);
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i]["citations"].size(), c.top_n_cited[i].second)
          << (c.setting ? c.setting : "unset") << " topN " << c.top_n_cited[i].first;
    }
  }
}

TEST_F(SearchOverview, WindowSettingDecidesWhatOverlaps) {
  lib.add_asset("a1", "weekly.m4a");
  segment("s10", "a1", 10, "the budget for the trip is set");
  segment("s50", "a1", 50, "we spent the budget on fuel");
  struct Case {
    const char* seconds;
    std::size_t cited;
  };
  // The hits span 10-12 s and 50-52 s, a gap of 38 s. A setting of 15 keeps both and 25 merges
  // them, which fits a margin on each side: 30 is less than 38, and 50 is more. A negative value
  // acts like 0, and the largest 64-bit number must still count as a very wide window instead of
  // overflowing.
  for (const auto& c : std::vector<Case>{{"0", 2}, {"15", 2}, {"25", 1}, {"-30", 2}, {"9223372036854775807", 1}}) {
    auto reply = results({overview({{"query", "budget"}})}, {{"ORVIX_OVERVIEW_WINDOW_S", c.seconds}})[0];
    EXPECT_EQ(reply["citations"].size(), c.cited) << c.seconds << ": " << reply;
  }
}

TEST_F(SearchOverview, ReadyModelWithNothingToCite) {
  lib.add_asset("a1", "weekly.m4a");
  segment("s1", "a1", 0, "the budget for the trip is set");
  // A chat server program and a model file make the model count as ready;
  // with nothing to cite, neither is ever started.
  auto server = lib.dir.file("llama-server");
  // The program exits with status 1 as soon as it runs, so it could not supply any content if it
  // were started.
  testing::write_text(server, "#!/usr/bin/python3\nimport sys\nsys.exit(1)\n");
  std::filesystem::permissions(server, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(lib.data + "/models/llm");
  testing::write_text(lib.data + "/models/llm/qwen3.5-2b-q4_k_m.gguf", std::string(4096, '\0'));

  auto replies = results({overview({{"query", "zebra crossing"}}), overview({{"query", "ok"}})},
                         {{"ORVIX_LLAMA_SERVER_BIN", server}});
  for (const auto& reply : replies) {
    EXPECT_EQ(reply["citations"], json::array()) << reply;
    EXPECT_TRUE(reply["content"].is_null());
    // Readiness and use are reported separately: ggufReady is true because the files are in place,
    // while gguf stays false because no model wrote the answer.
    EXPECT_EQ(reply["gguf"], false);
    EXPECT_EQ(reply["ggufReady"], true);
  }
}

}  // namespace search_overview_test
}  // namespace orvix
