// The memory methods and the agents' memory search, on the real engine over
// stdio with a library whose rows the test writes.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/segments.hpp"
#include "engine_client.hpp"
#include "library_fixture.hpp"

namespace orvix {
namespace memory_methods_test {

using json = nlohmann::json;

// Extends the shared test library with direct row writers, so each test decides exactly which
// segments, keyframes, people and appearances exist. The writers only fill source tables; memory
// events, connections and index records appear once an engine on the same data folder has run
// memory.syncLibrary. Assertions then read either the engine's replies or the tables through conn.
struct Library : testing::Library {
  void line(const std::string& asset, const std::string& id, std::int64_t start, std::int64_t end,
            const std::string& text, std::optional<std::string> speaker = "spk-1",
            const std::string& kind = "utterance") {
    // The segment id must be unique across the library, which is why callers prefix it with the
    // asset. Passing std::nullopt as the speaker stores a line that nobody is credited with.
    db::insert_segment(conn, id, asset, start, end, kind, text, speaker);
  }
  void keyframe(const std::string& asset, std::int64_t time) {
    // The id joins asset and time, so one asset can hold several keyframes as long as their times
    // differ. Every keyframe gets shot index 0.
    conn.execute(
        "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
        "VALUES (?1, ?2, ?3, '/f.jpg', 0, datetime('now'))",
        asset + "-kf-" + std::to_string(time), asset, time);
  }
  void person(const std::string& id, const std::string& name) {
    // OR IGNORE lets add_meeting run for several assets that share the person alice: the second
    // call keeps the existing row instead of failing on the id.
    conn.execute("INSERT OR IGNORE INTO people (id, display_name, created_at) VALUES (?1, ?2, datetime('now'))", id,
                 name);
  }
  void appearance(const std::string& asset, const std::string& person, std::int64_t time) {
    // The id is built from asset, person and time, so repeated sightings of one person in one
    // asset need different times. The speaker stays NULL, which leaves the appearance tied to a
    // person but to no voice.
    conn.execute(
        "INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, time_ms, created_at) "
        "VALUES (?1, ?2, ?3, NULL, ?4, datetime('now'))",
        asset + "-" + person + "-" + std::to_string(time), person, asset, time);
  }
  // Counts over the whole library, not per asset, so expected numbers grow with each meeting
  // added.
  std::int64_t relation_count(const std::string& relation) {
    return conn.query_int64("SELECT COUNT(1) FROM memory_connections WHERE relation = ?1", relation);
  }

  // Two close lines of one speaker, a late one of another, one shot over the
  // first two and one appearance of Alice.
  void add_meeting(const std::string& asset = "a") {
    // Segment ids carry the asset name, so the same meeting can be added under several assets. The
    // exact times matter to many tests: the first two lines are 500 ms apart and share a speaker,
    // while the third starts 15 seconds later with another one.
    add_asset(asset, asset + "-meeting.m4a");
    line(asset, asset + "-s1", 0, 3000, "Hello there. How are you? Fine");
    line(asset, asset + "-s2", 3500, 5000, "We discussed the budget, ask Tom later");
    line(asset, asset + "-s3", 20000, 21000, "Closing remarks on the wi-fi plan", "spk-2");
    keyframe(asset, 0);
    keyframe(asset, 4000);
    person("alice", "Alice");
    appearance(asset, "alice", 1500);
  }
};

// Picks the values that can be compared exactly, leaving out the rebuild time, which changes from
// run to run. The result is an array in a fixed order: events, connections, people, version,
// engine. All five keys must exist, because operator[] on a const json does not create missing
// ones.
json compound_counts(const json& stats) {
  return {stats["eventCount"], stats["connectionCount"], stats["peopleCount"], stats["memoryVersion"],
          stats["engine"]};
}

TEST(MemoryMethods, ASyncBuildsTheMemoryThatTheStatisticsReport) {
  Library lib;
  // This engine starts on a library without any assets, to pin down the statistics before a first
  // build: every counter is 0 and the rebuild time is null.
  testing::StdioEngine fresh(lib.data, {});
  auto stats = fresh.call("memory.stats");
  EXPECT_EQ(stats, json({{"eventCount", 0},
                         {"connectionCount", 0},
                         {"peopleCount", 0},
                         {"indexedAssets", 0},
                         {"memoryVersion", 0},
                         {"lastRebuiltAt", nullptr},
                         {"growth", {{"events7d", 0}, {"events30d", 0}, {"events90d", 0}, {"version", 0}}},
                         {"engine", "memory-compound-v1"}}));
  EXPECT_EQ(fresh.call("memory.syncLibrary"), json({{"eventsWritten", 0}}));
  EXPECT_EQ(fresh.finish(), 0);

  lib.add_meeting();
  // Other tests get their events without this update; here the asset's status is set as well
  // because indexedAssets is checked further down.
  lib.conn.execute("UPDATE assets SET status = 'transcribed' WHERE id = 'a'");
  testing::StdioEngine engine(lib.data, {});
  // Three of the six events are the utterances and one is Alice's appearance. The relations
  // counted next are 2 + 1 + 4 + 2, which gives the 9 connections in the statistics. Three lines
  // in a row make two follows links, and only the first two lines share a speaker.
  EXPECT_EQ(engine.call("memory.syncLibrary"), json({{"eventsWritten", 6}}));
  EXPECT_EQ(lib.relation_count("follows"), 2);
  EXPECT_EQ(lib.relation_count("same_speaker"), 1);
  EXPECT_EQ(lib.relation_count("same_shot"), 4);
  EXPECT_EQ(lib.relation_count("in_chapter"), 2);
  // The chapter event belongs to no single segment, hence the NULL filter. It spans the two close
  // lines, from the start of the first at 0 to the end of the second at 5000, and takes its title
  // from the first line. The late line stays outside.
  EXPECT_EQ(lib.text("SELECT title || ' ' || start_ms || '-' || end_ms FROM memory_events WHERE kind = ?1 "
                     "AND segment_id IS NULL",
                     "semantic"),
            "Hello there. How are you? Fine 0-5000");

  stats = engine.call("memory.stats");
  // The fourth value is the memory version. It is 1 although two syncs have run, so the sync of
  // the empty library did not raise it.
  EXPECT_EQ(compound_counts(stats), json({6, 9, 1, 1, "memory-compound-v1"}));
  EXPECT_EQ(stats["indexedAssets"], 1);
  EXPECT_TRUE(stats["lastRebuiltAt"].is_string()) << stats;
  // The events were written moments ago, so all three windows hold the same six.
  EXPECT_EQ(stats["growth"], json({{"events7d", 6}, {"events30d", 6}, {"events90d", 6}, {"version", 1}}));

  // A repeated sync replaces the memory instead of adding to it: it reports six events written
  // again, the totals stay at 6 and 9, and only the version moves on to 2.
  EXPECT_EQ(engine.call("memory.syncLibrary"), json({{"eventsWritten", 6}}));
  EXPECT_EQ(compound_counts(engine.call("memory.stats")), json({6, 9, 1, 2, "memory-compound-v1"}));
  EXPECT_EQ(engine.finish(), 0);
}

TEST(MemoryMethods, TheStatisticsOfADamagedMemoryAreZeros) {
  Library lib;
  // With this table gone the statistics call must still answer with a complete reply, zeros and a
  // null rebuild time, rather than an error.
  lib.conn.exec("DROP TABLE memory_compound");
  testing::StdioEngine engine(lib.data, {});
  const auto stats = engine.call("memory.stats");
  EXPECT_EQ(compound_counts(stats), json({0, 0, 0, 0, "memory-compound-v1"}));
  EXPECT_EQ(stats["lastRebuiltAt"], nullptr);
  EXPECT_EQ(engine.finish(), 0);
}

TEST(MemoryMethods, EventListingsFilterAndClamp) {
  Library lib;
  lib.add_meeting("a");
  lib.add_asset("b", "long.m4a");
  // The lines start 100 seconds apart, and the sync below yields exactly one event for each, so no
  // chapters are added. Together with the meeting's 6 that makes 256 events, enough to exceed the
  // listing's upper limit of 200.
  for (int i = 0; i < 250; ++i) lib.line("b", "b-" + std::to_string(i), i * 100000, i * 100000 + 500, "Line " + std::to_string(i));
  testing::StdioEngine engine(lib.data, {});
  ASSERT_EQ(engine.call("memory.syncLibrary"), json({{"eventsWritten", 6 + 250}}));

  struct Case {
    json params;
    std::size_t count;
  };
  // Integer limits are clamped to 1 through 200, so 0 and -5 both give one item, while a fraction
  // or a string counts as no limit and gives the default 50. Filters combine with AND. An empty
  // kind is still a filter and matches nothing, whereas a kind of the wrong type is ignored. The
  // assetId containing quotes is compared as plain text and matches no asset.
  const std::vector<Case> cases = {
      {json::object(), 50},
      {{{"limit", 0}}, 1},
      {{{"limit", -5}}, 1},
      {{{"limit", 1000}}, 200},
      {{{"limit", 2.5}}, 50},
      {{{"limit", "7"}}, 50},
      {{{"assetId", "a"}}, 6},
      {{{"assetId", "a"}, {"kind", "utterance"}}, 3},
      {{{"personId", "alice"}}, 1},
      {{{"personId", "alice"}, {"kind", "utterance"}}, 0},
      {{{"assetId", "a"}, {"personId", "alice"}, {"kind", "person"}}, 1},
      {{{"kind", ""}}, 0},
      {{{"kind", 5}}, 50},
      {{{"assetId", "x' OR '1'='1"}}, 0},
  };
  for (const auto& c : cases) {
    const auto reply = engine.call("memory.listEvents", c.params);
    // An error reply has no items, and reading a missing key from a const json is not allowed, so
    // the test stops here in that case.
    ASSERT_TRUE(reply.contains("items")) << c.params << reply;
    EXPECT_EQ(reply["items"].size(), c.count) << c.params;
    EXPECT_EQ(reply["count"], c.count) << c.params;
  }

  // Latest start first, with null for missing columns.
  const auto utterances = engine.call("memory.listEvents", {{"assetId", "a"}, {"kind", "utterance"}})["items"];
  // The meeting's utterances start at 0, 3500 and 20000, so the closing remarks come first and the
  // greeting is at index 2.
  EXPECT_EQ(utterances[0]["title"], "Closing remarks on the wi-fi plan");
  EXPECT_EQ(utterances[2]["startMs"], 0);
  const auto person = engine.call("memory.listEvents", {{"personId", "alice"}})["items"][0];
  EXPECT_EQ(person["title"], "Alice appears");
  EXPECT_EQ(person["speakerId"], nullptr);
  EXPECT_EQ(person["segmentId"], nullptr);
  EXPECT_EQ(person["fileName"], "a-meeting.m4a");
  // The appearance row stores only the moment 1500; the end time is worked out during the sync.
  EXPECT_EQ(person["endMs"], 3000);
  EXPECT_EQ(engine.finish(), 0);
}

TEST(MemoryMethods, TheGraphHoldsPeopleRecentEventsAndTheStrongestEdges) {
  Library lib;
  lib.add_meeting("a");
  lib.add_meeting("b");
  // Appearance counts: zed 3, alice 2 (one per meeting), then five people seen once.
  lib.person("zed", "zed");
  // The times differ by one millisecond because the appearance id contains the time, and three
  // equal ids would collide.
  for (int i = 0; i < 3; ++i) lib.appearance("a", "zed", 30000 + i);
  for (const auto* name : {"erin", "Bea", "dan", "Cal", "amy"}) {
    lib.person(name, name);
    lib.appearance("b", name, 40000);
  }
  testing::StdioEngine engine(lib.data, {});
  ASSERT_TRUE(engine.call("memory.syncLibrary").contains("eventsWritten"));

  struct Case {
    json limit;
    std::size_t people, events, stored_edges;
  };
  // The two meetings give 12 events, and the eight extra appearances bring them to 20; the stored
  // edges are 9 per meeting, 18 in all. A limit of 3 still returns 4 people, 8 events and 8 stored
  // edges, so it is not an exact count. A null limit here means the parameter is left out, and the
  // string "8" gives the same result as leaving it out.
  const std::vector<Case> cases = {{3, 4, 8, 8}, {json(), 7, 20, 18}, {100, 7, 20, 18}, {"8", 7, 20, 18}};
  for (const auto& c : cases) {
    json params = json::object();
    if (!c.limit.is_null()) params["limit"] = c.limit;
    const auto graph = engine.call("memory.graphSnapshot", params);
    ASSERT_TRUE(graph.contains("people")) << graph;
    EXPECT_EQ(graph["engine"], "memory-graph-v1");
    EXPECT_EQ(graph["people"].size(), c.people) << c.limit;
    EXPECT_EQ(graph["events"].size(), c.events) << c.limit;
    std::size_t stored = 0, person_edges = 0, person_events = 0;
    // Edges of relation person_event are counted apart from the rest, since they are not among the
    // stored connections. Each returned event that has a person must come with one such edge,
    // which the equality below checks.
    for (const auto& edge : graph["edges"]) (edge["relation"] == "person_event" ? person_edges : stored)++;
    for (const auto& event : graph["events"]) person_events += event["personId"].is_string();
    EXPECT_EQ(stored, c.stored_edges) << c.limit;
    EXPECT_EQ(person_edges, person_events) << c.limit;
    // Edges arrive strongest first, so the top weight is the same whatever the limit.
    EXPECT_EQ(graph["edges"][0]["weight"], 1.2) << c.limit;
  }
  const auto people = engine.call("memory.graphSnapshot", {{"limit", 3}})["people"];
  // People are ordered by number of appearances, then by name without regard to case: amy precedes
  // Bea, although byte order would put the capital first. Cal, dan and erin also have one
  // appearance each but fall beyond the four places.
  EXPECT_EQ(people, json({{{"id", "zed"}, {"label", "zed"}, {"kind", "person"}, {"weight", 3}},
                          {{"id", "alice"}, {"label", "Alice"}, {"kind", "person"}, {"weight", 2}},
                          {{"id", "amy"}, {"label", "amy"}, {"kind", "person"}, {"weight", 1}},
                          {{"id", "Bea"}, {"label", "Bea"}, {"kind", "person"}, {"weight", 1}}}));
  EXPECT_EQ(engine.finish(), 0);
}

TEST(MemoryMethods, IndexRecordsAreListedWithTheirTimes) {
  Library lib;
  lib.add_meeting("a");
  lib.add_asset("other", "other.m4a");
  lib.line("other", "o1", 0, 1000, "Another asset speaks here");
  testing::StdioEngine engine(lib.data, {});
  ASSERT_TRUE(engine.call("memory.syncLibrary").contains("eventsWritten"));

  auto listed = engine.call("library.listIndexRecords", {{"assetId", "a"}});
  EXPECT_EQ(listed["engine"], "index-record-fts-v1");
  // The sum fits one record for the file name, two for each of the six sentences and one for the
  // whole transcript: 1 + 12 + 1 = 14. By the same sum the other asset, with its single sentence,
  // has 4.
  ASSERT_EQ(listed["count"], 14) << listed;
  const auto& items = listed["items"];
  EXPECT_EQ(items[0]["contentType"], "AssetName");
  EXPECT_EQ(items[0]["content"], "a-meeting.m4a");
  EXPECT_EQ(items[0]["start"], nullptr);
  std::vector<std::string> spans;
  for (const auto& item : items) {
    if (item["contentType"] == "Speech" && item["type"] == 9) {
      spans.push_back(item["content"].get<std::string>() + " " + item["start"].dump() + "-" + item["end"].dump());
    }
  }
  // A segment's time is shared equally among its sentences, whatever their length. The first line
  // runs 3000 ms with three sentences, so each gets 1000; the second runs 1500 ms and is split at
  // the comma, so each part gets 750 and the second begins at 3500 + 750 = 4250.
  EXPECT_EQ(spans, (std::vector<std::string>{"Hello there. 0-1000", "How are you? 1000-2000", "Fine 2000-3000",
                                             "We discussed the budget. 3500-4250", "ask Tom later 4250-5000",
                                             "Closing remarks on the wi-fi plan 20000-21000"}));
  // The Correct record keeps the text as it was cut, including the space after the comma, while
  // the Speech record of the same span is trimmed. The loop looks for it anywhere, so its position
  // in the list is left open.
  bool correct_copy = false;
  for (const auto& item : items) {
    correct_copy |= item["content"] == " ask Tom later" && item["type"] == 3 && item["contentType"] == "Correct" &&
                    item["start"] == 4250 && item["end"] == 5000 && item["segmentId"] == "a-s2";
  }
  EXPECT_TRUE(correct_copy) << items;
  EXPECT_TRUE(items[0]["folderPath"].get<std::string>().ends_with("/media/a-meeting.m4a"));

  struct Case {
    json params;
    std::size_t count;
  };
  // Unlike the event listing, a negative limit here is not raised to 1 but gives the full 18, as a
  // fraction does. Only 0 becomes 1. An assetId that is not a string is ignored, while an unknown
  // one matches nothing.
  for (const auto& c : std::vector<Case>{{json::object(), 14 + 4},
                                         {{{"limit", 0}}, 1},
                                         {{{"limit", 10000}}, 18},
                                         {{{"limit", -3}}, 18},
                                         {{{"limit", 1.5}}, 18},
                                         {{{"assetId", 7}}, 18},
                                         {{{"assetId", "none"}}, 0}}) {
    EXPECT_EQ(engine.call("library.listIndexRecords", c.params)["count"], c.count) << c.params;
  }
  EXPECT_EQ(engine.finish(), 0);

  // Without the index tables the segments stand in for the records.
  lib.line("a", "a-ocr", 6000, 7000, "EXIT", std::nullopt, "ocr");
  lib.line("a", "a-vis", 8000, 9000, "frame", std::nullopt, "visual");
  lib.line("a", "a-blank", 9000, 9500, "   ");
  // The first engine has finished before the tables are dropped, and the new one lists without a
  // sync, so its records can only come from the segments, including the three just added.
  lib.conn.exec("DROP TABLE index_record_fts; DROP TABLE index_record_meta;");
  testing::StdioEngine compat(lib.data, {});
  listed = compat.call("library.listIndexRecords", {{"assetId", "a"}});
  EXPECT_EQ(listed["engine"], "index-record-compat-v1");
  // The asset now has six segments, but the one holding only spaces is left out. There is no file
  // name record either, and segments are not cut into sentences.
  ASSERT_EQ(listed["count"], 5) << listed;
  std::vector<std::string> typed;
  for (const auto& item : listed["items"]) {
    typed.push_back(item["type"].dump() + " " + item["contentType"].get<std::string>() + " " +
                    item["segmentId"].get<std::string>());
    EXPECT_EQ(item["memoryChannel"], "media");
    EXPECT_EQ(item["rowid"], item["recordId"]);
  }
  // The order is by start time, not by insertion: the OCR text at 6000 and the visual at 8000 come
  // before the closing remarks at 20000. The type number follows the segment's kind.
  EXPECT_EQ(typed, (std::vector<std::string>{"3 Speech a-s1", "3 Speech a-s2", "5 OCR a-ocr", "7 Visual a-vis",
                                             "3 Speech a-s3"}));
  EXPECT_EQ(listed["items"][0]["speakerId"], "spk-1");
  EXPECT_EQ(compat.finish(), 0);
}

json search(testing::StdioEngine& engine, const json& params) { return engine.call("memory.searchMemory", params); }

TEST(MemorySearch, FindsSpokenMomentsWithTheirSpeakerAndLinks) {
  Library lib;
  lib.add_meeting("a");
  // The environment value becomes the base of the links in the results, which the expected
  // open_url values below rely on.
  testing::StdioEngine engine(lib.data, {{"ORVIX_MCP_PLAY_BASE", "http://play.test"}});
  ASSERT_TRUE(engine.call("memory.syncLibrary").contains("eventsWritten"));
  // Search results carry two ids: asset_id is the numeric row id, read here because the database
  // assigns it, and orvix_asset_id is the text id.
  const auto rowid = lib.conn.query_int64("SELECT rowid FROM assets WHERE id = 'a'");

  auto reply = search(engine, {{"query_text", "Tom"}});
  EXPECT_EQ(reply["engine"], "search-memory-orvix-index-record-v1");
  EXPECT_EQ(reply["query"], "Tom");
  // The word is spoken once but sits in several index records: those of its sentence, starting at
  // 4250, and that of the whole transcript, 0 to 21000. The flags below make sure both kinds come
  // back without fixing their order.
  ASSERT_EQ(reply["result_count"], 3) << reply;
  EXPECT_EQ(reply["asset_count"], 1);
  bool sentence = false, whole = false;
  for (const auto& result : reply["results"]) {
    EXPECT_EQ(result["asset_id"], rowid);
    EXPECT_EQ(result["orvix_asset_id"], "a");
    EXPECT_EQ(result["title"], "a-meeting.m4a");
    EXPECT_EQ(result["score"], nullptr);
    EXPECT_EQ(result["modality"], "speech");
    EXPECT_EQ(result["speaker"], "Speaker 1");
    EXPECT_NE(result["snippet"].get<std::string>().find("\u00abTom\u00bb"), std::string::npos) << result;
    if (result["start_ms"] == 4250) {
      sentence = true;
      EXPECT_EQ(result["end_ms"], 5000);
      EXPECT_EQ(result["open_url"], "http://play.test/play/a?seek=4250&end=5000");
      EXPECT_EQ(result["orvix_uri"], "orvix://asset/a?seek=4250&end=5000");
      EXPECT_EQ(result["markdown_link"], "[open clip](http://play.test/play/a?seek=4250&end=5000)");
    }
    if (result["start_ms"] == 0) {
      whole = true;
      EXPECT_EQ(result["end_ms"], 21000);
    }
  }
  EXPECT_TRUE(sentence && whole) << reply;

  // A hyphenated word is one phrase, not query syntax.
  reply = search(engine, {{"query_text", "wi-fi"}});
  ASSERT_GE(reply["result_count"], 1) << reply;
  EXPECT_EQ(reply["results"][0]["start_ms"], 20000);
  EXPECT_EQ(reply["results"][0]["speaker"], "Speaker 2");
  // None of these words occurs in the meeting, so zero results, rather than an error, shows that
  // they are looked up as words and not run as full-text operators.
  for (const auto* word : {"AND", "NOT", "NEAR", "OR"}) {
    EXPECT_EQ(search(engine, {{"query_text", word}})["result_count"], 0) << word;
  }
  // A term joined by an underscore is not loosened to its first part, since budget alone would
  // match. In the next line the question mark is dropped and budget matches its three records.
  // This call also shows that query works as another name for query_text.
  EXPECT_EQ(search(engine, {{"query", "budget_2024"}})["result_count"], 0);
  EXPECT_EQ(search(engine, {{"query_text", "budget?"}})["result_count"], 3);
  // The file name is found too: no times, no modality.
  reply = search(engine, {{"query_text", "meeting"}});
  ASSERT_EQ(reply["result_count"], 1) << reply;
  EXPECT_EQ(reply["results"][0]["modality"], "other");
  // A file name record has no start or end, so the link seeks to 0 and carries no end.
  EXPECT_EQ(reply["results"][0]["open_url"], "http://play.test/play/a?seek=0");
  EXPECT_EQ(reply["results"][0]["speaker"], "Speaker 1");

  // Text without a single searchable character gets its own error, different from the one for a
  // missing query. A query_text that is present but null is not replaced by query, and a number is
  // not accepted as text. Blank text is no error: it gives an empty result with another engine
  // name, and the folders passed along are not echoed.
  EXPECT_EQ(search(engine, {{"query_text", "???"}}), json({{"error", "query required"}}));
  EXPECT_EQ(search(engine, {{"query_text", nullptr}, {"query", "Tom"}}), json({{"error", "query_text required"}}));
  EXPECT_EQ(search(engine, {{"query", 5}}), json({{"error", "query_text required"}}));
  EXPECT_EQ(search(engine, json::object()), json({{"error", "query_text required"}}));
  EXPECT_EQ(search(engine, {{"query_text", "   "}, {"path", {"/a", "/b"}}}),
            json({{"query", ""}, {"result_count", 0}, {"asset_count", 0}, {"results", json::array()},
                  {"engine", "search-memory-orvix-v1"}}));
  EXPECT_EQ(engine.finish(), 0);
}

TEST(MemorySearch, LimitsAndFolderFiltersShapeTheResults) {
  Library lib;
  lib.add_meeting("a");
  lib.add_asset("w", "win.m4a");
  // The stored path uses backslashes, so the folder cases below can check that both kinds of
  // separator match it.
  lib.conn.execute("UPDATE assets SET path = 'C:\\Media\\talks\\win.m4a' WHERE id = 'w'");
  // "line" is said only in this asset (61 records), "budget" in 20 of its lines (41) and once in the meeting (3).
  for (int i = 0; i < 30; ++i) {
    const auto topic = i < 20 ? "budget" : "plan";
    lib.line("w", "w-" + std::to_string(i), i * 2000, i * 2000 + 1000,
             std::string("The ") + topic + " line number " + std::to_string(i));
  }
  testing::StdioEngine engine(lib.data, {});
  ASSERT_TRUE(engine.call("memory.syncLibrary").contains("eventsWritten"));
  const auto media = lib.media;

  struct Case {
    json params;
    std::size_t results, assets;
  };
  // Limits run from 1 to 50, and a negative or fractional one gives the default of 30. The budget
  // cases ask for 50 so that 41 and 41 + 3 = 44 are not cut off. Trailing separators and the slash
  // direction do not matter, but case does. The folder is matched as a prefix, so C:/Med also
  // finds C:/Media. An empty or non-string path means no filter.
  const std::vector<Case> cases = {
      {{{"query_text", "line"}, {"limit", 0}}, 1, 1},
      {{{"query_text", "line"}, {"limit", 500}}, 50, 1},
      {{{"query_text", "line"}, {"limit", -5}}, 30, 1},
      {{{"query_text", "line"}, {"limit", 2.5}}, 30, 1},
      {{{"query_text", "budget"}, {"path", "C:\\Media\\"}, {"limit", 50}}, 41, 1},
      {{{"query_text", "budget"}, {"path", "C:/Media"}, {"limit", 50}}, 41, 1},
      {{{"query_text", "budget"}, {"path", "C:/Med"}, {"limit", 50}}, 41, 1},
      {{{"query_text", "budget"}, {"path", "c:/media/"}, {"limit", 50}}, 0, 0},
      {{{"query_text", "budget"}, {"path", media + "///"}, {"limit", 50}}, 3, 1},
      {{{"query_text", "budget"}, {"path", ""}, {"limit", 50}}, 44, 2},
      {{{"query_text", "budget"}, {"path", 5}, {"limit", 50}}, 44, 2},
  };
  for (const auto& c : cases) {
    const auto reply = search(engine, c.params);
    ASSERT_TRUE(reply.contains("results")) << c.params << reply;
    EXPECT_EQ(reply["result_count"], c.results) << c.params;
    EXPECT_EQ(reply["results"].size(), c.results) << c.params;
    EXPECT_EQ(reply["asset_count"], c.assets) << c.params;
    // The folder list is reported only when several folders are given as an array, which none of
    // these cases does.
    EXPECT_FALSE(reply.contains("folder_paths")) << c.params;
  }

  // Empty and non-string entries are dropped from the array, leaving two folders. Neither contains
  // the meeting, so the count is 0; in the later call one of the two does, and a match in either
  // folder is enough for the 3 results.
  const auto reply = search(engine, {{"query_text", "Tom"}, {"path", {"/a", "", 3, "/b"}}});
  EXPECT_EQ(reply["folder_paths"], json({"/a", "/b"}));
  EXPECT_EQ(reply["next_step"],
            "Multi-folder search completed in one call. Do not call search_memory again for the same query_text "
            "with another single path.");
  EXPECT_EQ(reply["result_count"], 0);
  EXPECT_EQ(search(engine, {{"query_text", "Tom"}, {"path", {media, "/b"}}})["result_count"], 3);
  EXPECT_EQ(engine.finish(), 0);
}

TEST(MemorySearch, SpeakersComeFromTheSegmentOrTheSpeechAroundTheMoment) {
  Library lib;
  lib.add_asset("s", "panel.m4a");
  lib.line("s", "s-talk", 4000, 9000, "The panel discusses solar power", "spk-2");
  lib.line("s", "s-late", 30000, 31000, "Another solar remark", std::nullopt);
  lib.line("s", "s-ocr", 5000, 5500, "solar", std::nullopt, "ocr");
  testing::StdioEngine engine(lib.data, {});
  ASSERT_TRUE(engine.call("memory.syncLibrary").contains("eventsWritten"));
  auto speakers = [&] {
    // Keyed by start time, so records of the same moment collapse into one entry and the last one
    // read wins. Every result needs a start, because converting a null to an integer throws; the
    // file name panel.m4a does not contain the searched word, so no record without times comes
    // back.
    std::map<std::int64_t, json> out;
    const auto reply = search(engine, {{"query_text", "solar"}});
    for (const auto& r : reply["results"]) out[r["start_ms"]] = r["speaker"];
    return out;
  };
  auto found = speakers();
  // No label exists yet for spk-2, so the name is derived from the id. The late remark has no
  // speaker and no credited speech around it, which gives null.
  EXPECT_EQ(found[4000], "Speaker 2");
  EXPECT_EQ(found[30000], nullptr);
  // The label is added while the engine is running and without another sync, so speaker names must
  // be looked up at search time and not taken from the index.
  lib.conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-2', 's', 'Alice')");
  EXPECT_EQ(speakers()[4000], "Alice");
  EXPECT_EQ(engine.finish(), 0);
}

}  // namespace memory_methods_test
}  // namespace orvix
