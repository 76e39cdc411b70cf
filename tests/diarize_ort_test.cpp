// In-process diarization: the segmentation windows and frame grid, speech
// windows, speaker embeddings through the real ONNX Runtime with small
// generated models, the clustering (against a plain implementation of its
// scan), frame labels and turns on hand-made inputs, and whole recordings of
// two generated voices.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <set>

#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "diarize_ort.hpp"
#include "error.hpp"
#include "support.hpp"

namespace orvix {
namespace diarize_ort_test {

namespace fs = std::filesystem;
namespace rt = asr_onnx::runtime;
using diarize_ort::Cluster;
using diarize_ort::FrameGrid;
using diarize_ort::FrameMask;
using diarize_ort::Vectors;
using diarize_ort::Window;
using diarize_ort::WindowMasks;

constexpr FrameMask kSilent{false, false, false};
constexpr FrameMask kOne{true, false, false};
constexpr FrameMask kTwo{true, true, false};

// Settings of the clustering and the session threads start unset.
class DiarizeOrtEnv : public ::testing::Test {
 protected:
  DiarizeOrtEnv() {
    for (const char* name : {"ORVIX_DIARIZE_THRESHOLD", "ORVIX_DIARIZE_MAX_SPEAKERS", "ORVIX_DIARIZE_EXACT_MAX",
                             "ORVIX_DIARIZE_MIN_SHARE", "ORVIX_DIARIZE_THREADS", "ORVIX_AUTO_GAIN"}) {
      guards.push_back(std::make_unique<testing::EnvGuard>(name, std::nullopt));
    }
    config::reset_for_tests();
  }
  ~DiarizeOrtEnv() override { config::reset_for_tests(); }

  std::vector<std::unique_ptr<testing::EnvGuard>> guards;
};

// --- Segmentation windows and the frame grid ------------------------------------

TEST(DiarizeSegmentation, WinningClassAndItsSpeakers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> scores;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {{0.1f, 0.9f, 0.3f}, 1}, {{0.5f, 0.5f, 0.5f}, 0}, {{nan, 0.2f, nan}, 1},
      {{nan, nan}, 0},         {{-inf, -inf, 1.0f}, 2}, {{-inf, -inf}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(diarize_ort::winning_class(c.scores), c.want);
  const std::vector<FrameMask> table = {kSilent, kOne, {false, true, false}, {false, false, true},
                                        kTwo,    {true, false, true}, {false, true, true}};
  for (std::size_t c = 0; c < table.size(); ++c) EXPECT_EQ(diarize_ort::class_speakers(c), table[c]) << c;
  EXPECT_EQ(diarize_ort::class_speakers(9), table[6]);
}

// Window masks of `count` windows with `frames` frames each, all `mask`.
std::vector<WindowMasks> uniform_windows(std::size_t count, std::size_t frames, FrameMask mask) {
  return std::vector<WindowMasks>(count, WindowMasks(frames, mask));
}

TEST(DiarizeSegmentation, WindowOffsetsRoundHalfToEven) {
  // Window 0 is silent and window 1 all speech, so the last speech frame is
  // window 1's offset plus its frame count minus one.
  struct Case {
    std::size_t frames;  // per window: 25 gives offsets of 2.5 frames, 35 of 3.5
    std::size_t last_speech;
  };
  for (const auto& c : std::vector<Case>{{25, 2 + 24}, {35, 4 + 34}}) {
    std::vector<WindowMasks> windows = {WindowMasks(c.frames, kSilent), WindowMasks(c.frames, kOne)};
    const auto grid = diarize_ort::frame_grid(windows, 11 * 16000);
    std::size_t last = 0;
    for (std::size_t t = 0; t < grid.frames; ++t) {
      if (grid.speech[t]) last = t;
    }
    EXPECT_EQ(last, c.last_speech) << c.frames;
    EXPECT_EQ(grid.frames, static_cast<std::size_t>(std::ceil(11.0 / (10.0 / static_cast<double>(c.frames)))) + 1);
  }
}

TEST(DiarizeSegmentation, SpeechAndCountOfAFrameCoveredByThreeWindows) {
  // One frame per second, so frame 2 is frame 2 of window 0, frame 1 of
  // window 1 and frame 0 of window 2.
  struct Case {
    std::array<FrameMask, 3> masks;  // window 0, 1, 2 at frame 2
    bool speech;
    std::int32_t count;
  };
  const std::vector<Case> cases = {
      {{kOne, kOne, kTwo}, true, 1},           // voices 4 / 3
      {{kTwo, kTwo, kOne}, true, 2},           // 5 / 3
      {{kOne, kSilent, kSilent}, false, 0},    // voiced 1 of 3
      {{kOne, kOne, kSilent}, true, 1},        // voiced 2 of 3
      {{kTwo, kSilent, kSilent}, false, 1},    // 2 / 3
  };
  for (const auto& c : cases) {
    auto windows = uniform_windows(3, 10, kSilent);
    windows[0][2] = c.masks[0];
    windows[1][1] = c.masks[1];
    windows[2][0] = c.masks[2];
    const auto grid = diarize_ort::frame_grid(windows, 12 * 16000);
    EXPECT_DOUBLE_EQ(grid.step, 1.0);
    EXPECT_EQ(grid.speech[2], c.speech);
    EXPECT_EQ(grid.count[2], c.count);
  }
  // Halves round to even: 1 voice over 2 windows counts 0, 3 over 2 count 2.
  auto two = uniform_windows(2, 10, kSilent);
  two[0][1] = kOne;
  two[0][2] = kTwo;
  two[1][1] = kOne;
  const auto grid = diarize_ort::frame_grid(two, 11 * 16000);
  EXPECT_EQ(grid.count[1], 0);
  EXPECT_EQ(grid.count[2], 2);
}

TEST(DiarizeSegmentation, ShortRecordingGridAndMissingFrames) {
  // A 5 s recording: one window of 500 frames on a grid of 251; the window's
  // frames beyond the grid are left out.
  const auto grid = diarize_ort::frame_grid(uniform_windows(1, 500, kOne), 5 * 16000);
  EXPECT_EQ(grid.frames, 251u);
  EXPECT_EQ(grid.speech.size(), 251u);
  EXPECT_TRUE(grid.speech[250]);
  for (const auto& windows : {std::vector<WindowMasks>{}, uniform_windows(2, 0, kOne)}) {
    try {
      diarize_ort::frame_grid(windows, 16000);
      ADD_FAILURE() << "a grid without frames";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "no segmentation frames");
    }
  }
}

// A grid of `frames` frames of `step` seconds with speech on [from, to).
FrameGrid speech_grid(double step, std::size_t frames, const std::vector<std::pair<std::size_t, std::size_t>>& runs) {
  FrameGrid grid{step, frames, std::vector<bool>(frames, false), std::vector<std::int32_t>(frames, 0)};
  for (auto [from, to] : runs) {
    for (std::size_t t = from; t < to; ++t) {
      grid.speech[t] = true;
      grid.count[t] = 1;
    }
  }
  return grid;
}

void expect_windows(const std::vector<Window>& got, const std::vector<Window>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].first, want[i].first, 1e-9) << what << " window " << i;
    EXPECT_NEAR(got[i].second, want[i].second, 1e-9) << what << " window " << i;
  }
}

TEST(DiarizeSegmentation, SpeechRegionsBecomeWindowsEndingAtTheRegionEnd) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // frames of 10 ms
    std::vector<Window> want;
  };
  const std::vector<Case> cases = {
      {"0.49 s dropped", {{0, 49}}, {}},
      {"0.5 s kept", {{0, 50}}, {{0.0, 0.5}}},
      {"1.2 s", {{100, 220}}, {{1.0, 2.2}}},
      {"2.0 s", {{0, 200}}, {{0.0, 1.5}, {0.75, 2.0}}},
      {"3.0 s", {{0, 300}}, {{0.0, 1.5}, {0.75, 2.25}, {1.5, 3.0}}},
      {"two regions", {{0, 60}, {100, 130}, {200, 260}}, {{0.0, 0.6}, {2.0, 2.6}}},
      {"to the grid end", {{940, 1000}}, {{9.4, 10.0}}},
  };
  for (const auto& c : cases) {
    expect_windows(diarize_ort::speech_windows(speech_grid(0.01, 1000, c.runs)), c.want, c.what);
  }
}

TEST(DiarizeEmbedding, ClipWindowsStepWhileHalfASecondIsLeft) {
  struct Case {
    std::vector<Window> regions;
    std::vector<Window> want;
  };
  const std::vector<Case> cases = {
      {{{0.0, 2.0}}, {{0.0, 1.5}, {0.75, 2.0}, {1.5, 2.0}}},
      {{{3.0, 3.4}}, {}},
      {{{3.0, 3.5}}, {{3.0, 3.5}}},
      {{{1.0, 2.0}, {5.0, 5.2}, {6.0, 7.3}}, {{1.0, 2.0}, {6.0, 7.3}, {6.75, 7.3}}},
  };
  for (const auto& c : cases) expect_windows(diarize_ort::clip_windows(c.regions), c.want, "clip");
}

TEST(DiarizeEmbedding, NormalizedSum) {
  EXPECT_FALSE(diarize_ort::normalized_sum({}));
  EXPECT_FALSE(diarize_ort::normalized_sum({{}, {1.0f}}));
  EXPECT_FALSE(diarize_ort::normalized_sum({{0.6f, -0.8f}, {-0.6f, 0.8f}}));
  EXPECT_FALSE(diarize_ort::normalized_sum({{std::numeric_limits<float>::infinity(), 0.0f}}));
  // Over the first vector's length: a longer vector adds its first values, a shorter what it has.
  auto sum = diarize_ort::normalized_sum({{1.0f, 0.0f}, {2.0f, 4.0f, 100.0f}, {0.0f}});
  ASSERT_TRUE(sum);
  ASSERT_EQ(sum->size(), 2u);
  EXPECT_NEAR((*sum)[0], 0.6f, 1e-6);
  EXPECT_NEAR((*sum)[1], 0.8f, 1e-6);
}

TEST(DiarizeEngine, TagNamesTheEmbeddingModelStem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/models/diarize/wespeaker/embedding.onnx", "pyannote-seg3+embedding"},
      {"/m/campplus.v2.onnx", "pyannote-seg3+campplus.v2"},
      {"speaker", "pyannote-seg3+speaker"},
      {"/m/models/", "pyannote-seg3+"},
      {"/m/\xff" "bad.onnx", "pyannote-seg3+\xef\xbf\xbd" "bad"},
  };
  for (const auto& [path, tag] : cases) EXPECT_EQ(diarize_ort::engine_tag(path), tag) << path;
}

// --- Clustering ------------------------------------------------------------------

// Unit vectors whose pairwise dot products are `gram` (row-major, n x n), by
// the Cholesky factor of the matrix.
Vectors vectors_with_gram(const std::vector<std::vector<double>>& gram) {
  const std::size_t n = gram.size();
  std::vector<std::vector<double>> l(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double sum = gram[i][j];
      for (std::size_t k = 0; k < j; ++k) sum -= l[i][k] * l[j][k];
      l[i][j] = i == j ? std::sqrt(sum) : sum / l[j][j];
    }
  }
  Vectors out;
  for (const auto& row : l) out.emplace_back(row.begin(), row.end());
  return out;
}

Vectors three_windows() {
  return vectors_with_gram({{1.0, 0.9, 0.2}, {0.9, 1.0, 0.25}, {0.2, 0.25, 1.0}});
}

std::vector<std::uint64_t> ones(std::size_t n) { return std::vector<std::uint64_t>(n, 1); }

TEST(DiarizeClustering, AgglomerationStopsAtTheThresholdUnlessAboveTheCap) {
  constexpr auto kNoCap = std::numeric_limits<std::size_t>::max();
  struct Case {
    std::string what;
    Vectors items;
    std::size_t cap;
    bool forced;
    std::size_t target;
    std::vector<Cluster> want;
  };
  const std::vector<Case> cases = {
      {"0.9/0.2/0.25", three_windows(), 8, false, 0, {{0, 1}, {2}}},
      {"0.9/0.2/0.25 cap 1", three_windows(), 1, false, 0, {{0, 1, 2}}},
      {"cap 0 acts as 1", three_windows(), 0, false, 0, {{0, 1, 2}}},
      {"forced to 2", three_windows(), kNoCap, true, 2, {{0, 1}, {2}}},
      {"cosine 0.25 stays", vectors_with_gram({{1, 0.25}, {0.25, 1}}), 8, false, 0, {{0}, {1}}},
      {"cosine 0.5 merges", vectors_with_gram({{1, 0.5}, {0.5, 1}}), 8, false, 0, {{0, 1}}},
      {"one item", {{1.0f}}, 8, false, 0, {{0}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diarize_ort::agglomerate(c.items, ones(c.items.size()), c.cap, c.forced, c.target, 0.7), c.want)
        << c.what;
  }
}

TEST(DiarizeClustering, ChunksOfAtMostAThousand) {
  EXPECT_EQ(diarize_ort::chunk_starts(4001, 4000), (std::vector<std::size_t>{0, 1000, 2000, 3000, 4000}));
  EXPECT_EQ(diarize_ort::chunk_starts(7, 3), (std::vector<std::size_t>{0, 3, 6}));
  EXPECT_EQ(diarize_ort::chunk_starts(5, 0), (std::vector<std::size_t>{0, 2, 4}));
}

// `count` copies of each direction, in the given order of directions.
Vectors repeated(const Vectors& directions, const std::vector<std::size_t>& order) {
  Vectors out;
  for (std::size_t d : order) out.push_back(directions[d]);
  return out;
}

TEST_F(DiarizeOrtEnv, SpeakerIndicesFollowFirstWindowsAndSmallClustersFold) {
  // Directions: 0 and 1 far apart, 2 close to 1 but not close enough to merge.
  const Vectors directions = vectors_with_gram({{1, 0, 0}, {0, 1, 0.2}, {0, 0.2, 1}});
  struct Case {
    std::string what;
    std::vector<std::size_t> order;
    std::optional<std::string> share;
    std::vector<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {"window 0 names speaker 0", {1, 0, 0, 1}, std::nullopt, {0, 1, 1, 0}},
      {"singleton folded into the nearest", {0, 0, 1, 1, 2}, std::nullopt, {0, 0, 1, 1, 1}},
      {"only singletons stay", {0, 1, 2}, std::nullopt, {0, 1, 2}},
      {"unparsable share is 0", {0, 0, 1, 1, 2}, " 0.5", {0, 0, 1, 1, 1}},
      {"share 0.5 of 6 needs 3", {0, 0, 0, 1, 1, 2}, "0.5", {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    testing::EnvGuard share("ORVIX_DIARIZE_MIN_SHARE", c.share);
    auto got = diarize_ort::cluster(repeated(directions, c.order), 0.7, 8);
    EXPECT_EQ(got.index, c.want) << c.what;
    EXPECT_EQ(got.count, *std::max_element(c.want.begin(), c.want.end()) + 1) << c.what;
  }
  EXPECT_EQ(diarize_ort::cluster({}, 0.7, 8).count, 0u);
  auto single = diarize_ort::cluster({{0.0f, 1.0f}}, 0.7, 8);
  EXPECT_EQ(single.index, std::vector<std::size_t>{0});
  EXPECT_EQ(single.count, 1u);
}

TEST_F(DiarizeOrtEnv, MinimumShareOfFiftyWindows) {
  // 41 windows of one voice, then 5 and 4 of two others: with share 0.1 a
  // speaker needs 5 windows, so the group of 4 is folded into its nearest.
  const Vectors directions = vectors_with_gram({{1, 0, 0}, {0, 1, 0.25}, {0, 0.25, 1}});
  std::vector<std::size_t> order(41, 0);
  order.insert(order.end(), 5, 1);
  order.insert(order.end(), 4, 2);
  const auto items = repeated(directions, order);
  struct Case {
    std::string share;
    std::size_t count;
  };
  // 0.11 asks for 6, so the group of 5 is folded too; a negative share is 0.
  for (const auto& c : std::vector<Case>{{"0.1", 2}, {"0.08", 3}, {"0.11", 1}, {"-3", 3}}) {
    testing::EnvGuard share("ORVIX_DIARIZE_MIN_SHARE", c.share);
    auto got = diarize_ort::cluster(items, 0.7, 8);
    EXPECT_EQ(got.count, c.count) << c.share;
    EXPECT_EQ(got.index[45], std::min<std::size_t>(c.count - 1, 1)) << c.share;  // the group of 5
    EXPECT_EQ(got.index.back(), c.count - 1) << c.share;
  }
}

// The agglomeration as written: a full scan of every live pair per merge.
std::vector<Cluster> plain_agglomerate(const Vectors& items, const std::vector<std::uint64_t>& weights, std::size_t cap,
                                       bool forced, std::size_t target, double threshold) {
  const std::size_t n = items.size();
  std::vector<Cluster> clusters(n);
  for (std::size_t i = 0; i < n; ++i) clusters[i] = {i};
  if (n < 2) return clusters;
  // One flat matrix read through plain pointers: the scan is cubic, and this
  // build neither inlines nor optimises the containers' accessors.
  std::vector<double> s(n * n, 0.0);
  double* const sim = s.data();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i != j) sim[i * n + j] = diarize_ort::dot(items[i], items[j]);
    }
  }
  std::vector<double> weight(weights.begin(), weights.end());
  double* const w = weight.data();
  std::vector<char> alive(n, 1);
  const char* const live = alive.data();
  std::size_t m = n;
  while (m > (forced ? target : 1)) {
    double best = -std::numeric_limits<double>::infinity();
    std::size_t bi = n, bj = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (!live[i]) continue;
      const double* const row = sim + i * n;
      for (std::size_t j = i + 1; j < n; ++j) {
        if (!live[j]) continue;
        const double value = row[j] / (w[i] * w[j]);
        if (value > best) {
          best = value;
          bi = i;
          bj = j;
        }
      }
    }
    if (bi == n) break;
    if (!forced && m <= cap && 1.0 - best > threshold) break;
    clusters[bi].insert(clusters[bi].end(), clusters[bj].begin(), clusters[bj].end());
    w[bi] += w[bj];
    for (std::size_t e = 0; e < n; ++e) sim[bi * n + e] += sim[bj * n + e];
    for (std::size_t e = 0; e < n; ++e) sim[e * n + bi] = sim[bi * n + e];
    alive[bj] = 0;
    --m;
  }
  std::vector<Cluster> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (live[i]) out.push_back(clusters[i]);
  }
  return out;
}

Vectors random_units(std::size_t n, std::size_t dim, std::mt19937& rng) {
  std::normal_distribution<float> normal;
  Vectors out(n, std::vector<float>(dim));
  for (auto& v : out) {
    float norm = 0;
    for (float& x : v) {
      x = normal(rng);
      norm += x * x;
    }
    for (float& x : v) x /= std::sqrt(norm);
  }
  return out;
}

TEST(DiarizeClustering, FastAgglomerationMatchesThePlainScan) {
  std::mt19937 rng(56);
  // Plain random voices, voices around a few centres, and exact repeats whose
  // equal similarities test the first-pair order.
  const auto random = random_units(200, 16, rng);
  const auto centres = random_units(6, 16, rng);
  Vectors grouped;
  std::normal_distribution<float> jitter(0.0f, 0.15f);
  std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
  for (std::size_t i = 0; i < 200; ++i) {
    auto v = centres[pick(rng)];
    for (float& x : v) x += jitter(rng);
    grouped.push_back(v);
  }
  Vectors repeats;
  for (std::size_t i = 0; i < 150; ++i) repeats.push_back(centres[pick(rng)]);
  std::uniform_int_distribution<std::uint64_t> weight(1, 5);
  struct Case {
    std::size_t cap;
    bool forced;
    std::size_t target;
    double threshold;
  };
  const std::vector<Case> cases = {{8, false, 0, 0.7},  {2, false, 0, 0.7}, {std::size_t(-1), false, 0, 0.9},
                                   {8, false, 0, 1.05}, {8, true, 40, 0.7}, {8, false, 0, -1.0}};
  for (const Vectors* items : std::vector<const Vectors*>{&random, &grouped, &repeats}) {
    std::vector<std::uint64_t> weights(items->size());
    for (auto& w : weights) w = weight(rng);
    for (const auto& c : cases) {
      for (const auto& w : std::vector<std::vector<std::uint64_t>>{ones(items->size()), weights}) {
        EXPECT_EQ(diarize_ort::agglomerate(*items, w, c.cap, c.forced, c.target, c.threshold),
                  plain_agglomerate(*items, w, c.cap, c.forced, c.target, c.threshold))
            << "cap " << c.cap << " forced " << c.forced << " threshold " << c.threshold;
      }
    }
  }
}

TEST(DiarizeClustering, ChunkedClusteringPartitionsEveryWindow) {
  std::mt19937 rng(7);
  Vectors centres(3, std::vector<float>(8, 0.0f));
  for (std::size_t c = 0; c < 3; ++c) centres[c][c] = 1.0f;
  Vectors items;
  std::normal_distribution<float> jitter(0.0f, 0.05f);
  for (std::size_t i = 0; i < 2500; ++i) {
    auto v = centres[i % 3];
    for (float& x : v) x += jitter(rng);
    items.push_back(v);
  }
  auto clusters = diarize_ort::cluster_chunked(items, ones(items.size()), 8, 1000, 0.7);
  ASSERT_EQ(clusters.size(), 3u);
  std::set<std::size_t> seen;
  for (const auto& cluster : clusters) {
    for (std::size_t member : cluster) {
      EXPECT_TRUE(seen.insert(member).second) << member;
      EXPECT_EQ(member % 3, cluster.front() % 3);
    }
  }
  EXPECT_EQ(seen.size(), items.size());
  // Barely similar windows are forced down to half a chunk at a time, and a
  // cap of 1 still makes one speaker of them.
  auto spread = random_units(2500, 64, rng);
  EXPECT_EQ(diarize_ort::cluster_chunked(spread, ones(spread.size()), 1, 1000, 0.7).size(), 1u);
}

// --- Frame labels and speaker turns --------------------------------------------

diarize_ort::FrameFlags flags_of(std::size_t frames, std::size_t speakers,
                                 const std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>& runs) {
  diarize_ort::FrameFlags flags{frames, speakers, std::vector<std::uint8_t>(frames * speakers, 0)};
  for (auto [k, from, to] : runs) {
    for (std::size_t t = from; t < to; ++t) flags.flags[t * speakers + k] = 1;
  }
  return flags;
}

TEST(DiarizeTurns, TurnsAreMergedAcrossShortGapsAndShortOnesDropped) {
  using T = diarize_ort::SpeakerTurn;
  struct Case {
    std::string what;
    std::vector<std::tuple<std::size_t, std::size_t, std::size_t>> runs;  // speaker, frames of 10 ms
    std::vector<T> want;
  };
  const std::vector<Case> cases = {
      {"0.25 s apart merge", {{0, 0, 100}, {0, 125, 200}}, {{0.0, 2.0, 0}}},
      {"0.26 s apart stay", {{0, 0, 100}, {0, 126, 200}}, {{0.0, 1.0, 0}, {1.26, 2.0, 0}}},
      {"0.14 s dropped", {{1, 200, 214}, {0, 300, 400}}, {{3.0, 4.0, 0}}},
      {"0.15 s kept", {{1, 0, 15}}, {{0.0, 0.15, 1}}},
      {"merge across another speaker", {{0, 0, 100}, {1, 100, 110}, {0, 110, 150}}, {{0.0, 1.5, 0}}},
      {"sorted by start then speaker", {{1, 0, 50}, {0, 0, 50}, {0, 60, 100}}, {{0.0, 1.0, 0}, {0.0, 0.5, 1}}},
  };
  for (const auto& c : cases) {
    auto got = diarize_ort::turns_from_frames(flags_of(500, 2, c.runs), 0.01);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].start, c.want[i].start, 1e-9) << c.what;
      EXPECT_NEAR(got[i].end, c.want[i].end, 1e-9) << c.what;
      EXPECT_EQ(got[i].speaker, c.want[i].speaker) << c.what;
    }
  }
  EXPECT_TRUE(diarize_ort::turns_from_frames(flags_of(0, 2, {}), 0.01).empty());
}

// Two-dimensional unit vectors at `degrees`.
std::vector<float> at_angle(double degrees) {
  const double r = degrees * M_PI / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

TEST(DiarizeTurns, FrameFlagsTakeOneOrTwoSpeakers) {
  // Speaker 0's two windows lie 73.7 degrees apart (cosine 0.28), so each
  // weighs 0.8 against their centroid; speaker 2's lie 145.1 degrees apart
  // (cosine -0.82), each weighing 0.3. Frame 10 is covered by one window of
  // each, speaker 1 speaks elsewhere.
  const std::vector<Window> windows = {{0.0, 2.0}, {5.0, 6.0}, {1.0, 2.0}, {7.0, 8.0}, {3.0, 4.0}};
  const Vectors embeddings = {at_angle(0), at_angle(73.74), at_angle(100), at_angle(245.1), at_angle(50)};
  const std::vector<std::size_t> speaker_of = {0, 0, 2, 2, 1};
  struct Case {
    std::int32_t count;
    std::vector<bool> want;  // speakers flagged in frame 15
  };
  for (const auto& c : std::vector<Case>{{2, {true, false, true}}, {1, {true, false, false}}}) {
    auto grid = speech_grid(0.1, 100, {{0, 90}});
    grid.count[15] = c.count;
    grid.count[5] = c.count;
    const auto flags = diarize_ort::frame_labels(grid, windows, embeddings, speaker_of, 3);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(flags.at(15, k), c.want[k]) << "count " << c.count << " speaker " << k;
    }
    // Frame 5 has only speaker 0's window: a second speaker needs a score.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(flags.at(5, k), k == 0) << "count " << c.count;
  }
}

TEST(DiarizeTurns, GapFramesTakeTheNearestActiveFrame) {
  // Speaker 0's window ends at frame 9 and speaker 1's starts at frame 15:
  // frame 12, three frames from each, takes the earlier one.
  const std::vector<Window> windows = {{0.0, 1.25}, {1.875, 2.5}};
  const Vectors embeddings = {{1.0f, 0.0f}, {0.0f, 1.0f}};
  auto grid = speech_grid(0.125, 30, {{0, 20}, {25, 27}});
  const auto flags = diarize_ort::frame_labels(grid, windows, embeddings, {0, 1}, 2);
  EXPECT_TRUE(flags.at(12, 0));
  EXPECT_FALSE(flags.at(12, 1));
  EXPECT_TRUE(flags.at(11, 0));
  EXPECT_TRUE(flags.at(13, 1));
  EXPECT_TRUE(flags.at(26, 1));   // after the last active frame
  EXPECT_FALSE(flags.at(22, 1));  // not speech
  EXPECT_FALSE(flags.at(22, 0));
}

TEST(DiarizeTurns, SegmentLabelsAndSpeakerList) {
  // Speaker 1 speaks first, then speaker 0; speaker 2 only for 0.1 s.
  const std::vector<Window> windows = {{2.0, 3.0}, {0.0, 1.0}, {5.0, 5.1}};
  const Vectors embeddings = {{1.0f, 0.0f}, {0.0f, 1.0f}, {0.6f, 0.8f}};
  const auto grid = speech_grid(0.01, 700, {{0, 100}, {200, 300}, {500, 510}});
  const auto got = diarize_ort::label_segments(grid, windows, embeddings, {0, 1, 2}, 3,
                                               {{0, 900},       // speaker 1's turn
                                                {2100, 2500},   // speaker 0's
                                                {1200, 1400},   // in the pause, nearer speaker 1's end
                                                {1600, 1900},   // nearer speaker 0's start
                                                {2500, 2500},   // empty: its first frame counts
                                                {5000, 5100},   // the dropped turn's frames
                                                {-500, -100}}); // before the recording
  EXPECT_EQ(got.labels, (std::vector<std::string>{"spk-1", "spk-2", "spk-1", "spk-2", "spk-2", "spk-1", "spk-1"}));
  EXPECT_EQ(got.speaker_labels[1], "Speaker 2");
  ASSERT_EQ(got.speakers.size(), 3u);
  EXPECT_EQ(got.speakers[0].first, "spk-2");
  EXPECT_EQ(got.speakers[1].first, "spk-1");
  EXPECT_EQ(got.speakers[2].first, "spk-1");  // no kept turn: numbered 1
  EXPECT_EQ(got.speakers[0].second, (std::vector<float>{1.0f, 0.0f}));
}

// --- Models through the real ONNX Runtime ---------------------------------------

class DiarizeModels : public DiarizeOrtEnv {
 protected:
  static void SetUpTestSuite() {
    ::setenv("ORT_DYLIB_PATH", testing::runtime_path("ort-lib").c_str(), 1);
    store = std::make_unique<testing::TempDir>();
    testing::make_tiny_diarize_models(store->path());
    segments = testing::make_two_voice_talk(store->file("talk.wav")).spans;
  }
  static void TearDownTestSuite() { store.reset(); }

  static std::string segmentation() { return store->path() + "/models/diarize/pyannote-pack/segmentation.onnx"; }
  static std::string embedding() { return store->path() + "/models/diarize/wespeaker/embedding.onnx"; }

  static inline std::unique_ptr<testing::TempDir> store;
  static inline std::vector<diarize_ort::Segment> segments;
  testing::TempDir dir;
};

// The generated segmentation model holds speech this many frames either side of a loud frame.
constexpr std::size_t kHold = 8;

// `seconds` of silence with loud noise on [from, to) seconds.
std::vector<float> burst(double seconds, double from, double to) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.0f);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  for (auto i = static_cast<std::size_t>(from * 16000); i < static_cast<std::size_t>(to * 16000); ++i) {
    samples[i] = noise(rng);
  }
  return samples;
}

TEST_F(DiarizeModels, WindowsAreBatchedAndPadded) {
  auto session = rt::load_session(segmentation(), 1);
  struct Case {
    std::size_t samples;
    std::size_t windows;
  };
  for (const auto& c : std::vector<Case>{{5 * 16000, 1}, {10 * 16000, 1}, {10 * 16000 + 1, 2}, {12 * 16000, 3}}) {
    std::vector<float> samples(c.samples, 0.1f);
    auto windows = diarize_ort::segment(session, samples, segmentation());
    ASSERT_EQ(windows.size(), c.windows) << c.samples;
    EXPECT_EQ(windows.front().size(), 500u);
    // Frames past the recording's end hold the padding's silence (after the
    // model's hold of 8 frames).
    const std::size_t loud_end = (c.samples - 16000 * (c.windows - 1)) / 320 + kHold;
    EXPECT_EQ(windows.back()[std::min<std::size_t>(loud_end, 500) - 1], kOne) << c.samples;
    if (loud_end < 500) {
      EXPECT_EQ(windows.back()[loud_end], kSilent) << c.samples;
    }
  }
  // 33 windows take a second batch; noise from 35 s to 35.5 s shows in each
  // window that reaches it at its own offset.
  auto windows = diarize_ort::segment(session, burst(42, 35.0, 35.5), segmentation());
  ASSERT_EQ(windows.size(), 33u);
  for (std::size_t k : {26u, 30u, 32u}) {
    const std::size_t first = (35 - k) * 50 - kHold;
    const std::size_t end = (35 - k) * 50 + 25 + kHold;
    EXPECT_EQ(windows[k][first - 1], kSilent) << k;
    EXPECT_EQ(windows[k][first], kOne) << k;
    EXPECT_EQ(windows[k][end - 1], kOne) << k;
    EXPECT_EQ(windows[k][end], kSilent) << k;
  }
  EXPECT_EQ(windows[25], WindowMasks(500, kSilent));
}

TEST_F(DiarizeModels, EmbeddingWindowsAndClips) {
  const auto samples = testing::spoken_16k(dir.path(), "A short sentence spoken for the speaker model.");
  auto session = rt::load_session(embedding(), 1);
  // 4640 and 4800 samples, 1.5 s, past the end, backwards.
  const std::vector<Window> windows = {{1.0, 1.29}, {1.0, 1.3}, {0.5, 2.0}, {100.0, 101.0}, {1.0, 0.5}};
  auto got = diarize_ort::embed_windows(session, samples, windows);
  expect_windows(got.windows, {{1.0, 1.3}, {0.5, 2.0}}, "kept");
  ASSERT_EQ(got.embeddings.size(), 2u);
  for (const auto& e : got.embeddings) {
    EXPECT_EQ(e.size(), 32u);
    float norm = 0;
    for (float x : e) norm += x * x;
    EXPECT_NEAR(norm, 1.0f, 1e-5);
  }
  // Silence gives a zero embedding, which is dropped.
  const std::vector<float> silence(32000, 0.0f);
  EXPECT_TRUE(diarize_ort::embed_windows(session, silence, {{0.0, 1.5}}).embeddings.empty());

  const auto wav = dir.file("clip.wav");
  testing::write_wav_f32(wav, 16000, 1, samples);
  auto clip = diarize_ort::embed_speech(embedding(), wav, {{0.0, 2.0}});
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->size(), 32u);
  EXPECT_FALSE(diarize_ort::embed_speech(embedding(), wav, {{0.0, 0.4}}));
  EXPECT_THROW(diarize_ort::embed_speech(dir.file("missing.onnx"), wav, {{0.0, 2.0}}), Error);
}

TEST_F(DiarizeModels, TwoVoicesTakingTurns) {
  auto found = diarize_ort::diarize_file(segmentation(), embedding(), store->file("talk.wav"), segments);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->labels, (std::vector<std::string>{"spk-1", "spk-2", "spk-1", "spk-2"}));
  EXPECT_EQ(found->speaker_labels, (std::vector<std::string>{"Speaker 1", "Speaker 2", "Speaker 1", "Speaker 2"}));
  EXPECT_EQ(found->engine, "pyannote-seg3+embedding");
  ASSERT_EQ(found->speakers.size(), 2u);
  EXPECT_EQ(found->speakers[0].first, "spk-1");
  EXPECT_EQ(found->speakers[1].first, "spk-2");
  // The clustering settings as written: a plus sign is taken, a blank is not.
  struct Case {
    std::string name;
    std::string value;
    std::size_t speakers;
  };
  const std::vector<Case> cases = {{"ORVIX_DIARIZE_MAX_SPEAKERS", "+1", 1},
                                   {"ORVIX_DIARIZE_MAX_SPEAKERS", " 1", 2},
                                   {"ORVIX_DIARIZE_THRESHOLD", "2", 1},
                                   {"ORVIX_DIARIZE_THRESHOLD", " 2", 2},
                                   {"ORVIX_DIARIZE_EXACT_MAX", "1", 2}};
  for (const auto& c : cases) {
    testing::EnvGuard setting(c.name, c.value);
    auto again = diarize_ort::diarize_file(segmentation(), embedding(), store->file("talk.wav"), segments);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->speakers.size(), c.speakers) << c.name << "=" << c.value;
  }
}

TEST_F(DiarizeModels, SilenceAndUnreadableModels) {
  const auto silent = dir.file("silent.wav");
  testing::write_wav_f32(silent, 16000, 1, std::vector<float>(16000 * 4, 0.0f));
  EXPECT_FALSE(diarize_ort::diarize_file(segmentation(), embedding(), silent, {{0, 1000}}));

  const auto talk = store->file("talk.wav");
  const auto expect_failure = [&](const std::string& seg, const std::string& wav, const std::string& part) {
    try {
      diarize_ort::diarize_file(seg, embedding(), wav, segments);
      ADD_FAILURE() << "no failure for " << seg;
    } catch (const Error& e) {
      EXPECT_NE(e.chained().find(part), std::string::npos) << e.chained();
    }
  };
  // Models whose first output is not [B, F, C] with B * F * C values, or that take no input.
  const nlohmann::json waveform = {{"name", "waveform"}, {"type", "float"}, {"shape", {"b", 1, 160000}}};
  const auto constant = [&](const std::string& name, const std::vector<int>& shape, bool with_input) {
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    nlohmann::json model_json = {{"inputs", with_input ? nlohmann::json::array({waveform}) : nlohmann::json::array()},
                           {"outputs", {{{"name", "scores"}, {"type", "float"}, {"shape", shape},
                                         {"value", std::vector<float>(n, 0.5f)}}}}};
    if (with_input) model_json["outputs"].push_back({{"name", "echo"}, {"type", "float"}, {"shape", {"b", 1, 160000}},
                                               {"from", "waveform"}});
    return testing::make_tiny_onnx(dir.file(name), model_json);
  };
  expect_failure(constant("frameless.onnx", {1, 0, 7}, true), talk, "no segmentation frames");
  const auto flat = constant("flat.onnx", {2, 7}, true);
  expect_failure(flat, talk, flat);
  expect_failure(flat, talk, "2 dimensions");
  // The talk is 14 s: 5 windows in one batch, the output holds one window's scores.
  const auto one = constant("one.onnx", {1, 5, 7}, true);
  expect_failure(one, talk, one);
  expect_failure(one, talk, "35 values, 175 needed");
  const auto no_input = constant("no-input.onnx", {1, 5, 7}, false);
  expect_failure(no_input, talk, no_input + " declares no input");
  testing::write_text(dir.file("corrupt.onnx"), "not a model");
  expect_failure(dir.file("corrupt.onnx"), talk, "corrupt.onnx");
  testing::convert_wav(talk, dir.file("talk-8k.wav"), 8000, 1);
  expect_failure(segmentation(), dir.file("talk-8k.wav"), "8000");
}

}  // namespace diarize_ort_test
}  // namespace orvix
