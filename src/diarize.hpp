// Speaker diarization.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvix::diarize {

// "spk-2" gives "Speaker 2"; any other id gives "Speaker <id>".
std::string speaker_display_label(std::string_view speaker_id);

// `path` itself when it is a regular file; in a folder, the first of `names`
// that is a regular file there; none otherwise.
std::optional<std::string> resolve_model_file(const std::string& path, const std::vector<std::string_view>& names);

// The data directory (trimmed, when not blank), then ORVIX_DATA_DIR (trimmed)
// unless it names the same folder.
std::vector<std::string> model_search_roots(std::string_view data_dir);

// The speaker-segmentation model: ORVIX_DIARIZE_ONNX alone when set, else
// "models/diarize/pyannote-pack" then "models/diarize" under each root.
std::optional<std::string> segmentation_model_path(std::string_view data_dir);

// The speaker-embedding model: ORVIX_DIARIZE_EMBED_ONNX alone when set, else
// "models/diarize/wespeaker" then "models/diarize" under each root.
std::optional<std::string> embedding_model_path(std::string_view data_dir);

// A speaker turn: start and end in milliseconds.
using Turn = std::pair<std::int64_t, std::int64_t>;

// Who spoke each turn.
struct Diarization {
  std::vector<std::string> speaker_ids;  // one per turn, in turn order
  std::optional<std::string> method;     // how they were found ("diarize-disabled", ...)
  std::optional<std::vector<std::optional<std::string>>> labels;  // a display name per turn
};

// Gives every turn a speaker; never fails. No diarizer is part of this build
// yet: every turn is "spk-1", found by "diarize-disabled".
Diarization diarize_asset(const std::vector<Turn>& turns, const std::optional<std::string>& audio_path,
                          const std::string& data_dir);

}  // namespace orvix::diarize
