// The multilingual CTC recogniser that also names the spoken language: one run per
// speech window, its first four output frames carrying tag tokens.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "asr_onnx/models.hpp"
#include "asr_onnx/runtime.hpp"

namespace orvix::asr_onnx::models {

struct SenseVoiceOut {
  std::string language;  // "zh", "en", ... or "nospeech"; empty when frame 0's token is unknown
  std::string text;
  std::vector<std::pair<std::string, float>> lang_scores;  // most probable first
  float prob = 1.0f;
};

using LanguageTokens = std::vector<std::pair<std::int64_t, std::string>>;

class SenseVoice {
 public:
  // folder/"model.int8.onnx" and folder/"tokens.txt".
  static SenseVoice load(const std::string& folder, unsigned threads);

  SenseVoiceOut run(std::span<const float> samples);

  // Softmax over the language tokens' logits of one frame, most probable first; equal
  // scores keep id order.
  static std::vector<std::pair<std::string, float>> lang_scores(const LanguageTokens& languages,
                                                                std::span<const float> logits);

  const LanguageTokens& language_tokens() const { return languages_; }
  std::int32_t lang_auto() const { return lang_auto_; }
  std::int32_t with_itn() const { return with_itn_; }

 private:
  SenseVoice(runtime::Session session, std::string path) : session_(std::move(session)), path_(std::move(path)) {}

  runtime::Session session_;
  std::string path_;
  LfrCmvn lfr_;
  LanguageTokens languages_;
  std::map<std::int64_t, std::string> tokens_;
  std::int32_t lang_auto_ = 0;
  std::int32_t with_itn_ = 14;
};

}  // namespace orvix::asr_onnx::models
