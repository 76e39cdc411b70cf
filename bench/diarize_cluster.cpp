// Speaker clustering of 4000 random unit embeddings of 256 values against the
// bare fill of their 4000 x 4000 dot-product matrix, the resident-memory peak
// of the clustering, and 8000 embeddings through the chunked path.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "diarize_ort.hpp"
#include "json_line.hpp"

namespace {

namespace dz = orvix::diarize_ort;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kItems = 4000;
constexpr std::size_t kChunkedItems = 8000;
constexpr std::size_t kDim = 256;
constexpr double kThreshold = 0.7;
constexpr std::size_t kCap = 8;

dz::Vectors random_units(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  dz::Vectors out(n, std::vector<float>(kDim));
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

// A "/proc/self/status" figure in kB ("VmRSS", "VmHWM").
std::optional<long> status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return std::nullopt;
}

// Starts a new resident-memory peak at the current size, where the kernel allows it.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The matrix the clustering starts from: every pair's dot product, mirrored.
double bare_fill_ms(const dz::Vectors& items) {
  const auto start = Clock::now();
  const std::size_t n = items.size();
  std::vector<double> s(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double value = dz::dot(items[i], items[j]);
      s[i * n + j] = value;
      s[j * n + i] = value;
    }
  }
  const double ms = ms_since(start);
  // Keep the fill from being optimised away.
  volatile double sink = s[n + 2];
  (void)sink;
  return ms;
}

}  // namespace

int main() {
  const auto items = random_units(kItems, 56);
  ::unsetenv("ORVIX_DIARIZE_EXACT_MAX");
  ::unsetenv("ORVIX_DIARIZE_MIN_SHARE");

  reset_peak();
  const long before_kb = status_kb("VmRSS").value_or(0);
  auto start = Clock::now();
  const auto speakers = dz::cluster(items, kThreshold, kCap);
  const double cluster_ms = ms_since(start);
  const long peak_kb = status_kb("VmHWM").value_or(0);
  const double peak_mb = static_cast<double>(std::max(peak_kb - before_kb, 0L)) / 1024.0;

  const double fill_ms = bare_fill_ms(items);
  const double ratio = cluster_ms / fill_ms;

  const auto many = random_units(kChunkedItems, 57);
  start = Clock::now();
  const auto chunked = dz::cluster(many, kThreshold, kCap);
  const double chunked_ms = ms_since(start);

  std::printf("cluster %zu x %zu: %.0f ms, %zu speakers (baseline: bare matrix fill %.0f ms)\n", kItems, kDim,
              cluster_ms, speakers.count, fill_ms);
  std::printf("ratio cluster / fill: %.2f (goal at most 3)\n", ratio);
  std::printf("resident peak over the start: %.1f MB (goal at most 128)\n", peak_mb);
  std::printf("chunked cluster %zu x %zu: %.0f ms, %zu speakers\n", kChunkedItems, kDim, chunked_ms, chunked.count);
  namespace b = orvix::bench;
  b::print_json_line("diarize_cluster", {b::at_most("cluster", ratio, 3.0), b::at_most("peakMb", peak_mb, 128.0)},
                     {{"n", kItems}, {"clusterMs", cluster_ms}, {"fillMs", fill_ms}, {"chunkedMs", chunked_ms}});
  return 0;
}
