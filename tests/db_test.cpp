// The library database: connection settings, migrations, triggers, back-fills.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/search_text.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "db/write_connection.hpp"
#include "support.hpp"
#include "util.hpp"

namespace orvix {
namespace db_test {

using testing::TempDir;

// Ordering by rowid gives the order in which the ids were recorded, so comparing the result with
// the migration list also checks the sequence.
std::vector<std::string> applied_ids(db::Connection& conn) {
  std::vector<std::string> ids;
  auto stmt = conn.prepare("SELECT id FROM schema_migrations ORDER BY rowid");
  while (stmt.step()) ids.push_back(stmt.column_text(0));
  return ids;
}

bool has_column(db::Connection& conn, const std::string& table, const std::string& column) {
  return conn.query_int64("SELECT COUNT(1) FROM pragma_table_info(?1) WHERE name = ?2", table, column) != 0;
}

// What an engine of an older release left behind: migrations [from, to)
// applied and recorded, nothing else.
void apply_range(db::Connection& conn, std::size_t from, std::size_t to) {
  // The table may already be there, since a test can call this twice with adjoining ranges, such
  // as [0, 4) and then [4, 5), to put rows in between two migrations.
  conn.exec("CREATE TABLE IF NOT EXISTS schema_migrations (id TEXT PRIMARY KEY, applied_at TEXT NOT NULL)");
  for (std::size_t i = from; i < to; ++i) {
    conn.exec(db::migrations()[i].sql);
    conn.execute("INSERT INTO schema_migrations (id, applied_at) VALUES (?1, datetime('now'))", db::migrations()[i].id);
  }
}

// The file name becomes "a1 holiday.mp4" for id "a1", so a title search for "holiday" matches each
// asset added here.
void add_asset(db::Connection& conn, const std::string& id) {
  conn.execute(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, imported_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'mp4', 1, 'video', datetime('now'), datetime('now'))",
      id, "/media/" + id + ".mp4", id + " holiday.mp4");
}

void add_segment(db::Connection& conn, const std::string& id, const std::string& asset, const std::string& kind,
                 const std::optional<std::string>& text, const std::optional<std::string>& search_text = std::nullopt) {
  // Tests also add rows to libraries stopped at an early migration. Where the column does not
  // exist yet, the `search_text` argument is dropped. Both branches use the times 1000 to 2000,
  // which the index refresh test relies on.
  if (!has_column(conn, "segments", "search_text")) {
    conn.execute(
        "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, created_at) "
        "VALUES (?1, ?2, 1000, 2000, ?3, ?4, datetime('now'))",
        id, asset, kind, text);
    return;
  }
  conn.execute(
      "INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, search_text, created_at) "
      "VALUES (?1, ?2, 1000, 2000, ?3, ?4, ?5, datetime('now'))",
      id, asset, kind, text, search_text);
}

// Returns a count and not a yes or no, so that a segment indexed twice shows as 2.
std::int64_t fts_rows(db::Connection& conn, const std::string& segment_id) {
  return conn.query_int64("SELECT COUNT(1) FROM segments_fts WHERE segment_id = ?1", segment_id);
}

// A migrated library in a folder that `db::open` has to create. The members depend on their
// declaration order: folder, path, connection.
struct Library {
  TempDir dir;
  std::string path = dir.file("data/library.db");
  db::Connection conn = db::open(path);
  Library() { db::migrate(conn); }
};

TEST(DbOpen, FirstStartCreatesTheFolderAndAppliesEveryMigration) {
  TempDir dir;
  const auto path = dir.file("a/b/library.db");
  auto conn = db::open(path);
  db::migrate(conn);

  std::vector<std::string> expected;
  for (const auto& m : db::migrations()) expected.push_back(m.id);
  // The count and the last id are fixed here and the count again at the end of the test, so a new
  // migration means changing these lines too.
  ASSERT_EQ(expected.size(), 42u);
  EXPECT_EQ(expected.front(), "001_init");
  EXPECT_EQ(expected.back(), "042_listing_indexes");
  EXPECT_EQ(applied_ids(conn), expected);
  // The migrations themselves put this row in. The two counts together say that it has id 1 and
  // that it is the only one.
  EXPECT_EQ(conn.query_int64("SELECT COUNT(1) FROM memory_compound WHERE id = 1"), 1);
  EXPECT_EQ(conn.query_int64("SELECT COUNT(1) FROM memory_compound"), 1);

  // Every connection from open has the same settings.
  auto second = db::open(path);
  // The journal mode is stored in the database file, but foreign keys and the busy timeout belong
  // to a connection, so the second connection has them only if `db::open` sets them each time.
  for (auto* c : {&conn, &second}) {
    EXPECT_EQ(c->query_text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(c->query_int64("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(c->query_int64("PRAGMA busy_timeout"), 30000);
  }

  // A second run changes nothing.
  auto stamps = conn.query_text("SELECT group_concat(id || applied_at) FROM schema_migrations");
  db::migrate(second);
  EXPECT_EQ(conn.query_text("SELECT group_concat(id || applied_at) FROM schema_migrations"), stamps);
  EXPECT_EQ(applied_ids(second).size(), 42u);
}

TEST(DbOpen, FailuresNameTheirCause) {
  TempDir dir;
  testing::write_text(dir.file("file"), "x");
  try {
    // "file" is a regular file, so no folder can be made beneath it. The path is looked for in the
    // whole chain of messages, not just in the outermost one.
    db::open(dir.file("file/sub/library.db"));
    FAIL() << "a folder under a file was created";
  } catch (const Error& e) {
    EXPECT_NE(e.chained().find("file/sub"), std::string::npos) << e.chained();
  }
  std::filesystem::create_directory(dir.file("folder.db"));
  try {
    db::open(dir.file("folder.db"));
    FAIL() << "a folder opened as a database";
  } catch (const Error& e) {
    // The outermost message is a fixed context that says library.db even for folder.db; the chain
    // must hold at least one more entry below it.
    EXPECT_STREQ(e.what(), "open library.db");
    EXPECT_GE(e.chain().size(), 2u);
  }
}

TEST(DbTriggers, OnlySearchableNonBlankSegmentsReachTheIndex) {
  Library lib;
  add_asset(lib.conn, "a1");
  struct Case {
    std::string id, kind;
    std::optional<std::string> text, search_text;
    bool indexed;
  };
  // The first two rows have text but a kind that is not searchable. The "unicode-blank" row
  // matters because SQLite's one-argument trim() strips only the ordinary space, so the trigger
  // has to name the other blank characters itself.
  const std::vector<Case> cases = {
      {"camera", "camera", "pan left", std::nullopt, false},
      {"visual", "visual", "keyframe 3", std::nullopt, false},
      {"null", "utterance", std::nullopt, std::nullopt, false},
      {"spaces", "utterance", " \t\n ", std::nullopt, false},
      {"unicode-blank", "utterance", "\u3000\u00a0\u2003", std::nullopt, false},
      {"blank-search", "utterance", std::nullopt, "  ", false},
      {"ocr", "ocr", "EXIT", std::nullopt, true},
      {"plain", "utterance", "hello there", std::nullopt, true},
  };
  for (const auto& c : cases) {
    add_segment(lib.conn, c.id, "a1", c.kind, c.text, c.search_text);
    EXPECT_EQ(fts_rows(lib.conn, c.id), c.indexed ? 1 : 0) << c.id;
  }

  // The search text is what gets indexed, not the text.
  add_segment(lib.conn, "s1", "a1", "utterance", "abc", std::string("abc xyz"));
  EXPECT_EQ(lib.conn.query_text("SELECT segment_id FROM segments_fts WHERE segments_fts MATCH 'xyz'"), "s1");

  // A text edit replaces the row.
  lib.conn.execute("UPDATE segments SET text = 'goodbye', search_text = NULL WHERE id = 'plain'");
  EXPECT_EQ(lib.conn.query_text("SELECT text FROM segments_fts WHERE segment_id = 'plain'"), "goodbye");
  // An edit to blank text must take the old row out without putting a new one in; otherwise the
  // former words would still be found.
  lib.conn.execute("UPDATE segments SET text = ' ' WHERE id = 'plain'");
  EXPECT_EQ(fts_rows(lib.conn, "plain"), 0);

  // Deleting the segment removes its row.
  lib.conn.execute("DELETE FROM segments WHERE id = 's1'");
  EXPECT_EQ(fts_rows(lib.conn, "s1"), 0);
}

TEST(DbTriggers, RefreshCarriesNewTimesAndKindIntoTheIndex) {
  Library lib;
  add_asset(lib.conn, "a1");
  add_segment(lib.conn, "s1", "a1", "utterance", "moved line");
  lib.conn.execute("UPDATE segments SET start_ms = 5000, end_ms = 6000 WHERE id = 's1'");
  // The trigger alone leaves the stale copy ...
  EXPECT_EQ(lib.conn.query_int64("SELECT start_ms FROM segments_fts WHERE segment_id = 's1'"), 1000);
  // Code that changes a segment's times or kind must make this call afterwards, because the index
  // holds its own copy of the times: here 1000 from the insert while the segment already says
  // 5000.
  db::refresh_segment_fts(lib.conn, "s1");
  EXPECT_EQ(lib.conn.query_int64("SELECT start_ms FROM segments_fts WHERE segment_id = 's1'"), 5000);
  EXPECT_EQ(lib.conn.query_int64("SELECT end_ms FROM segments_fts WHERE segment_id = 's1'"), 6000);
  // The refresh replaces the row: a second row for the same segment would make this 2.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM segments_fts"), 1);

  lib.conn.execute("UPDATE segments SET kind = 'camera' WHERE id = 's1'");
  // With the kind now "camera" the segment no longer qualifies, so here the refresh only removes.
  db::refresh_segment_fts(lib.conn, "s1");
  EXPECT_EQ(fts_rows(lib.conn, "s1"), 0);
}

TEST(DbTriggers, DeletingAnAssetRemovesWhatHangsOffIt) {
  Library lib;
  auto& c = lib.conn;
  add_asset(c, "a1");
  // The second asset is the control: its segment, event and title must outlive the deletion of the
  // first.
  add_asset(c, "a2");
  add_segment(c, "s1", "a1", "utterance", "hello");
  add_segment(c, "s2", "a2", "utterance", "kept");
  // Foreign keys are enforced on this connection, so people and speakers go in before the
  // appearance that names them. Connection c1 runs from e2 of the kept asset to e1 of the deleted
  // one, which tests that losing either end is enough to remove it.
  c.exec(R"(
    INSERT INTO keyframes (id, asset_id, time_ms, frame_path, created_at) VALUES ('k1', 'a1', 0, '/k1.jpg', 'now');
    INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-1', 'a1', '');
    INSERT INTO people (id, display_name, created_at) VALUES ('p1', 'Ann', 'now');
    INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, created_at) VALUES ('pa1', 'p1', 'a1', 'spk-1', 'now');
    INSERT INTO person_embeddings (id, person_id, asset_id, dim, vector, model_id, created_at)
      VALUES ('pe1', 'p1', 'a1', 1, x'00', 'm', 'now');
    INSERT INTO memory_events (id, asset_id, start_ms, end_ms, kind, title, created_at, updated_at)
      VALUES ('e1', 'a1', 0, 1, 'k', 't', 'now', 'now'), ('e2', 'a2', 0, 1, 'k', 't', 'now', 'now');
    INSERT INTO memory_connections (id, from_event_id, to_event_id, relation, created_at) VALUES ('c1', 'e2', 'e1', 'r', 'now');
    INSERT INTO index_record_meta (fts_rowid, asset_uuid, segment_id) VALUES (7, 'a1', 's1');
    INSERT INTO asset_visuals (asset_id, source_sig, updated_at) VALUES ('a1', 'sig', 'now');
    INSERT INTO asset_notes (id, asset_id, content, created_at) VALUES ('n1', 'a1', 'note', 'now');
  )");
  // Both titles are found before the deletion, so finding only "a2" afterwards proves a removal.
  EXPECT_EQ(c.query_int64("SELECT COUNT(1) FROM asset_titles_fts WHERE asset_titles_fts MATCH 'holiday'"), 2);

  c.execute("DELETE FROM assets WHERE id = 'a1'");
  for (const auto* table : {"keyframes", "asset_speakers", "person_appearances", "person_embeddings",
                            "memory_connections", "index_record_meta", "asset_visuals"}) {
    EXPECT_EQ(c.query_int64(std::string("SELECT COUNT(1) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(c.query_text("SELECT group_concat(id) FROM segments"), "s2");
  EXPECT_EQ(c.query_text("SELECT group_concat(id) FROM memory_events"), "e2");
  // FTS tables are virtual and cannot have foreign keys, so their rows have to be removed by
  // triggers. SQLite fires delete triggers for rows removed by a cascade as well.
  EXPECT_EQ(c.query_text("SELECT group_concat(segment_id) FROM segments_fts"), "s2");
  EXPECT_EQ(c.query_text("SELECT group_concat(asset_id) FROM asset_titles_fts"), "a2");
  // Tables without a foreign key keep their rows; asset removal clears them.
  EXPECT_EQ(c.query_int64("SELECT COUNT(1) FROM asset_notes"), 1);
  // A person is not owned by an asset: the appearance and the embedding go, the person stays.
  EXPECT_EQ(c.query_int64("SELECT COUNT(1) FROM people"), 1);

  c.execute("UPDATE assets SET file_name = 'renamed.mp4' WHERE id = 'a2'");
  EXPECT_EQ(c.query_text("SELECT asset_id FROM asset_titles_fts WHERE asset_titles_fts MATCH 'renamed'"), "a2");
  // A rename has to replace the title row. Had the old one stayed, the count would be 2 and the
  // former name would still match.
  EXPECT_EQ(c.query_int64("SELECT COUNT(1) FROM asset_titles_fts"), 1);
}

TEST(DbTriggers, TaskStatusStampsStartAndCompletion) {
  Library lib;
  auto& c = lib.conn;
  c.execute("INSERT INTO tasks (id, kind, status, created_at, updated_at) VALUES ('t1', 'analyze', 'queued', 'x', 'x')");
  auto started = [&] { return c.query_text("SELECT started_at FROM tasks WHERE id = 't1'"); };
  auto completed = [&] { return c.query_text("SELECT completed_at FROM tasks WHERE id = 't1'"); };
  EXPECT_EQ(started(), std::nullopt);

  c.execute("UPDATE tasks SET status = 'running' WHERE id = 't1'");
  ASSERT_TRUE(started().has_value());
  // A marker takes the place of the real stamp, because two stamps made within one second are
  // equal and would hide a second write by the trigger.
  c.execute("UPDATE tasks SET started_at = 'earlier' WHERE id = 't1'");
  // Running to running is what a progress update looks like, and it must keep the first start
  // time.
  c.execute("UPDATE tasks SET status = 'running', progress = 0.5 WHERE id = 't1'");
  EXPECT_EQ(started(), "earlier");
  EXPECT_EQ(completed(), std::nullopt);

  c.execute("UPDATE tasks SET status = 'failed' WHERE id = 't1'");
  ASSERT_TRUE(completed().has_value());
  c.execute("UPDATE tasks SET completed_at = 'earlier' WHERE id = 't1'");
  // The same rule for the end: storing a final status again keeps the first completion time.
  c.execute("UPDATE tasks SET status = 'failed' WHERE id = 't1'");
  EXPECT_EQ(completed(), "earlier");

  // Going from failed back to running counts as a new start: the completion time is cleared and
  // the start marker gives way.
  c.execute("UPDATE tasks SET status = 'running' WHERE id = 't1'");
  EXPECT_EQ(completed(), std::nullopt);
  EXPECT_NE(started(), "earlier");
}

TEST(DbMigrate, OldLibraryUpgradesWithSearchTextAndSpeakerLabels) {
  TempDir dir;
  const auto path = dir.file("library.db");
  {
    // The inner scope closes this connection before the file is opened again, as a restart would.
    auto old = db::open(path);
    apply_range(old, 0, 4);
    add_asset(old, "a1");
    add_segment(old, "zh", "a1", "utterance", "你好世界");
    add_segment(old, "blank", "a1", "utterance", " \u3000 ");
    add_segment(old, "latin", "a1", "speech", "  plain words ");
    apply_range(old, 4, 5);  // 005 runs on the rows already there
    // Only speakers 2 and 9 are inserted here; spk-1 has to come from the migrations. A name
    // somebody chose and the label of spk-9 must both come through unchanged.
    old.exec("INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-2', 'a1', 'Alice'), ('spk-9', 'a1', '说话人9')");
    ASSERT_EQ(applied_ids(old).size(), 5u);
  }
  auto conn = db::open(path);
  db::migrate(conn);

  EXPECT_EQ(applied_ids(conn).size(), db::migrations().size());
  // The Chinese line is stored whole and then once more as separate words, which gives the search
  // for "世界" below a word to match. The Latin line is only trimmed, and the blank one keeps NULL.
  EXPECT_EQ(conn.query_text("SELECT search_text FROM segments WHERE id = 'zh'"), "你好世界 你好 世界");
  EXPECT_EQ(conn.query_text("SELECT search_text FROM segments WHERE id = 'latin'"), "plain words");
  EXPECT_EQ(conn.query_text("SELECT search_text FROM segments WHERE id = 'blank'"), std::nullopt);
  EXPECT_EQ(conn.query_text("SELECT segment_id FROM segments_fts WHERE segments_fts MATCH '世界'"), "zh");
  EXPECT_EQ(conn.query_int64("SELECT COUNT(1) FROM segments_fts WHERE segment_id = 'blank'"), 0);

  EXPECT_EQ(conn.query_text("SELECT group_concat(speaker_id) FROM segments WHERE id IN ('zh', 'latin')"), "spk-1,spk-1");
  // A blank line gets no speaker, while the two lines with text are both given spk-1.
  EXPECT_EQ(conn.query_text("SELECT speaker_id FROM segments WHERE id = 'blank'"), std::nullopt);
  // The ordered subquery is there because group_concat takes rows in the order they arrive, which
  // is otherwise not fixed.
  EXPECT_EQ(conn.query_text("SELECT group_concat(id || '=' || label, ';') FROM "
                            "(SELECT id, label FROM asset_speakers ORDER BY id)"),
            "spk-1=Speaker 1;spk-2=Alice;spk-9=说话人9");
}

TEST(DbMigrate, PersonLabelsBecomeEnglishOnlyInTheirRange) {
  TempDir dir;
  auto conn = db::open(dir.file("library.db"));
  // Stops after fifteen migrations, so that the names exist before the later one that rewrites
  // them.
  apply_range(conn, 0, 15);
  conn.exec(R"(INSERT INTO people (id, display_name, created_at) VALUES
    ('p1', '人物12', 'x'), ('p2', '人物 13', 'x'), ('p3', '人物 1', 'x'), ('p4', 'Grandma', 'x'))");
  db::migrate(conn);
  // "人物 1" is changed although it has a space, so it is the number 13 and not the space that keeps
  // p2 as it was. A name of another form, "Grandma", is left alone.
  EXPECT_EQ(conn.query_text("SELECT group_concat(display_name, ';') FROM (SELECT display_name FROM people ORDER BY id)"),
            "Person 12;人物 13;Person 1;Grandma");
}

TEST(DbMigrate, AFailingMigrationLeavesNoTraceAndTheNextStartSucceeds) {
  TempDir dir;
  const auto path = dir.file("library.db");
  // The title migration ends in a failing statement, after its own changes.
  auto broken = db::migrations();
  for (auto& migration : broken) {
    if (migration.id == "023_asset_title") migration.sql += "\nSELECT no_such_column FROM assets;";
  }
  {
    auto conn = db::open(path);
    try {
      db::apply_migrations(conn, broken);
      FAIL() << "the injected failure was not reported";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("no such column"), std::string::npos) << e.what();
    }
    // Migrations 001 to 022 stay recorded, so each one is kept as soon as it succeeds and a
    // failure costs only its own work. The run also stops there: a later migration applied after
    // the failure would raise the count.
    EXPECT_EQ(applied_ids(conn).size(), 22u);
    // The failing statement comes after the migration's own SQL, so the column had already been
    // added. SQLite's schema changes are transactional, and the rollback takes the column away
    // again.
    EXPECT_FALSE(has_column(conn, "assets", "title"));
    EXPECT_FALSE(conn.in_transaction());
  }
  auto conn = db::open(path);
  // Goes on from 023 with the intact list. A column left over from the failed run would make
  // adding it again fail.
  db::migrate(conn);
  EXPECT_EQ(applied_ids(conn).size(), db::migrations().size());
  EXPECT_TRUE(has_column(conn, "assets", "title"));
}

TEST(DbBlank, SqlAndCodeAgreeOnEveryCharacter) {
  // One character at a time over the whole Basic Multilingual Plane and a
  // few beyond: blank in SQL exactly when blank for util::trim.
  TempDir dir;
  auto conn = db::open(dir.file("library.db"));
  // trim() with a second argument strips exactly the characters listed, so a one-character text
  // becomes empty only when its character is in the list.
  auto stmt = conn.prepare("SELECT trim(char(?1), " + std::string(db::blank_chars_sql()) + ") = ''");
  std::vector<char32_t> mismatches;
  auto check = [&](char32_t c) {
    // A statement that has been stepped must be reset before it takes a new binding; SQLite
    // refuses the bind otherwise.
    stmt.reset();
    stmt.bind(1, static_cast<std::int64_t>(c));
    // Inside a lambda a failed ASSERT leaves only the lambda, so the loops below go on with the
    // next character.
    ASSERT_TRUE(stmt.step());
    bool sql_blank = stmt.column_int64(0) != 0;
    bool code_blank = u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
    if (sql_blank != code_blank) mismatches.push_back(c);
  };
  for (char32_t c = 1; c < 0x10000; ++c) {
    // Surrogates are halves of UTF-16 pairs, not characters, and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    check(c);
  }
  for (char32_t c : {0x1F600u, 0x20000u, 0x10FFFFu}) check(c);
  // The message is built only when the check fails, which is why front() is not called on an empty
  // list.
  EXPECT_TRUE(mismatches.empty()) << "first mismatch U+" << std::hex << static_cast<unsigned>(mismatches.front());
  EXPECT_TRUE(db::is_blank(" \t\u3000\u00a0"));
  EXPECT_FALSE(db::is_blank(" x "));
}

TEST(DbLayer, ErrorsCarryTheExtendedCodeAndStatementsAreReused) {
  TempDir dir;
  auto conn = db::open(dir.file("library.db"));
  conn.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT UNIQUE, b BLOB)");
  conn.execute("INSERT INTO t (v) VALUES (?1)", "one");
  try {
    conn.execute("INSERT INTO t (v) VALUES (?1)", "one");
    FAIL();
  } catch (const Error& e) {
    // This is the extended result code. The primary code, SQLITE_CONSTRAINT, would not tell a
    // duplicate from a missing NOT NULL value.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed"), std::string::npos);
  }
  // The same text reuses its statement, also after a failure; a nested use
  // of the same text gets a statement of its own.
  auto* first = conn.cached("SELECT v FROM t WHERE id = ?1")->handle();
  {
    auto outer = conn.cached("SELECT v FROM t WHERE id = ?1");
    EXPECT_EQ(outer->handle(), first);
    outer->bind(1, std::int64_t{1});
    ASSERT_TRUE(outer->step());
    // The outer statement stands on its row here. If the nested query shared it, the reset would
    // lose that row and the next line could not read it.
    EXPECT_EQ(conn.query_text("SELECT v FROM t WHERE id = ?1", std::int64_t{1}), "one");
    EXPECT_EQ(outer->column_text(0), "one");
  }
  EXPECT_EQ(conn.query_int64("SELECT COUNT(1) FROM t"), 1);
  // A statement borrowed while the cache fills up and starts again stays
  // usable, and the text is cached again afterwards.
  {
    auto held = conn.cached("SELECT v FROM t WHERE id = ?1");
    held->bind(1, std::int64_t{1});
    // Each number makes a new SQL text, so 300 further statements pass through the cache while
    // `held` is bound but not yet stepped.
    for (int i = 0; i < 300; ++i) EXPECT_EQ(conn.query_int64("SELECT " + std::to_string(i)), i);
    ASSERT_TRUE(held->step());
    EXPECT_EQ(held->column_text(0), "one");
  }
  EXPECT_EQ(conn.query_text("SELECT v FROM t WHERE id = ?1", std::int64_t{1}), "one");

  // Incremental blob reads.
  std::vector<std::uint8_t> bytes(10000);
  // The values wrap at 256 and repeat only after 256 bytes. Byte 9900 is 69300 mod 256 = 180, so a
  // read from a slightly wrong offset gives other bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  conn.cached("UPDATE t SET b = ?1 WHERE id = 1")->bind_blob(1, bytes).run();
  // The last argument is the rowid, which equals `id` because that column is an INTEGER PRIMARY
  // KEY.
  auto blob = conn.open_blob("t", "b", 1);
  ASSERT_EQ(blob.size(), bytes.size());
  std::vector<std::uint8_t> part(100);
  blob.read(9900, part);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), bytes.begin() + 9900));
  // The read above ends exactly at 9900 + 100 = 10000, the blob's size, and is allowed. This one
  // would end at 10050 and must throw, not return a short part.
  EXPECT_THROW(blob.read(9950, part), Error);

  // A failed transaction rolls back when its guard ends.
  try {
    db::Transaction tx(conn);
    conn.execute("INSERT INTO t (v) VALUES ('two')");
    // Breaks the UNIQUE rule, so the commit is skipped. The guard is destroyed before the handler
    // runs, and "two" has to go with it, leaving the count at 1.
    conn.execute("INSERT INTO t (v) VALUES ('one')");
    tx.commit();
  } catch (const Error&) {
  }
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(conn.query_int64("SELECT COUNT(1) FROM t"), 1);
}

// A savepoint opened outside a transaction holds the write lock from its start:
// another connection's write waits for it instead of slipping in between the
// savepoint's read and its write, which would fail that write at once with
// "database is locked".
TEST(DbLayer, AnOutermostSavepointHoldsTheWriteLockUntilItEnds) {
  TempDir dir;
  auto mine = db::open(dir.file("library.db"));
  mine.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  auto other = db::open(dir.file("library.db"));
  // Replaces the 30 second wait set by `db::open`. Both connections are used from this one thread,
  // so a waiting write could only time out.
  sqlite3_busy_timeout(other.handle(), 0);
  {
    db::Savepoint edit(mine);
    EXPECT_EQ(mine.query_int64("SELECT COUNT(1) FROM t"), 0);
    // `mine` has only read so far, so this failure shows that the lock comes from opening the
    // savepoint and not from its first write.
    EXPECT_THROW(other.execute("INSERT INTO t (v) VALUES ('theirs')"), Error);
    mine.execute("INSERT INTO t (v) VALUES ('mine')");
    // Releasing the outermost savepoint commits. That frees the lock, and the same insert by
    // `other` then succeeds without waiting.
    edit.release();
  }
  EXPECT_FALSE(mine.in_transaction());
  other.execute("INSERT INTO t (v) VALUES ('theirs')");
  EXPECT_EQ(mine.query_int64("SELECT COUNT(1) FROM t"), 2);

  // Nested inside a transaction it rolls back only its own part.
  {
    db::Transaction tx(mine);
    mine.execute("INSERT INTO t (v) VALUES ('kept')");
    {
      db::Savepoint inner(mine);
      mine.execute("INSERT INTO t (v) VALUES ('undone')");
    }
    // Undoing the inner part must not end the transaction around it, or "kept" would be lost as
    // well.
    EXPECT_TRUE(mine.in_transaction());
    tx.commit();
  }
  EXPECT_EQ(mine.query_text("SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY id)"), "mine,theirs,kept");

  // Savepoints inside savepoints: each undoes only what came after it, and
  // undoing an outer one also undoes an inner one already released.
  {
    db::Transaction tx(mine);
    {
      db::Savepoint outer(mine);
      mine.execute("INSERT INTO t (v) VALUES ('outer')");
      {
        db::Savepoint inner(mine);
        mine.execute("INSERT INTO t (v) VALUES ('inner undone')");
      }
      {
        db::Savepoint inner(mine);
        mine.execute("INSERT INTO t (v) VALUES ('inner kept')");
        inner.release();
      }
      outer.release();
    }
    {
      db::Savepoint outer(mine);
      // Destroyed before `outer`, being declared after it. Its release only hands its row over to
      // `outer`, which is not released and so undoes that row too.
      db::Savepoint inner(mine);
      mine.execute("INSERT INTO t (v) VALUES ('released, then undone')");
      inner.release();
    }
    tx.commit();
  }
  EXPECT_EQ(mine.query_text("SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY id)"),
            "mine,theirs,kept,outer,inner kept");
  // Back to the three rows mine, theirs and kept, which is the count expected at the end.
  mine.execute("DELETE FROM t WHERE v IN ('outer', 'inner kept')");

  // An outermost savepoint that is not released leaves nothing behind.
  {
    db::Savepoint dropped(mine);
    mine.execute("INSERT INTO t (v) VALUES ('dropped')");
  }
  // In SQLite, rolling back to a savepoint leaves it open, so for an outermost one the guard also
  // has to end it; otherwise the connection would stay in a transaction and keep the write lock.
  EXPECT_FALSE(mine.in_transaction());
  EXPECT_EQ(mine.query_int64("SELECT COUNT(1) FROM t"), 3);
}

// A holder of the write lock that gives way lets the caller waiting go
// first and only then goes on; with nobody waiting it keeps the lock.
TEST(WriteLock, GivingWayLetsTheWaitersGoFirst) {
  TempDir dir;
  WriteConnection write(db::open(dir.file("library.db")));
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string who) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(who));
  };
  std::vector<std::thread> waiters;
  {
    auto held = write.lock();
    // With no one waiting the call returns false and the lock stays held. The loop below depends
    // on this, as it repeats the call until a waiter has had its turn.
    EXPECT_FALSE(yield_write_lock(*held)) << "gave way to nobody";
    // The next thread starts only after the previous one has had its turn, which is what makes the
    // order predictable. With three threads started together, any of them could come first.
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&, i] {
        auto turn = write.lock();
        // Noted while the lock is still held, so the entry is in place before the holder gets the
        // lock back and adds its own.
        note("waiter " + std::to_string(i));
      });
      while (!yield_write_lock(*held)) std::this_thread::yield();
      note("holder");
    }
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter 0", "holder", "waiter 1", "holder", "waiter 2", "holder"}));
}

}  // namespace db_test
}  // namespace orvix
