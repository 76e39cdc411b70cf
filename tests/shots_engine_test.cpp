// Shots and camera facets end to end: the real engine analyses a generated
// video of three scenes with a frame-difference shot model on the real ONNX
// Runtime ("tasks.processNext"), and the shot ranges of the same video from
// one fan-out decode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "camera.hpp"
#include "db/open.hpp"
#include "shots.hpp"
#include "support.hpp"

namespace orvix {
namespace shots_engine_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

// 2 s of a still test picture, 3 s panning across a larger fractal picture,
// 3 s of the first picture blurred; 25 frames a second, no sound.
void make_three_scenes(const testing::TempDir& dir, const std::string& out) {
  const auto picture = dir.file("picture.png");
  const auto fractal = dir.file("fractal.png");
  testing::make_picture(picture, 320, 180);
  testing::make_media({"-f", "lavfi", "-i", "mandelbrot=s=640x360", "-frames:v", "1"}, fractal);
  testing::make_media({"-loop", "1", "-framerate", "25", "-t", "2", "-i", picture,
                       "-loop", "1", "-framerate", "25", "-t", "3", "-i", fractal,
                       "-loop", "1", "-framerate", "25", "-t", "3", "-i", picture,
                       "-filter_complex",
                       "[0:v]setsar=1,format=yuv420p[a];"
                       "[1:v]crop=320:180:x='40+t*40':y=90,setsar=1,format=yuv420p[b];"
                       "[2:v]boxblur=6:2,setsar=1,format=yuv420p[c];"
                       "[a][b][c]concat=n=3:v=1:a=0[v]",
                       "-map", "[v]", "-r", "25", "-c:v", "libx264", "-crf", "12", "-pix_fmt", "yuv420p"},
                      out);
}

class ShotsEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(media);
    make_three_scenes(dir, video);
    testing::make_transnet_onnx(data + "/models/transnet/transnetv2.onnx", "diff");
  }

  json call(const json& request, std::vector<std::pair<std::string, std::string>> env = {}) {
    json sent = request;
    sent["jsonrpc"] = "2.0";
    sent["id"] = 1;
    env.insert(env.end(), {{"ORVIX_DATA_DIR", data},
                           {"ORVIX_PIPELINE_WORKER", "off"},
                           {"ORVIX_ASR", "off"},
                           {"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")}});
    auto out = testing::run_engine({}, sent.dump() + "\n", env);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    auto reply = json::parse(out.out.substr(0, out.out.find('\n')));
    EXPECT_TRUE(reply.contains("result")) << reply.dump() << out.err;
    return reply["result"];
  }

  std::string text(const std::string& sql, const std::string& arg) {
    auto conn = db::open(data + "/library.db");
    return conn.query_text(sql, arg).value_or("<null>");
  }

  std::int64_t count(const std::string& sql, const std::string& arg) {
    auto conn = db::open(data + "/library.db");
    return conn.query_int64(sql, arg);
  }

  testing::TempDir dir;
  std::string data = dir.file("data");
  std::string media = dir.file("media");
  std::string video = media + "/scenes.mp4";
};

TEST_F(ShotsEngine, ShotRangesAndCameraStatisticsFromOneDecode) {
  testing::EnvGuard ort("ORT_DYLIB_PATH", testing::runtime_path("ort-lib"));
  testing::EnvGuard threads("ORVIX_TRANSNET_THREADS", "1");
  auto boundaries = shots::transnet_boundaries(data, video, true);
  ASSERT_TRUE(boundaries.ranges);
  ASSERT_EQ(boundaries.ranges->size(), 3u);
  const std::vector<std::int64_t> cuts = {0, 2000, 5000, 8000};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(static_cast<double>((*boundaries.ranges)[i].first), static_cast<double>(cuts[i]), 40.0) << i;
    EXPECT_NEAR(static_cast<double>((*boundaries.ranges)[i].second), static_cast<double>(cuts[i + 1]), 40.0) << i;
  }
  ASSERT_TRUE(boundaries.frame_stats);
  EXPECT_EQ(boundaries.frame_stats->size(), 32u);
}

TEST_F(ShotsEngine, AnalysisNumbersShotsAndLabelsEachOne) {
  auto imported = call({{"method", "library.importPaths"}, {"params", {{"paths", {video}}}}});
  const auto asset = imported.at("imported").at(0).at("id").get<std::string>();
  const auto task = imported.at("imported").at(0).at("taskId").get<std::string>();
  call({{"method", "tasks.processNext"}});

  const auto keyframes = text(
      "SELECT group_concat(time_ms || ':' || shot_index, ' ') FROM "
      "(SELECT * FROM keyframes WHERE asset_id = ?1 ORDER BY time_ms)",
      asset);
  // Midpoints of the shots and the 2 s grid, numbered by the shot holding them.
  EXPECT_EQ(keyframes, "0:0 1000:0 2000:1 3500:1 4000:1 6000:2 6500:2");

  auto camera_segments = [&] {
    return text(
        "SELECT group_concat(text, ' / ') FROM "
        "(SELECT * FROM segments WHERE asset_id = ?1 AND kind = 'camera' ORDER BY start_ms)",
        asset);
  };
  const auto labels = camera_segments();
  EXPECT_THAT(labels, ::testing::MatchesRegex("Stable \u00b7 Sharp / Panning \u00b7 (Sharp|Soft) / Stable \u00b7 Soft"));
  EXPECT_EQ(text("SELECT label FROM asset_classes WHERE asset_id = ?1 AND facet = 'camera_motion'", asset), "Stable");
  EXPECT_THAT(text("SELECT label FROM asset_classes WHERE asset_id = ?1 AND facet = 'camera_focus'", asset),
              ::testing::AnyOf("Sharp", "Soft"));

  // Analysed again: the facets are replaced, not added to.
  {
    auto conn = db::open(data + "/library.db");
    conn.execute("UPDATE tasks SET status = 'queued' WHERE id = ?1", task);
  }
  call({{"method", "tasks.processNext"}});
  EXPECT_EQ(camera_segments(), labels);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_classes WHERE asset_id = ?1 AND facet LIKE 'camera_%'", asset), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM segments WHERE asset_id = ?1 AND kind = 'camera'", asset), 3);
}

// The video has no sound, so its keyframes are made before the post stages:
// the camera facets there must come from the keyframe stage's decode, not
// from a second decode of the whole video.
TEST_F(ShotsEngine, ASilentVideoIsDecodedOnceForShotsAndCameraFacets) {
  const auto log = dir.file("ffmpeg.log");
  auto imported = call({{"method", "library.importPaths"}, {"params", {{"paths", {video}}}}});
  const auto asset = imported.at("imported").at(0).at("id").get<std::string>();
  call({{"method", "tasks.processNext"}},
       {{"ORVIX_FFMPEG", std::string(testing::source_dir()) + "/tests/doubles/ffmpeg"}, {"FAKE_FFMPEG_LOG", log}});
  ASSERT_EQ(count("SELECT COUNT(*) FROM segments WHERE asset_id = ?1 AND kind = 'camera'", asset), 3);

  std::vector<std::string> graphs;  // the filter graphs of the runs that make camera frames
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto argv = json::parse(line).at("argv").get<std::vector<std::string>>();
    for (const auto& arg : argv) {
      if (arg.find("format=gray") != std::string::npos) graphs.push_back(arg);
    }
  }
  ASSERT_EQ(graphs.size(), 1u) << ::testing::PrintToString(graphs);
  EXPECT_THAT(graphs[0], ::testing::HasSubstr("scale=48:27"));

  // The facets from the shared decode are those a decode of their own gives.
  auto facets = [&] {
    return text(
        "SELECT group_concat(r, ' / ') FROM (SELECT id || '|' || start_ms || '|' || end_ms || '|' || text AS r "
        "FROM segments WHERE asset_id = ?1 AND kind = 'camera' UNION ALL SELECT facet || '|' || label FROM "
        "asset_classes WHERE asset_id = ?1 AND facet LIKE 'camera_%' ORDER BY r)",
        asset);
  };
  const auto shared = facets();
  {
    auto conn = db::open(data + "/library.db");
    testing::EnvGuard sw("ORVIX_HWDEC", "off");
    ASSERT_TRUE(camera::tag_asset(conn, asset, video, std::nullopt));
  }
  EXPECT_EQ(facets(), shared);
}

}  // namespace shots_engine_test
}  // namespace orvix
