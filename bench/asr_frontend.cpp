// The speech feature front end on 60 s of a chirp plus noise at 16 kHz, on one
// thread: the filterbank with its stacking (m 7, n 6) and the transducer's
// spectrogram, each timed and checked against the float64 numpy reference run over
// the same samples in the same run (tools/golden/asr_frontend.py, timed inside the
// script). Prints each real-time factor, the largest absolute differences and the
// reference's time over ours; the last line is one JSON object.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "json_line.hpp"

#include "asr_onnx/frontend.hpp"
#include "json_line.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
namespace fe = orvix::asr_onnx::frontend;

constexpr double kSeconds = 60.0;
constexpr std::size_t kSamples = 16000 * 60;

// The signal the reference script describes (a chirp climbing 6000 Hz a second, and a
// deterministic noise), as the tests make it.
std::vector<float> test_signal(std::size_t count) {
  std::vector<float> samples(count);
  std::uint64_t s = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    double u = std::fmod(static_cast<double>(i), 16000.0) / 16000.0;
    double chirp = 0.5 * std::sin(2.0 * std::numbers::pi * (200.0 * u + 3000.0 * u * u));
    double noise = 0.1 * (static_cast<double>(s) / 2147483648.0 - 0.5);
    s = (1103515245ULL * s + 12345ULL) % 2147483648ULL;
    samples[i] = static_cast<float>(chirp + noise);
  }
  return samples;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The best of `runs` runs, as this thread's CPU time (the wall time of a shared,
// loaded machine counts other work) and as wall time.
struct Timing {
  double cpu = 1e9;
  double wall = 1e9;
};

template <typename F>
Timing best_of(int runs, F&& body) {
  Timing best;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = thread_cpu_seconds();
    body();
    best.cpu = std::min(best.cpu, thread_cpu_seconds() - cpu_start);
    best.wall = std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> values;
  float v = 0.0f;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) values.push_back(v);
  return values;
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(double(a[i]) - double(b[i])));
  return worst;
}

}  // namespace

int main() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);  // one thread, kept on one CPU

  auto samples = test_signal(kSamples);
  // Neutral normalisation, so the stacked values are the filterbank's own logs.
  const std::vector<float> neg_mean(560, 0.0f), inv_stddev(560, 1.0f);
  fe::Frames fbank, stacked, parakeet;
  fe::parakeet_features(std::vector<float>(1600));  // the filterbanks are built outside the timing
  fe::fbank(std::vector<float>(1600));
  const Timing fbank_t = best_of(3, [&] {
    fbank = fe::fbank(samples);
    stacked = fe::lfr_cmvn(fbank, 7, 6, neg_mean, inv_stddev);
  });
  const Timing parakeet_t = best_of(3, [&] { parakeet = fe::parakeet_features(samples); });
  const double fbank_s = fbank_t.cpu, parakeet_s = parakeet_t.cpu;

  auto dir = fs::temp_directory_path() / ("orvix-bench-asr-frontend-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "samples.f32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  // The checkout holding this program's build folder holds the reference script.
  const auto source = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
  orvix::process::Command script("/usr/bin/python3");
  script.arg((source / "tools/golden/asr_frontend.py").string())
      .arg("bench")
      .arg((dir / "samples.f32").string())
      .arg(dir.string());
  auto run = orvix::process::run(script);
  if (!run.success()) {
    std::fprintf(stderr, "reference failed: %s\n", run.err.c_str());
    return 1;
  }
  const double numpy_s = nlohmann::json::parse(run.out)["seconds"].get<double>();
  const double fbank_diff = max_abs_diff(fbank.values, read_floats((dir / "fbank.f32").string()));
  const double parakeet_diff = max_abs_diff(parakeet.values, read_floats((dir / "parakeet.f32").string()));
  fs::remove_all(dir);

  const double fbank_rtf = fbank_s / kSeconds, parakeet_rtf = parakeet_s / kSeconds;
  std::printf("fbank + lfr_cmvn : cpu %8.3f ms (wall %8.3f)  rtf %.5f (goal <= 0.005)  max |diff| %.3g (goal <= 1e-4)"
              "  rows %zu\n",
              fbank_s * 1e3, fbank_t.wall * 1e3, fbank_rtf, fbank_diff, stacked.rows);
  std::printf("parakeet_features: cpu %8.3f ms (wall %8.3f)  rtf %.5f (goal <= 0.005)  max |diff| %.3g (goal <= 1e-4)"
              "  frames %zu\n",
              parakeet_s * 1e3, parakeet_t.wall * 1e3, parakeet_rtf, parakeet_diff, parakeet.width);
  std::printf("numpy float64 reference (both): %8.3f ms, %.2fx our time\n", numpy_s * 1e3,
              numpy_s / (fbank_s + parakeet_s));
  namespace b = orvix::bench;
  b::print_json_line("asr_frontend",
                     {b::at_most("fbankRtf", fbank_rtf, 0.005), b::at_most("parakeetRtf", parakeet_rtf, 0.005),
                      b::at_most("fbankMaxAbsDiff", fbank_diff, 1e-4),
                      b::at_most("parakeetMaxAbsDiff", parakeet_diff, 1e-4)},
                     {{"numpyRatio", numpy_s / (fbank_s + parakeet_s)}});
  const bool met = fbank_rtf <= 0.005 && parakeet_rtf <= 0.005 && fbank_diff <= 1e-4 && parakeet_diff <= 1e-4;
  return met ? 0 : 2;
}
