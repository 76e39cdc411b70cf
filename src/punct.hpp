// Punctuation restoration of transcripts with a punctuation model for Chinese
// and English: in process through ONNX Runtime, else through a Python sidecar.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asr_onnx/runtime.hpp"
#include "tasks/records.hpp"

namespace orvix::punct {

// The punctuation model folder: ORVIX_PUNCT_MODEL_DIR, else
// "models/punct/ct-transformer-zh-en" in the data directory; only when its
// "model.onnx" is complete and its "tokens.json" is there, and none while
// ORVIX_PUNCT is off.
std::optional<std::string> punct_model_dir(const std::string& data_dir);

// The trimmed text has at least 4 characters and no punctuation mark yet.
bool needs_punct(std::string_view text);

// Restores punctuation in the texts of the rows that need it, in place, and
// gives "ct-transformer-zh-en" when a model produced the results; none when
// punctuation is off, no model folder is usable, no row needs it, or both the
// in-process model and the sidecar failed (the rows are then unchanged).
// Never fails.
std::optional<std::string> punctuate(const std::string& data_dir, std::vector<tasks::SegmentWrite>& rows);

// A loaded punctuation model.
struct Model {
  std::string folder;
  asr_onnx::runtime::Session session;
  std::vector<std::string> labels;  // by class number; "_" is no mark
  std::map<std::string, std::int32_t> vocab;
  std::int32_t unk_id = 0;
  std::int32_t number_id = 0;
};

// The texts punctuated in process (same length and order): the model of
// `folder` is loaded, or reused while the folder stays the same, under the
// model budget.
std::vector<std::string> punctuate_texts(const std::string& folder, const std::vector<std::string>& texts);

// One text through the model. A text holding characters the model's tokens
// cannot carry (letters with accents, kana, Hangul, symbols) comes back
// unchanged, since restoring it would drop them.
std::string restore_text(Model& model, std::string_view text);

// Drops the loaded model; the model budget's evict action.
void unload_model();

// How long the sidecar may run before it is killed (120 s); tests shorten it.
void set_sidecar_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace orvix::punct
