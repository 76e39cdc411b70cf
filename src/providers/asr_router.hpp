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

// The SenseVoice command-line route is not part of this build: never ready.
EngineSetup sensevoice_setup(const std::string& data_dir);

// The recogniser a recording goes to.
enum class Route { WhisperCpp, SenseVoice, Onnx };
// "WhisperCpp", "SenseVoice" or "Onnx".
std::string_view route_name(Route route);

// The route a WAV file would take. `ORVIX_ASR_ROUTE` (ASCII-lower-cased)
// names one ("en", "whisper", "whisper.cpp"; "zh", "sensevoice",
// "sensevoice-small"; "onnx"); unset, empty or "auto" takes the on-device
// route when the SenseVoice model and ONNX Runtime are there, else the file
// name decides: SenseVoice for names holding "sensevoice", "_zh", "chinese"
// or "中文", whisper.cpp for the rest. Any other value is logged and treated
// as the file-name rule. Never fails.
//
// No GPU build of whisper.cpp is set up yet, so the automatic choice never
// moves an English recording from the on-device route to whisper.cpp.
Route choose_route(const std::string& data_dir, const std::string& wav_path, bool chunk);

// Transcribes one 16 kHz mono WAV file: none ("no transcript") when speech
// recognition is switched off (`ORVIX_ASR`) or nothing was heard. `chunk`
// marks a short live piece.
//
// Two routes are built. ORVIX_ASR_ROUTE "en", "whisper" or "whisper.cpp" (any
// case) sends the file to whisper.cpp; when that fails and the on-device
// recognisers can run, they transcribe it instead. With `chunk`,
// ORVIX_ASR_ROUTE unset, empty, "auto" or "onnx", the SenseVoice model
// installed and ONNX Runtime found, the on-device recognisers answer. Every
// other case fails with "speech recognition is not available yet".
AsrResult transcribe(const std::string& data_dir, const std::string& wav_path, bool chunk);

}  // namespace orvix::providers::asr_router
