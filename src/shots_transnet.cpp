// TransNetV2 in process: windowed inference over the frame fan-out's tiny
// frames through ONNX Runtime, on the GPU when the budget allows it.
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "error.hpp"
#include "framebus.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "onnx_patch.hpp"
#include "shots.hpp"
#include "thread_budget.hpp"

namespace orvix::shots::transnet_ort {
namespace {

namespace ort = asr_onnx::runtime;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "orvix_engine::shots";
constexpr std::size_t kWindow = 100;
constexpr std::size_t kStep = 50;
constexpr std::size_t kLead = 25;  // frames of context before the kept middle of a window
// Fifty frames fill exactly one window: 25 padding copies in front, 50 frames and 25 copies behind
// make 100, so the comparison of GPU and CPU costs one run on each.
constexpr std::size_t kFirstWindowFrames = 50;
constexpr double kCpuAgreement = 0.02;
constexpr std::uint64_t kCudaContextMb = 500;
constexpr std::uint64_t kGpuArenaCapMb = 400;
constexpr std::uint64_t kRamBaseMb = 200;
constexpr std::string_view kSessionKey = "transnet";

// Whether this process has counted its CUDA context in a VRAM estimate yet.
std::atomic<bool> cuda_context_counted{false};
std::once_flag cuda_context_admitted;

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Size in whole MiB, rounded down; a file whose size cannot be read counts as 0 rather than
// failing the prediction.
std::uint64_t model_mb(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size) >> 20;
}

// The CUDA context is included only until a prediction has been granted the GPU. For a 30 MB model
// and an arena limit of 400 or more, the first estimate is 500 + 30 + 400 = 930 MB, later ones 430
// MB.
std::uint64_t vram_estimate(std::uint64_t size_mb) {
  return (cuda_context_counted.load() ? 0 : kCudaContextMb) + size_mb +
         std::min<std::uint64_t>(ort::gpu_mem_limit_mb(), kGpuArenaCapMb);
}

// Holds the "transnet" VRAM reservation until the prediction ends.
struct VramReservation {
  std::optional<model_budget::UseGuard> guard;
  // Runs on exceptions too. Without a guard nothing was registered, so nothing is undone.
  ~VramReservation() {
    if (!guard) return;
    model_budget::unregister(kSessionKey);
    guard.reset();
  }
};

// Compares only the positions both lists have; two empty lists differ by 0.
float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float largest = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
  return largest;
}

struct OpenSession {
  std::optional<ort::Session> session;
  std::string label;
};

// Falls back to the CPU when the GPU is not granted, no other provider exists, the model cannot be
// patched, or the GPU's results stray from the CPU's. The label tells which device the returned
// session runs on.
OpenSession open_session(const std::string& model_path, std::span<const std::uint8_t> frames, unsigned threads,
                         bool gpu) {
  if (!gpu) return {ort::load_session(model_path, threads), "cpu"};
  const auto providers = ort::execution_providers();
  if (providers.size() == 1 && providers.front() == "cpu") return {ort::load_session(model_path, threads), "cpu"};
  auto safe_copy = onnx_patch::patch_onnx_gpu_safe(model_path);
  if (!safe_copy) {
    model_budget::note_cpu_session();
    return {ort::load_session(model_path, threads), "cpu"};
  }
  OpenSession opened{ort::build_session(std::string(kSessionKey), *safe_copy, threads), {}};
  opened.label = ort::session_device_map()[std::string(kSessionKey)];
  // Building the session may still have ended on the CPU; a missing label is read the same way,
  // and comparing CPU with CPU would be pointless.
  if (opened.label.empty() || opened.label == "cpu") {
    opened.label = "cpu";
    return opened;
  }
  // A GPU provider may compute the model differently: the first window must
  // agree with the CPU's.
  const auto first = frames.first(std::min(frames.size(), kFirstWindowFrames * framebus::kTransnetFrameBytes));
  auto cpu = ort::load_session(model_path, threads);
  const auto on_gpu = run_windows(*opened.session, first);
  const auto on_cpu = run_windows(cpu, first);
  const float diff = max_difference(on_gpu, on_cpu);
  if (diff > kCpuAgreement) {
    log::warn(kTarget, "TransNet on {} disagrees with CPU on the first window; using CPU ep={} diff={}", opened.label,
              opened.label, diff);
    model_budget::note_cpu_session();
    // The CPU session made for the comparison is handed on, so the model is not loaded again.
    return {std::move(cpu), "cpu"};
  }
  return opened;
}

// Scenes include their last frame while ranges exclude their end, hence last + 1. At 25 fps, scene
// (0, 1) becomes 0 to 80 ms; fractions of a millisecond are cut off.
std::vector<ShotRange> ranges_of(const std::vector<std::pair<std::size_t, std::size_t>>& scenes, double fps) {
  std::vector<ShotRange> ranges;
  ranges.reserve(scenes.size());
  for (const auto& [first, last] : scenes) {
    ranges.emplace_back(static_cast<std::int64_t>(static_cast<double>(first) * 1000.0 / fps),
                        static_cast<std::int64_t>(static_cast<double>(last + 1) * 1000.0 / fps));
  }
  return ranges;
}

}  // namespace

float threshold() {
  constexpr float fallback = 0.5f;
  auto raw = config::setting_or_env("ORVIX_TRANSNET_THRESHOLD");
  if (!raw || raw->empty()) return fallback;
  std::string_view text = *raw;
  // std::from_chars accepts no leading plus sign, so "+0.4" would otherwise fall back to 0.5.
  if (text.starts_with('+')) text.remove_prefix(1);
  float value = 0.0f;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "0.4x" gives the fallback, not 0.4.
  if (error != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

// A scene ends on the first frame of a transition and the next starts on the first frame after it.
// With a cut of 0.5, probabilities 0.1, 0.9, 0.9, 0.1, 0.1 give (0, 1) and (3, 4); frame 2 belongs
// to no scene.
std::vector<std::pair<std::size_t, std::size_t>> scenes(const std::vector<float>& probabilities, float threshold) {
  const std::size_t n = probabilities.size();
  if (n == 0) return {{0, 0}};
  auto transition = [&](std::size_t i) { return probabilities[i] > threshold; };
  std::vector<std::pair<std::size_t, std::size_t>> found;
  std::size_t start = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (transition(i - 1) && !transition(i)) start = i;
    if (!transition(i - 1) && transition(i)) found.emplace_back(start, i);
  }
  if (!transition(n - 1)) found.emplace_back(start, n - 1);
  // Reached when every frame is a transition: the video then counts as one scene.
  if (found.empty()) found.emplace_back(0, n - 1);
  return found;
}

std::vector<float> run_windows(ort::Session& session, std::span<const std::uint8_t> frames) {
  constexpr std::size_t frame_bytes = framebus::kTransnetFrameBytes;
  const std::size_t n = frames.size() / frame_bytes;
  const std::size_t last = n == 0 ? 0 : n - 1;
  // Entries are frame numbers, so padding repeats the first or last frame without copying pixels.
  // With n = 120 the list holds 25 + 120 + 55 = 200 entries, giving windows at 0, 50 and 100.
  std::vector<std::size_t> order(kLead, 0);
  for (std::size_t i = 0; i < n; ++i) order.push_back(i);
  order.insert(order.end(), n % kStep == 0 ? kLead : 75 - n % kStep, last);

  std::vector<float> probabilities;
  probabilities.reserve(n + kStep);
  std::vector<float> input(kWindow * frame_bytes);
  for (std::size_t start = 0; start + kWindow <= order.size(); start += kStep) {
    for (std::size_t k = 0; k < kWindow; ++k) {
      const auto frame = frames.subspan(order[start + k] * frame_bytes, frame_bytes);
      // Bytes become floats of the same value, 0 to 255, with no scaling.
      std::copy(frame.begin(), frame.end(), input.begin() + static_cast<std::ptrdiff_t>(k * frame_bytes));
    }
    std::vector<std::pair<std::string, ort::Tensor>> feed;
    feed.emplace_back("input", ort::Tensor::f32({1, static_cast<std::int64_t>(kWindow), 27, 48, 3}, input));
    auto outputs = session.run(feed);
    if (outputs.empty()) throw Error("transnet model gave no output");
    const auto& values = ort::floats_at_least(outputs[0], session.outputs().at(0).name, 75);
    // The model's output may be probabilities or raw scores. One value outside 0 to 1 makes the
    // whole window count as raw scores, which then go through the sigmoid.
    const bool probabilities_already =
        std::all_of(values.begin(), values.end(), [](float v) { return v >= 0.0f && v <= 1.0f; });
    // Positions 25 to 74 of the window at `start` are frames `start` to `start` + 49, so
    // successive windows join without gap or overlap.
    for (std::size_t i = kLead; i < 75; ++i) {
      probabilities.push_back(probabilities_already ? values[i] : 1.0f / (1.0f + std::exp(-values[i])));
    }
  }
  // Drops the results for padding at the end: 120 frames yield 150 values, of which 120 stay.
  probabilities.resize(std::min(probabilities.size(), n));
  return probabilities;
}

std::vector<ShotRange> predict(const std::string& model_path, std::span<const std::uint8_t> frames,
                               std::uint64_t decode_ms, double fps) {
  if (frames.empty()) return {};
  const unsigned threads = thread_budget::session_threads_or("ORVIX_TRANSNET_THREADS", 4);
  const float cut = threshold();
  const std::uint64_t size_mb = model_mb(model_path);

  // Declared before the session, so that on an exception the session is destroyed first and its
  // reservation ends after it.
  VramReservation reservation;
  bool gpu = false;
  if (model_budget::note_session_device({std::string(kSessionKey)}) &&
      model_budget::gpu_allowed(kSessionKey, vram_estimate(size_mb))) {
    gpu = true;
    // Set before the second estimate below, which must leave the context out because it is
    // admitted on its own.
    cuda_context_counted.store(true);
    std::call_once(cuda_context_admitted, [] {
      // The context stays for the life of the process; the guard's use ends
      // at once.
      model_budget::acquire(true, "ort-cuda-context", kCudaContextMb, model_budget::kPinned, [] {}, true);
    });
    reservation.guard = model_budget::plan_vram_room(std::string(kSessionKey), vram_estimate(size_mb));
  }
  // Counts the decoded frames, a fixed base and the model: 10,000 frames of 3,888 bytes are 37 MB,
  // so a 30 MB model asks for 37 + 200 + 30 = 267 MB.
  model_budget::make_room("shots", (frames.size() >> 20) + kRamBaseMb + size_mb);

  const auto load_started = Clock::now();
  auto opened = open_session(model_path, frames, threads, gpu);
  const auto load_ms = elapsed_ms(load_started);
  const auto predict_started = Clock::now();
  const auto probabilities = run_windows(*opened.session, frames);
  log::info(kTarget, "transnet timing frames={} decode_ms={} load_ms={} predict_ms={} threads={} ep={}",
            frames.size() / framebus::kTransnetFrameBytes, decode_ms, load_ms, elapsed_ms(predict_started), threads,
            opened.label);
  // Frees the session while the reservation still stands; the reservation ends when the function
  // returns.
  opened.session.reset();
  return ranges_of(scenes(probabilities, cut), fps);
}

}  // namespace orvix::shots::transnet_ort
