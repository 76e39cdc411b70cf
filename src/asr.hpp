// Speech recognition of whole files and of live dictation chunks.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "providers/asr_transcript.hpp"
#include "rpc/call.hpp"

namespace orvix::asr {

// Transcribes a media file: its sound track is extracted to a temporary 16 kHz
// WAV under "cache" (removed on every path) and sent through the speech
// router. {"computeMs", "engine", "segments": [{"endMs", "startMs", "text"}],
// "text"}; "engine" null and no segments when nothing was transcribed.
nlohmann::json transcribe_file(const std::string& data_dir, const std::string& media_path);

nlohmann::json handle_transcribe_file(rpc::Call& call);  // "asr.transcribeFile"

// Transcribes one inline WAV chunk through a file of its own under "cache"
// in the data directory, removed again whatever happens. {"text": ...}.
nlohmann::json transcribe_chunk(const std::string& data_dir, std::string_view base64);

// Joins recognised lines into one text: invented lines dropped, each line
// trimmed, one space between two lines only where a word (or a sentence
// mark) meets a word, so Chinese joins without spaces.
std::string join_chunk_text(const std::vector<providers::AsrSegment>& segments);

nlohmann::json handle_transcribe_chunk(rpc::Call& call);  // "asr.transcribeChunk"

}  // namespace orvix::asr
