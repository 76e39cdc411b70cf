/*
 * Measures loudness as RMS per 512-sample chunk, picks a high percentile of those levels and
 * converts the distance to the target into a gain. One path scales the caller's buffer in place by
 * a single factor, held back by the sampled peak. The other leaves its input alone and returns a
 * copy whose factor moves with the surrounding chunks. Both share the chunk measurement and the
 * rank selection and keep no state between calls; the gain already applied comes in as an
 * argument.
 */
#include "gain.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>

#include "env_paths.hpp"
#include "log.hpp"

namespace orvix::gain {
namespace {

constexpr std::string_view kTarget = "orvix_engine::gain";
constexpr float kSilent = 1e-6f;
constexpr float kTargetDbfs = -20.0f;

bool auto_gain_off() { return env_paths::setting_is_off("ORVIX_AUTO_GAIN"); }

// Non-negative floats (and NaN, which sorts above them) order as their bit
// patterns do; comparing those keeps every selection well defined.
std::uint32_t key(float value) { return std::bit_cast<std::uint32_t>(value); }
bool by_key(float a, float b) { return key(a) < key(b); }

// Reorders `values` and needs `rank` below their count. Negative floats have the sign bit set and
// would sort above the positive ones, so callers pass RMS levels or absolute values.
float select_rank(std::vector<float>& values, std::size_t rank) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end(), by_key);
  return values[rank];
}

float rms(std::span<const float> chunk) {
  double sum = 0.0;
  for (float s : chunk) sum += static_cast<double>(s) * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(chunk.size())));
}

// Decibels that bring `level` to -20 dBFS.
float gain_to_target(float level) { return -20.0f * std::log10(level) + kTargetDbfs; }

}  // namespace

std::vector<float> chunk_levels(std::span<const float> samples) {
  std::vector<float> levels;
  // Rounds up, because a partial last chunk gets its own level: 1025 samples give 3 chunks, the
  // last holding one sample.
  levels.reserve((samples.size() + kChunk - 1) / kChunk);
  for (std::size_t start = 0; start < samples.size(); start += kChunk) {
    levels.push_back(rms(samples.subspan(start, std::min(kChunk, samples.size() - start))));
  }
  return levels;
}

float sampled_peak(std::span<const float> samples) {
  const std::size_t m = (samples.size() + 3) / 4;
  if (m == 0) return 0.0f;
  const std::size_t rank = std::min(m * 999 / 1000, m - 1);
  // Bits 16 to 30 of a non-negative float grow with its magnitude.
  auto bin_of = [](float v) { return static_cast<std::size_t>(key(std::fabs(v)) >> 16); };
  auto counts = std::make_unique<std::array<std::uint32_t, 65536>>();
  counts->fill(0);
  for (std::size_t i = 0; i < samples.size(); i += 4) ++(*counts)[bin_of(samples[i])];
  std::size_t below = 0, bin = 0;
  // Stops at the bin that holds the wanted rank. The counts add up to m, which is greater than
  // `rank`, so the loop breaks before the end and `bin` stays a valid index. With counts 10 and 5
  // and rank 12, it stops at the second bin with `below` 10, leaving rank 2 inside it.
  for (; bin < counts->size(); ++bin) {
    if (below + (*counts)[bin] > rank) break;
    below += (*counts)[bin];
  }
  std::vector<float> inside;
  inside.reserve((*counts)[bin]);
  for (std::size_t i = 0; i < samples.size(); i += 4) {
    if (bin_of(samples[i]) == bin) inside.push_back(std::fabs(samples[i]));
  }
  return select_rank(inside, rank - below);
}

float gain_db(std::span<float> samples) {
  if (auto_gain_off() || samples.size() < kMinSamples) return 0.0f;
  std::vector<float> levels = chunk_levels(samples);
  // The negated test also drops NaN levels, which `level <= kSilent` would keep.
  std::erase_if(levels, [](float level) { return !(level > kSilent); });
  if (levels.empty()) return 0.0f;
  float loud = select_rank(levels, std::min(levels.size() * 95 / 100, levels.size() - 1));
  // A loud level of 0.01 is -40 dBFS and gives 20 dB. The lower bound of 0 means loud recordings
  // are not turned down.
  float gain = std::clamp(gain_to_target(loud), 0.0f, kMaxGainDb);
  // A sampled peak of 0.5 leaves about 6.02 - 0.1 = 5.92 dB. The floor at kSilent keeps the
  // logarithm finite for a zero peak.
  float headroom = -20.0f * std::log10(std::max(sampled_peak(samples), kSilent)) - 0.1f;
  gain = std::min(gain, headroom);
  if (!(gain >= 3.0f)) return 0.0f;
  const float factor = std::pow(10.0f, gain / 20.0f);
  // The peak is a percentile of every fourth sample, so single samples can still pass full scale
  // and need the clamp.
  for (float& s : samples) s = std::clamp(s * factor, -1.0f, 1.0f);
  log::debug(kTarget, "auto gain +{:.1f} dB", gain);
  return gain;
}

std::optional<std::vector<float>> level_windows(std::span<const float> samples, float applied_db, float min_db) {
  if (samples.size() < kMinSamples || auto_gain_off()) return std::nullopt;
  const std::vector<float> levels = chunk_levels(samples);
  const std::size_t n = levels.size();
  const float ceiling = std::max(kMaxGainDb - applied_db, 0.0f);
  std::vector<float> gains(n), window;
  window.reserve(63);
  float largest = 0.0f;
  for (std::size_t k = 0; k < n; ++k) {
    // The window reaches 31 chunks to each side and shrinks at the ends: chunk 0 sees only chunks
    // 0 to 31.
    std::size_t first = k >= 31 ? k - 31 : 0;
    std::size_t end = std::min(n, k + 32);
    window.assign(levels.begin() + static_cast<std::ptrdiff_t>(first), levels.begin() + static_cast<std::ptrdiff_t>(end));
    // Selection reorders its input, so it works on the copy in `window`. A full window of 63 uses
    // rank 56.
    float level = select_rank(window, std::min(window.size() * 9 / 10, window.size() - 1));
    gains[k] = level <= kSilent ? 0.0f : std::min(std::max(gain_to_target(level), 0.0f), ceiling);
    largest = std::max(largest, gains[k]);
  }
  if (largest < min_db) return std::nullopt;
  std::vector<float> factors(n);
  for (std::size_t k = 0; k < n; ++k) factors[k] = std::pow(10.0f, gains[k] / 20.0f);
  std::vector<float> out(samples.size());
  // The kMinSamples check guarantees at least 4 chunks, so `n - 1` can't wrap.
  const double last = static_cast<double>(n - 1);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Factors are interpolated between chunk centres.
    double x = std::clamp(static_cast<double>(i) / static_cast<double>(kChunk) - 0.5, 0.0, last);
    // Sample 640 gives x = 640 / 512 - 0.5 = 0.75, so it takes a quarter of factor 0 and three
    // quarters of factor 1. At the last centre, the index `j + 1` is capped to stay inside
    // `factors`.
    auto j = static_cast<std::size_t>(x);
    double t = x - static_cast<double>(j);
    double factor = (1.0 - t) * factors[j] + t * factors[std::min(j + 1, n - 1)];
    out[i] = std::clamp(static_cast<float>(samples[i] * factor), -1.0f, 1.0f);
  }
  return out;
}

}  // namespace orvix::gain
