// Choosing a speech recogniser for a recording and running it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvix {

// A recognised line: start and end in milliseconds and its text.
struct AsrSegment {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
};

}  // namespace orvix

namespace orvix::providers::asr_router {

// Whether the whisper.cpp route can run: its program and model (each none
// when not found) and ready when both are found and ORVIX_ASR is not off.
struct WhisperSetup {
  std::optional<std::string> bin;
  std::optional<std::string> model;
  bool ready = false;
};
WhisperSetup whisper_setup(const std::string& data_dir);

// The same for the SenseVoice command-line route: its program and model folder.
struct SenseVoiceSetup {
  std::optional<std::string> bin;
  std::optional<std::string> model_dir;
  bool ready = false;
};
// The SenseVoice command-line route is not part of this build: never ready.
SenseVoiceSetup sensevoice_setup(const std::string& data_dir);

// Transcribes one 16 kHz WAV file; none when speech recognition is switched
// off (`ORVIX_ASR`). `chunk` marks a short live piece, which goes to the
// on-device recogniser whenever one is installed.
//
// No recogniser is part of this build yet: with recognition on, this fails
// with "speech recognition is not available yet".
std::optional<std::vector<AsrSegment>> transcribe(const std::string& data_dir, const std::string& wav_path,
                                                  bool chunk);

// A recording's transcript: the full text, its timed pieces (possibly none)
// and the engine that produced it.
struct Transcript {
  std::string text;
  std::vector<AsrSegment> segments;
  std::string engine;
};

// Transcribes an asset's 16 kHz mono WAV file; none when recognition is
// switched off or the engine heard nothing. Fails as `transcribe` does until a
// recogniser is part of this build.
std::optional<Transcript> transcribe(const std::string& data_dir, const std::string& wav_path);

}  // namespace orvix::providers::asr_router
