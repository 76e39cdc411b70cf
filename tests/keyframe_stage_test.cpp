// Keyframe times from shot ranges, the histogram threshold setting, and the
// stage itself on a generated video.
#include <gtest/gtest.h>

#include <filesystem>

#include "env_paths.hpp"
#include "support.hpp"
#include "media/media.hpp"
#include "tasks/keyframes.hpp"
#include "tasks/stages.hpp"

namespace orvix {
namespace keyframe_stage_test {

using Times = std::vector<std::pair<std::int64_t, std::int32_t>>;
using tasks::ShotRange;

struct TimesCase {
  std::string name;
  std::vector<ShotRange> ranges;
  std::int64_t span;
  Times times;
};

TEST(ShotKeyframeTimes, MidpointsAndGridNumberedByShot) {
  const std::vector<TimesCase> cases = {
      {"two shots", {{0, 1000}, {1000, 5000}}, 6000, {{0, 0}, {500, 0}, {2000, 1}, {3000, 1}, {4000, 1}}},
      {"midpoint too close, time past the last range", {{0, 600}}, 4000, {{0, 0}, {2000, 0}}},
      {"span from the last range", {{0, 3000}, {3000, 9000}}, 9000,
       {{0, 0}, {1500, 0}, {2000, 0}, {4000, 1}, {6000, 1}, {8000, 1}}},
      {"no ranges, no span", {}, 0, {}},
      {"no ranges with a span", {}, 4100, {{0, 0}, {2000, 0}, {4000, 0}}},
      {"exactly 400 ms after is kept", {{0, 800}}, 1, {{0, 0}, {400, 0}}},
      {"399 ms after is dropped", {{0, 798}}, 1, {{0, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tasks::shot_keyframe_times(c.ranges, c.span), c.times) << c.name;
}

TEST(ShotKeyframeTimes, KeepsThe240Earliest) {
  auto times = tasks::shot_keyframe_times({{0, 1'000'000}}, 1'000'000);
  ASSERT_EQ(times.size(), 240u);
  EXPECT_EQ(times.front().first, 0);
  EXPECT_EQ(times.back().first, 239 * 2000);
}

TEST(ShotHistDelta, UnsignedThirtyTwoBitOrTheDefault) {
  const std::vector<std::pair<std::optional<std::string>, std::uint32_t>> cases = {
      {"+950", 950},  {"950", 950},        {"-5", 900},          {"abc", 900}, {"", 900},
      {std::nullopt, 900}, {"4294967295", 4294967295u}, {"4294967296", 900}, {" 950", 900},
  };
  for (const auto& [value, expected] : cases) {
    testing::EnvGuard set("ORVIX_SHOT_HIST_DELTA", value);
    EXPECT_EQ(tasks::shot_hist_delta(), expected) << value.value_or("<unset>");
  }
}

TEST(KeyframeStage, SamplesEveryTwoSecondsWithoutShotRanges) {
  testing::TempDir dir;
  const auto video = dir.file("clip.mp4");
  testing::make_silent_video(video, 7);
  const auto data = dir.file("data");
  auto result = tasks::keyframe_stage(data, video, "A1", 7000);
  // One picture per 2 s of the 7 s: at most four, the fps filter decides
  // whether the last one falls inside.
  ASSERT_GE(result.keyframes.size(), 3u);
  ASSERT_LE(result.keyframes.size(), 4u);
  for (std::size_t i = 0; i < result.keyframes.size(); ++i) {
    EXPECT_EQ(result.keyframes[i].time_ms, static_cast<std::int64_t>(i) * 2000);
    // Numbered by the histogram comparison: from 0, never decreasing.
    EXPECT_EQ(result.keyframes[i].shot_index >= (i == 0 ? 0 : result.keyframes[i - 1].shot_index), true);
    EXPECT_TRUE(std::filesystem::exists(result.keyframes[i].frame_path));
    EXPECT_EQ(std::filesystem::path(result.keyframes[i].frame_path).parent_path(), env_paths::keyframes_dir(data, "A1"));
  }
  EXPECT_EQ(result.keyframes[0].shot_index, 0);
  // The camera statistics of the shot detector's decode, four a second.
  ASSERT_TRUE(result.frame_stats);
  EXPECT_EQ(result.frame_stats->size(), 28u);
  {
    testing::EnvGuard off("ORVIX_CAMERA_TAGS", "off");
    EXPECT_FALSE(tasks::keyframe_stage(data, video, "A1", 7000).frame_stats);
  }
}

TEST(KeyframeStage, UnreadableVideoGivesNoRows) {
  testing::TempDir dir;
  testing::write_text(dir.file("broken.mp4"), "not a video");
  auto result = tasks::keyframe_stage(dir.file("data"), dir.file("broken.mp4"), "A1", 4000);
  EXPECT_TRUE(result.keyframes.empty());
}

// A picture's thumbnail and keyframe from one run have the bytes of the two
// runs apart; a file of two video streams is left to the two runs, since one
// run alone would pick the larger stream and this one the first.
TEST(PictureStills, OneRunForOneVideoStreamOnly) {
  testing::TempDir dir;
  const auto picture = dir.file("notice.png");
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=s=1600x900", "-frames:v", "1"}, picture);
  const auto thumb = dir.file("thumbs/a.jpg");
  const auto frame = dir.file("keyframes/a/kf_0001.jpg");
  auto still = tasks::picture_stills(picture, media::probe(picture).json, thumb, frame);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->path, frame);
  EXPECT_EQ(still->time_ms, 0);
  media::make_thumbnail(picture, dir.file("apart/thumb.jpg"), "image", std::nullopt);
  tasks::grab_frame(picture, dir.file("apart/kf_0001.jpg"));
  EXPECT_EQ(testing::read_text(thumb), testing::read_text(dir.file("apart/thumb.jpg")));
  EXPECT_EQ(testing::read_text(frame), testing::read_text(dir.file("apart/kf_0001.jpg")));

  const auto pair = dir.file("pair.mkv");
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=s=64x36:d=1", "-f", "lavfi", "-i", "testsrc2=s=128x72:d=1",
                       "-map", "0", "-map", "1", "-c:v", "mjpeg"},
                      pair);
  EXPECT_FALSE(tasks::picture_stills(pair, media::probe(pair).json, dir.file("b.jpg"), dir.file("b/kf_0001.jpg")));
  EXPECT_FALSE(tasks::picture_stills(picture, "{}", dir.file("c.jpg"), dir.file("c/kf_0001.jpg")));
}

}  // namespace keyframe_stage_test
}  // namespace orvix
