/*
 * Turns a recording into speaker labels for its transcript segments. The samples pass through the
 * segmentation model in overlapping 10 s windows, and the resulting masks are averaged onto one
 * time grid. That grid picks the stretches of speech to embed, and the embeddings are clustered
 * into speakers. Windows, embeddings and speaker indices stay parallel lists until label_segments
 * joins them with the grid. The order is fixed, since each stage consumes the result of the one
 * before, and each model session is dropped as soon as its stage ends.
 */
#include "diarize_ort.hpp"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "asr_onnx/common.hpp"
#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "gain.hpp"
#include "model_budget.hpp"
#include "thread_budget.hpp"
#include "util.hpp"

namespace orvix::diarize_ort {
namespace {

namespace rt = asr_onnx::runtime;

constexpr double kMinRegionSeconds = 0.5;
constexpr double kWindowSeconds = 1.5;
constexpr double kWindowStepSeconds = 0.75;
constexpr std::uint64_t kDefaultMaxSpeakers = 8;
constexpr double kDefaultThreshold = 0.7;
constexpr std::uint64_t kWorkingMemoryMb = 400;

// The error_code overload does not throw. On failure it returns the largest possible value, so the
// check replaces that with 0 and an unreadable file merely lowers the memory estimate.
std::uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// An unset or unparsable setting falls back to the default. The value is a distance, 1 minus the
// average dot product, so 0.7 lets clusters merge while their similarity is at least 0.3.
double threshold_setting() {
  auto text = config::setting_or_env("ORVIX_DIARIZE_THRESHOLD");
  auto value = text ? util::parse_f64(*text) : std::nullopt;
  return value.value_or(kDefaultThreshold);
}

std::size_t max_speakers_setting() {
  return static_cast<std::size_t>(env_paths::setting_unsigned("ORVIX_DIARIZE_MAX_SPEAKERS").value_or(kDefaultMaxSpeakers));
}

const std::string& first_input(const rt::Session& session, const std::string& model) {
  if (session.inputs().empty()) throw Error(fmt::format("model {} declares no input", model));
  return session.inputs().front().name;
}

// Decodes one batch's [B, F, C] scores into B windows of F masks.
void decode_batch(const rt::Tensor& output, std::size_t batch, const std::string& model,
                  std::vector<WindowMasks>& windows) {
  if (output.shape.size() < 3) {
    throw Error(fmt::format("segmentation model {}: first output has {} dimensions, [batch, frames, classes] expected",
                            model, output.shape.size()));
  }
  // Negative dimensions become 0 so that the unsigned products below cannot wrap. With no frames,
  // each window gets an empty mask list, which frame_grid rejects.
  const auto frames = static_cast<std::size_t>(std::max<std::int64_t>(output.shape[1], 0));
  const auto classes = static_cast<std::size_t>(std::max<std::int64_t>(output.shape[2], 0));
  const auto& scores = output.floats();
  if (scores.size() < batch * frames * classes) {
    throw Error(fmt::format("segmentation model {}: first output holds {} values, {} needed", model, scores.size(),
                            batch * frames * classes));
  }
  for (std::size_t b = 0; b < batch; ++b) {
    WindowMasks masks;
    masks.reserve(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      // Scores are laid out window by window, then frame by frame. With 7 classes and 320 frames,
      // frame 2 of window 1 starts at (2 + 320) * 7 = 2254.
      std::span<const float> row(scores.data() + (f + b * frames) * classes, classes);
      masks.push_back(class_speakers(winning_class(row)));
    }
    windows.push_back(std::move(masks));
  }
}

std::size_t active_count(const FrameMask& mask) {
  return static_cast<std::size_t>(mask[0]) + static_cast<std::size_t>(mask[1]) + static_cast<std::size_t>(mask[2]);
}

}  // namespace

// "/models/voice.onnx" gives "pyannote-seg3+voice". A path that ends in a slash or in ".." adds no
// stem.
std::string engine_tag(const std::string& embedding_model) {
  const std::filesystem::path path(embedding_model);
  std::string stem;
  if (path.has_filename() && path.filename() != "..") stem = util::lossy_utf8(path.stem().string());
  return "pyannote-seg3+" + stem;
}

std::size_t window_count(std::size_t samples) {
  const std::size_t reach = kWindowSamples - kWindowHop;  // 144000
  // Comparing before subtracting keeps the unsigned value from wrapping on short input. 160000
  // samples give a span of 16000 and one window; one sample more gives 16001 and two. Even an
  // empty recording gets one window, and the last window reaches the final sample.
  const std::size_t span = samples > reach + 1 ? samples - reach : 1;
  return (span + kWindowHop - 1) / kWindowHop;
}

FrameMask class_speakers(std::size_t class_index) {
  // Class 0 is silence, 1 to 3 are one speaker alone and 4 to 6 are pairs, so class 5 means
  // speakers 0 and 2 together. No class has all three at once.
  static constexpr std::array<FrameMask, 7> kTable = {{{false, false, false},
                                                       {true, false, false},
                                                       {false, true, false},
                                                       {false, false, true},
                                                       {true, true, false},
                                                       {true, false, true},
                                                       {false, true, true}}};
  return kTable[std::min<std::size_t>(class_index, 6)];
}

std::size_t winning_class(std::span<const float> scores) {
  std::size_t best = 0;
  // Because the comparison is strict, ties go to the lower class. An empty row, or one holding
  // only NaN, leaves class 0, which is silence.
  float best_score = std::numeric_limits<float>::lowest();
  for (std::size_t c = 0; c < scores.size(); ++c) {
    if (scores[c] > best_score) {
      best_score = scores[c];
      best = c;
    }
  }
  return best;
}

std::vector<WindowMasks> segment(rt::Session& session, std::span<const float> samples, const std::string& model) {
  const std::string input = first_input(session, model);
  // A model without outputs and one whose first output has an empty name end in the same error.
  const std::string output = session.outputs().empty() ? std::string() : session.outputs().front().name;
  if (output.empty()) throw Error(fmt::format("segmentation model {} declares no output", model));
  const std::size_t total = window_count(samples.size());
  std::vector<WindowMasks> windows;
  windows.reserve(total);
  // 70 windows run as batches of 32, 32 and 6. Batches are decoded in order, so entry k of the
  // result starts at second k, which frame_grid relies on.
  for (std::size_t first = 0; first < total; first += kBatchWindows) {
    const std::size_t batch = std::min(kBatchWindows, total - first);
    std::vector<float> values(batch * kWindowSamples, 0.0f);
    for (std::size_t b = 0; b < batch; ++b) {
      const std::size_t start = (first + b) * kWindowHop;
      const std::size_t end = std::min(start + kWindowSamples, samples.size());
      // The buffer starts as zeros, so the part of a window beyond the end of the recording is
      // silence. The check skips the copy when the recording is empty.
      if (start < end) std::copy(samples.begin() + start, samples.begin() + end, values.begin() + b * kWindowSamples);
    }
    auto tensor = rt::Tensor::f32({static_cast<std::int64_t>(batch), 1, static_cast<std::int64_t>(kWindowSamples)},
                                  std::move(values));
    std::vector<std::pair<std::string, rt::Tensor>> inputs;
    inputs.emplace_back(input, std::move(tensor));
    auto outputs = session.run(inputs, {output});
    decode_batch(outputs.at(0), batch, model, windows);
  }
  return windows;
}

FrameGrid frame_grid(const std::vector<WindowMasks>& windows, std::size_t samples) {
  if (windows.empty() || windows.front().empty()) throw Error("no segmentation frames");
  FrameGrid grid;
  // The model's own frame count sets the resolution, taken from the first window. With 320 frames
  // per window a step is 0.03125 s, window 2 starts at frame 64, and a 12 s recording gets 384 + 1
  // frames.
  grid.step = 10.0 / static_cast<double>(windows.front().size());
  const double seconds = static_cast<double>(samples) / static_cast<double>(kSampleRate);
  grid.frames = static_cast<std::size_t>(std::ceil(seconds / grid.step)) + 1;
  std::vector<float> covered(grid.frames, 0.0f), voiced(grid.frames, 0.0f), voices(grid.frames, 0.0f);
  for (std::size_t k = 0; k < windows.size(); ++k) {
    const double start = static_cast<double>(k * kWindowHop) / static_cast<double>(kSampleRate);
    const auto offset = static_cast<std::size_t>(std::nearbyint(start / grid.step));
    for (std::size_t f = 0; f < windows[k].size(); ++f) {
      const std::size_t t = offset + f;
      // The zero padding of a window can reach past the grid: a 5 s recording has 161 frames at
      // that step, while its window has 320.
      if (t >= grid.frames) continue;
      const auto active = active_count(windows[k][f]);
      covered[t] += 1.0f;
      if (active > 0) voiced[t] += 1.0f;
      voices[t] += static_cast<float>(active);
    }
  }
  grid.speech.resize(grid.frames);
  grid.count.resize(grid.frames);
  for (std::size_t t = 0; t < grid.frames; ++t) {
    // A frame that no window covers, such as the extra one at the end, would otherwise divide zero
    // by zero. It ends up as no speech and no speakers.
    const float cover = std::max(covered[t], 1.0f);
    // Speech needs a strict majority of the covering windows, so 5 of 10 is not enough. The
    // speaker count is the rounded average over the same windows, silent ones included.
    grid.speech[t] = voiced[t] / cover > 0.5f;
    grid.count[t] = static_cast<std::int32_t>(std::nearbyint(static_cast<double>(voices[t]) / static_cast<double>(cover)));
  }
  return grid;
}

std::vector<Window> speech_windows(const FrameGrid& grid) {
  std::vector<Window> windows;
  std::size_t t = 0;
  while (t < grid.frames) {
    if (!grid.speech[t]) {
      ++t;
      continue;
    }
    std::size_t b = t;
    while (b < grid.frames && grid.speech[b]) ++b;
    const double region_start = static_cast<double>(t) * grid.step;
    const double region_end = static_cast<double>(b) * grid.step;
    t = b;
    if (region_end - region_start < kMinRegionSeconds) continue;
    // A region from 0 to 2 s gives 0 to 1.5 and 0.75 to 2. A further window is cut only when the
    // one before stops short of the region's end, so a shortened last window still lasts more than
    // 0.75 s.
    for (double s = region_start;; s += kWindowStepSeconds) {
      const double e = std::min(s + kWindowSeconds, region_end);
      windows.emplace_back(s, e);
      if (e >= region_end) break;
    }
  }
  return windows;
}

std::optional<Diarization> diarize_file(const std::string& segmentation_model, const std::string& embedding_model,
                                        const std::string& wav, const std::vector<Segment>& segments) {
  auto samples = asr_onnx::read_wav_16k(wav);
  gain::gain_db(samples);
  const unsigned threads = thread_budget::session_threads_or("ORVIX_DIARIZE_THREADS", 4);
  const std::uint64_t model_bytes = file_size_or_zero(segmentation_model) + file_size_or_zero(embedding_model);
  // Room is requested before either model is loaded. The shift turns bytes into MiB, so models
  // totalling 32 MiB ask for 32 + 400.
  model_budget::make_room("diarize", (model_bytes >> 20) + kWorkingMemoryMb);

  // Holding the sessions in optionals lets each be destroyed right after its last use instead of
  // at the end of the function.
  std::optional<rt::Session> segmenter(rt::load_session(segmentation_model, threads));
  std::optional<rt::Session> embedder(rt::load_session(embedding_model, threads));

  auto masks = segment(*segmenter, samples, segmentation_model);
  segmenter.reset();
  const FrameGrid grid = frame_grid(masks, samples.size());
  masks.clear();

  auto embedded = embed_windows(*embedder, samples, speech_windows(grid));
  embedder.reset();

  const double threshold = threshold_setting();
  const std::size_t cap = max_speakers_setting();
  auto speakers = cluster(embedded.embeddings, threshold, cap);
  // The count is zero when there were no embeddings at all, either because no speech region was
  // long enough or because every window was dropped.
  if (speakers.count == 0) return std::nullopt;

  Diarization result;
  result.engine = engine_tag(embedding_model);
  auto labelled = label_segments(grid, embedded.windows, embedded.embeddings, speakers.index, speakers.count, segments);
  result.labels = std::move(labelled.labels);
  result.speaker_labels = std::move(labelled.speaker_labels);
  result.speakers = std::move(labelled.speakers);
  return result;
}

}  // namespace orvix::diarize_ort
