// Library queries on a real library file: segments and their edits, speakers,
// tags, notes, view tabs, translations, tasks, settings and model packages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/library_state.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/search_text.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "db/tags_notes.hpp"
#include "db/tasks_queries.hpp"
#include "manifest.hpp"
#include "support.hpp"
#include "util.hpp"

namespace orvix {
namespace library_queries_test {

using json = nlohmann::json;
using testing::TempDir;

// Runs the library's query functions against a freshly migrated SQLite file and checks them from
// two sides: through what the functions return and through raw SQL on the same connection. Each
// test gets its own fixture object, so its database starts with one asset, a1, and no rows from
// other tests. Raw SQL also plants states the functions are then asked to cope with, such as
// damaged JSON or legacy labels, and triggers that abort a chosen write show whether a failed call
// leaves earlier data intact.
class LibraryQueries : public ::testing::Test {
 protected:
  LibraryQueries() : conn(db::open(dir.file("library.db"))) {
    db::migrate(conn);
    add_asset("a1");
  }
  void add_asset(const std::string& id) {
    // Path and file name are both built from the id, so a1 becomes /media/a1.mp4 and a1.mp4; the
    // task listing test expects exactly these values.
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, imported_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'mp4', 1, 'video', datetime('now'), datetime('now'))",
        id, "/media/" + id + ".mp4", id + ".mp4");
  }
  // Every segment row and its full-text row, as text, to compare states.
  std::string snapshot() {
    std::string out;
    // The left join keeps a segment that has no full-text row, and its last three columns then
    // print as "-". NULL text prints as <null>, so it differs from empty text. Sorting by id makes
    // two snapshots comparable as plain strings.
    auto stmt = conn.prepare(
        "SELECT s.id, s.start_ms, s.end_ms, s.kind, COALESCE(s.text, '<null>'), f.start_ms, f.end_ms, f.text "
        "FROM segments s LEFT JOIN segments_fts f ON f.rowid = s.rowid ORDER BY s.id");
    while (stmt.step()) {
      // The bound of 8 must match the number of selected columns; a column added to the query is
      // left out of the comparison until this changes too.
      for (int i = 0; i < 8; ++i) out += (stmt.is_null(i) ? std::string("-") : stmt.column_text(i)) + "|";
      out += "\n";
    }
    return out;
  }
  // Declared before conn because members are built in this order and destroyed in reverse: the
  // directory exists when the database opens, and the connection closes before dir is destroyed.
  TempDir dir;
  db::Connection conn;
};

TEST_F(LibraryQueries, SpeakerLabelsFollowTheStoredLabelOrTheDisplayLabel) {
  db::insert_segment(conn, "s1", "a1", 0, 1000, "utterance", std::string("one"), std::string("spk-2"));
  db::insert_segment(conn, "s2", "a1", 1000, 2000, "utterance", std::string("two"), std::string("spk-3"));
  db::insert_segment(conn, "s3", "a1", 2000, 3000, "utterance", std::string("three"), std::string("spk-4"));
  db::insert_segment(conn, "s4", "a1", 3000, 4000, "ocr", std::string("sign"), std::nullopt);
  // The stored label says 2 but the expected display label is "Speaker 3", so the number shown
  // agrees with the id spk-3 and not with the legacy text.
  conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-3', 'a1', '说话人 2')");
  conn.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-4', 'a1', '  Ana ')");
  auto rows = db::list_segments(conn, "a1");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].speaker_label, "Speaker 2");  // no speaker row
  EXPECT_EQ(rows[1].speaker_label, "Speaker 3");  // legacy default
  EXPECT_EQ(rows[2].speaker_label, "Ana");
  EXPECT_EQ(rows[3].speaker_label, std::nullopt);
  // Comparing the dumped text also pins the key order and requires absent speakers to appear as
  // explicit nulls.
  EXPECT_EQ(db::to_json(rows[3]).dump(),
            R"({"id":"s4","startMs":3000,"endMs":4000,"kind":"ocr","text":"sign","speakerId":null,"speakerLabel":null})");
  // Only speakers with a row of their own are listed: spk-2 is used by s1 but has no
  // asset_speakers row, which leaves two.
  auto speakers = db::list_speakers(conn, "a1");
  ASSERT_EQ(speakers.size(), 2u);
  EXPECT_EQ(speakers[0].label, "Speaker 3");
  EXPECT_EQ(speakers[1].label, "Ana");
}

TEST_F(LibraryQueries, SpeakerUpsertKeepsTheUsersNameAndPruneKeepsTheListed) {
  db::upsert_asset_speaker(conn, "a1", "spk-1", "Speaker 1");
  ASSERT_TRUE(db::rename_speaker(conn, "a1", "spk-1", "Maria"));
  // A later generated label must not undo the rename, so Maria stays.
  db::upsert_asset_speaker(conn, "a1", "spk-1", "Speaker 3");
  // "Other 2" gives way to the next upsert, unlike "speaker 7" below: whether a label may be
  // replaced depends on the form of the text already stored.
  db::upsert_asset_speaker(conn, "a1", "spk-2", "Other 2");
  db::upsert_asset_speaker(conn, "a1", "spk-2", "Speaker 2");
  db::upsert_asset_speaker(conn, "a1", "spk-3", "speaker 7");
  db::upsert_asset_speaker(conn, "a1", "spk-3", "Speaker 3");
  auto speakers = db::list_speakers(conn, "a1");
  ASSERT_EQ(speakers.size(), 3u);
  EXPECT_EQ(speakers[0].label, "Maria");
  EXPECT_EQ(speakers[1].label, "Speaker 2");
  EXPECT_EQ(speakers[2].label, "speaker 7");  // case matters: a user's label
  EXPECT_FALSE(db::rename_speaker(conn, "a1", "spk-9", "Nobody"));

  add_asset("a2");
  // The same speaker id under another asset; pruning a1 down to spk-1 must drop a1's spk-2 and
  // spk-3 but leave this row.
  db::upsert_asset_speaker(conn, "a2", "spk-2", "Speaker 2");
  db::prune_asset_speakers(conn, "a1", {"spk-1"});
  EXPECT_EQ(db::list_speakers(conn, "a1").size(), 1u);
  EXPECT_EQ(db::list_speakers(conn, "a2").size(), 1u);
}

TEST_F(LibraryQueries, RenameSpeakerRenamesTheSpeakerPeopleOfThatAsset) {
  db::upsert_asset_speaker(conn, "a1", "spk-1", "Speaker 1");
  // Both people are tied to spk-1 on the same asset, so the appearance alone can't decide who is
  // renamed; p2, whose source is 'face', has to keep its name.
  conn.exec(
      "INSERT INTO people (id, display_name, source, created_at) VALUES ('p1', 'Speaker 1', 'speaker', 'now');"
      "INSERT INTO people (id, display_name, source, created_at) VALUES ('p2', 'Face', 'face', 'now');"
      "INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, created_at) "
      "VALUES ('x1', 'p1', 'a1', 'spk-1', 'now'), ('x2', 'p2', 'a1', 'spk-1', 'now');");
  ASSERT_TRUE(db::rename_speaker(conn, "a1", "spk-1", "Maria"));
  EXPECT_EQ(conn.query_text("SELECT display_name FROM people WHERE id = 'p1'"), "Maria");
  EXPECT_EQ(conn.query_text("SELECT display_name FROM people WHERE id = 'p2'"), "Face");
}

TEST_F(LibraryQueries, TranscriptEditsClampTimesSkipBlankAndNeverDeleteOtherKinds) {
  db::insert_segment(conn, "s1", "a1", 0, 1000, "utterance", std::string("hello"), std::nullopt);
  db::insert_segment(conn, "o1", "a1", 0, 1000, "ocr", std::string("sign"), std::nullopt);
  // The values are start, end, id, text and speaker. The first edit ends before it starts, so its
  // end is raised to 5000. The second has only blanks as text and the third has no start time;
  // neither id exists yet, so no row is made for them.
  std::vector<db::SegmentEdit> edits{{5000, 4000, "new", "hi", std::string("spk-1")},
                                     {5000, 6000, "blank", "  ", std::nullopt},
                                     {std::nullopt, 9000, "untimed", "text", std::nullopt}};
  // Only "new" counts. The request to delete o1 is ignored because it is an ocr row, so three rows
  // remain: s1, o1 and new.
  EXPECT_EQ(db::update_segments(conn, "a1", edits, {"o1"}), 1u);
  auto rows = db::list_segments(conn, "a1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].id, "new");
  EXPECT_EQ(rows[2].start_ms, 5000);
  EXPECT_EQ(rows[2].end_ms, 5000);
  EXPECT_EQ(rows[2].kind, "utterance");
  EXPECT_EQ(rows[2].speaker_id, "spk-1");
  // Deleting a transcript line counts; an edit without text empties the line.
  EXPECT_EQ(db::update_segments(conn, "a1", {{std::nullopt, std::nullopt, "new", "", std::nullopt}}, {"s1"}), 2u);
  // The 2 above is one edit plus one deletion. Blank text stops a new line from being created, but
  // on an existing line it is stored and the row stays.
  EXPECT_EQ(conn.query_text("SELECT text FROM segments WHERE id = 'new'"), "");
}

TEST_F(LibraryQueries, TimeEditsReachTheFullTextRow) {
  db::insert_segment(conn, "s1", "a1", 1000, 2000, "utterance", std::string("hello world"), std::nullopt);
  // The text is unchanged on purpose: the full-text row holds its own copy of the times, which
  // would stay at 1000 and 2000 if only text changes were carried over.
  db::update_segments(conn, "a1", {{7000, 8000, "s1", "hello world", std::nullopt}}, {});
  EXPECT_EQ(conn.query_int64("SELECT start_ms FROM segments_fts WHERE segment_id = 's1'"), 7000);
  EXPECT_EQ(conn.query_int64("SELECT end_ms FROM segments_fts WHERE segment_id = 's1'"), 8000);
}

TEST_F(LibraryQueries, AFailedEditLeavesTheSegmentsExactlyAsTheyWere) {
  for (int i = 1; i <= 3; ++i) {
    db::insert_segment(conn, "s" + std::to_string(i), "a1", i * 1000, i * 1000 + 500, "utterance",
                       "line " + std::to_string(i), std::nullopt);
  }
  // Aborts only the update of s3, the last edit in the list, so the changes to s1 and s2 can
  // already have been made when the failure comes.
  conn.exec(
      "CREATE TRIGGER fail_third BEFORE UPDATE ON segments WHEN NEW.id = 's3' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  const std::string before = snapshot();
  std::vector<db::SegmentEdit> edits{{100, 200, "s1", "changed", std::nullopt},
                                     {300, 400, "s2", "changed too", std::nullopt},
                                     {500, 600, "s3", "fails", std::nullopt}};
  // The call also asks for s2 to be deleted, so the snapshot check covers edits and deletions
  // together.
  EXPECT_THROW(db::update_segments(conn, "a1", edits, {"s2"}), Error);
  EXPECT_EQ(snapshot(), before);
  // The failed call must also close its transaction; one left open would take in whatever this
  // connection writes next.
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(LibraryQueries, ReindexRewritesTheSearchTextOfEveryLineWithText) {
  db::insert_segment(conn, "s1", "a1", 0, 1000, "utterance", std::string("我们今天开会"), std::nullopt);
  db::insert_segment(conn, "s2", "a1", 0, 1000, "utterance", std::string("  "), std::nullopt);
  // Clears what the inserts stored, so the value checked below can only come from the reindex. The
  // blank line s2 isn't counted, hence 1.
  conn.execute("UPDATE segments SET search_text = NULL");
  EXPECT_EQ(db::reindex_fts(conn), 1u);
  EXPECT_EQ(conn.query_text("SELECT search_text FROM segments WHERE id = 's1'"), db::fts_search_text("我们今天开会"));
  EXPECT_EQ(db::segment_anchor(conn, "s1"), std::nullopt);
}

TEST_F(LibraryQueries, KeyframesListInTimeOrder) {
  // Inserted out of time order, so k1 comes first only if the query sorts. k2 and k3 share 2000
  // ms, and their order is not asserted.
  conn.exec(
      "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) VALUES "
      "('k2', 'a1', 2000, '/f/2.jpg', 1, 'now'), ('k1', 'a1', 1000, '/f/1.jpg', 0, 'now'), "
      "('k3', 'a1', 2000, '/f/3.jpg', 1, 'now')");
  auto rows = db::list_keyframes(conn, "a1");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "k1");
  EXPECT_EQ(db::to_json(rows[0]).dump(), R"({"id":"k1","timeMs":1000,"framePath":"/f/1.jpg","shotIndex":0})");
}

TEST_F(LibraryQueries, TagsAreCleanedKeptInOrderAndCut) {
  // Trimming comes before the duplicate check: "  Travel " becomes "Travel", which makes the third
  // entry a repeat. Case is significant, so "travel" stays, and entries that are blank after
  // trimming are dropped.
  auto kept = db::set_user_tags(conn, "a1", {"  Travel ", "travel", "Travel", "", " "});
  EXPECT_EQ(kept, (std::vector<std::string>{"Travel", "travel"}));
  EXPECT_EQ(db::list_user_tags(conn), json::parse(R"({"a1":["Travel","travel"]})"));

  std::string long_tag;
  // Builds 60 x's and 10 é's: 70 characters but 80 bytes in UTF-8, so a cut by bytes and a cut by
  // characters give different results.
  for (int i = 0; i < 70; ++i) long_tag += (i < 60 ? "x" : "é");
  // substr counts bytes: 72 of them are 60 x's and 6 é's, and the z makes 67 characters. Both tags
  // shorten to the same 64 characters, 60 x's and 4 é's, so duplicates must be looked for after
  // the cut.
  kept = db::set_user_tags(conn, "a1", {long_tag, long_tag.substr(0, 64 + 4 * 2) + "z"});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], std::string(60, 'x') + "éééé");
  // Reverse alphabetical input shows that the given order is stored, not a sorted one.
  kept = db::set_user_tags(conn, "a1", {"c", "b", "a"});
  EXPECT_EQ(db::list_user_tags(conn)["a1"], json::parse(R"(["c","b","a"])"));
}

TEST_F(LibraryQueries, AFailedTagReplacementKeepsTheOldTagsAndNestsInATransaction) {
  db::set_user_tags(conn, "a1", {"old", "kept"});
  // Lets "new" in and aborts on "bad", so the replacement fails partway, with the old tags already
  // at stake.
  conn.exec(
      "CREATE TRIGGER fail_tag BEFORE INSERT ON asset_user_tags WHEN NEW.tag = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  EXPECT_THROW(db::set_user_tags(conn, "a1", {"new", "bad"}), Error);
  EXPECT_EQ(db::list_user_tags(conn)["a1"], json::parse(R"(["old","kept"])"));

  // Inside an outer transaction (a pack import): its failure leaves the outer
  // work alone, and its success goes with the outer commit or rollback.
  {
    // Never committed, so the closing brace rolls it back and takes the successful "inner"
    // replacement with it.
    db::Transaction outer(conn);
    db::set_user_tags(conn, "a1", {"inner"});
    EXPECT_THROW(db::set_user_tags(conn, "a1", {"bad"}), Error);
    EXPECT_TRUE(conn.in_transaction());
    EXPECT_EQ(db::list_user_tags(conn)["a1"], json::parse(R"(["inner"])"));
  }
  EXPECT_EQ(db::list_user_tags(conn)["a1"], json::parse(R"(["old","kept"])"));
}

TEST_F(LibraryQueries, LocalTagImportOnlyIntoALibraryWithoutTags) {
  add_asset("b1");
  auto map = json::parse(R"({"b1": "not a list", "a1": ["x", 5, "y"], "ghost": ["z"]})");
  // One tag on one asset is enough to block the whole import, including the tags meant for a1.
  conn.execute("INSERT INTO asset_user_tags (asset_id, tag, added_at) VALUES ('b1', 'keep', 'now')");
  EXPECT_EQ(db::import_local_tags(conn, map), 0u);
  EXPECT_EQ(db::list_user_tags(conn), json::parse(R"({"b1":["keep"]})"));
  conn.execute("DELETE FROM asset_user_tags");
  // The count is of tags: x and y. The number 5, the value that is not a list and the id without
  // an asset are skipped without failing the import.
  EXPECT_EQ(db::import_local_tags(conn, map), 2u);
  EXPECT_EQ(db::list_user_tags(conn), json::parse(R"({"a1":["x","y"]})"));
}

TEST_F(LibraryQueries, NotesViewTabsAndTranslations) {
  EXPECT_THROW(
      {
        try {
          // The inner try checks the message and rethrows, so that EXPECT_THROW can still check
          // the type.
          db::add_note(conn, "a1", " \n\t ", "chat");
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "empty note");
          throw;
        }
      },
      Error);
  EXPECT_EQ(conn.query_int64("SELECT COUNT(1) FROM asset_notes"), 0);
  auto id = db::add_note(conn, "a1", "  remember this ", "user")["id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 text form of a UUID, index 14 is the first digit of the third group, which
  // holds the version: 4 for a random one.
  EXPECT_EQ(id[14], '4');
  auto notes = db::list_notes(conn, "a1");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].content, "remember this");
  EXPECT_TRUE(db::delete_note(conn, id));
  EXPECT_FALSE(db::delete_note(conn, id));

  EXPECT_EQ(db::get_view_tabs(conn, "a1"), json::array());
  db::set_view_tabs(conn, "a1", json::parse(R"([{"id":"notes"}])"));
  EXPECT_EQ(db::get_view_tabs(conn, "a1"), json::parse(R"([{"id":"notes"}])"));
  // Damaged JSON must read like an asset with no saved tabs instead of throwing.
  conn.execute("UPDATE asset_view_tabs SET tabs_json = '{broken'");
  EXPECT_EQ(db::get_view_tabs(conn, "a1"), json::array());

  EXPECT_EQ(db::get_translation(conn, "a1", "fr"), std::nullopt);
  db::save_translation(conn, "a1", "fr", json{{"segments", 1}});
  db::save_translation(conn, "a1", "fr", json{{"segments", 2}});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(db::get_translation(conn, "a1", "fr"), (json{{"segments", 2}}));
  conn.execute("UPDATE asset_translations SET payload = 'not json'");
  EXPECT_EQ(db::get_translation(conn, "a1", "fr"), std::nullopt);
  EXPECT_TRUE(db::asset_exists(conn, "a1"));
  EXPECT_FALSE(db::asset_exists(conn, "zz"));
}

TEST_F(LibraryQueries, TaskListingWithAStatusShowsOnlyEachAssetsNewestTask) {
  // A was created before B but updated after it, which separates the two orders. C and D share a
  // creation time, and D has the later update. E belongs to no asset.
  conn.exec(
      "INSERT INTO tasks (id, kind, status, progress, asset_id, created_at, updated_at) VALUES "
      "('A', 'analyze', 'failed', 0, 'a1', '2025-01-01 10:00:00', '2025-01-01 10:10:00'),"
      "('B', 'analyze', 'completed', 1, 'a1', '2025-01-01 10:05:00', '2025-01-01 10:06:00'),"
      "('C', 'analyze', 'completed', 1, 'a2', '2025-01-01 11:00:00', '2025-01-01 11:00:00'),"
      "('D', 'analyze', 'failed', 1, 'a2', '2025-01-01 11:00:00', '2025-01-01 11:01:00'),"
      "('E', 'other', 'failed', 0, NULL, '2025-01-01 09:00:00', '2025-01-01 09:00:00')");
  auto ids = [&](std::int64_t limit, std::optional<std::string> status) {
    std::vector<std::string> out;
    for (const auto& row : db::list_tasks(conn, limit, status)) out.push_back(row.id);
    return out;
  };
  // The newest task is picked first and the status is applied to it: A failed too, but a1's newest
  // task by creation is B. E is kept although it has no asset.
  EXPECT_EQ(ids(30, std::string("failed")), (std::vector<std::string>{"D", "E"}));
  // C is completed but hidden, because D stands for a2.
  EXPECT_EQ(ids(30, std::string("completed")), (std::vector<std::string>{"B"}));
  // Without a status nothing is hidden, and the order follows the update time: A, updated at
  // 10:10, comes before B, updated at 10:06.
  EXPECT_EQ(ids(30, std::nullopt), (std::vector<std::string>{"D", "C", "A", "B", "E"}));
  EXPECT_TRUE(ids(0, std::nullopt).empty());
  auto row = db::list_tasks(conn, 1, std::string("completed"))[0];
  EXPECT_EQ(row.file_name, "a1.mp4");
  EXPECT_EQ(db::to_json(row)["path"], "/media/a1.mp4");

  // The asset is marked missing even though no task has this id.
  db::mark_asset_missing(conn, "no-such-task", "a1");
  EXPECT_EQ(conn.query_text("SELECT status FROM assets WHERE id = 'a1'"), "missing");
  db::mark_ready(conn, "a1", db::Readiness::visual);
  EXPECT_TRUE(conn.query_text("SELECT visual_at FROM assets WHERE id = 'a1'"));
  db::clear_readiness(conn, "a1");
  // COALESCE gives NULL only when all three columns are NULL, so one query shows that every
  // readiness mark is gone.
  EXPECT_EQ(conn.query_text("SELECT COALESCE(searchable_at, visual_at, deep_at) FROM assets WHERE id = 'a1'"),
            std::nullopt);
}

TEST_F(LibraryQueries, StageMetricsNewestFirstPerAssetOrAll) {
  conn.exec(
      "INSERT INTO stage_metrics (task_id, asset_id, stage, started_at, ms) VALUES "
      "('t1', 'a1', 'probe', 'x', 5), ('t2', 'a2', 'asr', 'y', 7), ('t1', 'a1', 'asr', 'z', 9)");
  auto rows = db::list_stage_metrics(conn, std::string("a1"), 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].stage, "asr");
  EXPECT_EQ(db::list_stage_metrics(conn, std::nullopt, 10).size(), 3u);
  // The limit applies after sorting, so a limit of 1 gives the row inserted last, with 9 ms.
  EXPECT_EQ(db::list_stage_metrics(conn, std::nullopt, 1)[0].ms, 9);
}

TEST_F(LibraryQueries, SettingsAndWatchSources) {
  EXPECT_EQ(db::get_setting(conn, "domains.active"), std::nullopt);
  db::set_setting(conn, "k", "1");
  db::set_setting(conn, "k", "2");
  EXPECT_EQ(db::get_setting(conn, "k"), "2");

  db::add_watch_source(conn, "/w", true);
  auto id = conn.query_text("SELECT id FROM watch_sources WHERE path = '/w'");
  // Adding a known path again changes neither its id nor its enabled flag; the flag passed in
  // matters only for a new path, as /off shows below.
  db::add_watch_source(conn, "/w", false);
  EXPECT_EQ(conn.query_text("SELECT id FROM watch_sources WHERE path = '/w'"), id);
  EXPECT_EQ(conn.query_int64("SELECT enabled FROM watch_sources WHERE path = '/w'"), 1);
  db::add_watch_source(conn, "/off", false);
  EXPECT_EQ(conn.query_int64("SELECT enabled FROM watch_sources WHERE path = '/off'"), 0);
}

TEST_F(LibraryQueries, ModelPackagesAreCheckedAgainWhenListed) {
  std::filesystem::create_directories(dir.file("pack/models"));
  testing::write_text(dir.file("pack/models/a.bin"), "abc");
  const std::string manifest = dir.file("pack/manifest.json");
  // One module for each outcome: a file with a matching hash, a directory without a hash, and a
  // path that doesn't exist.
  testing::write_text(manifest, json{{"manifestVersion", 1},
                                     {"name", "P"},
                                     {"tier", "lite"},
                                     {"modules", json::array({json{{"id", "a"},
                                                                   {"path", "models/a.bin"},
                                                                   {"sha256", util::sha256_hex("abc")}},
                                                              json{{"id", "d"}, {"path", "models"}},
                                                              json{{"id", "gone"}, {"path", "gone.bin"}}})}}
                                    .dump());
  db::upsert_model_package(conn, "p1", "First", "lite", manifest, "not json");
  // The stored validation says ok although the manifest file doesn't exist, so a listing that
  // merely repeated the stored result would be caught.
  db::upsert_model_package(conn, "p2", "Gone", "pro", dir.file("missing.json"), R"({"ok":true})");
  // The same id overwrites the first registration, including its unreadable validation, so the
  // count stays at two packages.
  db::upsert_model_package(conn, "p1", "Again", "standard", manifest, R"({"ok":true})");
  EXPECT_EQ(conn.query_int64("SELECT COUNT(1) FROM model_packages"), 2);

  auto rows = manifest::list_model_packages(conn);
  ASSERT_EQ(rows.size(), 2u);
  // Rows are picked by id, so the test doesn't depend on the listing order.
  for (const auto& row : rows) {
    if (row["id"] == "p2") {
      EXPECT_EQ(row["validation"],
                (json{{"ok", false}, {"detail", "manifest file not found"}, {"manifestPath", dir.file("missing.json")}}));
    } else {
      EXPECT_EQ(row["name"], "Again");
      const auto& v = row["validation"];
      EXPECT_EQ(v["baseDir"], dir.file("pack"));
      // One missing module is enough to fail the package, although the other two pass.
      EXPECT_FALSE(v["ok"]);
      EXPECT_EQ(v["modules"][0]["status"], "ok");
      EXPECT_EQ(v["modules"][0]["detail"], "sha256 match");
      EXPECT_EQ(v["modules"][1]["detail"], "directory present");
      EXPECT_EQ(v["modules"][2]["status"], "missing");
    }
  }
  // An unreadable stored validation drops the validationAtRegister key from that row, while p1
  // still shows its own.
  conn.execute("UPDATE model_packages SET last_validation_json = 'nope' WHERE id = 'p2'");
  for (const auto& row : manifest::list_model_packages(conn)) {
    if (row["id"] == "p2") {
      EXPECT_FALSE(row.contains("validationAtRegister"));
    } else {
      EXPECT_EQ(row["validationAtRegister"], (json{{"ok", true}}));
    }
  }
  // Rewrites the manifest in place without registering it again; the next listing has to read the
  // file anew to report the unsupported version.
  testing::write_text(manifest, R"({"manifestVersion": 2})");
  for (const auto& row : manifest::list_model_packages(conn)) {
    if (row["id"] == "p1") {
      EXPECT_EQ(row["validation"], (json{{"ok", false}, {"detail", "unsupported manifestVersion: 2"}}));
    }
  }
  EXPECT_EQ(db::delete_model_package(conn, "unknown"), 0);
}

}  // namespace library_queries_test
}  // namespace orvix
