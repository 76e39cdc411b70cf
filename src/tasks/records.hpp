// The plain records that carry one asset's analysis from the stage runner to
// the outcome persistence and on to the post stages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "camera/measures.hpp"

namespace orvix::tasks {

// One row for the `segments` table.
struct SegmentWrite {
  std::optional<std::string> text;           // none for voice-activity regions
  std::optional<std::string> speaker_id;     // "spk-1", "spk-2" ..., "spk-me"
  std::optional<std::string> speaker_label;  // display label of that speaker
  std::string_view kind;                     // "speech", "utterance" or "ocr"
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  bool operator==(const SegmentWrite&) const = default;
};

// Speech regions and transcript sentences: the rows that carry a speaker.
inline bool is_spoken_kind(std::string_view kind) { return kind == "speech" || kind == "utterance"; }

// One row for the `keyframes` table.
struct KeyframeWrite {
  std::string frame_path;  // invalid UTF-8 replaced by U+FFFD
  std::int64_t time_ms = 0;
  std::int32_t shot_index = 0;

  bool operator==(const KeyframeWrite&) const = default;
};

// Speech recognition's result as the stage runner uses it.
struct TranscriptResult {
  std::vector<SegmentWrite> segments;  // kind "utterance"
  std::string engine;                  // as the recogniser reports it
  std::string note;                    // appended to the task message; empty except for dual track
  std::optional<std::string> punctuation;  // label of a punctuation pass that already ran
  std::uint64_t chars = 0;
};

// The analysis cannot go on.
struct PipelineFailed {
  std::string task_id;
  std::string message;
  std::optional<std::string> asset_id;
};

// The camera statistics of a video's decode, handed from the keyframes stage
// to the camera facets of the post stage.
using FrameStatsList = std::vector<camera::FrameStat>;

// The stage runner finished; the persistence writes this.
struct PipelineDone {
  std::optional<std::int64_t> duration_ms;
  std::string task_id;
  std::string asset_id;
  std::string probe_json;    // the complete ffprobe output
  std::string probe_status;  // always "probed"
  std::vector<SegmentWrite> segments;    // replace the stored ones
  std::vector<KeyframeWrite> keyframes;  // replace the stored ones
  std::string status;  // "probed", "ocr_ready", "indexed", "vad_ready" or "transcribed"
  std::string message;
  std::vector<std::string_view> steps;  // for `task_graph_meta`
  std::optional<std::string> derived_audio_path;
  std::optional<FrameStatsList> frame_stats;
  bool ocr_in_post = false;
  bool diarize_in_post = false;
  bool keyframes_in_post = false;
};

// The stage runner's result: `PipelineOutcome::Failed` or `PipelineOutcome::Done`.
struct PipelineOutcome : std::variant<PipelineFailed, PipelineDone> {
  using Failed = PipelineFailed;
  using Done = PipelineDone;
  using variant::variant;

  bool is_failed() const { return std::holds_alternative<Failed>(*this); }
};

// The names that appear in `PipelineDone::steps`. A step is no asset status:
// a recognition failure records "asr_failed" and leaves the status "vad_ready".
namespace step {
inline constexpr std::string_view probe = "probe";
inline constexpr std::string_view keyframes = "keyframes";
inline constexpr std::string_view video_only = "video_only";
inline constexpr std::string_view extract_audio = "extract_audio";
inline constexpr std::string_view vad = "vad";
inline constexpr std::string_view asr_skipped = "asr_skipped";
inline constexpr std::string_view asr = "asr";
inline constexpr std::string_view asr_failed = "asr_failed";
inline constexpr std::string_view diarize = "diarize";
inline constexpr std::string_view align = "align";
inline constexpr std::string_view ocr = "ocr";
inline constexpr std::string_view done = "done";
}  // namespace step

}  // namespace orvix::tasks
