/*
 * Reads the feature settings a model carries in its metadata and interprets the scores it puts
 * out. LfrCmvn::from_metadata parses and checks the window and the normalisation lists up front,
 * so that features can pass samples straight through fbank and lfr_cmvn. On the output side,
 * logit_rows checks a tensor's shape and size and returns a view of it, while argmax_rows and
 * softmax_terms work on plain spans of scores.
 */
#include "asr_onnx/models.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "error.hpp"
#include "util.hpp"

namespace orvix::asr_onnx::models {
namespace {

std::string metadata_value(const runtime::Session& session, const std::string& key) {
  auto value = session.metadata(key);
  if (!value) throw Error(fmt::format("model metadata missing {}", key));
  return *value;
}

std::size_t unsigned_value(const std::string& key, std::string_view text) {
  // from_chars takes no plus, hence the removal, and refuses a minus for an unsigned type. A lone
  // "+" is reported as an empty string, and "7.0" as an invalid digit.
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  std::string_view problem;
  if (digits.empty()) {
    problem = "cannot parse integer from empty string";
  } else if (ec == std::errc::result_out_of_range) {
    problem = "number too large to fit in target type";
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    problem = "invalid digit found in string";
  }
  if (!problem.empty()) throw Error(std::string(problem)).context(fmt::format("model metadata {}", key));
  return value;
}

// Pieces that are not wholly a number are left out without an error: "1, x, 2" gives two values.
// from_metadata notices a list that comes out too short by its count.
std::vector<float> float_list(std::string_view text) {
  std::vector<float> values;
  while (true) {
    auto comma = text.find(',');
    std::string_view piece = util::trim(text.substr(0, comma));
    float value = 0.0f;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) values.push_back(value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return values;
}

}  // namespace

LfrCmvn LfrCmvn::from_metadata(const runtime::Session& session, const std::string& model) {
  LfrCmvn lfr;
  lfr.window_size = unsigned_value("lfr_window_size", metadata_value(session, "lfr_window_size"));
  lfr.window_shift = unsigned_value("lfr_window_shift", metadata_value(session, "lfr_window_shift"));
  lfr.neg_mean = float_list(metadata_value(session, "neg_mean"));
  lfr.inv_stddev = float_list(metadata_value(session, "inv_stddev"));
  if (lfr.window_shift == 0) throw Error(fmt::format("model {}: lfr_window_shift is 0", model));
  const std::size_t needed = frontend::kFbankBins * lfr.window_size;
  // The division test catches a window size whose product with 80 would wrap around and look
  // small. A window of 7 needs 560 values in each list.
  if (lfr.window_size > std::numeric_limits<std::size_t>::max() / frontend::kFbankBins || lfr.neg_mean.size() < needed ||
      lfr.inv_stddev.size() < needed) {
    throw Error(fmt::format("model {}: neg_mean holds {} values and inv_stddev {}, {} needed for lfr_window_size {}",
                            model, lfr.neg_mean.size(), lfr.inv_stddev.size(), needed, lfr.window_size));
  }
  return lfr;
}

frontend::Frames LfrCmvn::features(std::span<const float> samples) const {
  return frontend::lfr_cmvn(frontend::fbank(samples), window_size, window_shift, neg_mean, inv_stddev);
}

std::vector<float> softmax_terms(std::span<const std::int64_t> ids, std::span<const float> logits, float maximum) {
  std::vector<float> terms;
  terms.reserve(ids.size());
  // With maximum as the largest logit no term exceeds 1, so exp cannot overflow: logits 2 and 5
  // give about 0.05 and 1. The terms are not divided by their sum. Every id must be a valid index
  // into logits, as it is used unchecked.
  for (auto id : ids) terms.push_back(std::exp(logits[static_cast<std::size_t>(id)] - maximum));
  return terms;
}

std::vector<std::int64_t> argmax_rows(std::span<const float> logits, std::size_t width) {
  std::vector<std::int64_t> best;
  if (width == 0) return best;
  // An incomplete last row is ignored: 10 values at width 4 give two results.
  for (std::size_t start = 0; start + width <= logits.size(); start += width) {
    auto row = logits.subspan(start, width);
    std::size_t top = 0;
    for (std::size_t k = 1; k < width; ++k) {
      // The strict comparison lets the lowest index win a tie.
      if (row[k] > row[top]) top = k;
    }
    best.push_back(static_cast<std::int64_t>(top));
  }
  return best;
}

LogitRows logit_rows(const runtime::Tensor& output, const std::string& output_name, const std::string& model) {
  if (output.shape.size() < 3) {
    throw Error(fmt::format("model {}: output {} has {} dimensions, 3 expected", model, output_name, output.shape.size()));
  }
  // A negative dimension counts as 0 instead of turning into a huge unsigned size.
  auto dim = [](std::int64_t d) { return static_cast<std::size_t>(std::max<std::int64_t>(d, 0)); };
  LogitRows rows{dim(output.shape[1]), dim(output.shape[2]), {}};
  // The return type is spelled out because a lambda would otherwise return a copy of the vector,
  // and the span below needs storage that outlives this call. The result is thus valid only as
  // long as output is.
  const auto& values = with_context(fmt::format("model {}", model), [&]() -> const std::vector<float>& {
    return runtime::floats_at_least(output, output_name, rows.rows * rows.width);
  });
  rows.values = std::span<const float>(values.data(), rows.rows * rows.width);
  // Such rows would vanish in argmax_rows, which returns nothing for width 0. An output with no
  // rows at all is accepted and gives an empty view.
  if (rows.rows > 0 && rows.width == 0) {
    throw Error(fmt::format("model {}: output {} has {} rows of no values", model, output_name, rows.rows));
  }
  return rows;
}

}  // namespace orvix::asr_onnx::models
