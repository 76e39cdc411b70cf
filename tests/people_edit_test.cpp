// Renaming, merging and deleting people, and the library-wide speaker
// rename, through the real engine over stdio on a library seeded with
// SQLite; the events each run published are read from its standard error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "library_fixture.hpp"
#include "util.hpp"

namespace orvix {
namespace people_edit_test {

using json = nlohmann::json;

// Drives people edits end to end: a test seeds rows through the fixture's database connection,
// sends a batch of requests to one engine process, then checks both the replies and the rows left
// behind. Requests in a batch share the same library, so a later one sees what an earlier one
// changed, and the row checks see only the state after the last. This helper makes a request
// without its envelope; call() adds the version and id.
json req(const std::string& method, json params) { return json{{"method", method}, {"params", std::move(params)}}; }

// Each test gets its own library, since the fixture is built anew for every test. Seeding has to
// come before call(), which runs the engine to its end; the query helpers below then read the same
// database directly.
class PeopleEdits : public ::testing::Test {
 protected:
  // Each request's result, or {"error": message}; the published events are
  // "libraryChanged" events are kept in `events`.
  std::vector<json> call(const std::vector<json>& requests) {
    std::string input;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      json request = requests[i];
      request["jsonrpc"] = "2.0";
      // The id is the request's position in the batch, which lets a reply find its slot again.
      request["id"] = i;
      input += request.dump() + "\n";
    }
    auto out = testing::run_engine({}, input, {{"ORVIX_DATA_DIR", lib.data}, {"ORVIX_PIPELINE_WORKER", "off"}});
    EXPECT_TRUE(out.success()) << out.status_text() << out.err;
    // A slot stays null if no reply carries its id, so a lost reply shows up as a failed
    // comparison in the test.
    std::vector<json> results(requests.size());
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      auto reply = json::parse(line);
      // Placed by id and not by arrival, so replies may come in any order; at() throws on an id
      // outside the batch. An error is cut down to its message, which lets tests compare it with a
      // short literal.
      results.at(reply["id"].get<std::size_t>()) =
          reply.contains("error") ? json{{"error", reply["error"]["message"]}} : reply["result"];
    }
    // Holds the events of the latest run only; a second call() in a test would drop those of the
    // first.
    events.clear();
    std::istringstream err(out.err);
    const std::string prefix = "ORVIX_NOTIFY ";
    for (std::string line; std::getline(err, line);) {
      // Standard error also carries ordinary log lines, which are not JSON and must be skipped
      // before parsing.
      if (!line.starts_with(prefix)) continue;
      auto event = json::parse(line.substr(prefix.size()));
      if (event["event"] == "libraryChanged") events.push_back(std::move(event));
    }
    return results;
  }
  json call1(const std::string& method, json params) { return call({req(method, std::move(params))}).at(0); }

  void asset(const std::string& id) { lib.add_asset(id, id + ".m4a", false); }
  // The creation time is a fixed past date, so a test can tell a row that was kept or re-keyed
  // from one made during the run.
  void person(const std::string& id, const std::string& name, const std::string& source = "speaker") {
    lib.conn.execute("INSERT INTO people (id, display_name, source, created_at) VALUES (?1, ?2, ?3, '2026-01-01')", id,
                     name, source);
  }
  // The person must exist already, as this is an update. The box is the same for everyone, so only
  // the asset and time show whose avatar a person ended up with.
  void avatar(const std::string& id, const std::string& asset_id, std::int64_t time) {
    lib.conn.execute("UPDATE people SET avatar_asset_id = ?1, avatar_time_ms = ?2, avatar_box_json = '{\"x\":1}' "
                     "WHERE id = ?3",
                     asset_id, time, id);
  }
  // The row id is random because tests name an appearance by person, asset, speaker and time. Pass
  // std::nullopt as the speaker for one seen by face only; appearances_of shows it as "-".
  void appearance(const std::string& person_id, const std::string& asset_id, std::optional<std::string> speaker,
                  std::int64_t time) {
    lib.conn.execute(
        "INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, time_ms, created_at) "
        "VALUES (lower(hex(randomblob(16))), ?1, ?2, ?3, ?4, datetime('now'))",
        person_id, asset_id, speaker, time);
  }
  void speaker(const std::string& asset_id, const std::string& id, const std::string& label) {
    lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES (?1, ?2, ?3)", id, asset_id, label);
  }
  // The id is built from asset and start, for example "A-7000", so two segments of one asset need
  // different starts. Each lasts one second.
  void segment(const std::string& asset_id, const std::string& speaker_id, std::int64_t start) {
    lib.conn.execute(
        "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, speaker_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4, 'utterance', 'words', ?5, datetime('now'))",
        asset_id + "-" + std::to_string(start), asset_id, start, start + 1000, speaker_id);
  }
  // A voice sample (its file too), a face embedding and a memory event of
  // the person, each with an id made from `tag`.
  void belongings(const std::string& person_id, const std::string& asset_id, const std::string& tag) {
    // The clip is a real file whose path goes into the sample row, so a test can check what
    // happens to the file apart from the row.
    auto file = lib.data + "/person-clips/" + tag + ".wav";
    std::filesystem::create_directories(lib.data + "/person-clips");
    testing::write_text(file, "clip");
    lib.conn.execute(
        "INSERT INTO person_samples (id, person_id, kind, path, dim, vector, model_id, created_at) "
        "VALUES (?1, ?2, 'voice', ?3, 1, X'0000803f', 'm', datetime('now'))",
        "sample-" + tag, person_id, file);
    lib.conn.execute(
        "INSERT INTO person_embeddings (id, person_id, asset_id, time_ms, dim, vector, model_id, created_at) "
        "VALUES (?1, ?2, ?3, 0, 1, X'0000803f', 'm', datetime('now'))",
        "embedding-" + tag, person_id, asset_id);
    lib.conn.execute(
        "INSERT INTO memory_events (id, asset_id, start_ms, end_ms, kind, title, person_id, created_at, updated_at) "
        "VALUES (?1, ?2, 0, 1, 'fact', 't', ?3, datetime('now'), datetime('now'))",
        "event-" + tag, asset_id, person_id);
  }
  // Who the belongings made with `tag` name now: sample, embedding, event.
  std::vector<std::string> owners_of(const std::string& tag) {
    return {lib.text("SELECT person_id FROM person_samples WHERE id = ?1", "sample-" + tag),
            lib.text("SELECT person_id FROM person_embeddings WHERE id = ?1", "embedding-" + tag),
            lib.text("SELECT person_id FROM memory_events WHERE id = ?1", "event-" + tag)};
  }
  // "asset/speaker@time" of each appearance of the person, sorted.
  std::vector<std::string> appearances_of(const std::string& person_id) {
    auto stmt = lib.conn.prepare(
        "SELECT asset_id || '/' || COALESCE(speaker_id, '-') || '@' || time_ms FROM person_appearances "
        "WHERE person_id = ?1 ORDER BY 1");
    stmt.bind(1, person_id);
    std::vector<std::string> out;
    while (stmt.step()) out.push_back(stmt.column_text(0));
    return out;
  }
  std::vector<std::string> people_ids() {
    auto stmt = lib.conn.prepare("SELECT id FROM people ORDER BY id");
    std::vector<std::string> out;
    while (stmt.step()) out.push_back(stmt.column_text(0));
    return out;
  }
  // Needs both ids, because different assets can use the same speaker id.
  std::string label_of(const std::string& asset_id, const std::string& speaker_id) {
    return lib.conn.query_text("SELECT label FROM asset_speakers WHERE asset_id = ?1 AND id = ?2", asset_id, speaker_id)
        .value_or("<null>");
  }
  // The first argument is pasted into the SQL, so it can be an expression such as "avatar_asset_id
  // || avatar_time_ms" as well as a column name; the person id is bound. A missing person gives
  // "<null>".
  std::string column(const std::string& column, const std::string& person_id) {
    return lib.text("SELECT " + column + " FROM people WHERE id = ?1", person_id);
  }

  testing::Library lib;
  std::vector<json> events;
};

using Strings = std::vector<std::string>;

TEST_F(PeopleEdits, RenamingASpeakerPersonMovesItAndAllItHoldsToTheName) {
  asset("A");
  asset("B");
  speaker("A", "spk-1", "Speaker 1");
  speaker("B", "spk-3", "Speaker 3");
  person("person-spk-A-spk-1", "Speaker 1");
  appearance("person-spk-A-spk-1", "A", "spk-1", 500);
  // The same person speaks in B under another speaker id, so the rename has to follow appearances
  // and not just the asset named in the person's id.
  appearance("person-spk-A-spk-1", "B", "spk-3", 70);
  belongings("person-spk-A-spk-1", "A", "old");

  auto r = call({req("library.renamePerson", {{"personId", "person-spk-A-spk-1"}, {"label", " Alice "}}),
                 req("library.getPerson", {{"personId", "person-spk-A-spk-1"}})});
  EXPECT_EQ(r[0]["updated"], true);
  // The new id comes from the trimmed name in lower case: " Alice " gives "person-named-alice",
  // while the display name keeps its capital.
  EXPECT_EQ(r[0]["personId"], "person-named-alice");
  EXPECT_EQ(r[0]["displayName"], "Alice");
  // One for spk-1 in A and one for spk-3 in B.
  EXPECT_EQ(r[0]["speakersUpdated"], 2);
  EXPECT_EQ(r[0]["person"]["id"], "person-named-alice");
  EXPECT_EQ(r[0]["person"]["displayName"], "Alice");
  EXPECT_EQ(r[0]["person"]["source"], "speaker");
  EXPECT_EQ(r[0]["person"]["appearances"].size(), 2u);
  EXPECT_EQ(r[1], json::parse(R"({"person": null})"));

  EXPECT_EQ(label_of("A", "spk-1"), "Alice");
  EXPECT_EQ(label_of("B", "spk-3"), "Alice");
  EXPECT_EQ(people_ids(), Strings{"person-named-alice"});
  EXPECT_EQ(appearances_of("person-named-alice"), (Strings{"A/spk-1@500", "B/spk-3@70"}));
  EXPECT_EQ(owners_of("old"), Strings(3, "person-named-alice"));
}

TEST_F(PeopleEdits, RenamingKeepsAutomaticIdsAndFaceSourcesAndJoinsAnExistingName) {
  struct Case {
    std::string id, source, label, target, target_source;
  };
  // Covers the choice of target id and source. "Speaker 4" still looks automatic, so the person
  // keeps its id; a real name moves it to person-named-<name>. A manual person becomes a speaker
  // one, while a face cluster keeps its source.
  const std::vector<Case> cases = {
      {"person-spk-A-spk-1", "speaker", " Speaker 4 ", "person-spk-A-spk-1", "speaker"},
      {"m1", "manual", "Bob", "person-named-bob", "speaker"},
      {"f1", "face-cluster", "Carol", "person-named-carol", "face-cluster"},
      // An existing Dana takes the name as written and becomes a voice person.
      {"d2", "speaker", "dana", "person-named-dana", "speaker"},
  };
  asset("A");
  // Already sits on the id that "dana" leads to, so the last case is a join and not a plain move.
  person("person-named-dana", "Dana", "manual");
  appearance("person-named-dana", "A", std::nullopt, 5);
  for (const auto& c : cases) {
    person(c.id, "old " + c.id, c.source);
    // Each case has its own speaker in the shared asset, so one rename cannot alter the label
    // another case checks.
    speaker("A", "spk-" + c.id, "Speaker 9");
    appearance(c.id, "A", "spk-" + c.id, 10);
  }
  std::vector<json> requests;
  for (const auto& c : cases) requests.push_back(req("library.renamePerson", {{"personId", c.id}, {"label", c.label}}));
  auto r = call(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.id);
    const std::string trimmed(util::trim(c.label));
    EXPECT_EQ(r[i]["personId"], c.target);
    EXPECT_EQ(r[i]["displayName"], trimmed);
    EXPECT_EQ(r[i]["speakersUpdated"], 1);
    EXPECT_EQ(label_of("A", "spk-" + c.id), trimmed);
    EXPECT_EQ(column("display_name", c.target), trimmed);
    EXPECT_EQ(column("source", c.target), c.target_source);
    EXPECT_EQ(r[i]["person"]["source"], c.target_source);
    // In the automatic case target and id are the same row, which must still be there.
    if (c.target != c.id) {
      EXPECT_EQ(column("id", c.id), "<null>");
    }
  }
  // Dana's own appearance at 5 stays beside the one that came with d2, so the join adds and does
  // not replace.
  EXPECT_EQ(appearances_of("person-named-dana"), (Strings{"A/-@5", "A/spk-d2@10"}));
}

TEST_F(PeopleEdits, RenamePersonRejectsBlankLabelsAndUnknownPeople) {
  person("p", "Pat");
  // A label made of a space, a tab and a full-width space (U+3000) is blank after trimming, and a
  // number in place of text counts as no label at all.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"personId", "p"}, {"label", " \t\u3000"}}, "label required"},
      {{{"personId", "p"}, {"label", 3}}, "label required"},
      {{{"personId", "p"}}, "label required"},
      {{{"label", "Bob"}}, "personId required"},
      {{{"personId", "nobody"}, {"label", "Bob"}}, "person not found: nobody"},
  };
  std::vector<json> requests;
  for (const auto& [params, _] : cases) requests.push_back(req("library.renamePerson", params));
  auto r = call(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(r[i], json({{"error", cases[i].second}})) << i;
  // Three of the rejected requests named this person, so the unchanged name shows that they were
  // refused before anything was written.
  EXPECT_EQ(column("display_name", "p"), "Pat");
}

TEST_F(PeopleEdits, RenameSpeakerNamesThePersonBehindTheVoice) {
  asset("A");
  speaker("A", "spk-1", "Speaker 1");
  speaker("A", "spk-2", "Speaker 2");
  // The later segment is inserted first, so finding the speaker's first words must go by start
  // time and not by row order.
  segment("A", "spk-2", 7000);
  segment("A", "spk-2", 3000);
  segment("A", "spk-1", 0);
  person("person-spk-A-spk-1", "Speaker 1");
  appearance("person-spk-A-spk-1", "A", "spk-1", 0);

  // The first two requests leave libraryWide out and the third gives it as text; all three are
  // handled library-wide, which is why the empty label is refused here although the one-asset form
  // accepts it.
  auto r = call({
      req("library.renameSpeaker", {{"assetId", "A"}, {"speakerId", "spk-2"}, {"label", ""}}),
      req("library.renameSpeaker", {{"assetId", "A"}, {"speakerId", "spk-9"}, {"label", "Zed"}}),
      req("library.renameSpeaker", {{"assetId", "A"}, {"speakerId", "spk-2"}, {"label", " Bob "}, {"libraryWide", "no"}}),
      req("library.renameSpeaker", {{"assetId", "A"}, {"speakerId", "spk-1"}, {"label", "Alice"}, {"libraryWide", true}}),
      req("library.renameSpeaker", {{"speakerId", "spk-1"}, {"label", "x"}}),
      req("library.renameSpeaker", {{"assetId", "A"}, {"label", "x"}}),
  });
  EXPECT_EQ(r[0], json({{"error", "label required"}}));
  // An unknown speaker is not an error: the reply says nothing changed and still carries the
  // asset's two speakers and three segments.
  EXPECT_EQ(r[1]["updated"], false);
  EXPECT_EQ(r[1]["speakersUpdated"], 0);
  EXPECT_EQ(r[1]["items"].size(), 2u);
  EXPECT_EQ(r[1]["segments"].size(), 3u);

  // No person was linked to spk-2: one is made and linked at its first words.
  EXPECT_EQ(r[2]["personId"], "person-named-bob");
  EXPECT_EQ(r[2]["displayName"], "Bob");
  EXPECT_EQ(r[2]["person"]["displayName"], "Bob");
  // spk-2 speaks at 3000 and 7000, so the new link is placed at 3000.
  EXPECT_EQ(appearances_of("person-named-bob"), Strings{"A/spk-2@3000"});
  EXPECT_EQ(r[2]["items"][1], json::parse(R"({"id": "spk-2", "label": "Bob"})"));
  // Segments come back by start time, 0, 3000 and 7000, so index 1 is the first one of spk-2.
  EXPECT_EQ(r[2]["segments"][1]["speakerLabel"], "Bob");

  // The person already behind spk-1 takes the name.
  EXPECT_EQ(r[3]["personId"], "person-named-alice");
  EXPECT_EQ(r[3]["items"][0], json::parse(R"({"id": "spk-1", "label": "Alice"})"));
  // The automatic person was moved to the new id and not copied, so its old id is gone.
  EXPECT_EQ(column("id", "person-spk-A-spk-1"), "<null>");
  EXPECT_EQ(appearances_of("person-named-alice"), Strings{"A/spk-1@0"});

  EXPECT_EQ(r[4], json({{"error", "assetId required"}}));
  EXPECT_EQ(r[5], json({{"error", "speakerId required"}}));
}

TEST_F(PeopleEdits, RenameSpeakerOfOneAssetStoresTheLabelAsGiven) {
  asset("A");
  asset("B");
  speaker("A", "spk-2", "Speaker 2");
  // The same speaker id in another asset, there to show that the rename stops at asset A.
  speaker("B", "spk-2", "Speaker 2");
  person("person-spk-A-spk-2", "Speaker 2");
  appearance("person-spk-A-spk-2", "A", "spk-2", 0);

  // libraryWide has to be the boolean false to get this form; leaving it out gives the
  // library-wide rename, with its checks on the label.
  auto r = call({req("library.renameSpeaker", {{"assetId", "A"}, {"speakerId", "spk-2"}, {"label", ""},
                                               {"libraryWide", false}}),
                 req("library.renameSpeaker", {{"assetId", "A"}, {"speakerId", "spk-7"}, {"label", "x"},
                                               {"libraryWide", false}})});
  EXPECT_EQ(r[0]["updated"], true);
  EXPECT_TRUE(r[0]["items"].is_array());
  EXPECT_TRUE(r[0]["segments"].is_array());
  // This form reports no person, even though the person behind the voice has its display name
  // changed below.
  EXPECT_FALSE(r[0].contains("personId"));
  EXPECT_EQ(label_of("A", "spk-2"), "");
  EXPECT_EQ(label_of("B", "spk-2"), "Speaker 2");
  // The person takes the label too, here the empty one, but keeps its automatic id.
  EXPECT_EQ(column("display_name", "person-spk-A-spk-2"), "");
  EXPECT_EQ(r[1]["updated"], false);
  EXPECT_TRUE(r[1].contains("items") && r[1].contains("segments"));
}

TEST_F(PeopleEdits, MergeMovesEverythingOntoTheTarget) {
  asset("A");
  asset("B");
  person("T", "Tess", "manual");
  appearance("T", "A", "spk-1", 100);
  person("person-spk-A-spk-1", "Speaker 1");
  // Clashes with the target's own appearance, which has the same asset and speaker but time 100.
  appearance("person-spk-A-spk-1", "A", "spk-1", 900);
  appearance("person-spk-A-spk-1", "B", std::nullopt, 50);
  avatar("person-spk-A-spk-1", "B", 50);
  belongings("person-spk-A-spk-1", "A", "from");

  // Merging a person into itself comes first: it must move nothing and leave T in place for the
  // real merge after it.
  auto r = call({req("library.mergePeople", {{"intoPersonId", "T"}, {"fromPersonId", "T"}}),
                 req("library.mergePeople", {{"intoPersonId", "T"}, {"fromPersonId", "person-spk-A-spk-1"}})});
  EXPECT_EQ(r[0]["reassignedAppearances"], 0);
  EXPECT_EQ(r[1]["intoPersonId"], "T");
  EXPECT_EQ(r[1]["fromPersonId"], "person-spk-A-spk-1");
  // Both of the source's appearances count, including the one that clashes with a row the target
  // already had.
  EXPECT_EQ(r[1]["reassignedAppearances"], 2);
  ASSERT_EQ(r[1]["items"].size(), 1u);
  EXPECT_EQ(r[1]["items"][0]["id"], "T");
  EXPECT_EQ(r[1]["items"][0]["avatarAssetId"], "B");

  EXPECT_EQ(people_ids(), Strings{"T"});
  // For A/spk-1 the source's row at 900 takes the place of the target's at 100, leaving one row
  // for that speaker instead of two.
  EXPECT_EQ(appearances_of("T"), (Strings{"A/spk-1@900", "B/-@50"}));
  EXPECT_EQ(owners_of("from"), Strings(3, "T"));
  // The target's own name and source win; only what the person holds is moved.
  EXPECT_EQ(column("display_name", "T"), "Tess");
  EXPECT_EQ(column("source", "T"), "manual");
}

TEST_F(PeopleEdits, TheAvatarMovesOnlyToATargetWithoutOne) {
  asset("A");
  asset("B");
  person("with", "With");
  avatar("with", "A", 1);
  person("without", "Without");
  person("from1", "F1");
  avatar("from1", "B", 2);
  person("from2", "F2");
  avatar("from2", "B", 3);
  call({req("library.mergePeople", {{"intoPersonId", "with"}, {"fromPersonId", "from1"}}),
        req("library.mergePeople", {{"intoPersonId", "without"}, {"fromPersonId", "from2"}})});
  // "A1" is asset A at time 1, the avatar the target had before; that of from1 (B at 2) is
  // dropped.
  EXPECT_EQ(column("avatar_asset_id || avatar_time_ms", "with"), "A1");
  // Asset, time and box move together, as a box belongs to one frame. Joining with || gives null
  // if any part is null, so a half-moved avatar would fail here.
  EXPECT_EQ(column("avatar_asset_id || avatar_time_ms || avatar_box_json", "without"), "B3{\"x\":1}");
}

TEST_F(PeopleEdits, MergeIntoAMissingIdReKeysThePerson) {
  asset("A");
  person("old", "Olga", "face-cluster");
  avatar("old", "A", 40);
  appearance("old", "A", std::nullopt, 40);
  belongings("old", "A", "old");

  // Only the first request has a source that exists; "new" names nobody until that request has
  // run, and the third then uses it as a valid target with a missing source.
  auto r = call({req("library.mergePeople", {{"intoPersonId", "new"}, {"fromPersonId", "old"}}),
                 req("library.mergePeople", {{"intoPersonId", "ghost-1"}, {"fromPersonId", "ghost-2"}}),
                 req("library.mergePeople", {{"intoPersonId", "new"}, {"fromPersonId", "ghost-3"}}),
                 req("library.mergePeople", {{"fromPersonId", "x"}}),
                 req("library.mergePeople", {{"intoPersonId", "x"}})});
  EXPECT_EQ(r[0]["reassignedAppearances"], 1);
  EXPECT_EQ(people_ids(), Strings{"new"});
  // With no target row to keep, name, source and avatar are those of the old person.
  EXPECT_EQ(column("display_name || '/' || source || '/' || avatar_asset_id || avatar_time_ms", "new"),
            "Olga/face-cluster/A40");
  // The seeded date survives, so the person is the same one under another id and not one created
  // during the merge.
  EXPECT_EQ(column("created_at", "new"), "2026-01-01");
  EXPECT_EQ(appearances_of("new"), Strings{"A/-@40"});
  EXPECT_EQ(owners_of("old"), Strings(3, "new"));

  // Neither id names a person: nothing happened, and the reply says so.
  EXPECT_EQ(r[1]["reassignedAppearances"], 0);
  EXPECT_EQ(r[2]["reassignedAppearances"], 0);
  EXPECT_EQ(people_ids(), Strings{"new"});
  EXPECT_EQ(r[3], json({{"error", "intoPersonId required"}}));
  EXPECT_EQ(r[4], json({{"error", "fromPersonId required"}}));
}

TEST_F(PeopleEdits, MergeByNameJoinsNamesDifferingInCaseOnly) {
  asset("A");
  asset("B");
  // Three spellings of one name. The kept person is person-named-alice, although person-face-x
  // sorts before it, so the id made from a name outranks the order of ids.
  person("person-spk-B-spk-2", "ALICE");
  appearance("person-spk-B-spk-2", "B", "spk-2", 20);
  person("person-face-x", "alice", "face-cluster");
  appearance("person-face-x", "A", std::nullopt, 30);
  person("person-named-alice", "Alice");
  appearance("person-named-alice", "A", "spk-1", 10);
  // Automatic speaker names are shared by unrelated voices, so these two must stay apart even
  // though they differ in case only.
  person("s1", "Speaker 1");
  person("s2", "speaker 1");
  // p-b is added before p-a, yet p-a is kept: among equals the lower id wins, not the older row.
  person("p-b", "Person 1");
  person("p-a", "Person 1");
  // Blank names match each other as well, but they say nothing about who the person is and are not
  // merged.
  person("blank1", " ");
  person("blank2", " ");
  // Ids that carry a sidecar's speaker id with a comma in it.
  person("person-spk-C-spk,2", "Zoe");
  appearance("person-spk-C-spk,2", "B", "spk,2", 5);
  person("person-spk-C-spk,1", "Zoe");
  appearance("person-spk-C-spk,1", "A", "spk,1", 6);

  auto r = call1("library.mergePeopleByName", json::object());
  // The groups are Alice, Person 1 and Zoe.
  EXPECT_EQ(r["mergedGroups"], 3);
  // Two appearances move to Alice, one to Zoe, and none for Person 1, whose rows have no
  // appearances: 2 + 1 + 0 = 3.
  EXPECT_EQ(r["reassignedAppearances"], 3);
  // Of eleven people four are merged away, two from Alice and one each from Person 1 and Zoe,
  // which leaves seven.
  EXPECT_EQ(people_ids(), (Strings{"blank1", "blank2", "p-a", "person-named-alice", "person-spk-C-spk,1", "s1", "s2"}));
  EXPECT_EQ(appearances_of("person-named-alice"), (Strings{"A/-@30", "A/spk-1@10", "B/spk-2@20"}));
  // The comma inside a speaker id comes through whole, and each row keeps its own asset and time.
  EXPECT_EQ(appearances_of("person-spk-C-spk,1"), (Strings{"A/spk,1@6", "B/spk,2@5"}));
  EXPECT_EQ(column("display_name", "person-named-alice"), "Alice");
  Strings listed;
  for (const auto& item : r["items"]) listed.push_back(item["id"]);
  // The returned list is taken after the merge: it holds the kept person and not the one merged
  // into it.
  EXPECT_NE(std::find(listed.begin(), listed.end(), "person-named-alice"), listed.end());
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "person-face-x"), listed.end());
}

TEST_F(PeopleEdits, DeletePersonRemovesItsRowsAndAlwaysAnnouncesIt) {
  asset("A");
  person("p", "Pat");
  appearance("p", "A", "spk-1", 0);
  belongings("p", "A", "p");
  // Read before the delete, since the path is known only from the row that is about to go.
  auto clip = lib.text("SELECT path FROM person_samples WHERE id = ?1", "sample-p");

  auto r = call({req("library.deletePerson", {{"personId", "p"}}), req("library.deletePerson", {{"personId", "p"}}),
                 req("library.deletePerson", json::object())});
  EXPECT_EQ(r[0], json::parse(R"({"deleted": 1})"));
  EXPECT_EQ(r[1], json::parse(R"({"deleted": 0})"));
  EXPECT_EQ(r[2], json({{"error", "personId required"}}));
  const json changed = {{"event", "libraryChanged"}, {"payload", {{"people", true}}}};
  // Two events for three requests: the second delete found nobody and still announced a change,
  // while the one refused for its missing id did not.
  EXPECT_EQ(events, (std::vector<json>{changed, changed}));

  EXPECT_EQ(people_ids(), Strings{});
  EXPECT_EQ(appearances_of("p"), Strings{});
  // The sample and embedding rows go with the person, but the memory event stays and still holds
  // the deleted id.
  EXPECT_EQ(owners_of("p"), (Strings{"<null>", "<null>", "p"}));
  // Only the row is removed; the clip it pointed to stays on disk.
  EXPECT_TRUE(std::filesystem::exists(clip));
}

}  // namespace people_edit_test
}  // namespace orvix
