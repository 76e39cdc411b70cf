// Choosing a speech recogniser for a recording and running it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
