// Speaker diarization.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

}  // namespace orvix::diarize
