// Named entities and query suggestions: the name rules as tables, the
// refresh over the engine's stdio with the scripted llama-server stand-in,
// and the suggestions of a seeded library.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/segments.hpp"
#include "engine_client.hpp"
#include "entities.hpp"
#include "library_fixture.hpp"
#include "stand_in.hpp"

namespace orvix {
namespace entities_test {

using json = nlohmann::json;
using testing::StandIn;

TEST(EntityNames, NameKeys) {
  // Spaces and punctuation are dropped and letters are lowercased beyond ASCII as well, so É
  // becomes é. Text without letters or digits, such as "---", ends as an empty key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Dr. Li-Wei", "drliwei"},
      {"dr li wei", "drliwei"},
      {"  ÉCOLE 42!", "école42"},
      {"北京 大学", "北京大学"},
      {"---", ""},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(entities::name_key(text), key) << text;
}

// Parsing tolerates prose or a code fence around the JSON, but a name must also be found in the
// source. The comparison goes by key, not by spelling: " Dr. Li-Wei " is trimmed and accepted
// because the source has "dr li wei".
TEST(EntityNames, RepliesAreCheckedAgainstTheSource) {
  // "the office" and "X" do occur here and are still refused below, so being in the source is
  // necessary but not enough.
  const std::string source = "Alice met Bob Smith and dr li wei at the office of Acme in 北京; X marks the iPhone 15.";
  using Pairs = std::vector<entities::EntityPair>;
  struct Case {
    std::string reply;
    Pairs pairs;
  };
  // A repeat is dropped across lists too: "ACME" as an organization yields to "Acme" already taken
  // as a person. A string where a list belongs is ignored, as are the number and the null inside a
  // list, without losing the valid "Acme" beside them. JSON that is cut off gives no pairs rather
  // than the names before the cut.
  const std::vector<Case> cases = {
      {R"(Here you go: {"people": ["Alice", "alice", "Bob Smith"]} Hope it helps)",
       {{"person", "Alice"}, {"person", "Bob Smith"}}},
      {"```json\n{\"people\": [\" Dr. Li-Wei \"]}\n```", {{"person", "Dr. Li-Wei"}}},
      {R"({"places": ["the office", "北京", "Paris"], "products": ["X", "iPhone 15"]})",
       {{"place", "北京"}, {"product", "iPhone 15"}}},
      {R"({"people": ["Acme"], "organizations": ["ACME"]})", {{"person", "Acme"}}},
      {R"({"people": "Alice", "organizations": [1, null, "Acme"]})", {{"organization", "Acme"}}},
      // Only the first six strings of a list are looked at.
      {R"({"people": ["Nobody", "None", "Noone", "Nil", "Null", "Zero", "Alice"]})", {}},
      {R"({"people": ["Alice"])", {}},
      {"no json at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(entities::parse_entities(c.reply, source), c.pairs) << c.reply;
}

// Flattens each stored row to "kind:name:source", read straight from the database so that the
// engine's own listing is not what proves the result. Ordering by rowid keeps the comparison
// deterministic.
std::vector<std::string> stored(testing::Library& lib, const std::string& asset) {
  std::vector<std::string> out;
  auto stmt = lib.conn.prepare(
      "SELECT kind || ':' || name || ':' || source FROM asset_entities WHERE asset_id = ?1 ORDER BY rowid");
  stmt.bind(1, asset);
  while (stmt.step()) out.push_back(stmt.column_text(0));
  return out;
}

TEST(EntityRefresh, TheModelsNamesReplaceTheStoredOnesOnlyAfterAReply) {
  testing::Library lib;
  lib.add_asset("a1", "a1.m4a", false);
  // Spoken and on-screen segments are asked about together in the first request; the "vlm" segment
  // goes into a second one with its own prompt text.
  db::insert_segment(lib.conn, "s1", "a1", 0, 1000, "utterance", std::string("Alice talks to Bob Smith."), std::nullopt);
  db::insert_segment(lib.conn, "s2", "a1", 1000, 2000, "ocr", std::string("ACME CORP"), std::nullopt);
  db::insert_segment(lib.conn, "v1", "a1", 0, 1000, "vlm", std::string("The Eiffel Tower behind Alice."), std::nullopt);
  // This row must be gone after the first successful refresh; it is what tells replacing apart
  // from adding.
  lib.conn.exec("INSERT INTO asset_entities (asset_id, kind, name, source) VALUES ('a1', 'person', 'Old Name', 'speech')");
  // Replies are used up in order: the first refresh takes two, one for the text and one for the
  // descriptions, and the next refresh runs into the 500. "Louvre" is in no description, so it
  // must be dropped.
  StandIn stand_in(lib, json::array({
                            {{"content", R"(Sure: {"people": ["Alice", "alice", "Bob Smith"], "organizations": ["Acme Corp"]} Done.)"}},
                            {{"content", R"({"people": ["Alice"], "places": ["Eiffel Tower", "Louvre"]})"}},
                            {{"status", 500}, {"body", {{"error", {{"message", "boom"}}}}}},
                        }));
  testing::StdioEngine engine(lib.data, testing::with(stand_in.env, {{"ORVIX_PIPELINE_WORKER", "0"}}));
  const auto reply = engine.call("library.refreshEntities", {{"assetId", "a1"}});
  const json items = json::parse(R"([
    {"kind":"person","name":"Alice","source":"speech"},
    {"kind":"person","name":"Bob Smith","source":"speech"},
    {"kind":"organization","name":"Acme Corp","source":"speech"},
    {"kind":"place","name":"Eiffel Tower","source":"visual"}])");
  // The visual "Alice" is already stored and not counted.
  EXPECT_EQ(reply, (json{{"assetId", "a1"}, {"kept", 4}, {"items", items}}));
  // Listing gives the same items in the same order as the refresh reply, which shows that the
  // reply reflects what was stored.
  EXPECT_EQ(engine.call("library.listEntities", {{"assetId", "a1"}}), (json{{"assetId", "a1"}, {"items", items}}));

  // A failed call is the method's error and keeps what was stored.
  const auto failed = engine.call("library.refreshEntities", {{"assetId", "a1"}});
  EXPECT_TRUE(failed.contains("error")) << failed;
  // Stored names may be deleted only once a usable reply is in hand; deleting before the model
  // call would leave this list empty.
  EXPECT_EQ(engine.call("library.listEntities", {{"assetId", "a1"}})["items"], items);
  EXPECT_EQ(engine.call("library.refreshEntities", json::object()), (json{{"error", "assetId required"}}));

  const auto requests = stand_in.chat_requests();
  // The failed refresh may add requests of its own, hence a lower bound; ASSERT stops the test
  // before the indexing below could run past the end.
  ASSERT_GE(requests.size(), 2u);
  // The prompt's "at most 6 per list" agrees with the six strings per list that the parser looks
  // at, so the two have to change together.
  EXPECT_EQ(StandIn::system_message(requests[0]),
            "Extract named entities that are explicitly mentioned. Reply with only JSON: {\"people\": [], "
            "\"organizations\": [], \"places\": [], \"products\": []}. Use the exact spelling from the text, at most 6 "
            "per list, no generic words, no guesses.");
  // The segments are joined with a single space, in time order, utterance first and on-screen text
  // after it.
  EXPECT_EQ(StandIn::user_text(requests[0]), "Text: Alice talks to Bob Smith. ACME CORP");
  EXPECT_EQ(requests[0]["max_tokens"], 200);
  EXPECT_EQ(StandIn::user_text(requests[1]), "Descriptions: The Eiffel Tower behind Alice.");
  EXPECT_EQ(requests[1]["max_tokens"], 160);
  EXPECT_EQ(engine.finish(), 0);
}

// Without a model the stored entities wait for one; an asset with no speech
// or on-screen text names nothing, so its entities go, model or not, and its
// scene descriptions are not asked about.
TEST(EntityRefresh, WithoutAModelTheStoredEntitiesStayAndWithoutSpeechTheyGo) {
  testing::Library lib;
  lib.add_asset("talk", "talk.m4a", false);
  // The segment kind "speech" counts as spoken text just as "utterance" does; otherwise this asset
  // would lose its entity as "scene" does.
  db::insert_segment(lib.conn, "s1", "talk", 0, 1000, "speech", std::string("Alice speaks."), std::nullopt);
  lib.add_asset("blank", "blank.m4a", false);
  // Text of nothing but whitespace counts as no text.
  db::insert_segment(lib.conn, "b1", "blank", 0, 1000, "utterance", std::string(" \n "), std::nullopt);
  lib.add_asset("scene", "scene.mp4", false);
  db::insert_segment(lib.conn, "v1", "scene", 0, 1000, "vlm", std::string("The Eiffel Tower."), std::nullopt);
  // The source column is left out; the rows read back below show that it falls back to "speech".
  lib.conn.exec(
      "INSERT INTO asset_entities (asset_id, kind, name) VALUES ('talk', 'person', 'Alice'), "
      "('blank', 'person', 'Bob'), ('scene', 'place', 'Paris'), ('scene', 'place', 'Louvre')");
  testing::StdioEngine engine(lib.data, {{"ORVIX_PIPELINE_WORKER", "0"}});
  // Zero kept does not mean zero stored: the count is of names this refresh stored, and the older
  // row stays.
  EXPECT_EQ(engine.call("library.refreshEntities", {{"assetId", "talk"}})["kept"], 0);
  EXPECT_EQ(stored(lib, "talk"), (std::vector<std::string>{"person:Alice:speech"}));
  EXPECT_EQ(engine.call("library.refreshEntities", {{"assetId", "blank"}}),
            (json{{"assetId", "blank"}, {"kept", 0}, {"items", json::array()}}));
  EXPECT_EQ(stored(lib, "blank"), std::vector<std::string>{});
  EXPECT_EQ(engine.finish(), 0);

  // The scripted reply would match the scene's description, so if the model were asked, "Eiffel
  // Tower" could turn up in the result. An empty request list then shows that the question was
  // never sent.
  StandIn stand_in(lib, json::array({{{"content", R"({"places": ["Eiffel Tower"]})"}}}));
  testing::StdioEngine with_model(lib.data, testing::with(stand_in.env, {{"ORVIX_PIPELINE_WORKER", "0"}}));
  EXPECT_EQ(with_model.call("library.refreshEntities", {{"assetId", "scene"}}),
            (json{{"assetId", "scene"}, {"kept", 0}, {"items", json::array()}}));
  EXPECT_EQ(stored(lib, "scene"), std::vector<std::string>{});
  EXPECT_EQ(stored(lib, "talk"), (std::vector<std::string>{"person:Alice:speech"}));
  EXPECT_TRUE(stand_in.chat_requests().empty());
  EXPECT_EQ(with_model.finish(), 0);
}

TEST(QuerySuggestions, MostWidespreadNamesAndTopicsFirst) {
  testing::Library lib;
  auto entity = [&](const std::string& asset, const std::string& kind, const std::string& name) {
    lib.conn.execute("INSERT INTO asset_entities (asset_id, kind, name) VALUES (?1, ?2, ?3)", asset, kind, name);
  };
  // Facet and label are both parameters because the facet, as well as the label, decides whether a
  // row may become a suggestion.
  auto topic = [&](const std::string& asset, const std::string& facet, const std::string& label) {
    lib.conn.execute("INSERT INTO asset_classes (asset_id, facet, label) VALUES (?1, ?2, ?3)", asset, facet, label);
  };
  for (const char* a : {"a1", "a2", "a3"}) topic(a, "topic", "Agenda");
  for (const char* a : {"a1", "a2"}) entity(a, "person", "Alice");
  for (const char* a : {"a1", "a2"}) topic(a, "sector", "Finance");
  entity("a1", "place", "Berlin");
  entity("a2", "place", "berlin");
  topic("a3", "topic", "berlin");
  topic("a3", "topic", "Zeta");
  // On four files this would be the top suggestion, yet it is expected nowhere. "Finance" has the
  // same facet and is offered, so it is this label that is held back, not the whole sector facet.
  for (const char* a : {"a1", "a2", "a3", "a4"}) topic(a, "sector", "Personal");
  // A "scenario" label is not offered as a query.
  topic("a4", "scenario", "Meeting");

  testing::StdioEngine engine(lib.data, {{"ORVIX_PIPELINE_WORKER", "0"}});
  // Folds each item into "query/source/files", for example "Agenda/topic/3", so that text, origin
  // and count are compared at once.
  auto queries = [&](const json& params) {
    std::vector<std::string> out;
    const auto reply = engine.call("library.suggestQueries", params);
    for (const auto& item : reply["items"]) {
      out.push_back(item["query"].get<std::string>() + "/" + item["source"].get<std::string>() + "/" +
                    std::to_string(item["files"].get<int>()));
    }
    return out;
  };
  // Berlin and berlin are one entity of two files; the topic "berlin" of one
  // file is a repeat of it.
  const std::vector<std::string> all = {"Agenda/topic/3", "Alice/entity/2", "Berlin/entity/2", "Finance/topic/2",
                                        "Zeta/topic/1"};
  const auto twelve = queries(json::object());
  // The size is asserted first because the checks below index up to the fifth item.
  ASSERT_EQ(twelve.size(), all.size());
  EXPECT_EQ(twelve[0], all[0]);
  EXPECT_EQ(twelve[1], all[1]);
  // Each spelling occurs on one file, so neither is the more common and both are accepted as the
  // one shown.
  EXPECT_TRUE(twelve[2] == "Berlin/entity/2" || twelve[2] == "berlin/entity/2") << twelve[2];
  EXPECT_EQ(twelve[3], all[3]);
  EXPECT_EQ(twelve[4], all[4]);
  // 0 and -5 are raised to 1. The fraction 2.5 is not cut to 2 but gives all five, as if no limit
  // had been sent, and 100 gives no more than there is.
  for (const auto& [limit, n] : std::vector<std::pair<json, std::size_t>>{{0, 1}, {-5, 1}, {2, 2}, {2.5, 5}, {100, 5}}) {
    EXPECT_EQ(queries({{"limit", limit}}).size(), n) << limit;
  }
  EXPECT_EQ(engine.finish(), 0);
}

TEST(QuerySuggestions, AtMostFifty) {
  testing::Library lib;
  // Both counts exceed their candidate caps, 45 names against 40 and 25 topics against 20, so each
  // cap is put to the test as well as the total.
  for (int i = 0; i < 45; ++i) {
    lib.conn.execute("INSERT INTO asset_entities (asset_id, kind, name) VALUES ('a', 'person', ?1)",
                     "Person " + std::to_string(i));
    if (i < 25) {
      lib.conn.execute("INSERT INTO asset_classes (asset_id, facet, label) VALUES ('a', 'topic', ?1)",
                       "Topic " + std::to_string(i));
    }
  }
  testing::StdioEngine engine(lib.data, {{"ORVIX_PIPELINE_WORKER", "0"}});
  const auto items = engine.call("library.suggestQueries", {{"limit", 100}})["items"];
  // 40 entities and 20 topics are the candidates; 50 of them are given.
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items[0]["source"], "entity");
  EXPECT_EQ(items[39]["source"], "entity");
  // Positions 0 to 39 hold the entities, leaving 10 of the 20 candidate topics to fill up to 50.
  EXPECT_EQ(items[40]["source"], "topic");
  EXPECT_EQ(engine.finish(), 0);
}

}  // namespace entities_test
}  // namespace orvix
