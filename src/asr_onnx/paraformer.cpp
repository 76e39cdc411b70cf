/*
 * Turns samples into words with a single model run. The samples become stacked, normalised
 * filterbank rows; the session returns rows of scores and a token count; the best id of each
 * counted row is looked up in the token table, and the texts are joined into words.
 * Paraformer::load must come first, because the front-end parameters are read from the metadata of
 * the session it opens. Joining the pieces needs no model, so paraformer_words can be called by
 * itself.
 */
#include "asr_onnx/paraformer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "asr_onnx/common.hpp"
#include "error.hpp"
#include "util.hpp"

namespace orvix::asr_onnx::models {
namespace {

bool is_special(const std::string& text) {
  return text == "<s>" || text == "</s>" || text == "<unk>" || text == "<blank>";
}

bool ascii_word(std::string_view piece) {
  return std::all_of(piece.begin(), piece.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '\'';
  });
}

// Accepts either integer width. An empty tensor counts as zero tokens, which ends in an empty word
// list rather than an error.
std::int64_t token_count(const runtime::Tensor& token_num, const std::string& model) {
  switch (token_num.type()) {
    case runtime::ElementType::i32:
      return token_num.int32s().empty() ? 0 : token_num.int32s().front();
    case runtime::ElementType::i64:
      return token_num.int64s().empty() ? 0 : token_num.int64s().front();
    default:
      throw Error(fmt::format("model {}: output token_num is {}, int32 or int64 expected", model,
                              runtime::element_type_name(token_num.type())));
  }
}

}  // namespace

Paraformer Paraformer::load(const std::string& folder, unsigned threads) {
  const std::string path = folder + "/model.int8.onnx";
  Paraformer model{runtime::load_session(path, threads), path, {}, {}};
  model.lfr = LfrCmvn::from_metadata(model.session, path);
  model.tokens = read_tokens(folder + "/tokens.txt");
  return model;
}

std::vector<std::string> paraformer_run(Paraformer& model, std::span<const float> samples) {
  auto features = model.lfr.features(samples);
  const auto frames = static_cast<std::int32_t>(features.rows);
  std::vector<std::pair<std::string, runtime::Tensor>> inputs;
  inputs.emplace_back("speech", runtime::Tensor::f32({1, static_cast<std::int64_t>(features.rows),
                                                       static_cast<std::int64_t>(features.width)},
                                                      std::move(features.values)));
  inputs.emplace_back("speech_lengths", runtime::Tensor::i32({1}, {frames}));
  auto outputs = model.session.run(inputs, {"logits", "token_num"});
  auto logits = logit_rows(outputs.at(0), "logits", model.path);
  // The clamp keeps first() below within the values: with 40 rows, a count of 45 becomes 40 and a
  // count of -1 becomes 0.
  auto count = static_cast<std::size_t>(
      std::clamp<std::int64_t>(token_count(outputs.at(1), model.path), 0, static_cast<std::int64_t>(logits.rows)));
  auto chosen = argmax_rows(logits.values.first(count * logits.width), logits.width);
  std::vector<std::string> texts;
  for (auto id : chosen) {
    if (auto it = model.tokens.find(id); it != model.tokens.end()) texts.push_back(it->second);
  }
  return paraformer_words(texts);
}

std::vector<std::string> paraformer_words(const std::vector<std::string>& texts) {
  std::vector<std::string> words;
  bool continued = false;
  for (const auto& text : texts) {
    // Leaving before continued is updated lets a word run across a special token: "hel@@",
    // "<unk>", "lo" still gives "hello ".
    if (is_special(text)) continue;
    const bool continues = text.size() >= 2 && text.ends_with("@@");
    std::string_view piece = continues ? std::string_view(text).substr(0, text.size() - 2) : std::string_view(text);
    if (continued && !words.empty()) {
      words.back() += piece;
    } else {
      words.emplace_back(piece);
    }
    // The blank depends on the closing piece alone, and a piece ending in "@@" never adds one, so
    // no blank lands inside a word.
    if (!continues && ascii_word(piece)) words.back() += ' ';
    continued = continues;
  }
  return words;
}

std::string paraformer_text(Paraformer& model, std::span<const float> samples) {
  std::string text;
  // Words of letters already carry their blank, so plain concatenation spaces them; the trim
  // removes the one left at the end.
  for (const auto& word : paraformer_run(model, samples)) text += word;
  return std::string(util::trim(text));
}

}  // namespace orvix::asr_onnx::models
