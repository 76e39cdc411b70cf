/*
 * Transcribes samples with a greedy transducer search and returns words with start times. The
 * encoder runs once over all frames; the loop then feeds one encoder frame and the latest decoder
 * output to the joiner, whose scores choose a token and a number of frames to advance. The decoder
 * runs once before the loop and again after each emitted token, and its two state vectors are
 * passed from step to step. The (frame, token) pairs collected this way are joined into timed
 * words at the end.
 */
#include "asr_onnx/parakeet.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "asr_onnx/common.hpp"
#include "asr_onnx/frontend.hpp"
#include "error.hpp"

namespace orvix::asr_onnx::models {
namespace {

constexpr std::array<std::int64_t, 5> kDurations = {0, 1, 2, 3, 4};
// Bounds the tokens emitted without moving on, so a joiner that keeps predicting duration 0 cannot
// hold the loop at one frame.
constexpr std::int64_t kMaxSymbolsPerFrame = 10;
constexpr std::int64_t kFrameMs = 80;
constexpr std::string_view kWordMark = "\u2581";

// Returns a copy, because the output tensors die when the decoder step that produced them returns.
// The count must match exactly: these vectors are fed back as inputs of a fixed shape.
std::vector<float> exact_floats(const runtime::Tensor& output, const std::string& what, std::size_t count,
                                const std::string& model) {
  const auto& values = with_context(fmt::format("model {}", model), [&]() -> const std::vector<float>& {
    return output.floats();
  });
  if (values.size() != count) {
    throw Error(fmt::format("model {}: {} holds {} values, {} expected", model, what, values.size(), count));
  }
  return values;
}

// The strict comparison keeps the lowest index on a tie, so {0.1, 0.7, 0.7} gives 1. An empty span
// gives 0, which the search reads as duration 0.
std::size_t first_max(std::span<const float> values) {
  std::size_t top = 0;
  for (std::size_t k = 1; k < values.size(); ++k) {
    if (values[k] > values[top]) top = k;
  }
  return top;
}

}  // namespace

Parakeet Parakeet::load(const std::string& folder, unsigned threads) {
  auto tokens = read_tokens(folder + "/tokens.txt");
  if (tokens.empty()) throw Error(fmt::format("{}/tokens.txt holds no tokens", folder));
  auto encoder = runtime::load_session(folder + "/encoder.int8.onnx", threads);
  auto decoder = runtime::load_session(folder + "/decoder.int8.onnx", threads);
  auto joiner = runtime::load_session(folder + "/joiner.int8.onnx", threads);
  // Ids are taken to run from 0 without gaps, so a table of 5 tokens has blank 4. The empty-table
  // check above keeps this from becoming -1.
  const auto blank = static_cast<std::int64_t>(tokens.size()) - 1;
  return Parakeet{std::move(encoder), std::move(decoder), std::move(joiner), folder, std::move(tokens), blank};
}

DecoderStep parakeet_decoder_step(Parakeet& model, std::int64_t token, const std::vector<float>& state1,
                                  const std::vector<float>& state2) {
  const std::vector<std::int64_t> state_shape = {2, 1, static_cast<std::int64_t>(kParakeetDecoderWidth)};
  std::vector<std::pair<std::string, runtime::Tensor>> inputs;
  inputs.emplace_back("targets", runtime::Tensor::i32({1, 1}, {static_cast<std::int32_t>(token)}));
  inputs.emplace_back("target_length", runtime::Tensor::i32({1}, {1}));
  inputs.emplace_back("states.1", runtime::Tensor::f32(state_shape, state1));
  inputs.emplace_back("onnx::Slice_3", runtime::Tensor::f32(state_shape, state2));
  // No names are given, so the outputs come in the order the model declares them. Indexes 0, 2 and
  // 3 are used below, hence the need for four.
  auto outputs = model.decoder.run(inputs);
  const std::string path = model.folder + "/decoder.int8.onnx";
  if (outputs.size() < 4) {
    throw Error(fmt::format("model {}: {} outputs, 4 expected", path, outputs.size()));
  }
  return DecoderStep{exact_floats(outputs[0], "decoder output", kParakeetDecoderWidth, path),
                     exact_floats(outputs[2], "decoder state 1", kParakeetStateSize, path),
                     exact_floats(outputs[3], "decoder state 2", kParakeetStateSize, path)};
}

std::vector<TimedWord> parakeet_run(Parakeet& model, std::span<const float> samples) {
  auto features = frontend::parakeet_features(samples);
  // Here the frames lie along the width and the feature bins along the rows, so the tensor is [1,
  // bins, frames].
  const auto frames = static_cast<std::int64_t>(features.width);
  std::vector<std::pair<std::string, runtime::Tensor>> encoder_inputs;
  encoder_inputs.emplace_back("audio_signal", runtime::Tensor::f32({1, static_cast<std::int64_t>(features.rows), frames},
                                                                   std::move(features.values)));
  encoder_inputs.emplace_back("length", runtime::Tensor::i64({1}, {frames}));
  auto encoded = model.encoder.run(encoder_inputs, {"outputs", "encoded_lengths"});
  const std::string encoder_path = model.folder + "/encoder.int8.onnx";
  const auto& out = encoded.at(0);
  if (out.shape.size() != 3) {
    throw Error(fmt::format("model {}: output outputs has {} dimensions, 3 expected", encoder_path, out.shape.size()));
  }
  const auto channels = static_cast<std::size_t>(std::max<std::int64_t>(out.shape[1], 0));
  const auto width = std::max<std::int64_t>(out.shape[2], 0);
  const auto& encoder_values = with_context(fmt::format("model {}", encoder_path), [&]() -> const std::vector<float>& {
    return runtime::floats_at_least(out, "outputs", channels * static_cast<std::size_t>(width));
  });
  const auto& lengths = with_context(fmt::format("model {}", encoder_path), [&]() -> const std::vector<std::int64_t>& {
    return encoded.at(1).int64s();
  });
  // Only the frames announced as encoded are searched. The clamp keeps t inside the tensor, and
  // without a length the full width is used.
  std::int64_t usable = width;
  if (!lengths.empty()) usable = std::clamp<std::int64_t>(lengths.front(), 0, width);

  // The search starts from blank and all-zero states, which supplies a decoder output for the
  // first joiner call.
  DecoderStep state = parakeet_decoder_step(model, model.blank,
                                            std::vector<float>(kParakeetStateSize, 0.0f),
                                            std::vector<float>(kParakeetStateSize, 0.0f));
  // The joiner's two inputs are built once and refilled in place at every step.
  std::vector<std::pair<std::string, runtime::Tensor>> joiner_inputs;
  joiner_inputs.emplace_back("encoder_outputs", runtime::Tensor::f32({1, static_cast<std::int64_t>(channels), 1},
                                                                     std::vector<float>(channels)));
  joiner_inputs.emplace_back("decoder_outputs",
                             runtime::Tensor::f32({1, static_cast<std::int64_t>(kParakeetDecoderWidth), 1}, state.output));
  // These references point into the tensors held by joiner_inputs, so nothing may be added to that
  // vector or assigned to those tensors while the loop runs.
  auto& frame_buffer = std::get<std::vector<float>>(joiner_inputs[0].second.data);
  auto& decoder_buffer = std::get<std::vector<float>>(joiner_inputs[1].second.data);
  const std::string joiner_path = model.folder + "/joiner.int8.onnx";
  const auto blank = static_cast<std::size_t>(model.blank);

  Hypothesis hypothesis;
  std::int64_t emitted_here = 0;
  std::int64_t t = 0;
  while (t < usable) {
    for (std::size_t c = 0; c < channels; ++c) {
      // Values are stored channel by channel, so one frame is gathered with a stride: with width
      // 100, channel 2 of frame 5 is at 205.
      frame_buffer[c] = encoder_values[c * static_cast<std::size_t>(width) + static_cast<std::size_t>(t)];
    }
    auto joined = model.joiner.run(joiner_inputs);
    if (joined.empty()) throw Error(fmt::format("model {}: no outputs", joiner_path));
    const auto& scores = with_context(fmt::format("model {}", joiner_path), [&]() -> const std::vector<float>& {
      return joined[0].floats();
    });
    if (scores.size() <= blank) {
      throw Error(fmt::format("model {}: joiner output holds {} values, at least {} needed", joiner_path,
                              scores.size(), blank + 1));
    }
    std::span<const float> all(scores);
    // Scores 0 to blank belong to tokens and the rest to durations. The size check above
    // guarantees that the token part is complete.
    const auto token = static_cast<std::int64_t>(first_max(all.first(blank + 1)));
    const std::size_t duration = first_max(all.subspan(blank + 1));
    const bool is_blank = token == model.blank;
    if (!is_blank) {
      hypothesis.emplace_back(t, token);
      // A blank skips this, leaving the decoder output and states as the last emitted token made
      // them.
      state = parakeet_decoder_step(model, token, state.state1, state.state2);
      std::copy(state.output.begin(), state.output.end(), decoder_buffer.begin());
      ++emitted_here;
    }
    std::int64_t skip = 0;
    if (duration > 0) {
      // The cap keeps the lookup inside the table when the joiner has more than five duration
      // scores.
      skip = kDurations[std::min<std::size_t>(duration, kDurations.size() - 1)];
    } else if (is_blank || emitted_here >= kMaxSymbolsPerFrame) {
      // A blank with duration 0 must still advance, or the same inputs would give the same blank
      // for ever. The tenth token on one frame also moves on by 1.
      skip = 1;
    }
    if (skip > 0) emitted_here = 0;
    t += skip;
  }
  return parakeet_words(hypothesis, model.tokens);
}

std::vector<TimedWord> parakeet_words(const Hypothesis& hypothesis, const std::map<std::int64_t, std::string>& tokens) {
  std::vector<TimedWord> words;
  for (const auto& [frame, id] : hypothesis) {
    auto it = tokens.find(id);
    if (it == tokens.end()) continue;
    std::string_view text = it->second;
    const bool marked = text.size() > 2 && text.starts_with(kWordMark);
    if (marked || words.empty()) {
      if (text.starts_with(kWordMark)) text.remove_prefix(kWordMark.size());
      words.push_back(TimedWord{frame * kFrameMs, std::string(text)});
    } else {
      words.back().text += text;
    }
  }
  // A lone mark opens a word with empty text that later pieces may fill, so empty words can be
  // dropped only after the loop.
  std::erase_if(words, [](const TimedWord& w) { return w.text.empty(); });
  return words;
}

}  // namespace orvix::asr_onnx::models
