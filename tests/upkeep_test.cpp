// Asset rows kept in step with their files: upsert, removal with everything
// derived from it, renaming on disk, and paths that move or vanish.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/upkeep.hpp"
#include "env_paths.hpp"
#include "library.hpp"
#include "library_fixture.hpp"
#include "proxy.hpp"
#include "support.hpp"
#include "vector.hpp"
#include "visual.hpp"

namespace orvix {
namespace upkeep_test {

namespace fs = std::filesystem;
using testing::Library;

// Parent folders are made first because several derived paths lie in per-asset folders that may
// not exist yet. The content does not matter: the tests only ask whether these paths exist.
void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  testing::write_text(path, "x");
}

// Every kind of row and file an analysed asset gathers.
void give_everything(Library& lib, const std::string& id) {
  // Row ids are built from the asset id ('a1-s', 'a1-k' and so on), so two assets can be filled in
  // the same database without their keys colliding.
  auto& c = lib.conn;
  c.execute("INSERT INTO segments (id, asset_id, start_ms, end_ms, kind, text, created_at) "
            "VALUES (?1 || '-s', ?1, 0, 1000, 'utterance', 'hello there', datetime('now'))", id);
  c.execute("INSERT INTO keyframes (id, asset_id, time_ms, frame_path, created_at) "
            "VALUES (?1 || '-k', ?1, 0, 'f.jpg', datetime('now'))", id);
  c.execute("INSERT INTO tasks (id, kind, status, asset_id, created_at, updated_at) "
            "VALUES (?1 || '-t', 'analyze', 'completed', ?1, datetime('now'), datetime('now'))", id);
  // The speaker id is the same for whichever asset is filled, so with two assets the rows differ
  // only in asset_id. A removal that matched on the speaker id would take the other asset's row as
  // well.
  c.execute("INSERT INTO asset_speakers (id, asset_id, label) VALUES ('spk-1', ?1, 'Ana')", id);
  c.execute("INSERT INTO asset_notes (id, asset_id, content, created_at) VALUES (?1 || '-n', ?1, 'note', datetime('now'))", id);
  c.execute("INSERT INTO asset_user_tags (asset_id, tag, added_at) VALUES (?1, 'travel', datetime('now'))", id);
  c.execute("INSERT INTO asset_view_tabs (asset_id, tabs_json) VALUES (?1, '[]')", id);
  c.execute("INSERT INTO asset_translations (asset_id, lang, payload, created_at) VALUES (?1, 'en', '{}', datetime('now'))", id);
  c.execute("INSERT INTO collection_items (id, collection_id, asset_id, added_at) VALUES (?1 || '-c', 'col', ?1, datetime('now'))", id);
  c.execute("INSERT INTO asset_chapters (asset_id, idx, start_ms, end_ms, title) VALUES (?1, 0, 0, 1000, 'Intro')", id);
  c.execute("INSERT INTO asset_visuals (asset_id, source_sig, updated_at) VALUES (?1, 'sig', datetime('now'))", id);
  c.execute("INSERT INTO memory_events (id, asset_id, start_ms, end_ms, kind, title, created_at, updated_at) "
            "VALUES (?1 || '-m', ?1, 0, 1000, 'said', 't', datetime('now'), datetime('now'))", id);
  // These two statements belong together: last_insert_rowid() links the meta row to the search row
  // inserted just before it on this connection. An insert placed between them would link the meta
  // row to the wrong record.
  c.execute("INSERT INTO index_record_fts (content, recordId) VALUES ('record of ' || ?1, ?1)", id);
  c.execute("INSERT INTO index_record_meta (fts_rowid, asset_uuid) VALUES (last_insert_rowid(), ?1)", id);

  // Every path touched here has its counterpart in derived_files(); a new kind of derived file has
  // to be added in both places, or its removal goes unchecked.
  touch(env_paths::thumb_path(lib.data, id));
  touch(env_paths::cache_wav_path(lib.data, id));
  // Keyframes and the visual thumbnails are folders with a file inside, so removing them means
  // removing a non-empty folder, not just unlinking a path.
  touch(env_paths::keyframes_dir(lib.data, id) + "/kf_000001.jpg");
  touch(proxy::proxy_path(lib.data, id, false));
  touch(proxy::proxy_path(lib.data, id, true));
  touch(visual::thumbs_dir(lib.data, id) + "/poster.jpg");

  // Embeddings live in a separate database under the data folder, so deletes made through lib.conn
  // do not reach them. A zero dimension and an empty vector are enough, since the tests only count
  // these rows.
  auto vectors = vector::open_store(lib.data);
  vectors.execute("INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
                  "VALUES (?1 || '-s', ?1, 'hash-ngram-v1', 0, x'', datetime('now'))", id);
  vectors.execute("INSERT INTO segment_embed_meta (segment_id, asset_id, status, content_fingerprint, updated_at) "
                  "VALUES (?1 || '-s', ?1, 'indexed', 'f', datetime('now'))", id);
}

// Tables that are checked through their asset_id column, where a filled asset is expected to have
// exactly one row. give_everything() does not insert into segments_fts or asset_titles_fts itself;
// their rows have to appear along with the segment and asset rows. The index_record tables are
// absent because they name the asset in recordId and asset_uuid, so the removal test queries them
// separately.
const std::vector<std::string> kAssetTables = {
    "segments",        "keyframes",          "tasks",           "asset_speakers",  "asset_notes",
    "asset_user_tags", "asset_view_tabs",    "asset_translations", "collection_items", "asset_chapters",
    "asset_visuals",   "memory_events",      "segments_fts",    "asset_titles_fts"};

// For keyframes and visual thumbnails this names the folder itself, so a check for absence fails
// even if only an empty folder is left behind.
std::vector<std::string> derived_files(const std::string& data, const std::string& id) {
  return {env_paths::thumb_path(data, id),   env_paths::cache_wav_path(data, id),
          env_paths::keyframes_dir(data, id), proxy::proxy_path(data, id, false),
          proxy::proxy_path(data, id, true),  visual::thumbs_dir(data, id)};
}

// Asset ids become parts of file paths, so an id that is empty or holds a separator, a dot or a
// NUL is refused, and the path builders throw instead of returning a path. Letters outside ASCII
// are accepted.
TEST(AssetIds, OnlyPlainIdsNameFiles) {
  for (std::string id : {"a1", "3f1c-9a", "ü-id"}) EXPECT_TRUE(env_paths::is_safe_asset_id(id)) << id;
  // The NUL case needs its explicit length of 3: built from the literal alone, the string would
  // end at the NUL and become the acceptable id "a".
  for (std::string id : {std::string(), std::string("../x"), std::string("a/b"), std::string("a\\b"),
                         std::string("."), std::string(".."), std::string("a.b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(env_paths::is_safe_asset_id(id)) << id;
    EXPECT_THROW(env_paths::thumb_path("/d", id), Error);
    EXPECT_THROW(env_paths::cache_wav_path("/d", id), Error);
    EXPECT_THROW(env_paths::keyframes_dir("/d", id), Error);
    EXPECT_THROW(proxy::proxy_path("/d", id, false), Error);
    EXPECT_THROW(visual::thumbs_dir("/d", id), Error);
  }
  EXPECT_EQ(env_paths::keyframes_dir("/d", "a1"), "/d/keyframes/a1");
  EXPECT_EQ(visual::thumbs_dir("/d", "a1"), "/d/thumbs/v2/a1");
}

// Two assets are filled identically and only one is removed, so each check on a1 has a matching
// check that a2 was left alone.
TEST(RemoveAssets, RemovesRowsSearchRowsVectorsAndFilesOfListedAssetsOnly) {
  Library lib;
  auto a1_path = lib.add_asset("a1", "meeting.m4a");
  lib.add_asset("a2", "other.m4a");
  give_everything(lib, "a1");
  give_everything(lib, "a2");
  // An asset whose id would climb out of the thumbnail folder.
  lib.add_asset("../x", "climb.m4a");
  // Thumbnails are named <data>/thumbs/<id>.jpg, so the id "../x" would resolve to <data>/x.jpg.
  // This file stands at that spot and would disappear if the id were ever used to build a path for
  // deletion.
  touch(lib.data + "/x.jpg");
  // The counter belongs to the whole process and other tests may have raised it already, so only
  // its increase is compared.
  const auto removals = vector::VECTORS_DELETED.load();

  // The result counts assets really removed: "../x" has a row but is skipped for its id, and
  // "nope" has no row. Neither keeps a1 from being removed in the same call.
  EXPECT_EQ(library::remove_assets(lib.conn, lib.data, {"a1", "../x", "nope"}), 1u);

  for (const auto& table : kAssetTables) {
    EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM " + table + " WHERE asset_id = ?1", "a1"), 0) << table;
    EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM " + table + " WHERE asset_id = ?1", "a2"), 1) << table;
  }
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM assets WHERE id = ?1", "a1"), 0);
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM index_record_fts WHERE recordId = ?1", "a1"), 0);
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM index_record_fts WHERE recordId = ?1", "a2"), 1);
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM index_record_meta WHERE asset_uuid = ?1", "a2"), 1);
  // Both assets had a segment reading "hello there", so one remaining match shows that the
  // full-text index itself has dropped a1's words, beyond what the count by asset_id proves.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM segments_fts WHERE segments_fts MATCH ?1", "hello"), 1);

  // Removal records the asset's path as excluded while the media file stays on disk; the path of
  // the asset that was kept must not end up there.
  EXPECT_TRUE(db::is_excluded_path(lib.conn, a1_path));
  EXPECT_FALSE(db::is_excluded_path(lib.conn, lib.media + "/other.m4a"));
  EXPECT_TRUE(fs::exists(a1_path)) << "the media file itself stays";

  for (const auto& path : derived_files(lib.data, "a1")) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : derived_files(lib.data, "a2")) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(lib.data + "/x.jpg"));
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM assets WHERE id = ?1", "../x"), 1);

  // The store is opened anew, so the counts show what was written to disk and not the state of an
  // earlier connection.
  auto vectors = vector::open_store(lib.data);
  for (const auto& table : {"segment_embeddings", "segment_embed_meta"}) {
    EXPECT_EQ(vectors.query_int64(std::string("SELECT COUNT(1) FROM ") + table + " WHERE asset_id = ?1", "a1"), 0);
    EXPECT_EQ(vectors.query_int64(std::string("SELECT COUNT(1) FROM ") + table + " WHERE asset_id = ?1", "a2"), 1);
  }
  // a1 had one row in each of the two vector tables, yet the counter rises by one: it counts the
  // embedding and not every row deleted.
  EXPECT_EQ(vector::VECTORS_DELETED.load(), removals + 1);

  // An empty list and an id that is already gone are both accepted and count as nothing removed.
  EXPECT_EQ(library::remove_assets(lib.conn, lib.data, {}), 0u);
  EXPECT_EQ(library::remove_assets(lib.conn, lib.data, {"a1"}), 0u);
}

TEST(RemoveAssets, GoesOnWhenTheVectorStoreCannotBeOpened) {
  Library lib;
  lib.add_asset("a1", "meeting.m4a");
  give_everything(lib, "a1");
  // The store's -wal and -shm side files go too, so nothing of the old SQLite database remains
  // beside the folder that takes its place. fs::remove returns false for an absent file, so it
  // does not matter which of them exist.
  fs::remove(lib.data + "/vectors.db");
  fs::remove(lib.data + "/vectors.db-wal");
  fs::remove(lib.data + "/vectors.db-shm");
  fs::create_directories(lib.data + "/vectors.db");  // a folder where the store should be
  // Confirms the setup: without a store that really fails to open, the rest of the test would
  // prove nothing.
  EXPECT_THROW(vector::open_store(lib.data), Error);

  // The asset still counts as removed, and its library rows and derived files are gone, although
  // its embeddings could not be reached.
  EXPECT_EQ(library::remove_assets(lib.conn, lib.data, {"a1"}), 1u);
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM assets WHERE id = ?1", "a1"), 0);
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM segments WHERE asset_id = ?1", "a1"), 0);
  for (const auto& path : derived_files(lib.data, "a1")) EXPECT_FALSE(fs::exists(path)) << path;
}

// The path, not the id, decides whether an asset is already known. A known path has its row
// updated in place and the id already stored is returned.
TEST(InsertAsset, KnownPathKeepsItsRowAndNewPathIsPending) {
  Library lib;
  db::NewAsset asset{"a1", lib.media + "/a.m4a", "a.m4a", "m4a", 10, "h1", "audio", "media"};
  EXPECT_EQ(db::insert_asset(lib.conn, asset), "a1");
  EXPECT_EQ(lib.status("a1"), "pending");
  // Moves the row away from what a fresh insert gives, so that a reset to "pending" or a lost
  // title would show up below.
  lib.conn.execute("UPDATE assets SET status = 'ready', title = 'Kept' WHERE id = 'a1'");

  // Same path, but every other field differs, which lets the checks below tell field by field what
  // is overwritten and what is kept.
  db::NewAsset again{"b9", asset.path, "renamed.m4a", "mp3", 99, std::nullopt, "video", "memo"};
  EXPECT_EQ(db::insert_asset(lib.conn, again), "a1");
  auto row = lib.conn.prepare(
      "SELECT id, status, size_bytes, content_hash, kind, memory_channel, file_name, ext, title FROM assets");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_text(0), "a1");
  EXPECT_EQ(row.column_text(1), "ready");
  // Size, hash, kind and channel follow the new values. The hash is cleared by the missing one
  // instead of keeping "h1", while the id, status, file name, extension and title stay as they
  // were.
  EXPECT_EQ(row.column_int64(2), 99);
  EXPECT_TRUE(row.is_null(3));
  EXPECT_EQ(row.column_text(4), "video");
  EXPECT_EQ(row.column_text(5), "memo");
  EXPECT_EQ(row.column_text(6), "a.m4a");
  EXPECT_EQ(row.column_text(7), "m4a");
  EXPECT_EQ(row.column_text(8), "Kept");
  // There is no second row, so the id "b9" was never stored.
  EXPECT_FALSE(row.step());
}

// One asset with a real file and a title. Each test renames it and then checks file and row
// together, because the two must change together or not at all.
struct RenameFixture : ::testing::Test {
  Library lib;
  // Must be declared after lib: members are initialised in order of declaration and this
  // initialiser uses it.
  std::string old_path = lib.add_asset("a1", "meeting.m4a");

  // A title is set so that tests can tell a rename that went through, which clears it, from one
  // that was refused, which keeps it.
  void SetUp() override { lib.conn.execute("UPDATE assets SET title = 'Weekly' WHERE id = 'a1'"); }
  std::string row_path() { return *lib.conn.query_text("SELECT path FROM assets WHERE id = 'a1'"); }
  // Returns the message of a refused rename, or "no error" if it went through, so a rename that
  // wrongly succeeds shows up as a failed comparison. Only Error is caught; any other exception
  // fails the test.
  std::string error_of(const std::string& name) {
    try {
      db::rename_asset_file(lib.conn, "a1", name);
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  }
  // The file and the row as they were before the rename.
  void expect_unchanged() {
    EXPECT_EQ(row_path(), old_path);
    EXPECT_EQ(lib.conn.query_text("SELECT title FROM assets WHERE id = 'a1'"), "Weekly");
    EXPECT_EQ(testing::read_text(old_path), "media of a1");
  }
};

TEST_F(RenameFixture, KeepsTheExtensionAndFolderAndClearsTheTitle) {
  // Surrounding spaces are trimmed and the old extension is appended, so "  notes " becomes
  // notes.m4a in the same folder.
  auto result = db::rename_asset_file(lib.conn, "a1", "  notes ");
  auto new_path = lib.media + "/notes.m4a";
  EXPECT_EQ(result, (nlohmann::json{{"path", new_path}, {"fileName", "notes.m4a"}, {"renamed", true}}));
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_EQ(testing::read_text(new_path), "media of a1");
  EXPECT_EQ(row_path(), new_path);
  EXPECT_EQ(lib.conn.query_text("SELECT file_name FROM assets WHERE id = 'a1'"), "notes.m4a");
  EXPECT_EQ(lib.conn.query_text("SELECT title FROM assets WHERE id = 'a1'"), std::nullopt);
  // The title search has to follow the rename: with the title cleared, the asset is found by a
  // word of its new file name.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM asset_titles_fts WHERE asset_titles_fts MATCH ?1", "notes"), 1);

  // The extension is appended even when the given name already ends in it, so "notes.m4a" gives
  // notes.m4a.m4a.
  EXPECT_EQ(db::rename_asset_file(lib.conn, "a1", "notes.m4a")["fileName"], "notes.m4a.m4a");
}

// "meeting" plus the kept extension is the present name. This counts as success with renamed
// false, not as a clash with the asset's own file, and the title survives.
TEST_F(RenameFixture, SameNameChangesNothing) {
  auto result = db::rename_asset_file(lib.conn, "a1", "meeting");
  EXPECT_EQ(result, (nlohmann::json{{"path", old_path}, {"fileName", "meeting.m4a"}, {"renamed", false}}));
  expect_unchanged();
}

// Separators, wildcards, control characters and names that are blank or only dots are all refused
// before anything on disk or in the row changes. The last two cases are DEL and U+0090, a control
// character that takes two bytes in UTF-8.
TEST_F(RenameFixture, RefusesNamesThatAreNotOneFileName) {
  for (std::string name : {std::string("a/b"), std::string("x?"), std::string(".."), std::string("."),
                           std::string(""), std::string("   "), std::string("a\\b"), std::string("c:d"),
                           std::string("e*"), std::string("q\""), std::string("<>"), std::string("p|q"),
                           std::string("nul\0byte", 8), std::string("tab\tname"), std::string("line\nbreak"),
                           std::string("del\x7f"), std::string("c1\xc2\x90")}) {
    EXPECT_EQ(error_of(name), "invalid file name") << name;
    expect_unchanged();
  }
  EXPECT_EQ(fs::directory_entry(lib.media).exists(), true);
  // The media folder still holds just the original file, so no refused name left a stray entry
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(lib.media), fs::directory_iterator()), 1);
}

TEST_F(RenameFixture, NeverReplacesWhatIsAtTheNewName) {
  testing::write_text(lib.media + "/notes.m4a", "someone else's notes");
  EXPECT_EQ(error_of("notes"), "a file named notes.m4a already exists");
  expect_unchanged();
  EXPECT_EQ(testing::read_text(lib.media + "/notes.m4a"), "someone else's notes");

  // A link pointing nowhere still takes the name.
  ASSERT_EQ(::symlink("/nonexistent/target", (lib.media + "/dangling.m4a").c_str()), 0);
  // A check that follows links would find no target and call the name free, so the link itself has
  // to be looked at.
  EXPECT_EQ(error_of("dangling"), "a file named dangling.m4a already exists");
  expect_unchanged();
}

TEST_F(RenameFixture, PutsTheFileBackWhenTheLibraryUpdateFails) {
  // Another asset's row already holds the new path (its file is gone), so
  // the row update fails on the unique path after the file was renamed.
  lib.add_asset("b1", "notes.m4a", false);
  auto message = error_of("notes");
  // The message comes from the database constraint and not from the "already exists" check, which
  // shows that the rename got as far as the row update.
  EXPECT_NE(message.find("UNIQUE"), std::string::npos) << message;
  expect_unchanged();
  EXPECT_FALSE(fs::exists(lib.media + "/notes.m4a"));
}

TEST_F(RenameFixture, ReportsAMissingAssetOrFile) {
  try {
    db::rename_asset_file(lib.conn, "nope", "x");
    // Without this, a call that does not throw would skip the handler and the test would pass
    // without checking anything.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Query returned no rows");
  }
  fs::remove(old_path);
  try {
    db::rename_asset_file(lib.conn, "a1", "x");
    ADD_FAILURE();
  } catch (const Error& e) {
    // what() names only the operation and the path; the system's reason is added by chained().
    EXPECT_EQ(e.what(), "rename " + old_path);
    EXPECT_EQ(e.chained(), "rename " + old_path + ": No such file or directory");
  }
  // A failed rename on disk leaves the row pointing at the old path.
  EXPECT_EQ(row_path(), old_path);
}

TEST(PathUpkeep, MarkMissingAndMoveBack) {
  Library lib;
  auto path = lib.add_asset("a1", "a.m4a");
  // The result is the number of rows changed, so marking the same path again or naming an unknown
  // path gives 0.
  EXPECT_EQ(db::mark_path_missing(lib.conn, path), 1u);
  EXPECT_EQ(lib.status("a1"), "missing");
  EXPECT_EQ(db::mark_path_missing(lib.conn, path), 0u);
  EXPECT_EQ(db::mark_path_missing(lib.conn, "/no/such"), 0u);

  auto moved = lib.media + "/sub/moved.m4a";
  // Only the row is changed; no file is created at the new path. The move also takes the asset out
  // of "missing" and back to "pending", and renames it in the title search.
  EXPECT_EQ(db::update_asset_path(lib.conn, path, moved), 1u);
  EXPECT_EQ(lib.status("a1"), "pending");
  EXPECT_EQ(lib.conn.query_text("SELECT file_name FROM assets WHERE id = 'a1'"), "moved.m4a");
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM asset_titles_fts WHERE asset_titles_fts MATCH ?1", "moved"), 1);
  // No row holds the old path any more, so repeating the move changes nothing.
  EXPECT_EQ(db::update_asset_path(lib.conn, path, moved), 0u);

  // An asset in the middle of processing keeps that status when its path changes, unlike the
  // missing one above.
  lib.add_asset("p1", "busy.m4a", true, "processing");
  EXPECT_EQ(db::update_asset_path(lib.conn, lib.media + "/busy.m4a", lib.media + "/busy2.m4a"), 1u);
  EXPECT_EQ(lib.status("p1"), "processing");

  try {
    // busy2.m4a now belongs to p1. The unique path makes the update fail, and a1 keeps the path it
    // had.
    db::update_asset_path(lib.conn, moved, lib.media + "/busy2.m4a");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "UNIQUE constraint failed: assets.path");
  }
  EXPECT_EQ(lib.conn.query_text("SELECT path FROM assets WHERE id = 'a1'"), moved);

  // A path without a usable last component is its own file name.
  EXPECT_EQ(db::update_asset_path(lib.conn, moved, "/"), 1u);
  EXPECT_EQ(lib.conn.query_text("SELECT file_name FROM assets WHERE id = 'a1'"), "/");
}

TEST(PathUpkeep, ReconcileCountsOnlyAssetsWhoseFilesVanished) {
  Library lib;
  lib.add_asset("here", "here.m4a");
  auto gone = lib.add_asset("gone", "gone.m4a");
  auto gone2 = lib.add_asset("gone2", "gone2.m4a", true, "processing");
  // This asset has no file either but is already "missing", so it must not be counted again.
  lib.add_asset("old", "old.m4a", false, "missing");
  fs::remove(gone);
  fs::remove(gone2);

  // Counts gone and gone2; being in "processing" does not spare an asset whose file has
  // disappeared.
  EXPECT_EQ(db::reconcile_missing_paths(lib.conn), 2u);
  EXPECT_EQ(lib.status("here"), "ready");
  EXPECT_EQ(lib.status("gone"), "missing");
  EXPECT_EQ(lib.status("gone2"), "missing");
  EXPECT_EQ(db::reconcile_missing_paths(lib.conn), 0u);
}

}  // namespace upkeep_test
}  // namespace orvix
