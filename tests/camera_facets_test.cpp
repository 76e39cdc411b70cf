// Camera facets: labels per shot from frame statistics, and the asset's
// 'camera' segments and facets replaced as a whole in a real library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "camera.hpp"
#include "library_fixture.hpp"

namespace orvix {
namespace camera_facets_test {

using camera::FrameStat;
using camera::Shift;

// Frames every 250 ms from `from` (inclusive) to `to` (exclusive), each
// moving by (dx, dy) with correlation `peak` and of sharpness `sharpness`.
std::vector<FrameStat> frames(std::int64_t from, std::int64_t to, double dx, double dy, double peak,
                              double sharpness) {
  std::vector<FrameStat> out;
  for (std::int64_t t = from; t < to; t += 250) {
    FrameStat stat;
    stat.time_ms = t;
    stat.motion_1 = stat.motion_2 = Shift{dx, dy, peak};
    stat.sharpness_1 = stat.sharpness_2 = sharpness;
    out.push_back(stat);
  }
  return out;
}

std::vector<FrameStat> joined(std::vector<FrameStat> a, const std::vector<FrameStat>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CameraClassify, LabelsFromMediansOfTheShotsFrames) {
  auto sharpness_series = frames(0, 1000, 0, 0, 1, 0);
  sharpness_series[0].sharpness_1 = 10;  // first frame: its once-windowed value
  sharpness_series[1].sharpness_2 = 70;  // middle frames: twice-windowed
  sharpness_series[2].sharpness_2 = 80;
  sharpness_series[3].sharpness_1 = 90;  // last frame: once-windowed

  // Frame 1's motion is too weak and frame 0's is never used: fewer than two
  // vectors, so two zero vectors.
  auto first_motion_ignored = frames(0, 750, 5, 0, 1, 100);
  first_motion_ignored[0].motion_1 = first_motion_ignored[0].motion_2 = Shift{50, 50, 1};
  first_motion_ignored[1].motion_1 = Shift{5, 0, 0.01};

  auto shaky = frames(0, 2000, 0, 0, 1, 100);
  for (std::size_t i = 0; i < shaky.size(); ++i) shaky[i].motion_2 = Shift{i % 2 ? 3.0 : -3.0, 0, 1};

  // Frame 1 counts with its motion_1, later frames with their motion_2 (all
  // motion_1 would be still, all motion_2 would shake).
  auto which_motion = frames(0, 1000, 0, 0, 1, 100);
  which_motion[1].motion_1 = Shift{3, 0, 1};
  for (std::size_t i = 2; i < which_motion.size(); ++i) which_motion[i].motion_2 = Shift{3, 0, 1};

  struct Case {
    std::string name;
    std::vector<FrameStat> stats;
    std::pair<std::int64_t, std::int64_t> range;
    std::optional<std::pair<std::string, std::string>> labels;
  };
  const std::vector<Case> cases = {
      {"two frames in the range", frames(0, 2000, 0, 0, 1, 100), {250, 750}, std::nullopt},
      {"the range's end is exclusive", frames(0, 2000, 0, 0, 1, 100), {250, 1000}, {{"Stable", "Sharp"}}},
      {"weak peaks count as no motion", frames(0, 2000, 9, 9, 0.0799, 100), {0, 2000}, {{"Stable", "Sharp"}}},
      {"steady motion pans", frames(0, 2000, 3, 4, 0.08, 100), {0, 2000}, {{"Panning", "Sharp"}}},
      {"just below panning", frames(0, 2000, 1.2, 1.59, 0.5, 100), {0, 2000}, {{"Stable", "Sharp"}}},
      {"back and forth shakes", shaky, {0, 2000}, {{"Shaky", "Sharp"}}},
      {"sharpness median of 10, 70, 80, 90", sharpness_series, {0, 1000}, {{"Stable", "Sharp"}}},
      {"soft below 60", frames(0, 1000, 0, 0, 1, 59.9), {0, 1000}, {{"Stable", "Soft"}}},
      {"the first frame's motion is never used", first_motion_ignored, {0, 750}, {{"Stable", "Sharp"}}},
      {"motion_1 of frame 1, motion_2 after", which_motion, {0, 1000}, {{"Panning", "Sharp"}}},
  };
  for (const auto& c : cases) {
    auto label = camera::classify(c.stats, c.range);
    if (!c.labels) {
      EXPECT_FALSE(label) << c.name;
      continue;
    }
    ASSERT_TRUE(label) << c.name;
    EXPECT_EQ(std::make_pair(label->motion, label->focus), *c.labels) << c.name;
    EXPECT_EQ(std::make_pair(label->start_ms, label->end_ms), c.range) << c.name;
  }
  EXPECT_EQ(camera::median({10, 70, 80, 90}), 75.0);
  EXPECT_EQ(camera::median({3, 1, 2}), 2.0);
  EXPECT_EQ(camera::step_lengths({{0, 0}, {3, 4}, {3, 4}}), (std::vector<double>{5.0, 0.0}));
}

class CameraFacets : public ::testing::Test {
 protected:
  void SetUp() override { lib.add_asset("a1", "clip.mp4", false, "ready", 8000); }

  // Keyframes at the given times, each with its shot number.
  void keyframes(const std::vector<std::pair<std::int64_t, std::int64_t>>& times_and_shots) {
    for (const auto& [t, shot] : times_and_shots) {
      lib.conn.execute(
          "INSERT INTO keyframes (id, asset_id, time_ms, frame_path, shot_index, created_at) "
          "VALUES (?1, 'a1', ?2, 'kf.jpg', ?3, datetime('now'))",
          "kf-" + std::to_string(t), t, shot);
    }
  }
  std::string segments() {
    return lib.text("SELECT group_concat(id || '|' || start_ms || '|' || end_ms || '|' || text, ';') FROM "
                    "(SELECT * FROM segments WHERE asset_id = ?1 AND kind = 'camera' ORDER BY start_ms)",
                    "a1");
  }
  std::string facets() {
    return lib.text("SELECT group_concat(facet || '=' || label, ';') FROM "
                    "(SELECT * FROM asset_classes WHERE asset_id = ?1 ORDER BY facet)",
                    "a1");
  }

  testing::Library lib;
};

TEST_F(CameraFacets, OneSegmentPerShotAndTheLongestLabelsReplacedOnEveryRun) {
  // Shots [0, 4000) and [4000, 8000): still and sharp, then panning and soft.
  keyframes({{0, 0}, {3000, 0}, {5000, 1}, {7000, 1}});
  const auto stats = joined(frames(0, 4000, 0, 0, 0.9, 200), frames(4000, 8000, 5, 0, 0.5, 20));
  EXPECT_TRUE(camera::tag_asset(lib.conn, "a1", "unused.mp4", stats));
  EXPECT_EQ(segments(), "camera-a1-0|0|4000|Stable \u00b7 Sharp;camera-a1-4000|4000|8000|Panning \u00b7 Soft");
  // Equal totals: the label met first wins.
  EXPECT_EQ(facets(), "camera_focus=Sharp;camera_motion=Stable");

  // Again, with the second shot also still: replaced, not added.
  const auto still = joined(frames(0, 4000, 0, 0, 0.9, 200), frames(4000, 8000, 0, 0, 0.9, 20));
  EXPECT_TRUE(camera::tag_asset(lib.conn, "a1", "unused.mp4", still));
  EXPECT_EQ(segments(), "camera-a1-0|0|4000|Stable \u00b7 Sharp;camera-a1-4000|4000|8000|Stable \u00b7 Soft");
  EXPECT_EQ(facets(), "camera_focus=Sharp;camera_motion=Stable");
  EXPECT_EQ(lib.conn.query_int64("SELECT COUNT(*) FROM segments WHERE asset_id = ?1", "a1"), 2);
}

TEST_F(CameraFacets, ALongerShotDecidesTheAssetLabels) {
  keyframes({{0, 0}, {1000, 1}, {3000, 1}, {7000, 1}});
  // [0, 500) holds two frames only: no label; [500, 8000) pans.
  const auto stats = joined(frames(0, 500, 0, 0, 0.9, 200), frames(500, 8000, 5, 0, 0.5, 20));
  EXPECT_TRUE(camera::tag_asset(lib.conn, "a1", "unused.mp4", stats));
  EXPECT_EQ(segments(), "camera-a1-500|500|8000|Panning \u00b7 Soft");
  EXPECT_EQ(facets(), "camera_focus=Soft;camera_motion=Panning");
}

TEST_F(CameraFacets, NothingToWrite) {
  const auto stats = frames(0, 8000, 0, 0, 0.9, 200);
  EXPECT_FALSE(camera::tag_asset(lib.conn, "a1", "unused.mp4", stats)) << "no keyframes";

  keyframes({{0, 0}});
  EXPECT_TRUE(camera::tag_asset(lib.conn, "a1", "unused.mp4", stats));
  const auto before = facets();
  {
    testing::EnvGuard off("ORVIX_CAMERA_TAGS", "off");
    EXPECT_FALSE(camera::tag_asset(lib.conn, "a1", "unused.mp4", stats));
    EXPECT_EQ(facets(), before);
  }
  // No shot with three frames: the old facets go, none come.
  EXPECT_FALSE(camera::tag_asset(lib.conn, "a1", "unused.mp4", frames(0, 500, 0, 0, 0.9, 200)));
  EXPECT_EQ(segments(), "<null>");
  EXPECT_EQ(facets(), "<null>");
}

TEST_F(CameraFacets, FailedWriteKeepsTheOldFacets) {
  keyframes({{0, 0}, {3000, 0}, {5000, 1}, {7000, 1}});
  const auto stats = joined(frames(0, 4000, 0, 0, 0.9, 200), frames(4000, 8000, 5, 0, 0.5, 20));
  ASSERT_TRUE(camera::tag_asset(lib.conn, "a1", "unused.mp4", stats));
  const auto old_segments = segments();
  const auto old_facets = facets();

  // The facet rows are the last write, after the old rows are deleted.
  lib.conn.execute("CREATE TRIGGER refuse BEFORE INSERT ON asset_classes BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto still = frames(0, 8000, 0, 0, 0.9, 20);
  EXPECT_THROW(camera::tag_asset(lib.conn, "a1", "unused.mp4", still), Error);
  EXPECT_EQ(segments(), old_segments);
  EXPECT_EQ(facets(), old_facets);
}

TEST_F(CameraFacets, DecodesByItselfWithoutStatistics) {
  const auto video = lib.dir.file("still.mp4");
  const auto picture = lib.dir.file("still.png");
  testing::make_picture(picture, 320, 180);
  testing::make_media({"-loop", "1", "-framerate", "25", "-t", "3", "-i", picture, "-c:v", "libx264", "-pix_fmt",
                       "yuv420p", "-an"},
                      video);
  keyframes({{0, 0}});
  lib.conn.execute("UPDATE assets SET duration_ms = 3000 WHERE id = 'a1'");
  testing::EnvGuard sw("ORVIX_HWDEC", "off");
  EXPECT_TRUE(camera::tag_asset(lib.conn, "a1", video, std::nullopt));
  EXPECT_EQ(segments(), "camera-a1-0|0|3000|Stable \u00b7 Sharp");

  EXPECT_THROW(camera::tag_asset(lib.conn, "a1", lib.dir.file("missing.mp4"), std::nullopt), Error);
  EXPECT_EQ(segments(), "camera-a1-0|0|3000|Stable \u00b7 Sharp");
}

}  // namespace camera_facets_test
}  // namespace orvix
