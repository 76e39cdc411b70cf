// What the speech benchmarks share: ten minutes of espeak-ng sentences with quiet
// gaps (made once into ~/.cache/orvix-bench/vad), pinning to two CPUs, the fetched
// runtimes, and best-of timing by process CPU time beside wall time.
#pragma once

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "error.hpp"
#include "media/media.hpp"
#include "process.hpp"
#include "util.hpp"

namespace orvix::bench {

namespace fs = std::filesystem;
using orvix::process::Command;

// Multiplied by kRate this gives 600 * 16000 = 9,600,000 samples, the exact length ten_minutes()
// cuts its audio to. The finished WAV is found by name alone, so a change here, to kRate or to the
// sentences takes effect only after the cached file is deleted.
inline constexpr double kAudioSeconds = 600.0;
inline constexpr int kRate = 16000;

inline const char* const kSentences[] = {
    "The library keeps every recording safe for years.",
    "Tomorrow morning we meet in the small room on the third floor.",
    "Please remember to bring the photographs from the summer trip.",
    "Speech detection finds the stretches where someone is talking.",
    "A quiet room still has a little noise from the fans and the street.",
    "She read the whole chapter aloud before the children fell asleep.",
    "Numbers like forty two and nineteen eighty four are spoken too.",
    "After the break the second speaker explained the budget in detail.",
};

// Picks the first two CPUs of the mask already in force, so a limit set from outside still holds;
// with one CPU allowed, it takes that one. Threads and child processes started afterwards inherit
// the mask, so this has to run before any worker threads exist. If either call fails, the run goes
// on unpinned and prints nothing.
inline void pin_to_two_cpus() {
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

// Runs a tool to its end (ten minutes at most); its standard error is the
// failure's text.
inline void run_tool(const std::string& program, const std::vector<std::string>& args) {
  Command command(program);
  command.args = args;
  auto out = orvix::process::run(command, {}, std::chrono::minutes(10));
  if (!out.success()) throw std::runtime_error(program + " failed: " + out.err);
}

// ffmpeg quietly, overwriting its output.
inline void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-nostdin", "-y", "-v", "error"});
  run_tool(orvix::media::ffmpeg_bin(), args);
}

// Returns what the script prints for a named runtime. The script is sought two levels above the
// executable's folder: from /work/build/bench that is /work/scripts. Without a known executable
// folder, the path starts at the working directory.
inline std::string fetched(const std::string& name) {
  auto exe = orvix::util::executable_dir().value_or(".");
  Command script("bash");
  script.arg(exe + "/../../scripts/fetch-runtimes.sh").arg("--print").arg(name);
  auto out = orvix::process::run(script);
  if (!out.success()) throw orvix::Error("fetch-runtimes.sh --print " + name + ": " + out.err);
  return std::string(orvix::util::trim(out.out));
}

// espeak-ng writes a WAV at its own rate, then ffmpeg turns it into mono floats at kRate without a
// header, so the bytes can be copied straight into samples. The index keeps the file names of
// different sentences apart.
inline std::vector<float> spoken(const fs::path& dir, const std::string& sentence, int index) {
  std::string wav = (dir / ("s" + std::to_string(index) + ".wav")).string();
  std::string raw = wav + ".f32";
  auto speak = orvix::process::run(Command("espeak-ng").arg("-w").arg(wav).arg(sentence));
  if (!speak.success()) throw orvix::Error("espeak-ng: " + speak.err);
  auto convert = orvix::process::run(Command("ffmpeg").arg("-v").arg("error").arg("-y").arg("-i").arg(wav)
                                         .arg("-ac").arg("1").arg("-ar").arg(std::to_string(kRate)).arg("-f")
                                         .arg("f32le").arg(raw));
  if (!convert.success()) throw orvix::Error("ffmpeg: " + convert.err);
  auto bytes = orvix::util::read_file(raw).value_or("");
  // Four bytes make a sample and an incomplete tail is dropped: 10 bytes give 2 samples, and 8
  // bytes are copied.
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

inline void write_wav(const std::string& path, const std::vector<float>& samples) {
  // Appends the low n bytes of v, least significant first, as RIFF requires: 16000 in 4 bytes
  // becomes 80 3e 00 00.
  auto le = [](std::string& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string out = "RIFF";
  // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of format chunk, 8 of data
  // header, then the samples.
  le(out, 36 + samples.size() * 4, 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  // Tag 3 means IEEE float; under the PCM tag 1 a reader would take the same bits for integers.
  le(out, 3, 2);
  le(out, 1, 2);
  le(out, kRate, 4);
  // These three follow from one channel of 4-byte samples and must change together: 64000 bytes a
  // second, 4 bytes a frame, 32 bits a sample.
  le(out, kRate * 4, 4);
  le(out, 4, 2);
  le(out, 32, 2);
  out += "data";
  le(out, samples.size() * 4, 4);
  out.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
  orvix::util::write_file_in_place(path, out);
}

// Ten minutes of sentences, each followed by 1 to 3 s of quiet noise; made once.
inline std::string ten_minutes() {
  const char* home = std::getenv("HOME");
  fs::path dir = fs::path(home != nullptr ? home : "/tmp") / ".cache/orvix-bench/vad";
  fs::create_directories(dir);
  std::string path = (dir / "speech-10min-16k.wav").string();
  if (fs::exists(path)) return path;
  std::vector<std::vector<float>> sentences;
  int index = 0;
  for (const char* s : kSentences) sentences.push_back(spoken(dir, s, index++));
  // The fixed seed makes a rebuilt file repeat the same gaps and noise with the same standard
  // library, so figures stay comparable.
  std::mt19937 rng(33);
  std::uniform_real_distribution<float> gap_s(1.0f, 3.0f), noise(-0.002f, 0.002f);
  std::vector<float> samples;
  const auto total = static_cast<std::size_t>(kAudioSeconds * kRate);
  // Sentences repeat in order until the length is reached. Each gap adds at least 16,000 samples,
  // so the loop ends whatever the sentences' lengths; the overshoot is cut off below, perhaps in
  // the middle of a sentence.
  for (std::size_t k = 0; samples.size() < total; ++k) {
    const auto& s = sentences[k % sentences.size()];
    samples.insert(samples.end(), s.begin(), s.end());
    auto gap = static_cast<std::size_t>(gap_s(rng) * kRate);
    for (std::size_t i = 0; i < gap; ++i) samples.push_back(noise(rng));
  }
  samples.resize(total);
  // The final name appears only through the rename, after the write has returned. An interrupted
  // run therefore leaves at most a .part file, which the existence check above ignores.
  write_wav(path + ".part", samples);
  fs::rename(path + ".part", path);
  return path;
}

struct Timing {
  double wall_ms = 1e300;
  double cpu_ms = 1e300;  // CPU time of this process: the compute, whatever else the machine runs
};

// This clock adds up all threads of the process but not its children: two threads busy for 10 ms
// count as about 20 ms, so CPU time can exceed wall time.
inline double cpu_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// One timed run; the best of several is kept.
inline void time_once(Timing& best, const std::function<void()>& prepare, const std::function<void()>& body) {
  // Preparation stays outside both clocks, so a body that changes its input can get a new copy for
  // free.
  prepare();
  double cpu = cpu_now_ms();
  auto start = std::chrono::steady_clock::now();
  body();
  double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The two minima are kept apart and may come from different runs: 12 ms wall with 9 ms CPU, then
  // 10 with 11, leaves 10 and 9.
  best.wall_ms = std::min(best.wall_ms, wall);
  best.cpu_ms = std::min(best.cpu_ms, cpu_now_ms() - cpu);
}

inline void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace orvix::bench
