// Camera measures: analysis and FFT sizes, the window, scaling, the Laplacian
// variance with mirrored borders, and motion found by phase correlation.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "camera/measures.hpp"

namespace orvix {
namespace camera_measures_test {

// Smooth noise, so that every shift of it looks different.
struct Texture {
  std::size_t width, height;
  // Row-major: pixel (x, y) is values[y * width + x]. Levels stay doubles until crop() cuts them
  // to bytes.
  std::vector<double> values;

  // Draws one level per pixel from the seeded generator, then takes the mean of each 3 × 3
  // neighbourhood. The second pass reads raw and writes values, so means already taken don't leak
  // into later ones.
  Texture(std::size_t w, std::size_t h, unsigned seed) : width(w), height(h), values(w * h) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> level(0.0, 255.0);
    std::vector<double> raw(w * h);
    for (auto& v : raw) v = level(random);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        double sum = 0;
        int n = 0;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            // Signed, so that the row above row 0 is -1 and the test below can see it; in size_t
            // it would wrap.
            const auto yy = static_cast<std::ptrdiff_t>(y) + dy;
            const auto xx = static_cast<std::ptrdiff_t>(x) + dx;
            if (yy < 0 || xx < 0 || yy >= static_cast<std::ptrdiff_t>(h) || xx >= static_cast<std::ptrdiff_t>(w)) continue;
            sum += raw[static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx)];
            ++n;
          }
        }
        // n is 9 inside, 6 on an edge and 4 in a corner, so the borders are true means and no
        // darker than the rest.
        values[y * w + x] = sum / n;
      }
    }
  }

  // A width × height view whose top-left corner is at (left, top).
  std::vector<std::uint8_t> crop(std::size_t left, std::size_t top, std::size_t w, std::size_t h) const {
    std::vector<std::uint8_t> out(w * h);
    for (std::size_t y = 0; y < h; ++y) {
      // Nothing checks the bounds: left + w must not exceed width, nor top + h height. The cast
      // drops the fraction.
      for (std::size_t x = 0; x < w; ++x) out[y * w + x] = static_cast<std::uint8_t>(values[(y + top) * width + x + left]);
    }
    return out;
  }
};

// The width is always 320 and the height follows the aspect ratio: 1080 × 1920 gives 320 × 1920 /
// 1080 = 568.9, expected as 568. Its FFT height is the next 5-smooth number, 576, so the sizes
// differ and exact is false. A 320 × 1 frame still gets two rows.
TEST(CameraMeasures, AnalysisAndFftSizesFromTheFirstFrame) {
  struct Case {
    std::uint32_t width, height;
    std::size_t analysis_height, fft_height;
    bool exact;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 180, 180, true}, {1080, 1920, 568, 576, false}, {1280, 720, 180, 180, true},
      {640, 361, 180, 180, true},   {320, 1, 2, 2, true},         {704, 574, 260, 270, false},
  };
  for (const auto& c : cases) {
    auto analyser = camera::fft_setup(c.width, c.height);
    EXPECT_EQ(analyser.width(), 320u);
    EXPECT_EQ(analyser.fft_width(), 320u);
    EXPECT_EQ(analyser.height(), c.analysis_height) << c.width << "x" << c.height;
    EXPECT_EQ(analyser.fft_height(), c.fft_height) << c.width << "x" << c.height;
    EXPECT_EQ(analyser.exact_size(), c.exact) << c.width << "x" << c.height;
  }
}

// 5-smooth numbers have no prime factor above 5. Such numbers come back unchanged, others go up:
// 961 becomes 972 = 4 × 243, and 0 becomes 1.
TEST(CameraMeasures, FiveSmoothSizes) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{0, 1},     {1, 1},     {7, 8},     {180, 180},
                                                                  {320, 320}, {568, 576}, {961, 972}, {1024, 1024}};
  for (const auto& [n, expected] : cases) EXPECT_EQ(camera::next_5_smooth(n), expected) << n;
}

TEST(CameraMeasures, WindowIsTheRootOfTwoHannWindows) {
  auto analyser = camera::fft_setup(1920, 1080);
  const auto& window = analyser.window();
  ASSERT_EQ(window.size(), 180u * 320u);
  auto hann = [](double i, double n) { return 0.5 * (1.0 - std::cos(2.0 * M_PI * i / (n - 1))); };
  for (std::size_t y : {0u, 1u, 45u, 90u, 179u}) {
    for (std::size_t x : {0u, 3u, 160u, 319u}) {
      // Compared bit for bit, so the order of rounding matters: the product is taken in double,
      // cut to float, and only then rooted.
      const float expected = std::sqrt(static_cast<float>(hann(double(y), 180) * hann(double(x), 320)));
      EXPECT_EQ(window[y * 320 + x], expected) << y << "," << x;
    }
  }
  EXPECT_EQ(window[0], 0.0f);
  EXPECT_GT(window[90 * 320 + 160], 0.99f);
}

// Output x reads the source at (x + 0.5) × in / out - 0.5. From 4 to 2 pixels that is 0.5 and 2.5,
// midway between two pixels each time. From 2 to 4 it is -0.25, 0.25, 0.75 and 1.25, where the
// outer two clamp.
TEST(CameraMeasures, BilinearScalingWithHalfPixelCentres) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::size_t width, height, out_width, out_height;
    std::vector<std::uint8_t> out;
  };
  const std::vector<Case> cases = {
      {{0, 100, 200, 255}, 4, 1, 2, 1, {50, 228}},   // 227.5 rounds away from zero
      {{0, 100}, 2, 1, 4, 1, {0, 25, 75, 100}},      // edges clamp, the last column takes no fraction
      {{0, 100}, 1, 2, 1, 4, {0, 25, 75, 100}},      // rows likewise
      {{10, 20, 30, 40}, 2, 2, 1, 1, {25}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(camera::scale_gray(c.in, c.width, c.height, c.out_width, c.out_height), c.out);
  }
}

// The mean of 6, -6, 6 is 2, so the variance is (16 + 64 + 16) / 3 = 32, divided by the pixel
// count. Repeating the edge pixel instead would give 3, -6, 3 and a variance of 18.
TEST(CameraMeasures, LaplacianVarianceMirrorsBordersWithoutRepeatingTheEdge) {
  struct Case {
    std::vector<float> image;
    std::size_t width, height;
    double variance;
  };
  // [0, 3, 0]: L = 6, -6, 6 (the neighbour beyond each end is the middle one).
  const std::vector<Case> cases = {
      {{0, 3, 0}, 3, 1, 32.0},
      {{0, 3, 0}, 1, 3, 32.0},
      {{5, 5, 5, 5, 5, 5}, 3, 2, 0.0},
      {{9}, 1, 1, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(camera::laplacian_variance(c.image, c.width, c.height), c.variance)
        << c.width << "x" << c.height;
  }
}

TEST(CameraMeasures, PhaseCorrelationFindsTheShiftBetweenFrames) {
  const Texture texture(420, 280, 7);
  auto analyser = camera::fft_setup(320, 180);
  // The picture moves 6 pixels right and 4 up, then stays still.
  const auto first = texture.crop(50, 50, 320, 180);
  // The view moves against the picture: 6 to the left and 4 down makes the content go 6 right and
  // 4 up. Positive dy therefore means down.
  const auto moved = texture.crop(44, 54, 320, 180);
  camera::measure_frame(analyser, 0, first, 320, 180);
  camera::measure_frame(analyser, 250, moved, 320, 180);
  camera::measure_frame(analyser, 500, moved, 320, 180);
  // finish() takes the analyser as an rvalue, so it is not used again after this.
  auto stats = std::move(analyser).finish();
  ASSERT_EQ(stats.size(), 3u);
  // The first frame has no predecessor to correlate with, so its motions are empty rather than
  // zero.
  EXPECT_FALSE(stats[0].motion_1 || stats[0].motion_2);
  ASSERT_TRUE(stats[1].motion_1 && stats[1].motion_2);
  EXPECT_NEAR(stats[1].motion_1->dx, 6.0, 0.5);
  EXPECT_NEAR(stats[1].motion_1->dy, -4.0, 0.5);
  // The facets tests count a peak of 0.08 as motion and ignore 0.0799.
  EXPECT_GT(stats[1].motion_1->peak, 0.08);
  EXPECT_NEAR(stats[1].motion_2->dx, 6.0, 0.5);
  EXPECT_NEAR(stats[1].motion_2->dy, -4.0, 0.5);
  EXPECT_NEAR(stats[2].motion_1->dx, 0.0, 1e-6);
  EXPECT_NEAR(stats[2].motion_1->dy, 0.0, 1e-6);
  EXPECT_GT(stats[2].motion_1->peak, 0.9);
  EXPECT_EQ(stats[2].time_ms, 500);
  // In the exact-size case the twice-windowed frame is measured on its own.
  EXPECT_NE(stats[1].sharpness_1, stats[1].sharpness_2);
  EXPECT_NE(stats[1].motion_1, stats[1].motion_2);
}

TEST(CameraMeasures, PortraitFramesUseOneSpectrumAndTheUnwindowedSharpness) {
  const Texture texture(1100, 1940, 11);
  auto analyser = camera::fft_setup(1080, 1920);
  ASSERT_FALSE(analyser.exact_size());
  camera::measure_frame(analyser, 0, texture.crop(0, 0, 1080, 1920), 1080, 1920);
  // Moving the view right by 12 shifts the content left, hence the negative dx of about -3.56
  // expected below.
  camera::measure_frame(analyser, 250, texture.crop(12, 8, 1080, 1920), 1080, 1920);
  auto stats = std::move(analyser).finish();
  ASSERT_EQ(stats.size(), 2u);
  ASSERT_TRUE(stats[1].motion_1);
  EXPECT_EQ(stats[1].motion_1, stats[1].motion_2);
  EXPECT_EQ(stats[0].sharpness_1, stats[0].sharpness_2);
  EXPECT_GT(stats[0].sharpness_1, 0.0);
  // 12 source pixels left is 12 × 320 / 1080 analysis pixels.
  EXPECT_NEAR(stats[1].motion_1->dx, -12.0 * 320 / 1080, 0.75);
}

TEST(CameraMeasures, BlurLowersSharpness) {
  const Texture texture(320, 180, 3);
  auto sharp = texture.crop(0, 0, 320, 180);
  // Going down to 40 × 22 and back loses the fine detail while the frame size stays the same, so
  // only sharpness differs.
  auto blurred = camera::scale_gray(camera::scale_gray(sharp, 320, 180, 40, 22), 40, 22, 320, 180);
  auto analyser = camera::fft_setup(320, 180);
  camera::measure_frame(analyser, 0, sharp, 320, 180);
  camera::measure_frame(analyser, 250, blurred, 320, 180);
  const auto& stats = analyser.stats();
  EXPECT_GT(stats[0].sharpness_1, 4 * stats[1].sharpness_1);
}

}  // namespace camera_measures_test
}  // namespace orvix
