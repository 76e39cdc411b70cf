/*
 * Turns speech samples into text, a language with scores and a confidence by running an ONNX model
 * once and decoding its rows of logits greedily. Loading comes first: it opens the session, takes
 * the feature settings and two input values from the model's metadata, and reads the token table,
 * from which the language list is built. A run then uses all of these. The first row of logits
 * gives the language, and the rows after the tag rows give text and confidence.
 */
#include "asr_onnx/sensevoice.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <limits>
#include <optional>

#include "asr_onnx/common.hpp"
#include "util.hpp"

namespace orvix::asr_onnx::models {
namespace {

constexpr std::size_t kTagFrames = 4;
// Adds no text and no confidence, yet separates two equal tokens that are both meant to be kept.
constexpr std::int64_t kBlank = 0;

// The whole value must parse: "14x", an empty string or a number too large for 32 bits gives the
// fallback. A leading plus is removed first because from_chars rejects it.
std::int32_t int_metadata(const runtime::Session& session, const std::string& key, std::int32_t fallback) {
  auto text = session.metadata(key);
  if (!text) return fallback;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return fallback;
  return value;
}

// "<|xx|>" with up to three lower-case letters between the bars.
bool is_language_tag(const std::string& text) {
  // The lower bound keeps the two marks from overlapping: "<|>" passes both the prefix and suffix
  // tests, and would give all_of a range whose start lies past its end.
  if (text.size() < 4 || text.size() > 7 || !text.starts_with("<|") || !text.ends_with("|>")) return false;
  return std::all_of(text.begin() + 2, text.end() - 2, [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string strip_tag_marks(std::string_view text) {
  auto mark = [](char c) { return c == '<' || c == '|' || c == '>'; };
  while (!text.empty() && mark(text.front())) text.remove_prefix(1);
  while (!text.empty() && mark(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string clean_text(const std::string& text) {
  std::string spaced;
  std::string_view rest = text;
  const std::string_view mark = "\u2581";
  while (!rest.empty()) {
    if (rest.starts_with(mark)) {
      spaced += ' ';
      rest.remove_prefix(mark.size());
    } else {
      // Copying single bytes keeps other multi-byte characters whole, since in UTF-8 the mark
      // cannot match from the middle of one.
      spaced += rest.front();
      rest.remove_prefix(1);
    }
  }
  return std::string(util::trim(spaced));
}

// The softmax probability of the chosen token of one row.
float chosen_probability(std::span<const float> row, std::int64_t chosen) {
  // Dividing the softmax through by the chosen term leaves 1 / sum(exp(v - top)). When the chosen
  // value is the row's largest, no exponent exceeds 0, so large logits cannot overflow. Two equal
  // values give 1 / (1 + 1) = 0.5.
  const double top = row[static_cast<std::size_t>(chosen)];
  double sum = 0.0;
  for (float v : row) sum += std::exp(static_cast<double>(v) - top);
  return static_cast<float>(1.0 / sum);
}

}  // namespace

SenseVoice SenseVoice::load(const std::string& folder, unsigned threads) {
  const std::string path = folder + "/model.int8.onnx";
  SenseVoice model(runtime::load_session(path, threads), path);
  model.lfr_ = LfrCmvn::from_metadata(model.session_, path);
  model.lang_auto_ = int_metadata(model.session_, "lang_auto", 0);
  model.with_itn_ = int_metadata(model.session_, "with_itn", 14);
  model.tokens_ = read_tokens(folder + "/tokens.txt");
  for (const auto& [id, text] : model.tokens_) {
    // For "<|en|>", six characters, this takes two from position 2: "en".
    if (is_language_tag(text)) model.languages_.emplace_back(id, text.substr(2, text.size() - 4));
  }
  // Ordering by id makes the list independent of the token map's order, and decides how equal
  // scores are ranked later.
  std::sort(model.languages_.begin(), model.languages_.end());
  return model;
}

std::vector<std::pair<std::string, float>> SenseVoice::lang_scores(const LanguageTokens& languages,
                                                                   std::span<const float> logits) {
  std::vector<std::int64_t> ids;
  std::vector<std::string> codes;
  for (const auto& [id, code] : languages) {
    // An id outside the row is dropped together with its code, so the two lists stay in step and
    // the result may be shorter than the language list.
    if (id >= 0 && static_cast<std::size_t>(id) < logits.size()) {
      ids.push_back(id);
      codes.push_back(code);
    }
  }
  float maximum = -std::numeric_limits<float>::infinity();
  for (auto id : ids) {
    float v = logits[static_cast<std::size_t>(id)];
    if (!std::isnan(v) && v > maximum) maximum = v;
  }
  auto terms = softmax_terms(ids, logits, maximum);
  float sum = 0.0f;
  for (float e : terms) sum += e;
  // Also a NaN sum falls back to the smallest normal float.
  if (!(sum >= 1.1754944e-38f)) sum = 1.1754944e-38f;
  std::vector<std::pair<std::string, float>> scores;
  // Shares are among the languages only, not the whole vocabulary: terms 1 and 0.25 become 0.8 and
  // 0.2.
  for (std::size_t i = 0; i < ids.size(); ++i) scores.emplace_back(codes[i], terms[i] / sum);
  // strong_order ranks NaN too, where a plain comparison would break the ordering the sort
  // requires.
  std::stable_sort(scores.begin(), scores.end(),
                   [](const auto& a, const auto& b) { return std::strong_order(a.second, b.second) > 0; });
  return scores;
}

SenseVoiceOut SenseVoice::run(std::span<const float> samples) {
  auto features = lfr_.features(samples);
  const auto frames = static_cast<std::int32_t>(features.rows);
  std::vector<std::pair<std::string, runtime::Tensor>> inputs;
  inputs.emplace_back("x", runtime::Tensor::f32({1, static_cast<std::int64_t>(features.rows),
                                                  static_cast<std::int64_t>(features.width)},
                                                 std::move(features.values)));
  inputs.emplace_back("x_length", runtime::Tensor::i32({1}, {frames}));
  inputs.emplace_back("language", runtime::Tensor::i32({1}, {lang_auto_}));
  inputs.emplace_back("text_norm", runtime::Tensor::i32({1}, {with_itn_}));
  auto outputs = session_.run(inputs, {"logits"});
  auto logits = logit_rows(outputs.at(0), "logits", path_);
  auto chosen = argmax_rows(logits.values, logits.width);

  SenseVoiceOut out;
  // Without rows there is no first row to read, so the default result is returned.
  if (chosen.empty()) return out;
  if (auto it = tokens_.find(chosen[0]); it != tokens_.end()) out.language = strip_tag_marks(it->second);
  out.lang_scores = lang_scores(languages_, logits.values.first(logits.width));

  std::string text;
  std::optional<std::int64_t> previous;
  double probability_sum = 0.0;
  std::size_t counted = 0;
  // With four rows or fewer the loop does not run, leaving the text empty.
  for (std::size_t f = kTagFrames; f < chosen.size(); ++f) {
    const std::int64_t id = chosen[f];
    if (id != kBlank) {
      // Repeated frames count towards the confidence even though they add no text.
      probability_sum += chosen_probability(logits.values.subspan(f * logits.width, logits.width), id);
      ++counted;
      // Ids 5 5 0 5 7 are written as 5 5 7: the second 5 repeats its neighbour, while the third
      // follows a blank.
      if (id != previous) {
        if (auto it = tokens_.find(id); it != tokens_.end()) text += it->second;
      }
    }
    previous = id;
  }
  out.text = clean_text(text);
  // Blank frames alone give 1, which also avoids dividing by zero.
  out.prob = counted == 0 ? 1.0f : static_cast<float>(probability_sum / static_cast<double>(counted));
  return out;
}

}  // namespace orvix::asr_onnx::models
