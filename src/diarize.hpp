// Speaker diarization: who speaks each transcript segment of a recording.
//
// The driver walks a chain of back ends, each handing over to the next when it
// is missing, switched off, slow or failing: the demo mode of the sidecar
// script, in-process diarization over two ONNX models, a Python sidecar script
// with a time-out, and last the pause-gap rule, which starts a new speaker at
// every long pause. It never fails its caller and writes nothing itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvix::diarize {

// A transcript segment's span: start and end in milliseconds.
using Turn = std::pair<std::int64_t, std::int64_t>;

// The driver's result; every list is parallel to the input segments.
struct DiarizeResult {
  std::vector<std::string> labels;                          // one speaker id per segment
  std::optional<std::string> engine;                        // how the ids were made
  std::optional<std::vector<std::string>> speaker_labels;  // one display label per segment
};

// Gives every segment a speaker; blocking, never fails.
DiarizeResult diarize_asset(const std::vector<Turn>& turns, const std::optional<std::string>& audio_path,
                            const std::optional<std::string>& data_dir);

// The back-end route; none when no back end produced speakers. Called with at
// least one segment.
std::optional<DiarizeResult> run_diarization(const std::vector<Turn>& turns,
                                             const std::optional<std::string>& audio_path,
                                             const std::optional<std::string>& data_dir);

// The cheap rule: the speaker moves on (through at most ORVIX_DIARIZE_MAX_SPEAKERS
// ids) at every pause of at least ORVIX_DIARIZE_GAP_MS.
std::vector<std::string> pause_gap_speakers(const std::vector<Turn>& turns);

// `db::speaker_display_label` of each id.
std::vector<std::string> display_labels(const std::vector<std::string>& ids);
std::vector<std::string> single_speaker_labels(const std::vector<Turn>& turns);

// The display labels a back end sent when there is one per id, else labels
// made from the ids (with a warning when the count was wrong).
std::vector<std::string> repair_sidecar_labels(const std::vector<std::string>& ids, std::size_t count,
                                               const std::optional<std::vector<std::string>>& labels);

// --- The sidecar script -----------------------------------------------------

// A sidecar's reply; every key is optional.
struct DiarizePayload {
  std::vector<std::string> speakers;
  std::optional<std::string> skipped;
  std::optional<std::string> pending;
  std::optional<bool> model_loaded;
  std::optional<std::string> engine;
  std::optional<std::vector<std::string>> speaker_labels;
};

struct SidecarOutcome {
  enum class Kind { failed, timed_out, reply };
  Kind kind = Kind::failed;
  DiarizePayload reply;  // with `reply` only
};

// Settings copied into the script's environment, in this order, when not empty.
inline constexpr std::string_view kSidecarPassthroughSettings[] = {
    "ORVIX_DIARIZE_DECODE",       "ORVIX_DIARIZE_HASH_EMBED",    "ORVIX_DIARIZE_HASH_FALLBACK",
    "ORVIX_DIARIZE_CLUSTER",      "ORVIX_DIARIZE_FORCE_ENERGY",  "ORVIX_DIARIZE_SPECTRAL_AUTO_K",
    "ORVIX_DIARIZE_TENSOR",       "ORVIX_DIARIZE_SYNTH_TENSOR",  "ORVIX_DIARIZE_LOGIT_TEMP",
    "ORVIX_DIARIZE_PROB_THR",     "ORVIX_DIARIZE_MAX_SPEAKERS",  "ORVIX_DIARIZE_SILENCE_CLASS",
    "ORVIX_DIARIZE_FRAME_HOP_MS", "ORVIX_DIARIZE_COSINE_THR",    "ORVIX_DIARIZE_DEMO",
    "ORVIX_DIARIZE_GAP_MS",
};
inline constexpr std::uint64_t kModelBudgetDiarizeMb = 900;

// ORVIX_DIARIZE_BIN holds (valid UTF-8) text that does not end in
// "diarize_onnx.py": the user chose another script, so neither the in-process
// step nor "diarize_pipeline.py" runs. An empty value counts as such a choice.
bool user_named_script();

// ORVIX_DIARIZE_BIN when it names a regular file, else the "diarize_onnx.py"
// of the tool search; throws "diarize_onnx.py not found".
std::string sidecar_script();
// "diarize_pipeline.py" when both models are there and nothing rules it out,
// else `sidecar_script`.
std::string choose_sidecar_script(const std::optional<std::string>& data_dir);

// ORVIX_DIARIZE_TIMEOUT_MS, 120000 by default, within 500..600000.
std::chrono::milliseconds sidecar_timeout();

// One strict reply: a single JSON object, no duplicate keys, typed fields.
std::optional<DiarizePayload> parse_sidecar_reply(std::string_view text);

// Runs the script once with the request on its standard input; never throws.
SidecarOutcome run_sidecar(const std::string& script, const std::vector<Turn>& turns,
                           const std::optional<std::string>& audio_path, const std::optional<std::string>& data_dir,
                           const std::optional<std::string>& segmentation_model);

// --- Model locations --------------------------------------------------------

// `path` itself when it is a regular file; in a folder, the first of `names`
// that is a regular file there; none otherwise.
std::optional<std::string> resolve_model_file(const std::string& path, const std::vector<std::string_view>& names);

// The data directory (trimmed, when not blank), then ORVIX_DATA_DIR (trimmed)
// unless it names the same folder.
std::vector<std::string> model_search_roots(const std::optional<std::string>& data_dir);

// The speaker-segmentation model: ORVIX_DIARIZE_ONNX alone when set, else
// "models/diarize/pyannote-pack" then "models/diarize" under each root.
std::optional<std::string> segmentation_model_path(const std::optional<std::string>& data_dir);

// The speaker-embedding model: ORVIX_DIARIZE_EMBED_ONNX alone when set, else
// "models/diarize/wespeaker" then "models/diarize" under each root.
std::optional<std::string> embedding_model_path(const std::optional<std::string>& data_dir);

// A second, narrower search for a complete speaker model: the untrimmed
// ORVIX_DIARIZE_EMBED_ONNX, then the CAM++ and WeSpeaker files of the data
// directory's "models/diarize".
std::optional<std::string> speaker_model_fallback(const std::optional<std::string>& data_dir);

// The demo mode is on, or one of the two models is found.
bool diarization_available(const std::optional<std::string>& data_dir);

}  // namespace orvix::diarize
