// The speech feature front end against a float64 numpy transcription of its
// formulas (tools/golden/asr_frontend.py, outputs committed beside it), and its
// edge cases: frame counts, silence, stacking at the edges, constant bins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr_onnx/frontend.hpp"
#include "error.hpp"
#include "support.hpp"

namespace fe = orvix::asr_onnx::frontend;

namespace asr_frontend_test {

// The signal the golden script describes: a chirp climbing 6000 Hz a second plus
// a deterministic noise.
std::vector<float> test_signal(std::size_t count) {
  std::vector<float> samples(count);
  // The noise generator starts from a fixed seed. Together with the constants below it has to stay
  // in step with the golden script, or the reference values no longer apply.
  std::uint64_t s = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    // u runs from 0 to just under 1 and starts again at each 16000 samples, so the chirp repeats
    // every second.
    double u = std::fmod(static_cast<double>(i), 16000.0) / 16000.0;
    // The slope of the phase is 200 + 6000u, so the tone climbs from 200 Hz to 6200 Hz, below the
    // 8000 Hz limit of 16 kHz audio.
    double chirp = 0.5 * std::sin(2.0 * std::numbers::pi * (200.0 * u + 3000.0 * u * u));
    double noise = 0.1 * (static_cast<double>(s) / 2147483648.0 - 0.5);
    // The state is advanced after use, so sample 0 takes its noise from the seed itself. It stays
    // below 2^31, which keeps the product near 2.4e18 at most, within 64 bits.
    s = (1103515245ULL * s + 12345ULL) % 2147483648ULL;
    samples[i] = static_cast<float>(chirp + noise);
  }
  return samples;
}

nlohmann::json golden() {
  // The path starts at the source tree, so the test can run from any directory. If the file cannot
  // be opened, parse throws.
  std::ifstream in(std::string(ORVIX_SOURCE_DIR) + "/tools/golden/asr_frontend.json");
  return nlohmann::json::parse(in);
}

// First in the file, so its threads are the first to need the filterbanks.
TEST(AsrFrontend, ConcurrentFirstCallersGetTheSameFeatures) {
  auto samples = test_signal(3200);
  std::vector<fe::Frames> fbanks(4), parakeets(4);
  {
    // A jthread joins when it is destroyed, so the inner scope ends with all four finished before
    // their results are compared.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < 4; ++i) {
      // i is captured by value because the loop goes on changing it. Each thread writes its own
      // slot of vectors sized beforehand, so no lock is needed.
      threads.emplace_back([&, i] {
        fbanks[i] = fe::fbank(samples);
        parakeets[i] = fe::parakeet_features(samples);
      });
    }
  }
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(fbanks[i].values, fbanks[0].values);
    EXPECT_EQ(parakeets[i].values, parakeets[0].values);
  }
}

TEST(AsrFrontend, FeaturesMatchTheFloat64Reference) {
  auto samples = test_signal(16000);
  auto ref = golden();

  auto fb = fe::fbank(samples);
  ASSERT_EQ(fb.rows, ref["fbank_frames"].get<std::size_t>());
  ASSERT_EQ(fb.width, 80u);
  double worst = 0.0;
  const auto& rows = ref["fbank_rows"];
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The reference holds a selection of frames: r counts the stored rows, while row is the frame
    // number to look up in the full output.
    auto row = rows[r].get<std::size_t>();
    for (std::size_t b = 0; b < 80; ++b) {
      // These features are stored frame by frame, 80 bins to a frame.
      worst = std::max(worst, std::abs(fb.values[row * 80 + b] - ref["fbank"][r][b].get<double>()));
    }
  }
  EXPECT_LE(worst, 1e-4) << "fbank";

  auto pk = fe::parakeet_features(samples);
  // The layout is turned round here: rows are the 128 bins and width is the number of frames, so
  // bin b of frame t sits at b * width + t.
  ASSERT_EQ(pk.rows, 128u);
  ASSERT_EQ(pk.width, ref["parakeet_frames"].get<std::size_t>());
  worst = 0.0;
  const auto& columns = ref["parakeet_columns"];
  for (std::size_t c = 0; c < columns.size(); ++c) {
    auto t = columns[c].get<std::size_t>();
    for (std::size_t b = 0; b < 128; ++b) {
      worst = std::max(worst, std::abs(pk.values[b * pk.width + t] - ref["parakeet"][c][b].get<double>()));
    }
  }
  EXPECT_LE(worst, 1e-4) << "parakeet";
}

TEST(AsrFrontend, FftPowerMatchesTheReferenceTransform) {
  auto samples = test_signal(400);
  std::vector<std::vector<double>> frames = {std::vector<double>(samples.begin(), samples.end())};
  auto power = fe::fft_power(frames);
  ASSERT_EQ(power.size(), 1u);
  const auto ref = golden()["fft_power"];
  ASSERT_EQ(ref.size(), fe::kFftBins);
  for (std::size_t k = 0; k < fe::kFftBins; ++k) {
    double expected = ref[k].get<double>();
    // The tolerance is relative, since the power differs greatly between bins and a fixed one
    // would suit few of them.
    EXPECT_LE(std::abs(power[0][k] - expected), 1e-9 * std::abs(expected)) << "bin " << k;
  }
  // A unit impulse has a flat spectrum; a full-length cosine at bin 8 puts all its
  // power in that bin.
  std::vector<double> cosine(512);
  for (std::size_t i = 0; i < 512; ++i) cosine[i] = std::cos(2.0 * std::numbers::pi * 8.0 * static_cast<double>(i) / 512.0);
  // Frames may be shorter than the transform and count as padded with zeros. The single 1.0 gives
  // power 1 in each bin, the cosine has magnitude 512 / 2 = 256 in bin 8, and the empty frame
  // gives zeros.
  std::vector<std::vector<double>> probes = {{1.0}, cosine, {}};
  auto spectra = fe::fft_power(probes);
  for (std::size_t k = 0; k < fe::kFftBins; ++k) {
    EXPECT_NEAR(spectra[0][k], 1.0, 1e-12);
    EXPECT_NEAR(spectra[1][k], k == 8 ? 256.0 * 256.0 : 0.0, 1e-6) << k;
    EXPECT_EQ(spectra[2][k], 0.0);
  }
}

TEST(AsrFrontend, FrameCountsAndSilence) {
  struct Case {
    std::size_t samples;
    std::size_t fbank_frames;
    std::size_t parakeet_frames;
  };
  // The first count is 1 + (n - 400) / 160 rounded down, and 1 below 400 samples: 559 gives 1, 560
  // gives 2, 16000 gives 98. The second is 1 + n / 160 rounded down: 399 gives 3, 560 gives 4,
  // 16000 gives 101. Even no samples at all give one frame.
  for (const auto& c : {Case{0, 1, 1}, Case{399, 1, 3}, Case{559, 1, 4}, Case{560, 2, 4}, Case{16000, 98, 101}}) {
    std::vector<float> silence(c.samples, 0.0f);
    auto fb = fe::fbank(silence);
    EXPECT_EQ(fb.rows, c.fbank_frames) << c.samples;
    ASSERT_EQ(fb.values.size(), fb.rows * 80);
    // Zero energy must end in one finite value, not in the logarithm of zero.
    for (float v : fb.values) ASSERT_FLOAT_EQ(v, -15.942385f) << c.samples;
    auto pk = fe::parakeet_features(silence);
    EXPECT_EQ(pk.width, c.parakeet_frames) << c.samples;
    ASSERT_EQ(pk.values.size(), 128 * pk.width);
    // Every bin is constant over the frames, so it normalises to exactly 0.
    for (float v : pk.values) ASSERT_NEAR(v, 0.0f, 1e-6) << c.samples;
  }
}

TEST(AsrFrontend, ConstantSignalOffsetIsRemovedPerFrame) {
  // The frame mean is taken out before anything else, so a DC offset changes nothing.
  auto samples = test_signal(4000);
  auto shifted = samples;
  for (auto& v : shifted) v += 0.25f;
  auto a = fe::fbank(samples), b = fe::fbank(shifted);
  ASSERT_EQ(a.values.size(), b.values.size());
  // The match is not exact because adding 0.25 already rounds the float samples.
  for (std::size_t i = 0; i < a.values.size(); ++i) ASSERT_NEAR(a.values[i], b.values[i], 1e-3) << i;
}

TEST(AsrFrontend, StackingRepeatsEdgeFramesAndNormalises) {
  // Frame t holds the value t in every bin, so each stacked block names its source.
  fe::Frames frames{10, 80, {}};
  for (std::size_t t = 0; t < 10; ++t) frames.values.insert(frames.values.end(), 80, static_cast<float>(t));
  std::vector<float> neg_mean(560), inv_stddev(560);
  for (std::size_t d = 0; d < 560; ++d) {
    // Shifting just the first of the 560 values and scaling just the last shows that the
    // statistics apply to the stacked row by position, not once per 80-bin frame.
    neg_mean[d] = d == 0 ? -1.0f : 0.0f;
    inv_stddev[d] = d == 559 ? 2.0f : 1.0f;
  }
  auto stacked = fe::lfr_cmvn(frames, 7, 6, neg_mean, inv_stddev);
  ASSERT_EQ(stacked.rows, 2u);
  ASSERT_EQ(stacked.width, 560u);
  // Bin 1 of each block is read because the first and last positions of a row are altered by the
  // statistics above.
  auto source = [&](std::size_t row, std::size_t q) { return stacked.values[row * 560 + q * 80 + 1]; };
  // Row r is centred on frame 6r with three frames on either side. Row 0 would begin at frame -3,
  // so frame 0 stands in for the three before it; row 1 covers frames 3 to 9.
  const std::vector<float> row0 = {0, 0, 0, 0, 1, 2, 3}, row1 = {3, 4, 5, 6, 7, 8, 9};
  for (std::size_t q = 0; q < 7; ++q) {
    EXPECT_EQ(source(0, q), row0[q]) << q;
    EXPECT_EQ(source(1, q), row1[q]) << q;
  }
  EXPECT_EQ(stacked.values[0], -1.0f);           // (0 + -1) * 1
  EXPECT_EQ(stacked.values[560 + 559], 18.0f);   // (9 + 0) * 2

  struct Case {
    std::size_t rows, m, n, expected;
  };
  // The number of rows is the frame count divided by n, rounded up: 6 / 6 gives 1, 7 / 6 gives 2,
  // 13 / 6 gives 3. A single frame still fills a row by being repeated, and no frames give no
  // rows.
  for (const auto& c : {Case{0, 7, 6, 0}, Case{1, 7, 6, 1}, Case{6, 7, 6, 1}, Case{7, 7, 6, 2}, Case{13, 7, 6, 3},
                        Case{5, 1, 1, 5}}) {
    fe::Frames f{c.rows, 80, std::vector<float>(c.rows * 80, 1.0f)};
    auto out = fe::lfr_cmvn(f, c.m, c.n, std::vector<float>(80 * c.m), std::vector<float>(80 * c.m, 1.0f));
    EXPECT_EQ(out.rows, c.expected) << c.rows << " frames";
    EXPECT_EQ(out.values.size(), c.expected * 80 * c.m);
  }
}

TEST(AsrFrontend, StackingRefusesParametersItCannotHonour) {
  fe::Frames frames{3, 80, std::vector<float>(240, 1.0f)};
  // A step of 0 would never advance and would divide by zero in the row count.
  EXPECT_THROW(fe::lfr_cmvn(frames, 7, 0, std::vector<float>(560), std::vector<float>(560)), orvix::Error);
  // Both statistics need exactly 7 * 80 = 560 values. One value short is refused here, and the
  // size of a single unstacked frame in the next line.
  EXPECT_THROW(fe::lfr_cmvn(frames, 7, 6, std::vector<float>(559), std::vector<float>(560)), orvix::Error);
  EXPECT_THROW(fe::lfr_cmvn(frames, 7, 6, std::vector<float>(560), std::vector<float>(80)), orvix::Error);
}

}  // namespace asr_frontend_test
