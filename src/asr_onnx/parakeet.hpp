// The English transducer with token-and-duration prediction: an encoder over the
// whole window, then a greedy loop of joiner steps, each predicting a token (or
// blank) and how many 80 ms encoder frames to advance.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "asr_onnx/runtime.hpp"

namespace orvix::asr_onnx::models {

inline constexpr std::size_t kParakeetDecoderWidth = 640;
inline constexpr std::size_t kParakeetStateSize = 2 * kParakeetDecoderWidth;

struct Parakeet {
  runtime::Session encoder;
  runtime::Session decoder;
  runtime::Session joiner;
  std::string folder;
  std::map<std::int64_t, std::string> tokens;
  std::int64_t blank = 0;  // the last id of the table

  // folder/"tokens.txt", then the encoder, decoder and joiner ("*.int8.onnx").
  static Parakeet load(const std::string& folder, unsigned threads);
};

struct DecoderStep {
  std::vector<float> output;  // 640 values
  std::vector<float> state1;  // [2, 1, 640]
  std::vector<float> state2;
};

DecoderStep parakeet_decoder_step(Parakeet& model, std::int64_t token, const std::vector<float>& state1,
                                  const std::vector<float>& state2);

struct TimedWord {
  std::int64_t start_ms = 0;
  std::string text;

  bool operator==(const TimedWord&) const = default;
};

// (encoder frame, token id) per emitted token.
using Hypothesis = std::vector<std::pair<std::int64_t, std::int64_t>>;

std::vector<TimedWord> parakeet_run(Parakeet& model, std::span<const float> samples);

std::vector<TimedWord> parakeet_words(const Hypothesis& hypothesis, const std::map<std::int64_t, std::string>& tokens);

}  // namespace orvix::asr_onnx::models
