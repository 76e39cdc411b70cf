// The people methods through the real engine over stdio, on a library
// seeded with SQLite: person records, the people list, person media, the
// people of a set of assets and the people search.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/open.hpp"
#include "db_pool.hpp"
#include "library_fixture.hpp"
#include "serve/executor.hpp"

namespace orvix {
namespace people_methods_test {

using json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

// Fixture that seeds a library through lib.conn with direct SQL and then sends requests to the
// engine over the same data directory. GoogleTest builds a new fixture object for each test, so no
// rows carry over between tests. Within one test the rows do persist: a test can seed, call,
// change rows with SQL and call again to see the effect.
class PeopleMethods : public ::testing::Test {
 protected:
  // Each request's result, or {"error": message}.
  std::vector<json> call(const std::vector<json>& requests, Env env = {}) {
    // Replies are matched to requests by position alone, so replies[i] answers requests[i].
    std::vector<json> replies;
    // The range expression is evaluated once, before the loop starts, so moving env here does not
    // leave later rounds with an empty one.
    for (const auto& line : testing::stdio_reply_lines(lib.data, requests, std::move(env))) {
      auto reply = json::parse(line);
      // The envelope is stripped so that tests compare bare results. An error keeps its message
      // and drops its other fields, which lets one EXPECT_EQ cover either outcome.
      replies.push_back(reply.contains("error") ? json{{"error", reply["error"]["message"]}} : reply["result"]);
    }
    return replies;
  }
  // Sends a batch of one. If no reply came back, at(0) throws and the test fails, instead of
  // reading past the end.
  json call1(const std::string& method, json params, Env env = {}) {
    return call({req(method, std::move(params))}, std::move(env)).at(0);
  }
  static json req(const std::string& method, json params) { return json{{"method", method}, {"params", params}}; }

  // The file name is derived from the id, so asset "A" shows up in replies as "A.media". The kind
  // is written by a second statement, after add_asset has made the row.
  void asset(const std::string& id, const std::string& kind = "audio", std::optional<std::int64_t> duration = {}) {
    lib.add_asset(id, id + ".media", false, "ready", duration);
    lib.conn.execute("UPDATE assets SET kind = ?1 WHERE id = ?2", kind, id);
  }
  void person(const std::string& id, const std::string& name, const std::string& source = "manual") {
    lib.conn.execute("INSERT INTO people (id, display_name, source, created_at) VALUES (?1, ?2, ?3, datetime('now'))",
                     id, name, source);
  }
  // Adds one sighting at a time in milliseconds, under a random id so that repeated sightings of a
  // person in an asset don't collide. Leaving out the speaker gives a null speakerId in replies.
  // The created value matters where results are ordered by age, as in library.getPerson, and is
  // otherwise the same for all rows.
  void appearance(const std::string& person_id, const std::string& asset_id, std::int64_t time,
                  std::optional<std::string> speaker = std::nullopt, const std::string& created = "2026-01-01 00:00:00") {
    lib.conn.execute(
        "INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, time_ms, created_at) "
        "VALUES (lower(hex(randomblob(16))), ?1, ?2, ?3, ?4, ?5)",
        person_id, asset_id, speaker, time, created);
  }
  // Gives a person face evidence without an appearance. The two are separate tables, so embeddings
  // alone leave appearanceCount at 0.
  void embedding(const std::string& person_id, const std::string& asset_id, std::int64_t time) {
    lib.conn.execute(
        "INSERT INTO person_embeddings (id, person_id, asset_id, time_ms, dim, vector, model_id, created_at) "
        "VALUES (lower(hex(randomblob(16))), ?1, ?2, ?3, 1, X'0000803f', 'face-hash-v1', datetime('now'))",
        person_id, asset_id, time);
  }
  void speaker(const std::string& asset, const std::string& id, const std::string& label) {
    lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES (?1, ?2, ?3)", id, asset, label);
  }
  // The id is built from asset and start, as in "a1-8000", so two segments of one asset need
  // different start times.
  void segment(const std::string& asset, std::int64_t start, std::int64_t end, const std::string& text,
               const std::string& kind = "utterance") {
    lib.conn.execute(
        "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'))",
        asset + "-" + std::to_string(start), asset, start, end, kind, text);
  }
  // As with segments, asset and time form the id. Keyframes with the same shot number together
  // describe one shot, whose extent the people search uses to widen a sighting.
  void keyframe(const std::string& asset, std::int64_t shot, std::int64_t time) {
    lib.conn.execute(
        "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
        "VALUES (?1, ?2, ?3, '/f.jpg', ?4, datetime('now'))",
        asset + "-" + std::to_string(time), asset, time, shot);
  }
  // Keeps the order of the reply, so comparing the result checks the sorting as well as the
  // membership.
  static std::vector<std::string> ids(const json& items, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item[key]);
    return out;
  }

  // Holds the data directory the engine is pointed at and the connection used for seeding.
  testing::Library lib;
};

// The sighting in "gone" has the smaller time but the later creation date, and it comes first: the
// order goes by creation, not by position in the media.
TEST_F(PeopleMethods, GetPersonGivesAppearancesNewestFirstAndNullForAMiss) {
  asset("A");
  person("p1", "Alice");
  appearance("p1", "A", 1200, "spk-1", "2026-01-01 00:00:00");
  lib.conn.exec("PRAGMA foreign_keys = OFF");
  appearance("p1", "gone", 50, std::nullopt, "2026-02-01 00:00:00");

  // Four cases in one batch: a known person, an unknown id, no id and an id of the wrong type. The
  // unknown id is a valid question answered with null; the last two share one error.
  auto replies = call({req("library.getPerson", {{"personId", "p1"}}), req("library.getPerson", {{"personId", "nope"}}),
                       req("library.getPerson", json::object()), req("library.getPerson", {{"personId", 3}})});
  EXPECT_EQ(replies[0], json::parse(R"({"person": {
      "id": "p1", "displayName": "Alice", "source": "manual", "demo": false,
      "hasFaceEmbedding": false, "sourceKind": "manual",
      "appearances": [
        {"assetId": "gone", "speakerId": null, "timeMs": 50, "fileName": null},
        {"assetId": "A", "speakerId": "spk-1", "timeMs": 1200, "fileName": "A.media"}]}})"));
  EXPECT_EQ(replies[1], json::parse(R"({"person": null})"));
  EXPECT_EQ(replies[2], json({{"error", "personId required"}}));
  EXPECT_EQ(replies[3], json({{"error", "personId required"}}));
}

// Both assets use the id "spk-1" with a numbered label, and these become one person keyed by the
// speaker id. The label "Alice" is a real name, so that person is keyed by the name instead.
TEST_F(PeopleMethods, DemoModeTurnsEverySpeakerIntoPeople) {
  asset("A");
  asset("B");
  speaker("A", "spk-1", "Speaker 1");
  speaker("B", "spk-1", "Speaker 1");
  speaker("B", "spk-2", "Alice");
  const Env demo = {{"ORVIX_PEOPLE_DEMO", "1"}};
  auto replies = call({req("library.listPeople", json::object()), req("library.getPerson", {{"personId", "nope"}}),
                       req("library.listPeopleForAsset", {{"assetId", "B"}})},
                      demo);
  EXPECT_EQ(replies[0]["demo"], true);
  EXPECT_EQ(ids(replies[0]["items"], "id"), (std::vector<std::string>{"person-named-alice", "person-demo-spk-1"}));
  // One appearance from A and one from B, because the two "spk-1" rows were folded into one
  // person.
  EXPECT_EQ(replies[0]["items"][1]["appearanceCount"], 2);
  EXPECT_EQ(replies[0]["items"][1]["sourceKind"], "voice");
  EXPECT_EQ(replies[0]["items"][1]["demo"], true);
  EXPECT_EQ(replies[1], json::parse(R"({"person": null})"));
  EXPECT_EQ(replies[2]["demo"], true);
  // Both met at 0: the name breaks the tie.
  EXPECT_EQ(ids(replies[2]["items"], "personId"), (std::vector<std::string>{"person-named-alice", "person-demo-spk-1"}));

  // Without the setting nothing is seeded.
  lib.conn.exec("DELETE FROM people");
  // Seeded people are stored in the library and outlive the call that made them, so the table has
  // to be emptied first for this list to show that a plain call adds nobody.
  auto plain = call1("library.listPeople", json::object());
  EXPECT_EQ(plain, json::parse(R"({"items": [], "demo": false})"));
}

// A face-cluster person is left out while the name is still an automatic one and the face was seen
// too briefly. People with a real name, and those from another source, are listed without any
// embeddings.
TEST_F(PeopleMethods, ListPeopleHidesPassingFaceGlimpsesAndOrdersNamesFirst) {
  asset("V", "video");
  person("f3", "Person 3", "face-cluster");
  // Five embeddings, yet they span only 1500 ms, so f3 is hidden. f4 has just two, but 2000 ms
  // apart, and is shown: the spread in time decides, not the number.
  for (std::int64_t t : {0, 300, 600, 900, 1500}) embedding("f3", "V", t);
  // The automatic face numbers stay compact (1 to 3, and 1 to 2 once f3 is named), so the
  // engine's start-up renumbering leaves them as they are.
  person("f4", "Person 1", "face-cluster");  // seen steadily: 2 embeddings 2 s apart
  embedding("f4", "V", 1000);
  embedding("f4", "V", 3000);
  person("f5", "人物 2", "face-cluster");  // one embedding only
  embedding("f5", "V", 0);
  person("p10", "Person 10");
  person("p2", "Person 2");
  person("b", "bob");
  person("z", "Zed", "face-cluster");
  appearance("b", "V", 0);
  appearance("b", "V", 10);
  // Three avatar cases follow. An empty asset id, as here, means no avatar, so p2 carries no
  // avatar fields even though its time and box are set.
  lib.conn.execute(
      "UPDATE people SET avatar_asset_id = '' , avatar_time_ms = 5, avatar_box_json = '{}' WHERE id = 'p2'");
  // A null time is reported as 0 and a box that isn't valid JSON is left out, while the avatar
  // asset itself is still given.
  lib.conn.execute(
      "UPDATE people SET avatar_asset_id = 'V', avatar_time_ms = NULL, avatar_box_json = 'nope{' WHERE id = 'z'");
  // A complete avatar: the frame path is read out of the box and also given as a field of its own.
  lib.conn.execute(
      "UPDATE people SET avatar_asset_id = 'V', avatar_time_ms = 1000, avatar_box_json = '{\"framePath\":\"/k.jpg\"}' "
      "WHERE id = 'f4'");

  // Only the JSON value true turns the hidden people on. The string "true" and the number 1 behave
  // as if the parameter were absent.
  auto replies = call({req("library.listPeople", json::object()), req("library.listPeople", {{"includeTransient", true}}),
                       req("library.listPeople", {{"includeTransient", "true"}}),
                       req("library.listPeople", {{"includeTransient", 1}})});
  // Named people come first, with bob ahead of Zed regardless of case. Automatic names follow by
  // number, so "Person 2" precedes "Person 10", which plain text order would reverse.
  const std::vector<std::string> shown = {"b", "z", "f4", "p2", "p10"};
  EXPECT_EQ(ids(replies[0]["items"], "id"), shown);
  // "人物 2" counts as an automatic name when f5 is hidden, but not when the list is sorted: it
  // lands after Zed and before "Person 1" instead of next to "Person 2".
  EXPECT_EQ(ids(replies[1]["items"], "id"), (std::vector<std::string>{"b", "z", "f5", "f4", "p2", "f3", "p10"}));
  EXPECT_EQ(ids(replies[2]["items"], "id"), shown);
  EXPECT_EQ(ids(replies[3]["items"], "id"), shown);

  // Looks a person up in the default list. A missing id yields JSON null, so the comparison that
  // follows fails with a readable message.
  auto item = [&](const std::string& id) {
    for (const auto& i : replies[0]["items"]) {
      if (i["id"] == id) return i;
    }
    return json();
  };
  EXPECT_EQ(item("b")["appearanceCount"], 2);
  EXPECT_EQ(item("p2"), json::parse(R"({"id": "p2", "displayName": "Person 2", "source": "manual",
      "appearanceCount": 0, "demo": false, "hasFaceEmbedding": false, "sourceKind": "manual"})"));
  EXPECT_EQ(item("z"), json::parse(R"({"id": "z", "displayName": "Zed", "source": "face-cluster",
      "appearanceCount": 0, "demo": false, "hasFaceEmbedding": false, "sourceKind": "face",
      "avatarAssetId": "V", "avatarTimeMs": 0})"));
  EXPECT_EQ(item("f4")["hasFaceEmbedding"], true);
  EXPECT_EQ(item("f4")["avatarFramePath"], "/k.jpg");
  EXPECT_EQ(item("f4")["avatarBox"], json({{"framePath", "/k.jpg"}}));

  // Named, the glimpse is listed as well.
  lib.conn.execute("UPDATE people SET display_name = 'Maria' WHERE id = 'f3'");
  // Only the name changed; the embeddings still span 1500 ms. Maria now sorts among the names,
  // between bob and Zed.
  EXPECT_EQ(ids(call1("library.listPeople", json::object())["items"], "id"),
            (std::vector<std::string>{"b", "f3", "z", "f4", "p2", "p10"}));
}

// Pat has two appearances in A and is listed twice, each with its own speaker and time. Quinn has
// three embeddings but one appearance in A, so embeddings set the flags without adding items.
TEST_F(PeopleMethods, ListPeopleForAssetGivesOneItemPerAppearance) {
  asset("A");
  asset("B");
  person("p", "Pat", "speaker");
  person("q", "Quinn", "face-cluster");
  appearance("p", "A", 9000, "spk-2");
  appearance("p", "A", 100, "spk-1");
  appearance("q", "A", 100);
  appearance("q", "B", 0);
  embedding("q", "A", 100);
  embedding("q", "B", 0);
  embedding("q", "B", 10);

  auto replies = call({req("library.listPeopleForAsset", {{"assetId", "A"}}),
                       req("library.listPeopleForAsset", {{"assetId", "none"}}),
                       req("library.listPeopleForAsset", json::object())});
  // Items run by time, and at the shared time of 100 Pat comes before Quinn. An unknown asset
  // gives an empty list, whereas a missing assetId is an error.
  EXPECT_EQ(replies[0], json::parse(R"({"demo": false, "items": [
      {"personId": "p", "displayName": "Pat", "source": "speaker", "speakerId": "spk-1", "timeMs": 100,
       "hasEmbedding": false, "hasFaceEmbedding": false, "sourceKind": "voice"},
      {"personId": "q", "displayName": "Quinn", "source": "face-cluster", "speakerId": null, "timeMs": 100,
       "hasEmbedding": true, "hasFaceEmbedding": true, "sourceKind": "face"},
      {"personId": "p", "displayName": "Pat", "source": "speaker", "speakerId": "spk-2", "timeMs": 9000,
       "hasEmbedding": false, "hasFaceEmbedding": false, "sourceKind": "voice"}]})"));
  EXPECT_EQ(replies[1], json::parse(R"({"demo": false, "items": []})"));
  EXPECT_EQ(replies[2], json({{"error", "assetId required"}}));
}

// A clip reaches 1000 ms to each side of a sighting, and clips of one asset that lie close
// together are joined. Images are listed among the assets but give no clips.
TEST_F(PeopleMethods, PersonMediaCutsClipsAroundSightingsWithTheirWords) {
  asset("a1");
  asset("a2");
  asset("a3");
  asset("pic", "image");
  segment("a1", 8000, 9500, "before");
  segment("a1", 12000, 12500, "middle", "speech");
  segment("a1", 13500, 15000, "after");
  // Lies wholly inside the clip from 9000 to 14000, so only its kind keeps it out of the text. The
  // "speech" segment above is taken along with the utterances.
  segment("a1", 11000, 12000, "a note", "note");
  segment("a1", 20000, 21000, "outside");
  person("p", "Pat");
  // Inserted later time first, so the sightings have to be sorted before neighbours can be joined.
  // 10000 and 13000 become 9000-11000 and 12000-14000; the gap of 1000 is closed, giving
  // 9000-14000.
  appearance("p", "a1", 13000, "spk-2");
  appearance("p", "a1", 10000, "spk-1");
  // Here the windows are 9000-11000 and 15000-17000. A gap of 4000 is too wide, so a2 keeps two
  // clips.
  appearance("p", "a2", 10000, "spk-1");
  appearance("p", "a2", 16000, "spk-2");
  // 500 minus 1000 would be negative, so the clip starts at 0 and ends at 1500.
  appearance("p", "a3", 500);
  appearance("p", "pic", 0);
  lib.conn.exec("PRAGMA foreign_keys = OFF");
  appearance("p", "gone", 0);

  auto reply = call1("library.personMedia", {{"personId", "p"}});
  EXPECT_EQ(reply["personId"], "p");
  EXPECT_EQ(ids(reply["assets"], "id"), (std::vector<std::string>{"a1", "a2", "a3", "pic"}));
  // Words come from segments that overlap a clip, not just those inside it: "before" ends at 9500
  // and "after" starts at 13500, and both are included in full. The sighting in "gone" appears in
  // neither list.
  EXPECT_EQ(reply["clips"], json::parse(R"([
      {"assetId": "a1", "fileName": "a1.media", "startMs": 9000, "endMs": 14000, "text": "before middle after"},
      {"assetId": "a2", "fileName": "a2.media", "startMs": 9000, "endMs": 11000, "text": ""},
      {"assetId": "a2", "fileName": "a2.media", "startMs": 15000, "endMs": 17000, "text": ""},
      {"assetId": "a3", "fileName": "a3.media", "startMs": 0, "endMs": 1500, "text": ""}])"));

  auto replies = call({req("library.personMedia", {{"personId", "nobody"}}), req("library.personMedia", json::object())});
  EXPECT_EQ(replies[0], json::parse(R"({"personId": "nobody", "assets": [], "clips": []})"));
  EXPECT_EQ(replies[1], json({{"error", "personId required"}}));
}

// Adding or subtracting the 1000 ms margin at either end of the 64-bit range would overflow. The
// distance between these two clips doesn't fit in 64 bits either, so a wrapped difference could
// make them look close enough to join.
TEST_F(PeopleMethods, PersonMediaTimesNearTheLimitsDoNotWrap) {
  asset("a1");
  person("p", "Pat");
  appearance("p", "a1", std::numeric_limits<std::int64_t>::max(), "spk-1");
  appearance("p", "a1", std::numeric_limits<std::int64_t>::min(), "spk-2");
  auto clips = call1("library.personMedia", {{"personId", "p"}})["clips"];
  // Stops the test here on a wrong count, since the lines below index both clips.
  ASSERT_EQ(clips.size(), 2u) << clips;
  EXPECT_EQ(clips[0]["startMs"], 0);
  EXPECT_EQ(clips[0]["endMs"], std::numeric_limits<std::int64_t>::min() + 1000);
  EXPECT_EQ(clips[1]["startMs"], std::numeric_limits<std::int64_t>::max() - 1000);
  EXPECT_EQ(clips[1]["endMs"], std::numeric_limits<std::int64_t>::max());
}

// People are ranked by how many of the requested assets they appear in, and ties go by person id.
// Pat's id sorts last, so leading the list can only come from being in two assets.
TEST_F(PeopleMethods, PeopleInAssetsListsTheMostWidelySeenFirst) {
  asset("A");
  asset("B");
  person("person-z", "Pat");
  person("person-a", "Quinn", "speaker");
  person("person-s", "Speaker 2", "speaker");
  person("person-f", "Person 1", "face-cluster");
  person("person-m", "person 9");
  appearance("person-z", "A", 0);
  appearance("person-z", "B", 0);
  // A second sighting in B; it must not list B twice or raise Pat's count.
  appearance("person-z", "B", 50, "spk-1");
  appearance("person-a", "B", 0);
  appearance("person-s", "A", 0);
  appearance("person-f", "B", 0);
  appearance("person-m", "A", 0);

  // Entries that aren't strings are skipped and repeated ids count once, so the first request
  // amounts to A and B. The other three contain no usable id.
  auto replies = call({req("library.peopleInAssets", {{"assetIds", {"A", 7, "B", "A"}}}),
                       req("library.peopleInAssets", json::object()),
                       req("library.peopleInAssets", {{"assetIds", {1, 2}}}),
                       req("library.peopleInAssets", {{"assetIds", "A"}})});
  // "Speaker 2" and "person 9" are left out for their automatic names, the latter despite its
  // lower case and manual source. "Person 1" stays because it comes from a face cluster.
  EXPECT_EQ(replies[0], json::parse(R"({"items": [
      {"personId": "person-z", "displayName": "Pat", "assetIds": ["A", "B"]},
      {"personId": "person-a", "displayName": "Quinn", "assetIds": ["B"]},
      {"personId": "person-f", "displayName": "Person 1", "assetIds": ["B"]}]})"));
  for (std::size_t i = 1; i < replies.size(); ++i) EXPECT_EQ(replies[i], json::parse(R"({"items": []})")) << i;

  lib.conn.execute("UPDATE people SET display_name = 'Sam' WHERE id = 'person-s'");
  // Once renamed, person-s is listed. Both people are in one asset, and Sam precedes Pat because
  // "person-s" sorts before "person-z"; by name it would be the other way round.
  EXPECT_EQ(ids(call1("library.peopleInAssets", {{"assetIds", {"A"}}})["items"], "personId"),
            (std::vector<std::string>{"person-s", "person-z"}));
}

// Reuses the seeding helpers for search.people, where a hit is a time span of one person in one
// asset, possibly covering several sightings.
class PeopleSearch : public PeopleMethods {
 protected:
  json search(json params, Env env = {}) { return call1("search.people", std::move(params), std::move(env)); }
  // "startMs-endMs xN" of each hit.
  static std::vector<std::string> spans(const json& reply) {
    std::vector<std::string> out;
    for (const auto& hit : reply["items"]) {
      out.push_back(hit["assetId"].get<std::string>() + " " + std::to_string(hit["startMs"].get<std::int64_t>()) + "-" +
                    std::to_string(hit["endMs"].get<std::int64_t>()) + " x" +
                    std::to_string(hit["sightings"].get<std::int64_t>()));
    }
    return out;
  }
};

// With keyframes, a sighting takes on the extent of its shot. Without them it covers the 2000 ms
// from its own time onwards.
TEST_F(PeopleSearch, SightingsWidenToShotsAndMergeWhenClose) {
  asset("V", "video", 5000);
  // Shot 0 runs from 0 to 3000, halfway between its last keyframe at 2000 and the next shot's
  // first at 4000. Shot 1 runs from 3000 to 7000; the asset's duration of 5000 doesn't cut it
  // short.
  for (auto [shot, time] : {std::pair{0, 0}, {0, 2000}, {1, 4000}, {1, 6000}}) keyframe("V", shot, time);
  asset("N");  // no keyframes
  person("p", "Alice Smith");
  appearance("p", "V", 500, "spk-1");
  appearance("p", "V", 2500, "spk-2");
  // The windows are 0-2000, 2400-4400, 7000-9000 and 9600-11600. The gap of 400 is bridged, the
  // gap of 600 is not, hence three hits from four sightings.
  appearance("p", "N", 0, "spk-1");
  appearance("p", "N", 2400, "spk-2");
  appearance("p", "N", 7000, "spk-3");
  appearance("p", "N", 9600, "spk-4");

  // Surrounding blanks are ignored for matching, but the reply echoes the query exactly as it was
  // sent.
  auto reply = search({{"query", " alice "}});
  EXPECT_EQ(reply["query"], " alice ");
  EXPECT_EQ(spans(reply), (std::vector<std::string>{"N 0-4400 x2", "N 7000-9000 x1", "N 9600-11600 x1", "V 0-3000 x2"}));
  EXPECT_EQ(reply["items"][3], json::parse(R"({"kind": "person", "personId": "p", "assetId": "V", "segmentId": null,
      "startMs": 0, "endMs": 3000, "sightings": 2, "snippet": "Person · Alice Smith", "fileName": "V.media",
      "contentType": "People"})"));

  // Appearances in neighbouring shots merge too, since the shots tile the time line.
  appearance("p", "V", 4500, "spk-3");
  EXPECT_EQ(spans(search({{"query", "SMITH"}})).back(), "V 0-7000 x3");
}

TEST_F(PeopleSearch, LimitsBlanksAndTheQueryMode) {
  asset("N");
  person("p", "Alice");
  // Sightings 10 seconds apart with windows of 2 seconds never merge, so there are 120 separate
  // hits, more than any limit lets through.
  for (int i = 0; i < 120; ++i) appearance("p", "N", i * 10000, "spk-" + std::to_string(i));
  // Whole numbers from 0 up are brought into the range 1 to 100. Negative numbers, strings,
  // fractions and an absent limit fall back to 30.
  const struct {
    json limit;
    std::size_t hits;
  } cases[] = {{0, 1}, {500, 100}, {7, 7}, {-3, 30}, {"9", 30}, {2.5, 30}, {nullptr, 30}};
  std::vector<json> requests;
  for (const auto& c : cases) {
    json params = {{"query", "ali"}};
    // The null case stands for leaving the parameter out, not for sending null.
    if (!c.limit.is_null()) params["limit"] = c.limit;
    requests.push_back(req("search.people", params));
  }
  auto limited = call(requests);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(limited[i]["items"].size(), cases[i].hits) << cases[i].limit;
  }
  // A query of nothing but blanks is accepted and finds nothing; only a missing query is an error.
  EXPECT_EQ(search({{"query", " \n\t "}}), json::parse(R"({"query": " \n\t ", "items": []})"));
  EXPECT_EQ(search({{"query", "zzz"}}), json::parse(R"({"query": "zzz", "items": []})"));
  EXPECT_EQ(search(json::object()), json({{"error", "query required"}}));

  auto replies = call({req("search.people", {{"query", "Ali"}, {"limit", 3}}),
                       req("search.query", {{"query", "Ali"}, {"limit", 3}, {"mode", "people"}}),
                       req("search.query", {{"mode", "people"}})});
  // search.query in people mode must give the same reply as search.people, limit and echoed query
  // included.
  EXPECT_EQ(replies[1], replies[0]);
  EXPECT_EQ(replies[1]["items"].size(), 3u);
  EXPECT_EQ(replies[2], json({{"error", "query required"}}));
}

// Matching follows SQLite's LIKE: only ASCII letters ignore case, so "ÉMILE ZOLA" is found but
// "émile" is not. Wildcards in the query stay active: "e_d" matches the "end" in Wendy, and "%"
// matches everyone.
TEST_F(PeopleSearch, NamesAreFoundAsTheDatabaseFoldsThem) {
  asset("N");
  person("e", "Émile Zola");
  person("w", "50% Wendy");
  // Both people are seen in the same asset at the same time, yet "%" gives two hits: sightings
  // merge within one person, never across people.
  appearance("e", "N", 0);
  appearance("w", "N", 0);
  const struct {
    std::string query;
    std::vector<std::string> people;
  } cases[] = {
      {"Émile", {"e"}},  {"ÉMILE ZOLA", {"e"}}, {"émile", {}}, {"zola", {"e"}},
      {"50%", {"w"}},    {"e_d", {"w"}},         {"%", {"w", "e"}},
  };
  std::vector<json> requests;
  for (const auto& c : cases) requests.push_back(req("search.people", {{"query", c.query}}));
  auto replies = call(requests);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(ids(replies[i]["items"], "personId"), cases[i].people) << cases[i].query;
  }
}

TEST_F(PeopleSearch, RemovedAssetsStillGiveHitsAndDemoSpeakersAreFound) {
  lib.conn.exec("PRAGMA foreign_keys = OFF");
  person("p", "Alice");
  appearance("p", "gone", 100);
  auto hit = search({{"query", "alice"}})["items"].at(0);
  // The missing file name is an empty string here, whereas library.getPerson reports null for the
  // same situation.
  EXPECT_EQ(hit["fileName"], "");
  EXPECT_EQ(hit["startMs"], 100);
  EXPECT_EQ(hit["endMs"], 2100);

  asset("A");
  speaker("A", "spk-1", "Speaker 1");
  // Has to run before the demo search. That one stores the seeded person, who would then be found
  // without the setting too.
  EXPECT_TRUE(search({{"query", "speaker"}})["items"].empty());
  EXPECT_EQ(ids(search({{"query", "speaker"}}, {{"ORVIX_PEOPLE_DEMO", "1"}})["items"], "personId"),
            (std::vector<std::string>{"person-demo-spk-1"}));
}

// The windows would end past the 64-bit maximum, so their ends stop there. A wrapped, negative end
// would also break the test for closeness that joins these two sightings into one hit.
TEST_F(PeopleSearch, SightingTimesNearTheLimitsSaturate) {
  asset("N");
  person("p", "Alice");
  appearance("p", "N", std::numeric_limits<std::int64_t>::max() - 100, "spk-1");
  appearance("p", "N", std::numeric_limits<std::int64_t>::max(), "spk-2");
  auto items = search({{"query", "alice"}})["items"];
  ASSERT_EQ(items.size(), 1u) << items;
  EXPECT_EQ(items[0]["endMs"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(items[0]["sightings"], 2);
}

// In server mode the people list runs on a read-only connection; with demo
// mode on its seeding must write, so the call is run again on the write
// connection and answers with the seeded people.
TEST_F(PeopleMethods, DemoListOnTheReadLaneSeedsThroughTheWriteConnection) {
  asset("A");
  speaker("A", "spk-1", "Speaker 1");
  // The executor runs inside the test process, so the setting goes into this process's environment
  // instead of being handed over as an Env with the requests.
  testing::EnvGuard demo_mode("ORVIX_PEOPLE_DEMO", "1");
  const std::string db_path = lib.data + "/library.db";
  // Two routes to the same database file: a writing connection and a pool of readers. The executor
  // gets both, so a call begun on the read lane can be repeated on the writer.
  auto write = std::make_shared<WriteConnection>(db::open(db_path));
  auto pool = std::make_shared<db_pool::ReadPool>(db_path, 1);
  serve::LaneExecutor lanes(lib.data, db_path, write, pool, {});
  testing::CaptureStderr quiet;
  // The executor takes and returns raw JSON text, so the full envelope is built here and the
  // answer is read under "result", without the unwrapping that call does.
  auto reply = json::parse(lanes.run_on_lane(
      json{{"id", 1}, {"method", "library.listPeople"}, {"params", json::object()}}.dump(), rpc::Lane::read));
  EXPECT_EQ(reply["result"]["demo"], true) << reply;
  EXPECT_EQ(ids(reply["result"]["items"], "id"), (std::vector<std::string>{"person-demo-spk-1"})) << reply;
  // The single-person read goes on without the seeding where it cannot write.
  auto person = json::parse(lanes.run_on_lane(
      json{{"id", 2}, {"method", "library.getPerson"}, {"params", {{"personId", "person-demo-spk-1"}}}}.dump(),
      rpc::Lane::read));
  // Depends on the list call above, which stored this person. The display name is the label of the
  // speaker row.
  EXPECT_EQ(person["result"]["person"]["displayName"], "Speaker 1") << person;
}

}  // namespace people_methods_test
}  // namespace orvix
