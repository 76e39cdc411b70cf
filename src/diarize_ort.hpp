// In-process speaker diarization over a segmentation model and a
// speaker-embedding model: sliding 10 s windows decoded into a speech mask and
// a speaker count per frame, 1.5 s speech windows embedded and clustered into
// speakers, and the clusters spread back onto the frames, turns and
// transcript segments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvix::asr_onnx::runtime {
class Session;
}

namespace orvix::diarize_ort {

inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kWindowSamples = 160000;  // 10 s
inline constexpr std::size_t kWindowHop = 16000;       // 1 s
inline constexpr std::size_t kBatchWindows = 32;
inline constexpr std::size_t kMinEmbedSamples = 4800;  // 0.3 s

// One speaker's label ("spk-N") and its unit-length voice embedding.
using SpeakerVoice = std::pair<std::string, std::vector<float>>;
// A transcript segment: start and end in milliseconds.
using Segment = std::pair<std::int64_t, std::int64_t>;
// A stretch of the recording: start and end in seconds.
using Window = std::pair<double, double>;
using Vectors = std::vector<std::vector<float>>;

// Who speaks each transcript segment; the lists are parallel to the segments.
struct Diarization {
  std::vector<std::string> labels;          // "spk-N" per segment
  std::vector<std::string> speaker_labels;  // "Speaker N" per segment
  std::string engine;
  std::vector<SpeakerVoice> speakers;       // one per speaker
};

// Diarizes the 16 kHz WAV file `wav` over the segments; none when no speaker
// is found; throws on failure.
std::optional<Diarization> diarize_file(const std::string& segmentation_model, const std::string& embedding_model,
                                        const std::string& wav, const std::vector<Segment>& segments);

// "pyannote-seg3+" and the embedding model's file stem.
std::string engine_tag(const std::string& embedding_model);

// --- Segmentation -------------------------------------------------------------

// Which of the three local speakers of a window are active in a frame.
using FrameMask = std::array<bool, 3>;
using WindowMasks = std::vector<FrameMask>;

// ceil(max(N - 144000, 1) / 16000) windows of 10 s, one every second.
std::size_t window_count(std::size_t samples);
// The active local speakers of a class of the seven-class output (6 and above count as 6).
FrameMask class_speakers(std::size_t class_index);
// The index of the first strictly greatest score; NaN never wins.
std::size_t winning_class(std::span<const float> scores);

// Runs the segmentation model over the windows in batches and gives each
// window's frame masks. `model` names the file in errors.
std::vector<WindowMasks> segment(asr_onnx::runtime::Session& session, std::span<const float> samples,
                                 const std::string& model);

// The frames of the whole recording: frame t covers t * step to (t + 1) * step.
struct FrameGrid {
  double step = 0;
  std::size_t frames = 0;
  std::vector<bool> speech;
  std::vector<std::int32_t> count;  // local speakers heard at once
};

// Lays the windows' masks onto one grid; throws "no segmentation frames" when
// the first window has none.
FrameGrid frame_grid(const std::vector<WindowMasks>& windows, std::size_t samples);

// Speech regions of at least 0.5 s cut into 1.5 s windows every 0.75 s, each
// region's last window the one that reaches its end.
std::vector<Window> speech_windows(const FrameGrid& grid);

// --- Speaker embeddings -------------------------------------------------------

// The windows that could be embedded and their unit-length embeddings, in order.
struct Embedded {
  Vectors embeddings;
  std::vector<Window> windows;
};

// One model run per window of at least 0.3 s; a zero or non-finite embedding
// drops its window. Throws when a run fails.
Embedded embed_windows(asr_onnx::runtime::Session& session, std::span<const float> samples,
                       const std::vector<Window>& windows);

// The 1.5 s windows of a voice clip's regions: every 0.75 s while at least
// 0.5 s of the region is left.
std::vector<Window> clip_windows(const std::vector<Window>& regions);

// One embedding of a voice clip's speech regions (seconds); none when nothing
// could be embedded; throws when the file or the model fails.
std::optional<std::vector<float>> embed_speech(const std::string& model, const std::string& wav,
                                               const std::vector<Window>& regions);

// The element-wise sum over the first vector's length, made unit length; none
// when empty or when the sum's norm is zero or not finite.
std::optional<std::vector<float>> normalized_sum(const Vectors& vectors);

// --- Speaker clustering -------------------------------------------------------

using Cluster = std::vector<std::size_t>;  // item indices in merge order

// A speaker index 0..count-1 per embedding, numbered by first window.
struct SpeakerIndices {
  std::vector<std::size_t> index;
  std::size_t count = 0;
};

// Reads ORVIX_DIARIZE_EXACT_MAX (with two or more embeddings) and
// ORVIX_DIARIZE_MIN_SHARE (after the clustering).
SpeakerIndices cluster(const Vectors& embeddings, double threshold, std::size_t speaker_cap);

// Above `exact_max` items, clusters chunks first and then the chunk clusters.
std::vector<Cluster> cluster_chunked(const Vectors& items, const std::vector<std::uint64_t>& weights,
                                     std::size_t speaker_cap, std::size_t exact_max, double threshold);

// Start of each chunk of `items` items: chunks of min(max(exact_max, 2), 1000).
std::vector<std::size_t> chunk_starts(std::size_t items, std::size_t exact_max);

// Weighted average linkage on dot products: merges the most similar pair
// until the best distance is above `threshold` with at most `cap` clusters
// left, or, when `forced`, until `target` clusters are left.
std::vector<Cluster> agglomerate(const Vectors& items, const std::vector<std::uint64_t>& weights, std::size_t cap,
                                 bool forced, std::size_t target, double threshold);

// The dot product over the shorter vector, summed in 32-bit floats in order.
float dot(std::span<const float> a, std::span<const float> b);

// --- Frame labels and speaker turns -------------------------------------------

// Which speakers speak in each frame: `flags[t * speakers + k]`.
struct FrameFlags {
  std::size_t frames = 0;
  std::size_t speakers = 0;
  std::vector<std::uint8_t> flags;
  bool at(std::size_t t, std::size_t k) const { return flags[t * speakers + k] != 0; }
};

FrameFlags frame_labels(const FrameGrid& grid, const std::vector<Window>& windows, const Vectors& embeddings,
                        const std::vector<std::size_t>& speaker_of, std::size_t speakers);

struct SpeakerTurn {
  double start = 0;
  double end = 0;
  std::size_t speaker = 0;
  bool operator==(const SpeakerTurn&) const = default;
};

// Runs of flagged frames per speaker, sorted, merged across gaps of at most
// 0.25 s, and without turns shorter than 0.15 s.
std::vector<SpeakerTurn> turns_from_frames(const FrameFlags& flags, double step);

// Labels, display labels and voices of the speakers from the frame flags.
struct Labelling {
  std::vector<std::string> labels;
  std::vector<std::string> speaker_labels;
  std::vector<SpeakerVoice> speakers;
};

Labelling label_segments(const FrameGrid& grid, const std::vector<Window>& windows, const Vectors& embeddings,
                         const std::vector<std::size_t>& speaker_of, std::size_t speakers,
                         const std::vector<Segment>& segments);

}  // namespace orvix::diarize_ort
