// The on-device transcription driver over ten minutes of espeak-ng sentences with
// quiet gaps, with the real Silero model and tiny recognisers (which cost almost
// nothing), so what is measured is the driver's own work: voice activity, the
// feature front end, the windows, the language decisions and the alignment of
// joint Paraformer runs. Its baseline is the voice-activity pass and the front end
// over the same windows and joint spans, measured alone in the same run. Pinned to
// two CPUs.
#include <sys/time.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/asr_models.hpp"
#include "asr_onnx.hpp"
#include "asr_onnx/models.hpp"
#include "error.hpp"
#include "json_line.hpp"
#include "process.hpp"
#include "speech_audio.hpp"
#include "vad.hpp"

// The tiny models are written by the same generator the tests use.
std::string orvix::testing::make_tiny_onnx(const std::string& out_path, const nlohmann::json& spec) {
  auto exe = orvix::util::executable_dir().value_or(".");
  orvix::process::Command script("/usr/bin/python3");
  script.arg(exe + "/../../scripts/make-tiny-onnx.py").arg(out_path).arg(spec.dump());
  auto out = orvix::process::run(script);
  if (!out.success()) throw orvix::Error("make-tiny-onnx.py: " + out.err);
  return out_path;
}

namespace {

using namespace orvix::bench;
namespace a = orvix::asr_onnx;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// A new modification time, so the voice-activity memo does not answer the next run.
void touch(const std::string& path) {
  static long second = 1;
  timeval times[2] = {{second, 0}, {second, 0}};
  ++second;
  ::utimes(path.c_str(), times);
}

// Every window tagged Chinese with six characters, Paraformer hearing twelve over
// any span: every neighbouring batch is aligned.
void write_models(const std::string& models) {
  namespace fixture = orvix::testing::asr;
  fixture::make_sensevoice(models, {{"zh", {"今", "天", "天", "气", "很", "好"}}});
  fixture::make_paraformer(models, {{"今", "天", "天", "气", "很", "好", "我", "们", "去", "散", "步", "吧"}});
}

a::models::LfrCmvn neutral_lfr() {
  a::models::LfrCmvn lfr;
  lfr.window_size = 7;
  lfr.window_shift = 6;
  lfr.neg_mean.assign(80 * 7, 0.0f);
  lfr.inv_stddev.assign(80 * 7, 1.0f);
  return lfr;
}

// The voice-activity pass and the features of every window and joint span.
std::size_t baseline(const std::string& path, const std::vector<float>& samples) {
  Ranges regions;
  for (const auto& s : orvix::vad::speech_segments(path).segments) regions.emplace_back(s.start_ms, s.end_ms);
  const auto windows = a::sample_windows(a::merge_regions(regions, 300, 5000), samples, 5000);
  const auto lfr = neutral_lfr();
  std::size_t rows = 0;
  auto features = [&](std::int64_t from, std::int64_t to) {
    rows += lfr.features(std::span<const float>(samples).subspan(static_cast<std::size_t>(from),
                                                                  static_cast<std::size_t>(to - from))).rows;
  };
  for (const auto& [from, to] : windows) features(from, to);
  const std::vector<bool> flags(windows.size(), true);
  for (std::size_t i = 0; i < windows.size();) {
    const std::size_t k = a::batch_len(windows, flags, i);
    features(windows[i].first, windows[i + k - 1].second);
    i += k;
  }
  return rows;
}

}  // namespace

int main() {
  try {
    pin_to_two_cpus();
    if (std::getenv("ORT_DYLIB_PATH") == nullptr) ::setenv("ORT_DYLIB_PATH", fetched("ort-lib").c_str(), 1);
    if (std::getenv("ORVIX_VAD_MODEL") == nullptr) ::setenv("ORVIX_VAD_MODEL", fetched("silero-vad").c_str(), 1);
    const std::string path = ten_minutes();
    const fs::path work = fs::path(path).parent_path().parent_path() / "asr-driver";
    const std::string models = (work / "models").string();
    fs::remove_all(models);
    write_models(models);
    ::setenv("ORVIX_ASR_ONNX_DIR", models.c_str(), 1);
    const std::string data_dir = (work / "data").string();
    fs::create_directories(data_dir);

    const auto samples = a::read_wav_16k(path);
    const double audio_ms = samples.size() * 1000.0 / kRate;
    std::printf("audio: %s, %.1f s\n", path.c_str(), audio_ms / 1000.0);
    auto warm = a::transcribe(data_dir, path, false);  // models loaded outside the timing
    const std::size_t segments = warm ? warm->segments.size() : 0;

    print_load("before");
    Timing driver, base;
    std::size_t rows = 0;
    const auto fresh = [&] { touch(path); };
    for (int round = 0; round < 3; ++round) {
      time_once(base, fresh, [&] { rows = baseline(path, samples); });
      time_once(driver, fresh, [&] { a::transcribe(data_dir, path, false); });
    }
    print_load("after");

    const double rtf = driver.cpu_ms / audio_ms;
    const double ratio = driver.cpu_ms / base.cpu_ms;
    std::printf("\n%-40s %11s %11s %11s %11s %8s %8s\n", "measure (best of 3)", "cpu ms", "wall ms", "base cpu",
                "base wall", "ratio", "goal");
    std::printf("%-40s %11.1f %11.1f %11.1f %11s %8.4f %8s\n", "real-time factor (transcribe / audio)", driver.cpu_ms,
                driver.wall_ms, audio_ms, "", rtf, "<= 0.05");
    std::printf("%-40s %11.1f %11.1f %11.1f %11.1f %8.2f %8s\n", "transcribe / (vad + front end)", driver.cpu_ms,
                driver.wall_ms, base.cpu_ms, base.wall_ms, ratio, "<= 1.5");
    std::printf("(wall-clock real-time factor %.4f; the ratio and the factor are taken from CPU time)\n",
                driver.wall_ms / audio_ms);
    std::printf("segments: %zu; feature rows of the baseline: %zu\n", segments, rows);
    const bool met = rtf <= 0.05 && ratio <= 1.5 && segments > 0;
    std::printf("goals %s\n", met ? "met" : "NOT met");
    namespace b = orvix::bench;
    b::print_json_line("asr_driver", {b::at_most("driver", ratio, 1.5), b::at_most("rtf", rtf, 0.05)},
                       {{"met", met}, {"segments", segments}});
    return met ? 0 : 1;
  } catch (const orvix::Error& e) {
    std::fprintf(stderr, "bench_asr_driver: %s\n", e.chained().c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_asr_driver: %s\n", e.what());
    return 2;
  }
}
