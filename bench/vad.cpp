// Voice activity detection on ten minutes of speech: the whole in-process detector
// against its bare first pass, its real-time factor, and the whole-buffer gain
// against the same percentiles taken by sorting copies. Runs pinned to two CPUs.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "asr_onnx.hpp"
#include "speech_audio.hpp"
#include "error.hpp"
#include "gain.hpp"
#include "json_line.hpp"
#include "process.hpp"
#include "util.hpp"
#include "vad.hpp"

namespace {

using namespace orvix::bench;

// The gain that gain_db chooses, with both percentiles found by sorting copies.
float gain_by_sorting(std::vector<float>& samples) {
  auto levels = orvix::gain::chunk_levels(samples);
  // The negated test also drops NaN, which compares false with everything and would break the
  // order std::sort relies on. If only silence was there, nothing is left and the samples stay as
  // they are.
  std::erase_if(levels, [](float l) { return !(l > 1e-6f); });
  if (levels.empty()) return 0.0f;
  std::sort(levels.begin(), levels.end());
  // The 95th percentile by index: with 200 levels it is element 190 of the sorted list.
  float loud = levels[std::min(levels.size() * 95 / 100, levels.size() - 1)];
  // Aims the loud level at -20 dB and only ever raises it: a level of 0.01 is -40 dB and asks for
  // 20 dB, while 0.5 would ask for a negative gain and gets 0.
  float gain = std::clamp(-20.0f * std::log10(loud) - 20.0f, 0.0f, 30.0f);
  std::vector<float> sampled;
  // Every fourth sample stands for the whole, so ten minutes give 2,400,000 values to sort instead
  // of 9,600,000.
  for (std::size_t i = 0; i < samples.size(); i += 4) sampled.push_back(std::fabs(samples[i]));
  std::sort(sampled.begin(), sampled.end());
  float peak = sampled[std::min(sampled.size() * 999 / 1000, sampled.size() - 1)];
  // Keeps the 99.9th percentile peak 0.1 dB below full scale: a peak of 0.5 allows about 5.9 dB,
  // even if the loud level asked for 20. The floor of 1e-6 keeps the logarithm finite for a zero
  // peak.
  gain = std::min(gain, -20.0f * std::log10(std::max(peak, 1e-6f)) - 0.1f);
  if (gain < 3.0f) return 0.0f;
  const float factor = std::pow(10.0f, gain / 20.0f);
  // Samples above that percentile can still pass full scale after scaling, so they are clipped
  // here.
  for (float& s : samples) s = std::clamp(s * factor, -1.0f, 1.0f);
  return gain;
}

}  // namespace

int main() {
  try {
    pin_to_two_cpus();
    // The fetched runtime and model, unless the environment names others.
    if (std::getenv("ORT_DYLIB_PATH") == nullptr) ::setenv("ORT_DYLIB_PATH", fetched("ort-lib").c_str(), 1);
    // setenv copies the text, so the temporary string may end with the statement. Both variables
    // are in place before the first detector call below.
    if (std::getenv("ORVIX_VAD_MODEL") == nullptr) ::setenv("ORVIX_VAD_MODEL", fetched("silero-vad").c_str(), 1);
    std::string path = ten_minutes();
    auto samples = orvix::asr_onnx::read_wav_16k(path);
    std::printf("audio: %s, %.1f s\n", path.c_str(), samples.size() / double(kRate));
    orvix::vad::silero_probs(std::vector<float>(kRate, 0.0f));  // session made outside the timing

    print_load("before");
    // Engine case and baseline interleaved, so a change of load falls on both.
    std::size_t segments = 0;
    Timing first_pass, detect;
    std::vector<float> probs;
    for (int round = 0; round < 3; ++round) {
      time_once(first_pass, [] {}, [&] { probs = orvix::vad::silero_probs(samples); });
      // The detector gets the path while the bare pass gets samples already in memory, so whatever
      // it does to obtain the audio counts in its time and in the ratio.
      time_once(detect, [] {}, [&] { segments = orvix::vad::detect_silero(path).size(); });
    }
    double audio_ms = samples.size() * 1000.0 / kRate;
    // The share of the audio in gaps of 500 ms or more, which the detector searches again.
    double gap_ms = 0, prev_end = 0;
    auto first = orvix::vad::probs_to_segments(probs, audio_ms, 250);
    for (const auto& seg : first) {
      // Starting prev_end at 0 makes the quiet before the first segment a gap too. Segments at
      // 1000-4000 and 4300-9000 ms add 1000 for the start and nothing for the 300 ms between them.
      if (seg.start_ms - prev_end >= 500) gap_ms += seg.start_ms - prev_end;
      prev_end = static_cast<double>(seg.end_ms);
    }
    // The tail after the last segment; with no segments at all, the whole audio is one gap.
    if (audio_ms - prev_end >= 500) gap_ms += audio_ms - prev_end;

    std::vector<float> work;
    // gain_by_sorting() amplifies its buffer in place, so a second run on the same buffer would
    // measure levels already raised. This copy runs as the untimed preparation.
    auto fresh = [&] { work = samples; };
    float chosen = 0, sorted = 0;
    Timing gain, sorting;
    for (int round = 0; round < 10; ++round) {
      time_once(gain, fresh, [&] { chosen = orvix::gain::gain_db(work); });
      time_once(sorting, fresh, [&] { sorted = gain_by_sorting(work); });
    }
    print_load("after");

    // The first two divide the detector's time and are better when small: 6000 ms of CPU for
    // 600,000 ms of audio is a factor of 0.01. The speedup has the baseline on top, so larger is
    // better.
    double ratio = detect.cpu_ms / first_pass.cpu_ms, rtf = detect.cpu_ms / audio_ms;
    double speedup = sorting.cpu_ms / gain.cpu_ms;
    std::printf("\n%-36s %11s %11s %11s %11s %8s %8s\n", "measure (best run)", "cpu ms", "wall ms", "base cpu",
                "base wall", "ratio", "goal");
    std::printf("%-36s %11.1f %11.1f %11.1f %11.1f %8.2f %8s\n", "detect_silero / bare silero_probs", detect.cpu_ms,
                detect.wall_ms, first_pass.cpu_ms, first_pass.wall_ms, ratio, "<= 1.6");
    // In this row the base CPU column holds the length of the audio, the divisor of the factor.
    std::printf("%-36s %11.1f %11.1f %11.1f %11s %8.4f %8s\n", "real-time factor (detect / audio)", detect.cpu_ms,
                detect.wall_ms, audio_ms, "", rtf, "<= 0.02");
    std::printf("%-36s %11.2f %11.2f %11.2f %11.2f %8.2f %8s\n", "sorted percentiles / gain_db", gain.cpu_ms,
                gain.wall_ms, sorting.cpu_ms, sorting.wall_ms, speedup, ">= 3");
    std::printf("(wall-clock real-time factor %.4f; ratios and the factor are taken from CPU time)\n",
                detect.wall_ms / audio_ms);
    std::printf("first pass: %zu segments, %.1f %% of the audio in gaps of 500 ms or more\n", first.size(),
                100.0 * gap_ms / audio_ms);
    std::printf("\nsegments found: %zu; gain chosen %.2f dB (by sorting %.2f dB)\n", segments, chosen, sorted);
    // The gains are compared exactly, without a tolerance, so a change to gain_db's thresholds or
    // arithmetic has to be repeated in gain_by_sorting() or the goals fail however fast it runs.
    bool met = ratio <= 1.6 && rtf <= 0.02 && speedup >= 3.0 && chosen == sorted;
    std::printf("goals %s\n", met ? "met" : "NOT met");
    namespace b = orvix::bench;
    b::print_json_line("vad",
                       {b::at_most("detect", ratio, 1.6), b::at_most("rtf", rtf, 0.02),
                        b::at_least("gainSpeedup", speedup, 3.0)},
                       {{"met", met}, {"sameGain", chosen == sorted}, {"segments", segments}});
    // Status 1 means the measurements finished but missed a goal; 2 is kept for an Error that
    // stopped the run.
    return met ? 0 : 1;
  } catch (const orvix::Error& e) {
    std::fprintf(stderr, "bench_vad: %s\n", e.chained().c_str());
    return 2;
  }
}
