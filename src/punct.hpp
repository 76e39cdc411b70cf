// Punctuation restoration of transcripts.
#pragma once

#include <optional>
#include <string>

namespace orvix::punct {

// The punctuation model folder: ORVIX_PUNCT_MODEL_DIR, else
// "models/punct/ct-transformer-zh-en" in the data directory; only when its
// "model.onnx" is complete and its "tokens.json" is there, and none while
// ORVIX_PUNCT is off.
std::optional<std::string> punct_model_dir(const std::string& data_dir);

}  // namespace orvix::punct
