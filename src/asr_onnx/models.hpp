// What the on-device recognisers share: the low-frame-rate front-end parameters read
// from a model's metadata, and the arithmetic over rows of logits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "asr_onnx/frontend.hpp"
#include "asr_onnx/runtime.hpp"

namespace orvix::asr_onnx::models {

// Frames stacked per row (m), frames advanced per row (n), and the normalisation
// added to and multiplied into each stacked value.
struct LfrCmvn {
  std::vector<float> neg_mean;
  std::vector<float> inv_stddev;
  std::size_t window_size = 0;
  std::size_t window_shift = 0;

  // Reads "lfr_window_size", "lfr_window_shift", "neg_mean" and "inv_stddev"; an
  // absent key is "model metadata missing {key}". A model whose shift is 0 or whose
  // lists are shorter than 80 * m is refused, naming `model` (its path).
  static LfrCmvn from_metadata(const runtime::Session& session, const std::string& model = "model");

  // The stacked, normalised filterbank frames of the samples.
  frontend::Frames features(std::span<const float> samples) const;
};

// exp(logits[id] - maximum) for each id.
std::vector<float> softmax_terms(std::span<const std::int64_t> ids, std::span<const float> logits, float maximum);

// The index of the largest value of each row of `width` values; the lowest index
// wins a tie.
std::vector<std::int64_t> argmax_rows(std::span<const float> logits, std::size_t width);

// The values of a [1, rows, width] output of `model`: throws when the output is not
// 32-bit floats, has fewer than three dimensions, or holds fewer values than its
// shape announces.
struct LogitRows {
  std::size_t rows = 0;
  std::size_t width = 0;
  std::span<const float> values;
};
LogitRows logit_rows(const runtime::Tensor& output, const std::string& output_name, const std::string& model);

}  // namespace orvix::asr_onnx::models
