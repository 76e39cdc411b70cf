// Speaker embeddings of time windows, of a voice clip, and normalised sums.
#include <fmt/format.h>

#include <cmath>

#include "asr_onnx/common.hpp"
#include "asr_onnx/frontend.hpp"
#include "asr_onnx/runtime.hpp"
#include "diarize_ort.hpp"
#include "error.hpp"
#include "thread_budget.hpp"

namespace orvix::diarize_ort {
namespace {

namespace rt = asr_onnx::runtime;
namespace fe = asr_onnx::frontend;

constexpr double kClipMinSeconds = 0.5;
constexpr double kClipWindowSeconds = 1.5;
constexpr double kClipStepSeconds = 0.75;

// A sum that overflows becomes infinity, which usable_norm turns away.
float norm(std::span<const float> values) {
  float sum = 0.0f;
  for (float v : values) sum += v * v;
  return std::sqrt(sum);
}

// NaN fails the first comparison and infinity the second check, so a caller can divide by any
// value accepted here.
bool usable_norm(float value) { return value > 0.0f && std::isfinite(value); }

std::size_t sample_at(double seconds, std::size_t samples) {
  // A float-to-unsigned conversion saturates at zero for negative values.
  const double position = seconds * static_cast<double>(kSampleRate);
  const auto index = position > 0 ? static_cast<std::size_t>(position) : std::size_t{0};
  // Positions past the end are clamped, so a window that overruns the recording is shortened: 1.5
  // s maps to sample 24000, or to the sample count if that is lower.
  return std::min(index, samples);
}

// Subtracts each bin's mean over the frames, so a constant offset of a bin
// (a fixed channel colouring) does not reach the model.
void subtract_bin_means(fe::Frames& frames) {
  const auto rows = static_cast<float>(frames.rows);
  std::vector<float> mean(frames.width, 0.0f);
  for (std::size_t t = 0; t < frames.rows; ++t) {
    for (std::size_t b = 0; b < frames.width; ++b) mean[b] += frames.values[t * frames.width + b] / rows;
  }
  for (std::size_t t = 0; t < frames.rows; ++t) {
    for (std::size_t b = 0; b < frames.width; ++b) frames.values[t * frames.width + b] -= mean[b];
  }
}

}  // namespace

Embedded embed_windows(rt::Session& session, std::span<const float> samples, const std::vector<Window>& windows) {
  if (session.inputs().empty()) throw Error("speaker-embedding model declares no input");
  if (session.outputs().empty()) throw Error("speaker-embedding model declares no output");
  const std::string input = session.inputs().front().name;
  const std::string output = session.outputs().front().name;
  Embedded out;
  for (const auto& window : windows) {
    const std::size_t first = sample_at(window.first, samples.size());
    const std::size_t end = sample_at(window.second, samples.size());
    // The order is checked first because the unsigned difference would wrap to a huge length. The
    // minimum also drops windows that clamping left too short.
    if (end < first || end - first < kMinEmbedSamples) continue;
    auto frames = fe::fbank(samples.subspan(first, end - first));
    subtract_bin_means(frames);
    std::vector<std::pair<std::string, rt::Tensor>> inputs;
    inputs.emplace_back(input, rt::Tensor::f32({1, static_cast<std::int64_t>(frames.rows),
                                                static_cast<std::int64_t>(frames.width)},
                                               std::move(frames.values)));
    auto result = session.run(inputs, {output});
    // The scores are copied so they can be scaled in place. At unit length, the dot product used
    // by the clustering is the cosine similarity.
    std::vector<float> embedding = result.at(0).floats();
    const float length = norm(embedding);
    if (!usable_norm(length)) continue;
    for (float& v : embedding) v /= length;
    // Both lists grow together, past every skip, so entry k of one belongs to entry k of the other
    // even when windows were dropped.
    out.embeddings.push_back(std::move(embedding));
    out.windows.push_back(window);
  }
  return out;
}

std::vector<Window> clip_windows(const std::vector<Window>& regions) {
  std::vector<Window> windows;
  // The pair is taken by copy, so moving s forward leaves the caller's regions unchanged.
  for (auto [s, e] : regions) {
    if (s + kClipMinSeconds > e) continue;
    // A region from 0 to 2 s gives 0 to 1.5, 0.75 to 2 and 1.5 to 2. Unlike speech_windows, this
    // does not stop at the first window that reaches the end.
    do {
      windows.emplace_back(s, std::min(s + kClipWindowSeconds, e));
      s += kClipStepSeconds;
    } while (s + kClipMinSeconds <= e);
  }
  return windows;
}

std::optional<std::vector<float>> embed_speech(const std::string& model, const std::string& wav,
                                               const std::vector<Window>& regions) {
  const auto samples = asr_onnx::read_wav_16k(wav);
  auto session = rt::load_session(model, thread_budget::session_threads_or("ORVIX_DIARIZE_THREADS", 4));
  auto embedded = with_context(fmt::format("embed voice clip {}", wav),
                               [&] { return embed_windows(session, samples, clip_windows(regions)); });
  // Each window's embedding has unit length, so short and long windows count equally in the clip's
  // voice.
  return normalized_sum(embedded.embeddings);
}

std::optional<std::vector<float>> normalized_sum(const Vectors& vectors) {
  if (vectors.empty() || vectors.front().empty()) return std::nullopt;
  std::vector<float> sum(vectors.front().size(), 0.0f);
  for (const auto& v : vectors) {
    const std::size_t n = std::min(v.size(), sum.size());
    for (std::size_t i = 0; i < n; ++i) sum[i] += v[i];
  }
  const float length = norm(sum);
  // Vectors that cancel out leave a zero sum, which has no direction to scale, so the check must
  // come before the division.
  if (!usable_norm(length)) return std::nullopt;
  for (float& v : sum) v /= length;
  return sum;
}

}  // namespace orvix::diarize_ort
