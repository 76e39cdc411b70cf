// Shot boundaries of videos: shot ranges from the TransNetV2 model (in
// process over the frame fan-out's tiny frames, else through its sidecar
// script), and shot numbers for keyframe images (the frame-model sidecar,
// else byte histograms). Shot detection never fails its caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "camera/measures.hpp"
#include "framebus.hpp"

namespace orvix::asr_onnx::runtime {
class Session;
}

namespace orvix::shots {

// [start, end) in ms.
using ShotRange = std::pair<std::int64_t, std::int64_t>;

// The TransNetV2 model file: ORVIX_TRANSNET_ONNX, else
// "models/transnet/transnetv2.onnx" in the data folder, only when it is a
// complete file; none while ORVIX_TRANSNET is off.
std::optional<std::string> transnet_model_path(const std::string& data_dir);

// ORVIX_TRANSNET_TIMEOUT_MS within 500..600000; 120000 when unusable.
std::uint64_t transnet_timeout_ms();

struct Boundaries {
  std::optional<std::vector<ShotRange>> ranges;  // none rather than empty
  std::optional<std::vector<camera::FrameStat>> frame_stats;
};

// The shot ranges of a video and, when `want_camera`, the camera statistics
// of the same decode, whose progress `on_position` hears.
Boundaries transnet_boundaries(const std::string& data_dir, const std::string& video_path, bool want_camera,
                               const framebus::Position& on_position = {});

// Shot ranges without the camera statistics: in process, else the sidecar.
std::optional<std::vector<ShotRange>> transnet_plain(const std::string& data_dir, const std::string& video_path);

// Decodes the tiny frames and runs the model on them; throws on failure.
std::vector<ShotRange> transnet_in_process(const std::string& model_path, const std::string& video_path);

// The ranges shots_transnet.py prints; none when it is missing, fails, runs
// past `transnet_timeout_ms` or answers nothing usable.
std::optional<std::vector<ShotRange>> transnet_sidecar(const std::string& model_path, const std::string& video_path);

// What transnet_onnx.py prints.
struct TransnetPayload {
  std::vector<std::int32_t> shot_index;
  std::optional<std::string> skipped;
  std::optional<std::string> pending;
  std::optional<bool> model_loaded;
  std::optional<std::string> engine;
};
std::optional<TransnetPayload> parse_transnet_payload(std::string_view text);

// One shot number per keyframe image, in order: from transnet_onnx.py when it
// answers one per image, else from byte histograms.
std::vector<std::int32_t> detect_shots(const std::vector<std::string>& frame_paths, std::uint32_t threshold);

// A new shot where the 16-bin histogram of a file's bytes past offset 64
// differs from the last readable file's by at least `threshold`.
std::vector<std::int32_t> histogram_shots(const std::vector<std::string>& frame_paths, std::uint32_t threshold);

namespace transnet_ort {

// ORVIX_TRANSNET_THRESHOLD as a 32-bit float; 0.5 when unusable.
float threshold();

// Scenes [first, last] in frame numbers from per-frame transition
// probabilities above `threshold`.
std::vector<std::pair<std::size_t, std::size_t>> scenes(const std::vector<float>& probabilities, float threshold);

// The shot ranges of the frames (48 × 27 RGB each); empty for no frames.
std::vector<ShotRange> predict(const std::string& model_path, std::span<const std::uint8_t> frames,
                               std::uint64_t decode_ms, double fps);

// One transition probability per frame from windows of 100 frames at steps
// of 50, each frame taken from the middle of its window.
std::vector<float> run_windows(asr_onnx::runtime::Session& session, std::span<const std::uint8_t> frames);

}  // namespace transnet_ort

}  // namespace orvix::shots
