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
#include "error.hpp"
#include "gain.hpp"
#include "process.hpp"
#include "util.hpp"
#include "vad.hpp"

namespace {

namespace fs = std::filesystem;
using orvix::process::Command;

constexpr double kAudioSeconds = 600.0;
constexpr int kRate = 16000;

const char* kSentences[] = {
    "The library keeps every recording safe for years.",
    "Tomorrow morning we meet in the small room on the third floor.",
    "Please remember to bring the photographs from the summer trip.",
    "Speech detection finds the stretches where someone is talking.",
    "A quiet room still has a little noise from the fans and the street.",
    "She read the whole chapter aloud before the children fell asleep.",
    "Numbers like forty two and nineteen eighty four are spoken too.",
    "After the break the second speaker explained the budget in detail.",
};

void pin_to_two_cpus() {
  cpu_set_t current;
  CPU_ZERO(&current);
  if (sched_getaffinity(0, sizeof(current), &current) != 0) return;
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &current)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof(two), &two) == 0) std::printf("pinned to %d CPUs\n", taken);
}

std::string fetched(const std::string& name) {
  auto exe = orvix::util::executable_dir().value_or(".");
  Command script("bash");
  script.arg(exe + "/../../scripts/fetch-runtimes.sh").arg("--print").arg(name);
  auto out = orvix::process::run(script);
  if (!out.success()) throw orvix::Error("fetch-runtimes.sh --print " + name + ": " + out.err);
  return std::string(orvix::util::trim(out.out));
}

std::vector<float> spoken(const fs::path& dir, const std::string& sentence, int index) {
  std::string wav = (dir / ("s" + std::to_string(index) + ".wav")).string();
  std::string raw = wav + ".f32";
  auto speak = orvix::process::run(Command("espeak-ng").arg("-w").arg(wav).arg(sentence));
  if (!speak.success()) throw orvix::Error("espeak-ng: " + speak.err);
  auto convert = orvix::process::run(Command("ffmpeg").arg("-v").arg("error").arg("-y").arg("-i").arg(wav)
                                         .arg("-ac").arg("1").arg("-ar").arg(std::to_string(kRate)).arg("-f")
                                         .arg("f32le").arg(raw));
  if (!convert.success()) throw orvix::Error("ffmpeg: " + convert.err);
  auto bytes = orvix::util::read_file(raw).value_or("");
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

void write_wav(const std::string& path, const std::vector<float>& samples) {
  auto le = [](std::string& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string out = "RIFF";
  le(out, 36 + samples.size() * 4, 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 3, 2);
  le(out, 1, 2);
  le(out, kRate, 4);
  le(out, kRate * 4, 4);
  le(out, 4, 2);
  le(out, 32, 2);
  out += "data";
  le(out, samples.size() * 4, 4);
  out.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
  orvix::util::write_file_in_place(path, out);
}

// Ten minutes of sentences, each followed by 1 to 3 s of quiet noise; made once.
std::string ten_minutes() {
  const char* home = std::getenv("HOME");
  fs::path dir = fs::path(home != nullptr ? home : "/tmp") / ".cache/orvix-bench/vad";
  fs::create_directories(dir);
  std::string path = (dir / "speech-10min-16k.wav").string();
  if (fs::exists(path)) return path;
  std::vector<std::vector<float>> sentences;
  int index = 0;
  for (const char* s : kSentences) sentences.push_back(spoken(dir, s, index++));
  std::mt19937 rng(33);
  std::uniform_real_distribution<float> gap_s(1.0f, 3.0f), noise(-0.002f, 0.002f);
  std::vector<float> samples;
  const auto total = static_cast<std::size_t>(kAudioSeconds * kRate);
  for (std::size_t k = 0; samples.size() < total; ++k) {
    const auto& s = sentences[k % sentences.size()];
    samples.insert(samples.end(), s.begin(), s.end());
    auto gap = static_cast<std::size_t>(gap_s(rng) * kRate);
    for (std::size_t i = 0; i < gap; ++i) samples.push_back(noise(rng));
  }
  samples.resize(total);
  write_wav(path + ".part", samples);
  fs::rename(path + ".part", path);
  return path;
}

struct Timing {
  double wall_ms = 1e300;
  double cpu_ms = 1e300;  // CPU time of this process: the compute, whatever else the machine runs
};

double cpu_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// One timed run; the best of several is kept.
void time_once(Timing& best, const std::function<void()>& prepare, const std::function<void()>& body) {
  prepare();
  double cpu = cpu_now_ms();
  auto start = std::chrono::steady_clock::now();
  body();
  double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  best.wall_ms = std::min(best.wall_ms, wall);
  best.cpu_ms = std::min(best.cpu_ms, cpu_now_ms() - cpu);
}

void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

// The gain that gain_db chooses, with both percentiles found by sorting copies.
float gain_by_sorting(std::vector<float>& samples) {
  auto levels = orvix::gain::chunk_levels(samples);
  std::erase_if(levels, [](float l) { return !(l > 1e-6f); });
  if (levels.empty()) return 0.0f;
  std::sort(levels.begin(), levels.end());
  float loud = levels[std::min(levels.size() * 95 / 100, levels.size() - 1)];
  float gain = std::clamp(-20.0f * std::log10(loud) - 20.0f, 0.0f, 30.0f);
  std::vector<float> sampled;
  for (std::size_t i = 0; i < samples.size(); i += 4) sampled.push_back(std::fabs(samples[i]));
  std::sort(sampled.begin(), sampled.end());
  float peak = sampled[std::min(sampled.size() * 999 / 1000, sampled.size() - 1)];
  gain = std::min(gain, -20.0f * std::log10(std::max(peak, 1e-6f)) - 0.1f);
  if (gain < 3.0f) return 0.0f;
  const float factor = std::pow(10.0f, gain / 20.0f);
  for (float& s : samples) s = std::clamp(s * factor, -1.0f, 1.0f);
  return gain;
}

}  // namespace

int main() {
  try {
    pin_to_two_cpus();
    // The fetched runtime and model, unless the environment names others.
    if (std::getenv("ORT_DYLIB_PATH") == nullptr) ::setenv("ORT_DYLIB_PATH", fetched("ort-lib").c_str(), 1);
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
      time_once(detect, [] {}, [&] { segments = orvix::vad::detect_silero(path).size(); });
    }
    double audio_ms = samples.size() * 1000.0 / kRate;
    // The share of the audio in gaps of 500 ms or more, which the detector searches again.
    double gap_ms = 0, prev_end = 0;
    auto first = orvix::vad::probs_to_segments(probs, audio_ms, 250);
    for (const auto& seg : first) {
      if (seg.start_ms - prev_end >= 500) gap_ms += seg.start_ms - prev_end;
      prev_end = static_cast<double>(seg.end_ms);
    }
    if (audio_ms - prev_end >= 500) gap_ms += audio_ms - prev_end;

    std::vector<float> work;
    auto fresh = [&] { work = samples; };
    float chosen = 0, sorted = 0;
    Timing gain, sorting;
    for (int round = 0; round < 10; ++round) {
      time_once(gain, fresh, [&] { chosen = orvix::gain::gain_db(work); });
      time_once(sorting, fresh, [&] { sorted = gain_by_sorting(work); });
    }
    print_load("after");

    double ratio = detect.cpu_ms / first_pass.cpu_ms, rtf = detect.cpu_ms / audio_ms;
    double speedup = sorting.cpu_ms / gain.cpu_ms;
    std::printf("\n%-36s %11s %11s %11s %11s %8s %8s\n", "measure (best run)", "cpu ms", "wall ms", "base cpu",
                "base wall", "ratio", "goal");
    std::printf("%-36s %11.1f %11.1f %11.1f %11.1f %8.2f %8s\n", "detect_silero / bare silero_probs", detect.cpu_ms,
                detect.wall_ms, first_pass.cpu_ms, first_pass.wall_ms, ratio, "<= 1.6");
    std::printf("%-36s %11.1f %11.1f %11.1f %11s %8.4f %8s\n", "real-time factor (detect / audio)", detect.cpu_ms,
                detect.wall_ms, audio_ms, "", rtf, "<= 0.02");
    std::printf("%-36s %11.2f %11.2f %11.2f %11.2f %8.2f %8s\n", "sorted percentiles / gain_db", gain.cpu_ms,
                gain.wall_ms, sorting.cpu_ms, sorting.wall_ms, speedup, ">= 3");
    std::printf("(wall-clock real-time factor %.4f; ratios and the factor are taken from CPU time)\n",
                detect.wall_ms / audio_ms);
    std::printf("first pass: %zu segments, %.1f %% of the audio in gaps of 500 ms or more\n", first.size(),
                100.0 * gap_ms / audio_ms);
    std::printf("\nsegments found: %zu; gain chosen %.2f dB (by sorting %.2f dB)\n", segments, chosen, sorted);
    bool met = ratio <= 1.6 && rtf <= 0.02 && speedup >= 3.0 && chosen == sorted;
    std::printf("goals %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
  } catch (const orvix::Error& e) {
    std::fprintf(stderr, "bench_vad: %s\n", e.chained().c_str());
    return 2;
  }
}
