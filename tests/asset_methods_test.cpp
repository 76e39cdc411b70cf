// "library.getAsset", "library.listRecent", "library.listFolder" and
// "library.generateThumbnails" over the real engine's standard streams, on a
// library file prepared beforehand.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "env_paths.hpp"
#include "support.hpp"

namespace orvix {
namespace asset_methods_test {

using nlohmann::json;
using testing::TempDir;

// Each test gets its own temporary folder with a migrated library file. Rows go in through conn
// from this process, and call() then starts a separate engine process on the same folder, so the
// assertions see what the engine reads from disk.
class AssetMethods : public ::testing::Test {
 protected:
  // conn is built from dir, so dir has to stay declared above it: members are initialised in
  // declaration order and destroyed in reverse, which also closes the database before the folder
  // goes.
  AssetMethods() : conn(db::open(dir.file("library.db"))) { db::migrate(conn); }

  // The path need not exist on disk. The ext column is 'x' for every row, so a test that expects a
  // real format cannot be getting it from that column.
  void add(const std::string& id, const std::string& path, const std::string& kind,
           const std::string& imported_at = "2024-01-01 00:00:00", const std::optional<std::string>& probe = {},
           const std::optional<std::string>& title = {}) {
    // ?5 is bound once and fills both imported_at and updated_at.
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at, "
        "probe_json, title, duration_ms) VALUES (?1, ?2, ?3, 'x', 5, ?4, 'ready', ?5, ?5, ?6, ?7, 1000)",
        id, path, std::filesystem::path(path).filename().string(), kind, imported_at, probe, title);
  }

  // Sends one request per line and gives the replies' result (or error) in
  // order; a missing reply fails the test and reads as {"missing": "no reply"}.
  std::vector<json> call(const std::vector<std::pair<std::string, json>>& requests,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::string input;
    int id = 0;
    for (const auto& [method, params] : requests) {
      // dump() without an indent escapes line breaks inside strings, so each request stays on one
      // line, which the line-based protocol relies on.
      input += json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", params}}.dump() + "\n";
    }
    auto command = testing::engine_command({});
    command.set_env("ORVIX_DATA_DIR", dir.path());
    auto out = process::run(command, input, limit);
    EXPECT_EQ(out.exit_code, 0) << out.status_text() << ": " << out.err;
    // Overwritten by each call, so a test has to check it before calling again.
    stderr_text = out.err;
    std::vector<json> replies;
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      // With exceptions turned off, text that is not JSON comes back as a discarded value, and the
      // next check reports it as a test failure instead of ending the test.
      auto reply = json::parse(line, nullptr, false);
      if (reply.is_discarded() || !reply.is_object()) {
        ADD_FAILURE() << "not a reply: " << line;
        continue;
      }
      replies.push_back(reply.contains("result") ? reply["result"] : reply["error"]);
    }
    EXPECT_EQ(replies.size(), requests.size()) << out.out << out.err;
    // The size check above does not stop the test, so the list is padded to let callers index one
    // reply per request. The max keeps surplus replies instead of cutting them off.
    replies.resize(std::max(replies.size(), requests.size()), json{{"missing", "no reply"}});
    return replies;
  }

  std::vector<std::string> ids(const json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.at("id").get<std::string>());
    return out;
  }

  TempDir dir;
  db::Connection conn;
  std::string stderr_text;
};

TEST_F(AssetMethods, GetAsset) {
  // The first video stream is an attached picture of 300x300. The expected info takes codec and
  // resolution from the second one, so cover art must be passed over.
  const std::string probe = R"({"streams":[
    {"codec_type":"video","codec_name":"mjpeg","width":300,"height":300,"disposition":{"attached_pic":1}},
    {"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"avg_frame_rate":"30000/1001"},
    {"codec_type":"audio","codec_name":"aac","sample_rate":"48000","channels":2}],
    "format":{"bit_rate":"999999"}})";
  // The title is blanks only and must read as null below. The path does not exist, hence
  // sourceMissing.
  add("a1", "/x/clip.MOV", "video", "2024-01-01 00:00:00", probe, "   ");
  auto replies = call({{"library.getAsset", {{"assetId", "a1"}}},
                       {"library.getAsset", {{"assetId", "unknown"}}},
                       {"library.getAsset", json::object()},
                       {"library.getAsset", {{"assetId", 5}}}});
  const auto& asset = replies[0]["asset"];
  // 999999 bits per second is 999.999 kbps, shown rounded as 1000. MOV is taken from the file's
  // name, in its own case, as the ext column holds 'x'.
  EXPECT_EQ(asset["info"].dump(),
            R"({"bitrate":"1000 kbps","created":null,"encoder":"H264","format":"MOV","resolution":"1920x1080"})");
  EXPECT_EQ(asset["sourceMissing"], true);
  EXPECT_TRUE(asset["title"].is_null());
  EXPECT_EQ(asset["deepStatus"], "skipped");
  EXPECT_EQ(asset["path"], "/x/clip.MOV");
  // An unknown id is a normal result with a null asset, while a missing or non-text id is an
  // error.
  EXPECT_EQ(replies[1].dump(), R"({"asset":null})");
  EXPECT_EQ(replies[2].dump(), R"({"code":-32000,"message":"assetId required"})");
  EXPECT_EQ(replies[3].dump(), R"({"code":-32000,"message":"assetId required"})");
}

TEST_F(AssetMethods, ListRecentParameters) {
  // The ids run from v100 to v159 and share one import time, so their order in the replies rests
  // wholly on the tie-break.
  for (int i = 0; i < 60; ++i) add("v" + std::to_string(100 + i), "/m/v" + std::to_string(i) + ".mp4", "video");
  // Newest by date, yet it may appear only in the request with mediaOnly set to false.
  add("doc", "/m/notes.pdf", "document", "2030-01-01 00:00:00");
  auto replies = call({{"library.listRecent", json::object()},
                       {"library.listRecent", {{"limit", -1}}},
                       {"library.listRecent", {{"limit", 2.5}}},
                       {"library.listRecent", {{"limit", "3"}}},
                       {"library.listRecent", {{"limit", 3}, {"mediaOnly", "no"}}},
                       {"library.listRecent", {{"limit", 3}, {"mediaOnly", false}}}});
  EXPECT_EQ(replies[0]["items"].size(), 50u);
  // A negative limit lifts the cap. It gives 60 and not 61 because the document is left out by
  // default; 2.5 and the text "3" fall back to the default of 50.
  EXPECT_EQ(replies[1]["items"].size(), 60u);
  EXPECT_EQ(replies[2]["items"].size(), 50u);
  EXPECT_EQ(replies[3]["items"].size(), 50u);
  // Equal import times: the later row first.
  EXPECT_EQ(ids(replies[4]["items"]), (std::vector<std::string>{"v159", "v158", "v157"}));
  EXPECT_EQ(ids(replies[5]["items"]), (std::vector<std::string>{"doc", "v159", "v158"}));
  EXPECT_EQ(replies[1]["items"][0].dump(), replies[4]["items"][0].dump());  // bulk and single items agree
}

TEST_F(AssetMethods, ListFolder) {
  // One source lies inside another, and '/a-old' shares a prefix with '/a' without being below it.
  // It is also disabled, yet still has to be listed as a root.
  conn.execute("INSERT INTO watch_sources (id, path, enabled, created_at) VALUES "
               "('w1', '/a', 1, '2024-01-01'), ('w2', '/a-old', 0, '2024-01-02'), ('w3', '/a/trips', 1, '2024-01-03')");
  add("x", "/a/x.mp4", "video");
  add("y", "/a/trips/y.mp4", "video");
  add("h", "/a/.cache/h.mp4", "video");
  add("o", "/elsewhere/o.mp4", "video");
  auto replies = call({{"library.listFolder", json::object()},
                       {"library.listFolder", {{"path", ""}}},
                       {"library.listFolder", {{"path", 7}}},
                       {"library.listFolder", {{"path", "/a"}}}});
  EXPECT_EQ(replies[0].dump(), replies[1].dump());
  EXPECT_EQ(replies[0].dump(), replies[2].dump());
  std::vector<std::string> roots;
  for (const auto& f : replies[0]["folders"]) roots.push_back(f["path"]);
  // Neither creation order nor plain byte order gives this: '-' sorts before '/', which would put
  // /a-old ahead of /a/trips. A folder's children come right after it.
  EXPECT_EQ(roots, (std::vector<std::string>{"/a", "/a/trips", "/a-old"}));
  // h.mp4 sits in a hidden folder below /a, so it is neither listed here as lying outside the
  // sources nor shown as a subfolder of /a further down.
  EXPECT_EQ(ids(replies[0]["items"]), (std::vector<std::string>{"o"}));
  EXPECT_TRUE(replies[0]["path"].is_null());
  const auto& folder = replies[3];
  EXPECT_EQ(folder["path"], "/a");
  EXPECT_EQ(ids(folder["items"]), (std::vector<std::string>{"x"}));
  // The count of 1 is y.mp4. The folder is missing because nothing created it on disk, and root is
  // true because it is a watch source itself.
  EXPECT_EQ(folder["folders"].dump(),
            R"([{"assetCount":1,"missing":true,"name":"trips","path":"/a/trips","root":true,"watched":true}])");
  EXPECT_EQ(folder["breadcrumb"].dump(), R"([{"name":"a","path":"/a"}])");
}

// Returns void because ASSERT_TRUE needs that. A failure ends this helper but not the calling
// test, which carries on without the file.
void ffmpeg_make(const std::vector<std::string>& args, const std::string& out) {
  process::Command command("/usr/bin/ffmpeg");
  command.args = {"-nostdin", "-y", "-v", "error"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.args.push_back(out);
  auto result = process::run(command, {}, std::chrono::seconds(60));
  ASSERT_TRUE(result.success()) << result.err;
}

TEST_F(AssetMethods, GenerateThumbnailsWithRealFfmpeg) {
  const auto video = dir.file("clip.mp4");
  const auto picture = dir.file("photo.png");
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=5:d=1", "-c:v", "mjpeg", "-q:v", "5"}, video);
  ffmpeg_make({"-f", "lavfi", "-i", "testsrc2=s=400x300:d=1", "-frames:v", "1"}, picture);
  add("v1", video, "video");
  add("i1", picture, "image");
  // This file is never created, so it is the one failure in each run. The audio and document rows
  // are counted nowhere: 2 generated and 1 failed out of five rows.
  add("gone", dir.file("gone.mp4"), "video");
  add("s1", dir.file("song.mp3"), "audio");
  add("d1", dir.file("notes.pdf"), "document");
  // Five ffmpeg runs under the sanitizers: a busy machine needs more than the usual minute.
  const auto busy_machine = std::chrono::seconds(300);
  auto replies = call({{"library.generateThumbnails", json::object()},
                       {"library.generateThumbnails", json::object()},
                       {"library.generateThumbnails", {{"force", true}}}},
                      busy_machine);
  EXPECT_EQ(replies[0].dump(), R"({"failed":1,"generated":2,"skipped":0})");
  // Existing thumbnails are skipped, but the failed one is tried again. The force request after it
  // makes both pictures anew.
  EXPECT_EQ(replies[1].dump(), R"({"failed":1,"generated":0,"skipped":2})");
  EXPECT_EQ(replies[2].dump(), R"({"failed":1,"generated":2,"skipped":0})");
  EXPECT_TRUE(env_paths::is_regular_file(env_paths::thumb_path(dir.path(), "v1")));
  EXPECT_TRUE(env_paths::is_regular_file(env_paths::thumb_path(dir.path(), "i1")));
  EXPECT_NE(stderr_text.find("thumbnail failed for gone: "), std::string::npos) << stderr_text;

  // The list items now show the thumbnails.
  auto listed = call({{"library.listRecent", {{"limit", -1}}}}, busy_machine);
  for (const auto& item : listed[0]["items"]) {
    bool made = item["id"] == "v1" || item["id"] == "i1";
    EXPECT_EQ(item["thumbnailPath"].is_string(), made) << item.dump();
  }
}

}  // namespace asset_methods_test
}  // namespace orvix
