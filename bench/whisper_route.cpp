// The whisper.cpp route over a 30 s espeak-ng recording with the real
// whisper-cli and the tiny model (two threads), against the bare whisper-cli
// run with the same arguments over the same samples (the levelled copy the
// engine hands it when it raises a quiet region), started here. The
// difference is the engine's share: voice activity, the levelling, the child's
// output and the JSON. Pinned to two CPUs; CPU time counts this process and
// its children. On a shared machine whisper-cli's CPU time moves by a tenth
// or more from one round to the next, so the rounds alternate which side
// goes first and the ratio is of the medians.
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "error.hpp"
#include "json_line.hpp"
#include "process.hpp"
#include "providers/whisper_cpp.hpp"
#include "speech_audio.hpp"
#include "timing.hpp"
#include "vad.hpp"

namespace {

using namespace orvix::bench;
namespace wc = orvix::providers::whisper_cpp;

constexpr double kClipSeconds = 30.0;
constexpr int kRounds = 5;
constexpr double kGoal = 1.2;

double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The sentences one after another with 0.5 to 1.5 s of quiet noise between
// them, cut to 30 s.
std::string thirty_seconds(const fs::path& dir) {
  std::vector<float> samples;
  std::mt19937 rng(36);
  std::uniform_real_distribution<float> gap_s(0.5f, 1.5f), noise(-0.002f, 0.002f);
  const auto total = static_cast<std::size_t>(kClipSeconds * kRate);
  int index = 0;
  for (const char* sentence : kSentences) {
    if (samples.size() >= total) break;
    auto spoken_samples = spoken(dir, sentence, index++);
    samples.insert(samples.end(), spoken_samples.begin(), spoken_samples.end());
    auto gap = static_cast<std::size_t>(gap_s(rng) * kRate);
    for (std::size_t i = 0; i < gap; ++i) samples.push_back(noise(rng));
  }
  samples.resize(total, 0.0f);
  std::string path = (dir / "speech-30s.wav").string();
  write_wav(path, samples);
  return path;
}

// A new modification time for the file.
void touch(const std::string& path) {
  static long second = 1;
  timeval times[2] = {{second, 0}, {second, 0}};
  ++second;
  ::utimes(path.c_str(), times);
}

// Each round's wall and CPU time (this process and the children it waited for).
struct Figures {
  std::vector<double> wall_ms, cpu_ms;
  double wall() const { return percentile(wall_ms, 0.5); }
  double cpu() const { return percentile(cpu_ms, 0.5); }
};

void timed(Figures& figures, const std::function<void()>& body) {
  const double cpu = cpu_now_ms() + children_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  body();
  figures.wall_ms.push_back(
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  figures.cpu_ms.push_back(cpu_now_ms() + children_cpu_ms() - cpu);
}

}  // namespace

int main() {
  try {
    pin_to_two_cpus();
    const fs::path work = fs::temp_directory_path() / ("orvix-bench-whisper-" + std::to_string(::getpid()));
    fs::create_directories(work / "data");
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } cleanup{work};
    const std::string cli = fetched("whisper-cli");
    const std::string model = fetched("tiny-whisper");
    ::setenv("ORVIX_WHISPER_BIN", cli.c_str(), 1);
    ::setenv("ORVIX_WHISPER_MODEL", model.c_str(), 1);
    ::setenv("ORVIX_WHISPER_THREADS", "2", 1);
    ::unsetenv("ORVIX_WHISPER_GPU");
    ::unsetenv("ORVIX_WHISPER_LANG");
    if (std::getenv("ORT_DYLIB_PATH") == nullptr) ::setenv("ORT_DYLIB_PATH", fetched("ort-lib").c_str(), 1);
    if (std::getenv("ORVIX_VAD_MODEL") == nullptr) ::setenv("ORVIX_VAD_MODEL", fetched("silero-vad").c_str(), 1);
    const std::string data_dir = (work / "data").string();
    const std::string wav = fs::canonical(thirty_seconds(work)).string();
    const std::string prefix = (work / "bare").string();
    // The samples whisper-cli gets from the engine: the recording, or its
    // levelled copy when a region of speech is quiet. The copy is kept under
    // another name, since the engine writes and removes its own beside the
    // recording.
    std::string heard = wav;
    if (auto levelled = orvix::vad::raise_regions(wav)) {
      heard = (work / "bare-input.wav").string();
      fs::rename(*levelled, heard);
    }
    std::printf("audio: %s, %.1f s%s; whisper-cli %s, model %s, 2 threads\n", wav.c_str(), kClipSeconds,
                heard == wav ? "" : " (levelled for the recogniser)", cli.c_str(), model.c_str());

    orvix::process::Command bare(cli);
    for (const auto& a : std::vector<std::string>{"-m", model, "-f", heard, "-oj", "-of", prefix, "-l", "auto", "-t",
                                                  "2", "--no-gpu"}) {
      bare.arg(a);
    }
    std::string bare_text;
    std::string engine_text;
    const auto run_bare = [&] {
      auto out = orvix::process::run(bare);
      if (!out.success()) throw orvix::Error("whisper-cli: " + out.status_text() + ": " + out.err);
      auto parsed = wc::parse_output(nlohmann::json::parse(orvix::util::read_file(prefix + ".json").value_or("{}")));
      bare_text = parsed ? parsed->text : "";
      fs::remove(prefix + ".json");
    };
    const auto run_engine = [&] {
      auto result = wc::transcribe_file(data_dir, wav, true);
      engine_text = result ? result->text : "";
    };

    print_load("before");
    Figures engine, base;
    std::printf("\n%-6s %11s %11s %11s %11s\n", "round", "cpu ms", "wall ms", "base cpu", "base wall");
    for (int round = 0; round < kRounds; ++round) {
      // The side that goes first alternates, so neither always runs on the
      // caches and clocks the other left.
      // A new modification time each round, so the voice-activity memo does
      // not answer the engine's run.
      touch(wav);
      if (round % 2 == 0) {
        timed(base, run_bare);
        timed(engine, run_engine);
      } else {
        timed(engine, run_engine);
        timed(base, run_bare);
      }
      std::printf("%-6d %11.1f %11.1f %11.1f %11.1f\n", round + 1, engine.cpu_ms.back(), engine.wall_ms.back(),
                  base.cpu_ms.back(), base.wall_ms.back());
    }
    print_load("after");

    const double ratio = engine.cpu() / base.cpu();
    std::printf("\n%-44s %11s %11s %11s %11s %8s %8s\n", "measure (median of 5)", "cpu ms", "wall ms", "base cpu",
                "base wall", "ratio", "goal");
    std::printf("%-44s %11.1f %11.1f %11.1f %11.1f %8.3f %8s\n", "transcribe_file / bare whisper-cli", engine.cpu(),
                engine.wall(), base.cpu(), base.wall(), ratio, "<= 1.2");
    std::printf("(wall-clock ratio %.3f; the ratio is taken from CPU time of this process and its children)\n",
                engine.wall() / base.wall());
    const bool same = engine_text == bare_text;
    std::printf("same text as the bare run: %s\n", same ? "yes" : "no");
    const bool met = ratio <= kGoal && same;
    std::printf("goal %s\n", met ? "met" : "NOT met");
    orvix::bench::print_json_line("whisper_route", {orvix::bench::at_most("", ratio, kGoal)},
                                  {{"met", met}, {"cpuMs", engine.cpu()}, {"baseCpuMs", base.cpu()}, {"sameText", same}});
    return met ? 0 : 1;
  } catch (const orvix::Error& e) {
    std::fprintf(stderr, "bench_whisper_route: %s\n", e.chained().c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_whisper_route: %s\n", e.what());
    return 2;
  }
}
