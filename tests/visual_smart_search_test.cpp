// Visual and smart search: the weak marking of one hit list, the number
// settings, and "search.visual" and "search.smart" on the real engine over
// stdio, on a library embedded by the real queue with the hash embedder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent_access.hpp"
#include "config.hpp"
#include "db/segments.hpp"
#include "library_fixture.hpp"
#include "search.hpp"
#include "support.hpp"
#include "vector.hpp"

namespace orvix {
namespace visual_smart_search_test {

using json = nlohmann::json;
using testing::EnvGuard;

// The z is taken as JSON, not as a double, so that a case can also pass a value of the wrong type,
// such as the string "9".
json z_hit(const std::string& id, json z) { return {{"segmentId", id}, {"vectorZ", std::move(z)}}; }

// A hit without a flag gives the string "unset", which equals neither true nor false. A hit that
// the marking skipped therefore fails the comparison and is not taken for a strong one.
std::vector<json> weak_flags(const json& hits) {
  std::vector<json> out;
  for (const auto& h : hits) out.push_back(h.contains("weak") ? h["weak"] : json("unset"));
  return out;
}

// A hit is weak when its z is strictly below the larger of two numbers: the floor `z`, and `rel`
// times the best z in the list. The cases call the marking directly, without a library or an
// engine.
TEST(WeakMarking, ThresholdIsTheFloorOrAShareOfTheBest) {
  struct Case {
    std::string name;
    json hits;
    double z, rel;
    std::vector<json> weak;
  };
  // In the first case the best z is 10, so the share is 10 * 0.75 = 7.5, above the floor of 5: 7.4
  // is weak and 7.5, exactly on the threshold, is not. In the second the share is only 3.0, so the
  // floor decides and even the best hit is weak. In the last the floor drops out and 6.9 is
  // measured against 10 * 0.7 = 7. A z held as a string counts as no z.
  const std::vector<Case> cases = {
      {"share of the best above the floor",
       json::array({z_hit("a", 10), z_hit("b", 7.4), z_hit("c", 7.5)}), 5.0, 0.75, {false, true, false}},
      {"every z below the floor", json::array({z_hit("a", 4.0), z_hit("b", 3)}), 5.0, 0.75, {true, true}},
      {"no z is never weak and overwrites an old flag",
       json::array({json{{"weak", true}}, z_hit("s", "9"), z_hit("b", 6.0)}), 5.0, 0.7, {false, false, false}},
      {"a share that is not a number leaves the floor", json::array({z_hit("a", 4.9), z_hit("b", 5.0)}), 5.0,
       std::numeric_limits<double>::quiet_NaN(), {true, false}},
      {"a floor that is not a number leaves the share",
       json::array({z_hit("a", 10), z_hit("b", 6.9)}), std::numeric_limits<double>::quiet_NaN(), 0.7, {false, true}},
  };
  // Each case is copied because the marking writes its flags into the list it is given, and the
  // table is const.
  for (auto c : cases) {
    search::mark_weak_hits(c.hits, c.z, c.rel);
    EXPECT_EQ(weak_flags(c.hits), c.weak) << c.name;
  }
  // An empty list has no best z to take a share of. It must come back as an empty array, not as
  // null.
  json empty = json::array();
  search::mark_weak_hits(empty, 5.0, 0.7);
  EXPECT_EQ(empty, json::array());
}

TEST(NumberSettings, ExactParses) {
  config::reset_for_tests();
  const std::string name = "ORVIX_TEST_NUMBER_SETTING";
  // The whole text has to be one integer: a single sign is accepted, while blanks, trailing
  // characters and a decimal point are not. Both ends of the 64-bit range parse, and one above the
  // maximum gives no value where wrapping or clamping would give a wrong one.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> integers = {
      {"5", 5}, {"+5", 5}, {"-5", -5}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"+-5", std::nullopt}, {"--5", std::nullopt}, {"5x", std::nullopt}, {"1.0", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
  for (const auto& [value, expected] : integers) {
    config::set_setting_override(name, value);
    EXPECT_EQ(search::env_i64(name), expected) << "'" << value << "'";
  }
  // The fallback passed below is 2.5, which no parsable row uses, so a row expecting 2.5 is one
  // whose text was rejected.
  const std::vector<std::pair<std::string, double>> floats = {
      {"6", 6.0}, {"+0.5", 0.5}, {"-1.5", -1.5}, {"1e-3", 0.001}, {" 1", 2.5}, {"1 ", 2.5}, {"abc", 2.5}, {"", 2.5}};
  for (const auto& [value, expected] : floats) {
    config::set_setting_override(name, value);
    EXPECT_DOUBLE_EQ(search::env_f64(name, 2.5), expected) << "'" << value << "'";
  }
  // A setting that is absent must act like one that does not parse: no integer, and the caller's
  // fallback for the float.
  config::unset_setting_override(name);
  EXPECT_EQ(search::env_i64(name), std::nullopt);
  EXPECT_DOUBLE_EQ(search::env_f64(name, 2.5), 2.5);
  config::reset_for_tests();
}

// A talk with enough embedded lines for z-scores, and a video with two scene
// descriptions and a keyframe vector at the time of the first.
class SceneLibrary : public ::testing::Test {
 protected:
  // Members are constructed in order of declaration, so this has to stay above `lib`: the variable
  // is then set before the library is built and before the constructor body embeds anything.
  EnvGuard no_models{"ORVIX_EMBED", "off"};
  testing::Library lib;
  // This text is the query and also the stored text of the first scene description and of the
  // keyframe, so both match it exactly.
  static constexpr const char* kCarQuery = "red car parked on a wet street at night";

  SceneLibrary() {
    lib.add_asset("a1", "harbour-walk.m4a");
    lib.add_asset("v1", "city.mp4");
    const std::vector<std::string> lines = {
        "we left the hotel early",          "the tide was coming in",         "the lighthouse keeper waved at the ferry",
        "gulls followed the boat",          "then it started to rain",        "much later we had dinner",
        "fresh fish at the market stall",   "the ferry timetable changed",    "our budget for the trip ran out",
        "she bought postcards for home",    "the museum opened at nine",      "a long queue outside the bakery",
        "we missed the last tram",          "the guide spoke about old ships", "children played near the fountain",
        "the hotel breakfast was cold",     "a storm warning came at noon",   "we packed the bags in a hurry",
        "the taxi driver knew a shortcut",  "the train left on time",         "tickets were cheaper online",
        "the harbour smelled of salt",
    };
    // Line i starts at i * 10 s and lasts 5 s, so "u2", the lighthouse line, covers 20000 to 25000
    // ms and the last one, "u21", ends at 215000 ms.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      db::insert_segment(lib.conn, "u" + std::to_string(i), "a1", std::int64_t(i) * 10000, std::int64_t(i) * 10000 + 5000,
                         "utterance", lines[i], std::nullopt);
    }
    db::insert_segment(lib.conn, "vlm-v1-1000", "v1", 1000, 1000, "vlm", std::string(kCarQuery), std::nullopt);
    db::insert_segment(lib.conn, "vlm-v1-9000", "v1", 9000, 9000, "vlm",
                       std::string("two people walking on the beach at sunset"), std::nullopt);
    // Same asset, time and text as "vlm-v1-1000"; only the id and the kind tell the two apart, so
    // the tests look at ids to see which was returned.
    db::insert_segment(lib.conn, "siglip-kf-v1-1000", "v1", 1000, 1000, "visual", std::string(kCarQuery), std::nullopt);
    // The segments must exist before their assets are enqueued, and the queue is then run here so
    // that the vectors are stored before a test searches.
    for (const char* asset : {"a1", "v1"}) vector::enqueue_asset(lib.conn, lib.data, asset);
    vector::process_pending(lib.conn, lib.data, 100, std::nullopt);
    // The queue leaves keyframes to the picture embedder: store one as it would,
    // with the vector closest to the query.
    auto store = vector::open_store(lib.data);
    // Embedding the query text itself gives the keyframe the best possible match, so its absence
    // from the results cannot be put down to a low score.
    const auto values = vector::hash_embed(kCarQuery);
    const auto blob = vector::vector_blob(values);
    auto write = store.prepare(
        "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
        "VALUES ('siglip-kf-v1-1000', 'v1', 'hash-ngram-v1', ?1, ?2, datetime('now'))");
    // The stored dimension is taken from the same vector as the blob, so the two agree.
    write.bind(1, static_cast<std::int64_t>(values.size()));
    write.bind_blob(2, blob);
    write.run();
  }

  // Starts an engine on the fixture's data directory, with `env` as its extra settings, and
  // returns the replies in the order of the requests. The pipeline worker is off so that
  // background work does not change the library during a search.
  std::vector<json> results(const std::vector<json>& requests, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("ORVIX_EMBED", "off");
    env.emplace_back("ORVIX_PIPELINE_WORKER", "off");
    return testing::stdio_results(lib.data, requests, std::move(env));
  }
  // A null `limit` leaves the parameter out, which is how a test asks for the default. It is JSON
  // so that zero, negative and fractional values can be sent as they are.
  static json request(const std::string& method, const std::string& query, json limit = nullptr) {
    json params = {{"query", query}};
    if (!limit.is_null()) params["limit"] = std::move(limit);
    return {{"method", method}, {"params", std::move(params)}};
  }
};

// Each hit must have the key, since reading a missing key from a const JSON object is not allowed.
// An id that is not a string shows as "?", so the list keeps its length and order.
std::vector<std::string> segment_ids(const json& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h["segmentId"].is_string() ? h["segmentId"].get<std::string>() : "?");
  return out;
}

TEST_F(SceneLibrary, VisualSearchAnswersSceneDescriptionsNeverKeyframeVectors) {
  // The hash embedder's z-scores are low: a lower caption floor lets the
  // exact description count as strong.
  const auto replies = results({request("search.visual", kCarQuery), {{"method", "search.visual"}, {"params", json::object()}}},
                               {{"ORVIX_SCENE_CAPTION_Z", "2"}});
  const auto& reply = replies[0];
  ASSERT_TRUE(reply.contains("items")) << reply.dump();
  EXPECT_EQ(reply["mode"], "visual");
  EXPECT_EQ(reply["pictureSearch"], "captions");
  EXPECT_EQ(reply["query"], kCarQuery);
  // The keyframe vector's model cannot embed a query here: picture search says why and gives no frames.
  EXPECT_EQ(reply["visualUnavailable"], "hash-ngram-v1 is not installed");
  const auto& items = reply["items"];
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0]["segmentId"], "vlm-v1-1000");
  EXPECT_EQ(items[0]["weak"], false) << items[0].dump();
  bool seen_weak = false;
  for (const auto& item : items) {
    // The prefix is what rules out the keyframe and the spoken lines. The kind could not do it,
    // because descriptions stored as "vlm" are reported as "visual" too.
    EXPECT_TRUE(item["segmentId"].get<std::string>().starts_with("vlm-")) << item.dump();
    EXPECT_EQ(item["kind"], "visual");
    EXPECT_EQ(item["source"], "visual");
    EXPECT_EQ(item["contentType"], "Visual");
    ASSERT_TRUE(item["weak"].is_boolean()) << item.dump();
    if (seen_weak) {
      EXPECT_EQ(item["weak"], true) << "strong hits come first";
    }
    seen_weak = seen_weak || item["weak"] == true;
  }
  EXPECT_EQ(replies[1], (json{{"error", "query required"}}));
}

TEST_F(SceneLibrary, VisualLimitsAndThresholdSettings) {
  const auto replies = results({request("search.visual", kCarQuery, 0), request("search.visual", kCarQuery, -5),
                                request("search.visual", kCarQuery, 2.5), request("search.visual", kCarQuery)});
  // A limit of 0 is raised to 1 rather than giving nothing, and -5 gives the very same reply. Two
  // descriptions are available, so the single hit shows that the limit did cut the list.
  EXPECT_EQ(segment_ids(replies[0]["items"]), std::vector<std::string>{"vlm-v1-1000"});
  EXPECT_EQ(replies[1], replies[0]);
  EXPECT_EQ(replies[2], replies[3]) << "a fractional limit counts as the default";
  EXPECT_EQ(replies[3]["items"].size(), 2u) << replies[3].dump();

  // The exact description's z lies between 2 and the default floor of 5; a
  // value with a blank around it does not parse and leaves the default.
  for (const auto& [value, top_weak] :
       std::vector<std::pair<std::string, bool>>{{"2", false}, {"+2e0", false}, {" 2", true}, {"1000", true}}) {
    // The setting is handed over when the engine starts, so each value needs an engine of its own.
    // With "1000" the top hit turns weak but is still returned: the floor marks hits and does not
    // remove them.
    const auto reply = results({request("search.visual", kCarQuery)}, {{"ORVIX_SCENE_CAPTION_Z", value}})[0];
    ASSERT_FALSE(reply["items"].empty()) << reply.dump();
    EXPECT_EQ(reply["items"][0]["weak"], top_weak) << "'" << value << "' " << reply.dump();
  }
}

TEST_F(SceneLibrary, SmartSearchRoutesByIntent) {
  const std::string question = "who waved at the ferry";
  const auto replies = results({request("search.smart", question), request("search.hybrid", question),
                                request("search.smart", question, 0), request("search.smart", question, -3),
                                {{"method", "search.smart"}, {"params", {{"limit", 3}}}}});
  const auto& smart = replies[0];
  ASSERT_TRUE(smart.contains("items")) << smart.dump();
  EXPECT_EQ(smart["intent"], (json{{"label", "question"}, {"method", "rule"}}));
  // The expected terms come from the same function, called in this process, so the test does not
  // fix how a question is split.
  EXPECT_EQ(smart["terms"], json(search::query_terms(question)));
  // A question does not go through picture search, so the reply has no reason for its absence,
  // unlike a "search.visual" reply on this same library.
  EXPECT_FALSE(smart.contains("visualUnavailable"));
  ASSERT_FALSE(smart["items"].empty());
  // For a question the result is that of hybrid search, in the same order.
  EXPECT_EQ(segment_ids(smart["items"]), segment_ids(replies[1]["items"]));
  // Each pair is the index of a reply and the limit it was asked with. Unlike "search.visual", a
  // limit of zero or less gives no hits here, while the intent and the terms are still reported.
  for (const auto& [i, limit] : std::vector<std::pair<std::size_t, int>>{{2, 0}, {3, -3}}) {
    EXPECT_EQ(replies[i], (json{{"intent", smart["intent"]}, {"items", json::array()}, {"terms", smart["terms"]}}))
        << "limit " << limit;
  }
  EXPECT_EQ(replies[4], (json{{"error", "query required"}}));
}

TEST_F(SceneLibrary, ConfidentSceneryPutsVisualHitsFirstAndWeakensUnmatchedText) {
  const auto smart = results({request("search.smart", kCarQuery)}, {{"ORVIX_HASH_VECTOR_SEARCH", "on"}})[0];
  ASSERT_TRUE(smart.contains("items")) << smart.dump();
  EXPECT_EQ(smart["intent"], (json{{"label", "scenery"}, {"method", "keywords"}}));
  const auto& items = smart["items"];
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0]["segmentId"], "vlm-v1-1000");
  // Starts past the end, meaning no text hit so far, so visual hits pass the check below. With a
  // text hit at 2, a visual one at 3 would fail, as 3 is not below 2.
  std::size_t first_text = items.size();
  std::size_t car_hits = 0;
  bool weak_text = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    // Counted before the branch on the source, so a second copy is noticed whichever search it
    // came from.
    if (item["segmentId"] == "vlm-v1-1000") ++car_hits;
    EXPECT_NE(item["segmentId"], "siglip-kf-v1-1000");
    if (item["source"] == "visual") {
      EXPECT_LT(i, first_text) << "a visual hit after a text hit: " << item.dump();
      continue;
    }
    first_text = std::min(first_text, i);
    const bool lexical = item.value("lexical", false);
    // Only text hits with neither a word match nor a z of at least 6 are checked; nothing is
    // asserted about the flag of the others.
    const bool strong_vector = item.contains("vectorZ") && item["vectorZ"].get<double>() >= 6.0;
    if (!lexical && !strong_vector) {
      EXPECT_EQ(item["weak"], true) << item.dump();
      weak_text = true;
    }
  }
  EXPECT_EQ(car_hits, 1u) << "the description found by both searches is kept once";
  EXPECT_LT(first_text, items.size()) << "hybrid hits follow the visual ones";
  // Without this the weak check in the loop could pass simply because no hit ever reached it.
  EXPECT_TRUE(weak_text) << smart.dump();
}

TEST_F(SceneLibrary, SmartSearchUnderAScopeKeepsOnlyAllowedAssets) {
  const std::string query = "the ferry timetable";
  {
    // The scope is set up in this process, so the search is called directly here and not through a
    // separate engine. The inner block ends this scope before the next one begins.
    agent_access::FilterScope none(std::make_shared<const agent_access::Filter>("agent", agent_access::Rule::deny_all(),
                                                                                std::unordered_set<std::string>{}));
    // The words of the query occur in "u7", so the empty list is the filter's doing and not a lack
    // of matches.
    const auto reply = search::search_smart(lib.conn, lib.data, query, 10);
    EXPECT_TRUE(reply["items"].empty()) << reply.dump();
    EXPECT_TRUE(reply.contains("intent"));
    EXPECT_TRUE(reply.contains("terms"));
  }
  // Everything is denied except the listed asset, so the video can still be found while the talk
  // stays hidden.
  agent_access::FilterScope only_v1(
      std::make_shared<const agent_access::Filter>("agent", agent_access::Rule::deny_all(), std::unordered_set<std::string>{"v1"}));
  const auto scoped = search::search_smart(lib.conn, lib.data, kCarQuery, 10);
  ASSERT_FALSE(scoped["items"].empty()) << scoped.dump();
  for (const auto& item : scoped["items"]) EXPECT_EQ(item["assetId"], "v1") << item.dump();
}

TEST_F(SceneLibrary, PeopleQueriesPutPersonHitsBeforeHybridHits) {
  // The name is stored as "Lin" and asked for as "lin", so recognising a known person must not
  // depend on case.
  lib.conn.execute("INSERT INTO people (id, display_name, created_at) VALUES ('p1', 'Lin', datetime('now'))");
  lib.conn.execute(
      "INSERT INTO person_appearances (id, person_id, asset_id, time_ms, created_at) "
      "VALUES ('pa1', 'p1', 'a1', 20000, datetime('now'))");
  // Nothing embeds this line after it is added, so it has to be found by its words. It lies far
  // from the appearance at 20000 ms, which keeps the person hit and the text hit apart.
  db::insert_segment(lib.conn, "u-lin", "a1", 300000, 305000, "utterance", std::string("lin counted the tickets"),
                     std::nullopt);
  const auto smart = results({request("search.smart", "lin")})[0];
  EXPECT_EQ(smart["intent"], (json{{"label", "people"}, {"method", "known-person"}}));
  const auto& items = smart["items"];
  // With fewer than two hits, the first and the last would be the same one and the order would not
  // be tested.
  ASSERT_GE(items.size(), 2u) << smart.dump();
  EXPECT_EQ(items[0]["kind"], "person");
  EXPECT_EQ(items[0]["personId"], "p1");
  EXPECT_EQ(items.back()["segmentId"], "u-lin");
}

}  // namespace visual_smart_search_test
}  // namespace orvix
