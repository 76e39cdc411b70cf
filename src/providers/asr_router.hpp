// Choosing a speech recogniser for a recording and running it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/asr_transcript.hpp"

namespace orvix::providers::asr_router {

// Whether a command-line speech engine can run: its program and model (each
// none when not found) and ready when both are found and ORVIX_ASR is not off.
struct EngineSetup {
  std::optional<std::string> executable;
  std::optional<std::string> model;
  bool ready = false;
};
EngineSetup whisper_setup(const std::string& data_dir);

// ---- the SenseVoice command-line route (sherpa-onnx) ---------------------------

// The sherpa-onnx tool: ORVIX_SENSEVOICE_BIN (an existing file), else
// "sherpa-onnx-offline", "sherpa-onnx" or "sensevoice" on the search path.
std::string find_sensevoice_bin();

// A SenseVoice model: its token list and its ONNX file, in one folder.
struct SenseVoiceModel {
  std::string tokens;
  std::string model;
};

// "tokens.txt" and "model.onnx" in `folder`, else the first ".onnx" file in
// listing order.
SenseVoiceModel sensevoice_model_files(const std::string& folder);

// ORVIX_SENSEVOICE_MODEL as a model folder or as a model file with
// "tokens.txt" beside it; else the first complete folder of
// "models/sensevoice" and "models/asr.sensevoice" in the data directory.
SenseVoiceModel find_sensevoice_model(const std::string& data_dir);

// The tool and model as found (not made canonical); ready when both are found
// and ORVIX_ASR is not off.
EngineSetup sensevoice_setup(const std::string& data_dir);

// One run of the tool over a WAV file: the lines it prints (blank ones and
// "Warning..." ones left out) joined by one blank, as one segment spanning the
// recording (its length from the WAV header, else 60 s); none when nothing is
// left.
AsrResult run_sensevoice_cli(const std::string& data_dir, const std::string& wav_path);

// ---- the route choice ---------------------------------------------------------

// The recogniser a recording goes to.
enum class Route { WhisperCpp, SenseVoice, Onnx };
// "WhisperCpp", "SenseVoice" or "Onnx".
std::string_view route_name(Route route);

// The on-device route can run: the SenseVoice model is installed and the ONNX
// Runtime library is found (nothing is loaded to tell).
bool onnx_available(const std::string& data_dir);

// The route a WAV file takes. `ORVIX_ASR_ROUTE` (ASCII-lower-cased) names one
// ("en", "whisper", "whisper.cpp"; "zh", "sensevoice", "sensevoice-small";
// "onnx"). Unset, empty or "auto" keeps the file on the on-device route when
// that can run, moving it to whisper.cpp only for English speech (the job's
// language, else a short probe) when whisper.cpp is ready on a GPU with room;
// without the on-device route, and for any other value (logged), the file
// name decides: SenseVoice for names holding "sensevoice", "_zh", "chinese"
// or "中文", whisper.cpp for the rest. Live chunks stay on the device. Never
// fails.
Route choose_route(const std::string& data_dir, const std::string& wav_path, bool chunk);

// ORVIX_ASR_FALLBACK_WHISPER unset, "1" or "true" (any case).
bool fallback_whisper_enabled();

// Transcribes one 16 kHz mono WAV file on its route: none ("no transcript")
// when speech recognition is switched off (`ORVIX_ASR`) or nothing was heard.
// `chunk` marks a short live piece. At most one other route takes over a
// failure: whisper.cpp for speech the on-device models do not speak and after
// a failed SenseVoice or on-device run (each only when whisper.cpp is ready
// and the fallback setting allows it), the on-device route after a failed
// whisper.cpp run.
AsrResult transcribe(const std::string& data_dir, const std::string& wav_path, bool chunk);

}  // namespace orvix::providers::asr_router
