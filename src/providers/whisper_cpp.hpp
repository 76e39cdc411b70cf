// The whisper.cpp command-line speech recogniser: finding its program and
// model, the GPU switches, one run of the tool, and the guards around a run
// (no start on silence, levelled audio, the repeat and lost-timing repairs).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/asr_transcript.hpp"

namespace orvix::providers::whisper_cpp {

// ---- set-up and GPU switches ---------------------------------------------------

// The program: the CUDA build in the GPU runtime's "whisper" folder when the
// GPU may be used (not forced off, not the lite tier, an NVIDIA GPU present);
// else ORVIX_WHISPER_BIN ("ORVIX_WHISPER_BIN not found: {}" when it names no
// file); else "whisper-cli", "whisper" or a "main" under a path naming
// whisper on the search path.
std::string find_bin();

// The model: ORVIX_WHISPER_MODEL, else the first complete file under
// "models/whisper" in the tier's order of the large turbo models, then
// "ggml-small.bin", "ggml-base.bin" and "ggml-tiny.bin".
std::string find_model(const std::string& data_dir);

// The model names in the order `find_model` tries them for a tier.
std::vector<std::string_view> model_order(std::string_view tier);

// ORVIX_WHISPER_GPU trimmed is "false", "off" (any case) or "0".
bool gpu_forced_off();

// Whether whisper runs on the GPU: the setting when it has a value, else the
// detection of a CUDA build (beside it, in its bytes, or in "ldd" output) on
// a machine with an NVIDIA GPU, remembered per executable. Metal counts only
// in a build for macOS.
bool gpu_usable();

// ORVIX_WHISPER_NGL (at most 999; set but blank: none), else the default when
// the GPU is usable, else none.
std::optional<std::uint32_t> gpu_layers();

// ORVIX_WHISPER_NGL_DEFAULT kept within 1 ... 99, else 99.
std::uint32_t default_gpu_layers();

// {"asrComputeUnit", "whisperBackendDetail", "whisperCudaBundled",
//  "whisperDriverReady", "whisperGpuEnabled", "whisperGpuLayers"}.
nlohmann::json gpu_status();

// Start-up: switches the GPU on in the settings override map when a CUDA
// build and an NVIDIA GPU are there and the user has not decided.
void autodetect_gpu();

// Whether this build is for macOS, where Metal builds of whisper.cpp exist.
bool metal_platform();

// Forgets the remembered GPU decision and the NVIDIA answer; for tests only.
void reset_gpu_memo_for_tests();

// ---- one run of the tool -------------------------------------------------------

struct RunArgs {
  std::string model;
  std::string wav;
  std::string out_prefix;
  std::string language;
  std::string threads;
  bool gpu = false;
  bool with_previous_text = true;
};

// The argument list of one run:
// -m MODEL -f WAV -oj -of PREFIX -l LANG -t THREADS [-mc 0] [--no-gpu | -dev D [-ngl N]].
std::vector<std::string> cli_args(const RunArgs& run);

// The value after "-l": the job's language when it has one, else
// ORVIX_WHISPER_LANG trimmed, else "auto"; made a code whisper.cpp takes.
std::string run_language();
// A language as whisper.cpp takes it: the lower-cased primary subtag
// ("en-US" -> "en"), "english" -> "en", "chinese" -> "zh".
std::string whisper_language(std::string_view language);

// The value after "-t": ORVIX_WHISPER_THREADS trimmed, else min(cores, 16),
// else "4" when the count is unknown (0).
std::string run_threads(unsigned cores);

// The output prefix: the WAV path with its extension replaced by "whisper_out".
std::string out_prefix(const std::string& wav_path);

// A segment bound in milliseconds: element."offsets".<offsets_key> in
// milliseconds, else element.<seconds_key> in seconds; 0 when unreadable.
std::int64_t segment_time_ms(const nlohmann::json& element, std::string_view seconds_key,
                             std::string_view offsets_key);

// "[hh:]mm:]ss.fff" as milliseconds (rounded half away from zero).
std::optional<std::int64_t> parse_clock_ms(std::string_view text);

// A progress line "[a --> b]  text" as a timed piece of text.
std::optional<AsrSegment> parse_progress_line(std::string_view line);

// The transcript in whisper.cpp's JSON output; none when it holds no text.
AsrResult parse_output(const nlohmann::json& output);

// One run over a 16 kHz WAV file: none when whisper produced no text at all.
AsrResult run_cli(const std::string& data_dir, const std::string& wav_path, const std::string& model_path, bool gpu,
                  bool with_previous_text);

// ---- transcription with guards -------------------------------------------------

// The whisper.cpp route of the router. `primary`: whisper.cpp is the file's
// first choice (it may then give up on a GPU run that lost its timing, so the
// on-device route can take over).
AsrResult transcribe_file(const std::string& data_dir, const std::string& wav_path, bool primary);

// One run with previous-text conditioning, run again without it when the
// text repeats itself; the second wins only when it clearly repeats less.
AsrResult run_with_repeat_guard(const std::string& data_dir, const std::string& wav_path,
                                const std::string& model_path, bool gpu);

// The longest stretch of tokens that repeats a phrase of 1 to 40 tokens at
// least five times and spans at least 24 tokens; 0 for none.
std::uint64_t repeat_score(std::string_view text);

// A few long, mostly unpunctuated segments: output whose timing was lost.
bool output_degenerate(const std::vector<AsrSegment>& segments);

}  // namespace orvix::providers::whisper_cpp
