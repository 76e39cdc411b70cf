// Auto gain of quiet recordings, the levelled copy for gap rescans, and the
// likeness of two transcripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "dual_track.hpp"
#include "gain.hpp"
#include "support.hpp"

namespace orvix {
namespace gain_test {

using testing::EnvGuard;

// A square wave of the given amplitude: its RMS is the amplitude.
std::vector<float> square(std::size_t n, float amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = i % 2 == 0 ? amplitude : -amplitude;
  return out;
}

float db(float factor) { return 20.0f * std::log10(factor); }

TEST(GainDb, ChosenFromTheLoudChunksAndThePeaks) {
  EnvGuard on("ORVIX_AUTO_GAIN", std::nullopt);
  // Chunks at 0.01 RMS (-40 dBFS) with peaks of 0.1 in two of 200 chunks: the level
  // asks for 20 dB, the peak allows 19.9.
  std::vector<float> peaky = square(512 * 200, 0.01f);
  for (std::size_t i = 0; i < 160; i += 4) peaky[i] = 0.1f;
  struct Case {
    const char* name;
    std::vector<float> samples;
    float want;
  } cases[] = {
      {"2047 quiet samples are too few", square(2047, 0.001f), 0.0f},
      {"2048 quiet samples get the most", square(2048, 0.001f), 30.0f},
      {"peaks limit the gain", peaky, 19.9f},
      {"-22 dBFS needs only 2 dB, below 3", square(4096, std::pow(10.0f, -22.0f / 20.0f)), 0.0f},
      {"digital silence", std::vector<float>(8192, 0.0f), 0.0f},
      {"already loud", square(8192, 0.5f), 0.0f},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples = c.samples;
    float got = gain::gain_db(samples);
    EXPECT_NEAR(got, c.want, 1e-3f);
    if (got == 0.0f) {
      EXPECT_EQ(samples, c.samples) << "nothing may change without a gain";
    } else {
      float factor = std::pow(10.0f, got / 20.0f);
      for (std::size_t i = 0; i < samples.size(); i += 97) {
        EXPECT_NEAR(samples[i], std::clamp(c.samples[i] * factor, -1.0f, 1.0f), 1e-6f);
      }
    }
  }
  std::vector<float> quiet = square(4096, 0.001f);
  EnvGuard off("ORVIX_AUTO_GAIN", "Off");
  EXPECT_EQ(gain::gain_db(quiet), 0.0f);
  EXPECT_EQ(quiet, square(4096, 0.001f));
}

TEST(GainDb, ClampsSamplesThatWouldPassFullScale) {
  EnvGuard on("ORVIX_AUTO_GAIN", std::nullopt);
  // One sampled value in a thousand is loud, so the 99.9th percentile is the quiet
  // level and the rare loud samples are clipped to full scale.
  std::vector<float> samples = square(512 * 64, 0.003f);
  samples[0] = 0.9f;
  samples[1] = -0.9f;
  float got = gain::gain_db(samples);
  ASSERT_GT(got, 3.0f);
  EXPECT_EQ(samples[0], 1.0f);
  EXPECT_EQ(samples[1], -1.0f);
}

TEST(SampledPeak, HistogramSelectionEqualsSorting) {
  for (unsigned seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, 200000)(rng);
    std::normal_distribution<float> normal(0.0f, seed % 2 == 0 ? 0.05f : 0.5f);
    std::vector<float> samples(n);
    for (auto& s : samples) s = normal(rng);
    // Repeated values and exact zeros share bins with their neighbours.
    for (std::size_t i = 0; i < n; i += 7) samples[i] = seed % 3 == 0 ? 0.0f : 0.125f;
    std::vector<float> every_fourth;
    for (std::size_t i = 0; i < n; i += 4) every_fourth.push_back(std::fabs(samples[i]));
    std::sort(every_fourth.begin(), every_fourth.end());
    std::size_t m = every_fourth.size();
    EXPECT_EQ(gain::sampled_peak(samples), every_fourth[std::min(m * 999 / 1000, m - 1)]);
  }
  EXPECT_EQ(gain::sampled_peak({}), 0.0f);
  std::vector<float> one = {-0.25f};
  EXPECT_EQ(gain::sampled_peak(one), 0.25f);
}

TEST(LevelWindows, FollowsTheLocalLevelWithinTheCeiling) {
  EnvGuard on("ORVIX_AUTO_GAIN", std::nullopt);
  // 200 chunks at -20 dBFS, then 200 chunks at -60 dBFS.
  std::vector<float> samples = square(512 * 200, 0.1f);
  auto quiet = square(512 * 200, 0.001f);
  samples.insert(samples.end(), quiet.begin(), quiet.end());

  auto levelled = gain::level_windows(samples, 0.0f, 6.0f);
  ASSERT_TRUE(levelled);
  ASSERT_EQ(levelled->size(), samples.size());
  EXPECT_NEAR((*levelled)[512 * 50], samples[512 * 50], 1e-6f) << "the loud part needs nothing";
  // Deep in the quiet part the full ceiling applies: 30 dB, or 30 - 10 after a 10 dB gain.
  std::size_t deep = 512 * 300 + 256;
  EXPECT_NEAR(db((*levelled)[deep] / samples[deep]), 30.0f, 1e-3f);
  auto after_gain = gain::level_windows(samples, 10.0f, 6.0f);
  ASSERT_TRUE(after_gain);
  EXPECT_NEAR(db((*after_gain)[deep] / samples[deep]), 20.0f, 1e-3f);
  // Across the boundary the factor rises smoothly, never past the ceiling.
  float previous = 0.0f;
  for (std::size_t i = 512 * 190; i < 512 * 240; i += 2) {
    float factor = std::fabs((*levelled)[i] / samples[i]);
    EXPECT_GE(factor, previous - 1e-4f) << i;
    EXPECT_LE(db(factor), 30.0f + 1e-3f);
    previous = factor;
  }

  struct Case {
    const char* name;
    std::vector<float> samples;
    float applied, minimum;
  } none[] = {
      {"after 30 dB the ceiling is 0", quiet, 30.0f, 6.0f},
      {"too short", square(2047, 0.001f), 0.0f, 6.0f},
      {"silence gains nothing", std::vector<float>(8192, 0.0f), 0.0f, 6.0f},
      {"below the minimum", square(8192, std::pow(10.0f, -24.0f / 20.0f)), 0.0f, 6.0f},
  };
  for (const auto& c : none) EXPECT_FALSE(gain::level_windows(c.samples, c.applied, c.minimum)) << c.name;
  EnvGuard off("ORVIX_AUTO_GAIN", "0");
  EXPECT_FALSE(gain::level_windows(samples, 0.0f, 6.0f));
}

TEST(TextSimilarity, LettersAndDigitsOfAnyScriptLowerCased) {
  struct Case {
    const char* a;
    const char* b;
    double want;
  } cases[] = {
      {"Hello, world!", "hello world", 1.0},
      {"...", "!!!", 0.0},
      {"", "abc", 0.0},
      {"abc", "abd", 2.0 * 2 / 6},
      {"今天 天气很好", "今天天气 很好。", 1.0},
      {"Room 101", "room 1O1", 2.0 * 6 / 14},
      // Full case mapping: the capital dotted I lowers to two characters, "i" and a
      // combining dot, both kept; a combining dot in the text itself is no letter.
      {"\xC4\xB0", "i", 2.0 * 1 / 3},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul", 2.0 * 8 / 17},
      {"ΣΟΦΊΑ", "σοφία", 1.0},
      {"abcdef", "fedcba", 2.0 * 1 / 12},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(dual_track::text_similarity(c.a, c.b), c.want, 1e-9) << c.a << " / " << c.b;
    EXPECT_NEAR(dual_track::text_similarity(c.b, c.a), c.want, 1e-9) << "symmetric: " << c.a;
  }
}

}  // namespace gain_test
}  // namespace orvix
