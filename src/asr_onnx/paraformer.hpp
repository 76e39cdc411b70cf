// The non-autoregressive Chinese recogniser (it also writes the English words of
// Chinese speech): one run gives the token count and a row of scores per token.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "asr_onnx/models.hpp"
#include "asr_onnx/runtime.hpp"

namespace orvix::asr_onnx::models {

struct Paraformer {
  runtime::Session session;
  std::string path;
  LfrCmvn lfr;
  std::map<std::int64_t, std::string> tokens;

  // folder/"model.int8.onnx" and folder/"tokens.txt".
  static Paraformer load(const std::string& folder, unsigned threads);
};

// The words of one run over the samples.
std::vector<std::string> paraformer_run(Paraformer& model, std::span<const float> samples);

// Joins "@@" pieces into words, drops the special tokens, and puts one blank after
// each word of ASCII letters and apostrophes.
std::vector<std::string> paraformer_words(const std::vector<std::string>& texts);

// The words concatenated and trimmed.
std::string paraformer_text(Paraformer& model, std::span<const float> samples);

}  // namespace orvix::asr_onnx::models
