// The asset removal and path methods over the engine's real standard streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "env_paths.hpp"
#include "library_fixture.hpp"
#include "proxy.hpp"
#include "support.hpp"
#include "visual.hpp"

namespace orvix {
namespace upkeep_methods_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::Library;

// Holds what one engine run produced, for the checks to look up by request id.
struct Session {
  std::map<int, json> replies;       // by request id
  std::vector<json> events;          // the ORVIX_NOTIFY lines, in order
  std::string err;

  // at() throws for an id without a reply, which fails the test instead of comparing with an empty
  // value.
  const json& reply(int id) const { return replies.at(id); }
  // An error reply has no "result" and reads as null here. In the same way, error() gives an empty
  // string for a reply that succeeded.
  json result(int id) const { return reply(id).value("result", json()); }
  std::string error(int id) const { return reply(id).contains("error") ? reply(id)["error"].value("message", "") : ""; }
};

// Runs the engine over the library's data directory with one request a line.
Session run(const Library& lib, const std::vector<json>& requests) {
  // The requests are handed over together as one input, so the checks made after the run see the
  // state left by the last of them. dump() escapes line breaks inside strings, which keeps each
  // request on one line.
  std::string input;
  for (const auto& request : requests) input += request.dump() + "\n";
  auto out = testing::run_engine({}, input, {{"ORVIX_DATA_DIR", lib.data}, {"ORVIX_PIPELINE_WORKER", "off"}});
  EXPECT_TRUE(out.success()) << out.status_text() << out.err;
  Session session;
  session.err = out.err;
  std::istringstream lines(out.out);
  for (std::string line; std::getline(lines, line);) {
    // Each line of standard output has to be JSON, as parse() throws on anything else. Replies are
    // filed by id, so their order does not matter.
    auto reply = json::parse(line);
    session.replies[reply["id"].get<int>()] = reply;
  }
  std::istringstream err_lines(out.err);
  const std::string prefix = "ORVIX_NOTIFY ";
  for (std::string line; std::getline(err_lines, line);) {
    // rfind with position 0 tests for the prefix at the start of the line. Other lines on standard
    // error are left out of the events but stay in err.
    if (line.rfind(prefix, 0) == 0) session.events.push_back(json::parse(line.substr(prefix.size())));
  }
  // Ids must differ within one run: two replies with the same id would share an entry, and the
  // sizes would no longer agree.
  EXPECT_EQ(session.replies.size(), requests.size()) << out.out << out.err;
  return session;
}

json request(int id, const std::string& method, json params) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Events are compared as whole JSON values, so an extra or missing field fails the test.
json library_changed(json payload) { return {{"event", "libraryChanged"}, {"payload", std::move(payload)}}; }

void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  testing::write_text(path, "x");
}

// Unknown ids are passed over without an error, and only assets that existed are counted. A
// missing list, or a plain string in its place, removes nothing. Each call sends its event, even
// with a count of 0.
TEST(UpkeepMethods, RemoveAssetsRemovesWhatExistsAndAnnouncesIt) {
  Library lib;
  auto a1 = lib.add_asset("a1", "meeting.m4a");
  lib.conn.execute("INSERT INTO asset_user_tags (asset_id, tag, added_at) VALUES ('a1', 'x', datetime('now'))");
  // One file for each kind of derived data. Two of them lie in directories of the asset's own,
  // which have to disappear as well.
  std::vector<std::string> derived = {env_paths::thumb_path(lib.data, "a1"),
                                      env_paths::cache_wav_path(lib.data, "a1"),
                                      env_paths::keyframes_dir(lib.data, "a1") + "/kf.jpg",
                                      proxy::proxy_path(lib.data, "a1", false),
                                      proxy::proxy_path(lib.data, "a1", true),
                                      visual::thumbs_dir(lib.data, "a1") + "/poster.jpg"};
  for (const auto& path : derived) touch(path);
  // The removal has to go through, and be counted, even though the vector store is unusable.
  fs::create_directories(lib.data + "/vectors.db");  // a store that cannot be opened

  auto session = run(lib, {request(1, "library.removeAssets", {{"assetIds", {"a1", "../x", "nope"}}}),
                           request(2, "library.removeAssets", json::object()),
                           request(3, "library.removeAssets", {{"assetIds", "a1"}})});

  EXPECT_EQ(session.result(1), (json{{"removed", 1}}));
  EXPECT_EQ(session.result(2), (json{{"removed", 0}}));
  EXPECT_EQ(session.result(3), (json{{"removed", 0}}));
  EXPECT_EQ(session.events, (std::vector<json>{library_changed({{"removed", 1}}), library_changed({{"removed", 0}}),
                                               library_changed({{"removed", 0}})}));
  for (const auto& path : derived) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_FALSE(fs::exists(env_paths::keyframes_dir(lib.data, "a1")));
  EXPECT_FALSE(fs::exists(visual::thumbs_dir(lib.data, "a1")));
  // The user tag goes with the asset, while the path of its media file is kept once in
  // library_exclusions.
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM assets"), 0);
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM asset_user_tags"), 0);
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(1) FROM library_exclusions WHERE path = ?1", a1), 1);
}

// The new name comes without an extension, and the old one is kept: "notes" becomes notes.m4a. A
// refused name must leave both the disk and the library as they were.
TEST(UpkeepMethods, RenameFileRenamesOnDiskAndRefusesBadOrTakenNames) {
  Library lib;
  lib.add_asset("a1", "meeting.m4a");
  lib.conn.execute("UPDATE assets SET title = 'Weekly' WHERE id = 'a1'");
  lib.add_asset("b1", "taken.m4a");

  // The requests run in order, so from the second on the file is already notes.m4a. The name with
  // a zero byte is built with an explicit length of 4, since the literal alone would stop at "n",
  // a valid name. "taken" collides only once the extension has been added.
  auto session = run(lib, {request(1, "asset.renameFile", {{"assetId", "a1"}, {"name", "notes"}}),
                           request(2, "asset.renameFile", {{"assetId", "a1"}, {"name", "a/b"}}),
                           request(3, "asset.renameFile", {{"assetId", "a1"}, {"name", "x?"}}),
                           request(4, "asset.renameFile", {{"assetId", "a1"}, {"name", ".."}}),
                           request(5, "asset.renameFile", {{"assetId", "a1"}, {"name", std::string("n\0ul", 4)}}),
                           request(6, "asset.renameFile", {{"assetId", "a1"}, {"name", "taken"}}),
                           request(7, "asset.renameFile", {{"name", "x"}}),
                           request(8, "asset.renameFile", {{"assetId", "a1"}})});

  const auto notes = lib.media + "/notes.m4a";
  EXPECT_EQ(session.result(1), (json{{"fileName", "notes.m4a"}, {"path", notes}, {"renamed", true}}));
  for (int id : {2, 3, 4, 5}) EXPECT_EQ(session.error(id), "invalid file name") << id;
  EXPECT_EQ(session.error(6), "a file named taken.m4a already exists");
  EXPECT_EQ(session.error(7), "assetId required");
  EXPECT_EQ(session.error(8), "name required");
  // Only the rename that worked is announced, so seven refusals add no event.
  EXPECT_EQ(session.events, std::vector<json>{library_changed({{"assetId", "a1"}})});

  // The contents tell the two files apart: the first was moved with its data, and the second was
  // not overwritten.
  EXPECT_EQ(testing::read_text(notes), "media of a1");
  EXPECT_EQ(testing::read_text(lib.media + "/taken.m4a"), "media of b1");
  EXPECT_FALSE(fs::exists(lib.media + "/meeting.m4a"));
  EXPECT_EQ(lib.text("SELECT path FROM assets WHERE id = ?1", "a1"), notes);
  // The title set at the start is cleared by the rename.
  EXPECT_EQ(lib.text("SELECT title FROM assets WHERE id = ?1", "a1"), "<null>");
  EXPECT_EQ(lib.text("SELECT path FROM assets WHERE id = ?1", "b1"), lib.media + "/taken.m4a");
}

// The three assets stand for three cases: "lost" is marked missing but its file is now elsewhere,
// "other" is in place, and "gone" has a row that still says ready although its file was deleted.
TEST(UpkeepMethods, PathMethodsFollowFilesThatMovedOrVanished) {
  Library lib;
  auto lost = lib.add_asset("lost", "lost.m4a", false, "missing");
  auto other = lib.add_asset("other", "other.m4a");
  auto gone = lib.add_asset("gone", "gone.m4a");
  fs::remove(gone);
  auto found = lib.media + "/found/lost.m4a";
  touch(found);  // the missing file turned up elsewhere

  // The order matters. Request 1 gives "lost" its new path, and requests 2 and 4 use that path.
  // The reconcile step has to run before "other" is marked, and it accepts null as its parameters.
  auto session = run(lib, {request(1, "library.updateAssetPath", {{"oldPath", lost}, {"newPath", found}}),
                           request(2, "library.updateAssetPath", {{"oldPath", found}, {"newPath", other}}),
                           request(3, "library.updateAssetPath", {{"newPath", other}}),
                           request(4, "library.updateAssetPath", {{"oldPath", found}}),
                           request(5, "library.reconcileMissingPaths", nullptr),
                           request(6, "library.markPathMissing", {{"path", other}}),
                           request(7, "library.markPathMissing", {{"path", other}}),
                           request(8, "library.markPathMissing", json::object())});

  EXPECT_EQ(session.result(1), (json{{"newPath", found}, {"oldPath", lost}, {"updated", 1}}));
  // The path belongs to another asset, so the database refuses the update and its message reaches
  // the caller as it is. "lost" keeps the path from request 1.
  EXPECT_EQ(session.error(2), "UNIQUE constraint failed: assets.path");
  EXPECT_EQ(session.error(3), "oldPath required");
  EXPECT_EQ(session.error(4), "newPath required");
  // Only "gone" vanished: "lost" was found again and "other" is there.
  EXPECT_EQ(session.result(5), (json{{"updated", 1}}));
  EXPECT_EQ(session.result(6), (json{{"path", other}, {"status", "missing"}, {"updated", 1}}));
  // The second call finds the asset already missing, so it changes nothing and reports 0 without
  // an error.
  EXPECT_EQ(session.result(7), (json{{"path", other}, {"status", "missing"}, {"updated", 0}}));
  EXPECT_EQ(session.error(8), "path required");
  // Unlike removal and renaming, these methods send no event.
  EXPECT_TRUE(session.events.empty());

  EXPECT_EQ(lib.text("SELECT path FROM assets WHERE id = ?1", "lost"), found);
  EXPECT_EQ(lib.text("SELECT file_name FROM assets WHERE id = ?1", "lost"), "lost.m4a");
  // Finding the file again does not make the asset ready: its status goes from missing to pending.
  EXPECT_EQ(lib.status("lost"), "pending");
  EXPECT_EQ(lib.status("gone"), "missing");
  // The file of "other" is still on disk, so marking a path goes by the request and not by a look
  // at the disk.
  EXPECT_EQ(lib.status("other"), "missing");
}

}  // namespace upkeep_methods_test
}  // namespace orvix
