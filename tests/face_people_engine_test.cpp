// Face people as a client sees them come: the real engine analyses a
// generated video with "tasks.processNext" and the shipped face sidecar in its
// demo mode, and "library.reindexPeopleFaces" runs the face pass again over
// the newest video assets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "library_fixture.hpp"
#include "support.hpp"
#include "vision_fixture.hpp"

namespace orvix {
namespace face_people_engine_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

// The tests drive the engine through `call` and read the outcome straight from the same library
// through `lib.conn`. The environment is an argument of the call, so a test has to pass the demo
// mode again with each call that needs it.
class FaceEngine : public ::testing::Test {
 protected:
  // `env` is taken by value because the fixed settings are appended to it. They follow the
  // caller's entries, so a caller that passes one of these three names itself ends up with it
  // twice in the list.
  std::vector<json> call(const std::vector<json>& requests, Env env = {}) {
    env.emplace_back("ORVIX_PIPELINE_WORKER", "off");
    env.emplace_back("ORVIX_ASR", "off");
    env.emplace_back("ORVIX_PYTHON", "/usr/bin/python3");
    std::vector<json> replies;
    for (const auto& line : testing::stdio_reply_lines(lib.data, requests, env)) {
      auto reply = json::parse(line);
      // An error reply becomes an object that holds just the message, so a test that goes on to
      // read a result field with `at` throws there and fails. Replies keep the order of the lines
      // and are not matched to requests by id.
      replies.push_back(reply.contains("error") ? json{{"error", reply["error"]["message"]}} : reply["result"]);
    }
    return replies;
  }
  json reindex(const json& params, const Env& env) {
    // `at(0)` throws when no reply line came, so an engine that gives no answer fails the test
    // instead of being read past the end.
    return call({{{"method", "library.reindexPeopleFaces"}, {"params", params}}}, env).at(0);
  }
  // A video asset row with keyframe rows at `times` whose pictures are `frame`.
  void video_with_keyframes(const std::string& id, const std::vector<std::int64_t>& times, const std::string& frame,
                            const std::string& made_at) {
    lib.add_asset(id, id + ".mp4");
    lib.conn.execute("UPDATE assets SET kind = 'video' WHERE id = ?1", id);
    for (auto t : times) {
      // The row id joins asset and time, as in `old007-0`, so a time given twice for one asset
      // would yield the same id twice.
      lib.conn.execute(
          "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
          "VALUES (?1, ?2, ?3, ?4, 0, ?5)",
          fmt::format("{}-{}", id, t), id, t, frame, made_at);
    }
  }
  std::vector<std::string> face_links(const std::string& asset) {
    std::vector<std::string> out;
    // Two faces in one picture share their time, so the person id is the second sort key; without
    // it the comparison with a fixed list could fail by chance.
    auto stmt = lib.conn.prepare(
        "SELECT person_id || ' ' || speaker_id FROM person_appearances WHERE asset_id = ?1 ORDER BY time_ms, person_id");
    stmt.bind(1, asset);
    while (stmt.step()) out.push_back(stmt.column_text(0));
    return out;
  }

  // Declared before `lib`, so it is built first and destroyed last, and the library exists only
  // while these settings are cleared.
  testing::ClearedSettings cleared_{"ORVIX_FACE",        "ORVIX_FACE_DEMO",   "ORVIX_FACE_HASH_EMBED",
                                    "ORVIX_YUNET_MODEL", "ORVIX_SFACE_MODEL", "ORVIX_FACE_BIN",
                                    "ORVIX_FACE_MAX_FRAMES"};
  testing::Library lib;
};

TEST_F(FaceEngine, AnAnalysedVideoGetsFacePeopleWithAppearancesAndAvatars) {
  const auto video = lib.media + "/clip.mp4";
  testing::make_silent_video(video, 5);
  const Env demo = {{"ORVIX_FACE_DEMO", "1"}};
  auto imported = call({{{"method", "library.importPaths"}, {"params", {{"paths", {video}}}}}}, demo).at(0);
  const auto asset = imported.at("imported").at(0).at("id").get<std::string>();
  EXPECT_EQ(call({{{"method", "tasks.processNext"}}}, demo).at(0).at("status"), "indexed");

  std::set<std::int64_t> keyframe_times;
  auto frames = lib.conn.prepare("SELECT time_ms FROM keyframes WHERE asset_id = ?1");
  frames.bind(1, asset);
  while (frames.step()) keyframe_times.insert(frames.column_int64(0));
  // Stops the test here, because with no keyframes the later comparison of `seen` with
  // `keyframe_times` would hold for two empty sets and prove nothing.
  ASSERT_FALSE(keyframe_times.empty());

  // Each keyframe shows one demo face; different pictures give different people.
  auto stmt = lib.conn.prepare(
      "SELECT p.id, p.display_name, p.source, a.speaker_id, a.time_ms, p.avatar_asset_id, p.avatar_box_json "
      "FROM person_appearances a JOIN people p ON p.id = a.person_id WHERE a.asset_id = ?1 ORDER BY a.time_ms");
  stmt.bind(1, asset);
  std::set<std::int64_t> seen;
  std::set<std::string> names;
  // One row per appearance, joined to its person. A person seen in several keyframes comes up
  // several times, which is why times and names are gathered in sets.
  while (stmt.step()) {
    const auto time_ms = stmt.column_int64(4);
    seen.insert(time_ms);
    names.insert(stmt.column_text(1));
    EXPECT_TRUE(stmt.column_text(0).starts_with("person-face-"));
    EXPECT_EQ(stmt.column_text(2), "face-sface");
    EXPECT_EQ(stmt.column_text(3), fmt::format("face@{}", time_ms));
    EXPECT_EQ(stmt.column_text(5), asset);
    auto box = json::parse(stmt.column_text(6));
    EXPECT_GT(box.at("w").get<double>(), 0.0) << box.dump();
    EXPECT_EQ(box.at("w"), box.at("h"));
    EXPECT_EQ(box.at("score"), 0.99);
    EXPECT_TRUE(fs::exists(box.at("framePath").get<std::string>()));
  }
  // Equality works both ways: no keyframe is without a face person, and no appearance lies at a
  // time that has no keyframe.
  EXPECT_EQ(seen, keyframe_times);
  // Checks that the numbers have no gap: with three different names, `Person 1`, `Person 2` and
  // `Person 3` must all be there, so a `Person 4` among them would leave one missing.
  for (std::size_t n = 1; n <= names.size(); ++n) EXPECT_TRUE(names.contains(fmt::format("Person {}", n)));
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(*) FROM person_embeddings WHERE model_id = 'face-demo-v1'"),
            static_cast<std::int64_t>(keyframe_times.size()));
}

TEST_F(FaceEngine, ReindexLimitsTheAssetsAndKeepsResultsWhenTheSidecarHangs) {
  // 130 video assets whose keyframe pictures are gone: scanned, and nothing asked.
  for (int i = 0; i < 130; ++i) {
    video_with_keyframes(fmt::format("old{:03}", i), {0}, lib.dir.file("gone.jpg"), "2026-01-01 00:00:00");
  }
  // The limit is held between 1 and 128: 500 gives 128 and -3 gives 1. A value that is not an
  // integer, such as the string "10" or 2.5, counts like a missing one and gives 32. The 130
  // assets made above exceed 128, so the upper bound is what stops the scan.
  const struct {
    json params;
    int scanned;
  } limits[] = {{{{"limit", 500}}, 128}, {{{"limit", "10"}}, 32}, {json::object(), 32},
                {{{"limit", 2.5}}, 32},  {{{"limit", -3}}, 1},      {{{"limit", 5}}, 5}};
  std::vector<json> requests;
  for (const auto& l : limits) requests.push_back({{"method", "library.reindexPeopleFaces"}, {"params", l.params}});
  auto replies = call(requests, {{"ORVIX_FACE_DEMO", "1"}});
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // The default of -1 equals none of the expected counts, so a reply without the field, an error
    // reply included, fails with the parameters printed.
    EXPECT_EQ(replies[i].value("assetsScanned", -1), limits[i].scanned) << limits[i].params.dump();
    EXPECT_EQ(replies[i].value("faceSeeded", -1), 0);
    EXPECT_TRUE(replies[i].at("items").is_array());
  }

  // The newest asset: one real picture, and a sidecar answering two faces without embedding.
  const auto picture = lib.dir.file("kf.jpg");
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=s=320x180", "-frames:v", "1"}, picture);
  // Its date is later than that of the 130 old assets, so a limit of 1 picks this one. The time
  // 4000 comes back in the person ids and in the `face@` links.
  video_with_keyframes("new", {4000}, picture, "2026-06-01 00:00:00");
  const auto script = lib.dir.file("faces.py");
  testing::write_text(script, "print('{\"faces\": [[1, 2, 30, 40, 0.9], [100, 2, 30, 40, 0.8]]}')\n");
  const Env sidecar = {{"ORVIX_FACE_DEMO", "1"}, {"ORVIX_FACE_BIN", script}};
  auto first = reindex({{"limit", 1}}, sidecar);
  EXPECT_EQ(first.at("assetsScanned"), 1);
  EXPECT_EQ(first.at("faceSeeded"), 2);
  // A face without embedding gets an id built from asset, time and its place in the answer. That
  // makes the id repeatable: the second run below finds the same two people and their names
  // instead of adding new ones.
  const std::vector<std::string> links = {"person-face-new-4000-0 face@4000", "person-face-new-4000-1 face@4000"};
  EXPECT_EQ(face_links("new"), links);
  EXPECT_EQ(lib.text("SELECT display_name FROM people WHERE id = ?1", "person-face-new-4000-1"), "Person 2");
  EXPECT_EQ(reindex({{"limit", 1}}, sidecar).at("faceSeeded"), 2);
  EXPECT_EQ(face_links("new"), links);  // the same ids again
  EXPECT_EQ(lib.text("SELECT display_name FROM people WHERE id = ?1", "person-face-new-4000-1"), "Person 2");

  // A sidecar that never answers: the run is killed at its bound (set to 2 s
  // here, 20 s for a picture unless set) and the asset keeps its faces.
  testing::write_text(script, "import time\ntime.sleep(600)\n");
  // A copy, so `sidecar` keeps the default bound. The script was replaced at the same path, which
  // `ORVIX_FACE_BIN` still points to.
  Env bounded = sidecar;
  bounded.emplace_back("ORVIX_FACE_SIDECAR_TIMEOUT_S", "2");
  const auto started = std::chrono::steady_clock::now();
  auto hung = reindex({{"limit", 1}}, bounded);
  // 15 s leaves room for start-up on top of the 2 s bound, yet stays under the default of 20 s, so
  // a run that ignored the setting would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(hung.at("assetsScanned"), 1);
  EXPECT_EQ(hung.at("faceSeeded"), 0);
  EXPECT_EQ(face_links("new"), links);
}

TEST_F(FaceEngine, StartUpRenumbersTheAutomaticFacePeople) {
  lib.add_asset("a1", "a1.mp4");
  const std::vector<std::pair<std::string, int>> people = {{"Person 2", 5}, {"Person 5", 1}, {"Ada", 0}};
  for (const auto& [name, seen] : people) {
    // The id keeps the name the person started with, so the checks can tell who was renamed to
    // what.
    const auto id = "face-" + name;
    lib.conn.execute("INSERT INTO people (id, display_name, source, created_at) VALUES (?1, ?2, 'face-sface', "
                     "datetime('now'))",
                     id, name);
    for (int i = 0; i < seen; ++i) {
      lib.conn.execute("INSERT INTO person_appearances (id, person_id, asset_id, speaker_id, time_ms, created_at) "
                       "VALUES (?1, ?2, 'a1', ?3, ?4, datetime('now'))",
                       fmt::format("{}-{}", id, i), id, fmt::format("face@{}", i), i);
    }
  }
  // The reply is not looked at; the call is there to make the engine start on this library, which
  // is when the renumbering happens.
  call({{{"method", "library.listPeople"}}});
  EXPECT_EQ(lib.conn.query_text("SELECT group_concat(display_name, ',') FROM (SELECT display_name FROM people "
                                "ORDER BY id)"),
            "Ada,Person 1,Person 2");  // by id: face-Ada, face-Person 2, face-Person 5
  EXPECT_EQ(lib.text("SELECT display_name FROM people WHERE id = ?1", "face-Person 2"), "Person 1");
}

}  // namespace face_people_engine_test
}  // namespace orvix
