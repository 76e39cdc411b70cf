// Speech recognition of whole files.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "rpc/call.hpp"

namespace orvix::asr {

// Transcribes a media file: its sound track is extracted to a temporary 16 kHz
// WAV under "cache" (removed on every path) and sent through the speech
// router. {"computeMs", "engine", "segments": [{"endMs", "startMs", "text"}],
// "text"}; "engine" null and no segments when nothing was transcribed.
nlohmann::json transcribe_file(const std::string& data_dir, const std::string& media_path);

nlohmann::json handle_transcribe_file(rpc::Call& call);  // "asr.transcribeFile"

}  // namespace orvix::asr
