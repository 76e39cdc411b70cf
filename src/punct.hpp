// Punctuation restoration of transcripts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tasks/records.hpp"

namespace orvix::punct {

// The punctuation model folder: ORVIX_PUNCT_MODEL_DIR, else
// "models/punct/ct-transformer-zh-en" in the data directory; only when its
// "model.onnx" is complete and its "tokens.json" is there, and none while
// ORVIX_PUNCT is off.
std::optional<std::string> punct_model_dir(const std::string& data_dir);

// Restores punctuation in the rows' texts in place and names the pass that
// ran; never fails. No punctuation pass is part of this build yet: the texts
// stay as they are and no pass is named.
std::optional<std::string> punctuate(const std::string& data_dir, std::vector<tasks::SegmentWrite>& rows);

}  // namespace orvix::punct
