// Voice activity detection: the stretches of speech in a WAV file. Three
// detectors form a chain: the Silero model in process, the same model in the
// "vad_silero.py" sidecar, and an energy detector that needs no model. The last
// file's answer is kept, since several pipeline stages ask for it in turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/call.hpp"

namespace orvix::vad {

// Milliseconds from the start of the file.
struct SpeechSegment {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const SpeechSegment&) const = default;
};

// The regions of a file. no_speech is the neural verdict that the file is
// silent: Silero ran clean and found nothing, and the sidecar found nothing
// either; the segments are then the energy detector's.
struct VoiceActivity {
  std::vector<SpeechSegment> segments;
  bool no_speech = false;
};

// The sidecar's answer: a bare array of segments, or an object holding them
// under "segments".
struct SileroOut {
  std::vector<SpeechSegment> segments;
  bool wrapped = false;
};

// The main entry, memoised for one file by path, size and modification time.
// Fails only when the energy detector cannot read the file either.
VoiceActivity speech_segments(const std::string& path);

// The in-process detector: whole-buffer gain, 16 kHz, a first pass, then a
// levelled rescan of every gap of at least 500 ms.
std::vector<SpeechSegment> detect_silero(const std::string& path);

// One speech probability per 512-sample window of 16 kHz mono samples.
std::vector<float> silero_probs(std::span<const float> samples);

// Hysteresis over 32 ms frames (0.5 to open, below 0.35 for 100 ms to close),
// stretches shorter than `min_speech_ms` dropped, 30 ms padding within the
// duration (n x 32 ms when the duration is not positive).
std::vector<SpeechSegment> probs_to_segments(std::span<const float> probs, double duration_ms, double min_speech_ms);

// `n_out` samples by linear interpolation between the first and last sample.
std::vector<float> resample_linear(std::span<const float> samples, std::size_t n_out);

// 30 ms frames at or above max(0.15 x loudest, 0.002) RMS. Strict: nothing when
// the loudest frame is below 0.01. Lenient: the whole file when nothing is found.
std::vector<SpeechSegment> detect_energy(const std::string& path, bool lenient);

// ORVIX_VAD_MODEL when it names a file, else "models/vad/silero_vad.onnx" under
// ORVIX_DATA_DIR when it exists.
std::optional<std::string> silero_model_path();

// ORVIX_VAD_SILERO_SCRIPT when it names a file, else the tool search; otherwise
// the error "vad_silero.py not found".
std::string silero_script();

// The sidecar's standard output; only JSON white space may follow the value.
SileroOut parse_silero_json(std::string_view bytes);

// Short voice-sample clips: Silero when it can run, else the strict energy
// detector.
std::vector<SpeechSegment> detect_for_sample(const std::string& path);

// "vad.detect": {"path"} -> {"computeMs", "engine": "silero-vad-ort",
// "segments": [{"endMs", "startMs"}]}, straight from `detect_silero`.
nlohmann::json handle_detect(rpc::Call& call);

// Detectors started by `speech_segments` since the process began.
std::uint64_t detector_runs();

// The sidecar is killed when it runs longer than this (10 minutes); tests
// shorten it.
void set_sidecar_limit(std::chrono::milliseconds limit);

// ---- levelled audio --------------------------------------------------------------

// Raises, in place, every speech region of 16 kHz samples whose level (the
// 90th percentile of its 20 ms windows' mean squares) lies 15 dB or more below
// the level of the loudest quarter of the speech: by the difference, at most
// 30 dB, faded in and out over 20 ms. Whether any region was that quiet.
bool raise_quiet_regions(std::span<float> samples, const std::vector<SpeechSegment>& regions);

// A levelled copy of a 16 kHz mono WAV file for the recogniser, written beside
// it as "<stem>.level.wav" (16-bit mono PCM); none when nothing was raised,
// the file is not 16 kHz, or ORVIX_AUTO_GAIN is off.
std::optional<std::string> raise_regions(const std::string& path);

// 16-bit mono 16 kHz PCM with the 44-byte header; samples scaled by 32767.
std::string wav_16k_pcm16(std::span<const float> samples);

}  // namespace orvix::vad
