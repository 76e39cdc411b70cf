// Tiny generated on-device recognisers for tests: real ONNX models with the
// inputs, outputs and metadata of the real exports whose answers are scripted
// per window length (each answer covers the windows whose length in samples
// lies between two bounds), so one model can tag one window "zh" and the next
// "en", and a joint run over several windows can answer differently from the
// windows alone. Written into the folder layout the engine reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace orvix::testing::asr {

inline void write_tokens(const std::string& folder, const std::vector<std::string>& texts) {
  std::ofstream out(folder + "/tokens.txt");
  for (std::size_t id = 0; id < texts.size(); ++id) out << texts[id] << ' ' << id << '\n';
}

// Rows of the low-frame-rate recognisers (7 frames stacked every 6) and frames of
// the transducer for a window of `samples`.
inline std::int64_t lfr_rows(std::int64_t samples) {
  const std::int64_t frames = (std::max<std::int64_t>(samples, 400) - 400) / 160 + 1;
  return (frames + 5) / 6;
}
inline std::int64_t transducer_frames(std::int64_t samples) { return samples / 160 + 1; }

inline nlohmann::json tensor(const std::string& name, const std::string& type, nlohmann::json shape) {
  return {{"name", name}, {"type", type}, {"shape", std::move(shape)}};
}

// An output that is `values[0]` for every input, or per band of `key` when
// there are bounds.
inline nlohmann::json scripted(const std::string& name, const std::string& type, nlohmann::json shape,
                               const std::string& key, const std::vector<std::int64_t>& bounds,
                               const std::vector<std::vector<float>>& values) {
  auto out = tensor(name, type, std::move(shape));
  if (bounds.empty()) {
    out["value"] = values.front();
  } else {
    out["table"] = {{"key", key}, {"bounds", bounds}, {"values", values}};
  }
  return out;
}

inline nlohmann::json lfr_metadata() {
  std::string zeros, ones;
  for (std::size_t i = 0; i < 80 * 7; ++i) {
    zeros += i == 0 ? "0" : ",0";
    ones += i == 0 ? "1" : ",1";
  }
  return {{"lfr_window_size", "7"}, {"lfr_window_shift", "6"}, {"neg_mean", zeros}, {"inv_stddev", ones}};
}

// Ids of `texts` in `vocab`, added at its end when new.
inline std::vector<std::int64_t> ids_of(std::vector<std::string>& vocab, const std::vector<std::string>& texts) {
  std::vector<std::int64_t> ids;
  for (const auto& text : texts) {
    auto it = std::find(vocab.begin(), vocab.end(), text);
    if (it == vocab.end()) it = vocab.insert(vocab.end(), text);
    ids.push_back(it - vocab.begin());
  }
  return ids;
}

// Rows of logits, all zeros but `peak` at each row's id.
inline std::vector<float> peaked(const std::vector<std::int64_t>& ids, std::size_t rows, std::size_t vocab,
                                 const std::vector<float>& peaks) {
  std::vector<float> values(rows * vocab, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    values[r * vocab + static_cast<std::size_t>(r < ids.size() ? ids[r] : 0)] = r < ids.size() ? peaks[r] : 1.0f;
  }
  return values;
}

// One SenseVoice answer: frame 0's language tag ("en", "zh", "nospeech", ...),
// the text pieces ("▁hello" starts a word) and the peak logit of each piece,
// which sets the confidence (about 0.97 at 6, below 0.4 at 2).
struct SenseVoiceAnswer {
  std::string language;
  std::vector<std::string> pieces;
  float peak = 6.0f;
};

// <models>/sensevoice; answer j covers windows longer than bounds[j - 1] and
// at most bounds[j] samples long.
inline void make_sensevoice(const std::string& models, const std::vector<SenseVoiceAnswer>& answers,
                            const std::vector<std::int64_t>& bounds = {}) {
  const std::string folder = models + "/sensevoice";
  std::filesystem::create_directories(folder);
  std::vector<std::string> vocab = {"<blank>", "<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>",
                                    "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>"};
  std::vector<std::pair<std::vector<std::int64_t>, std::vector<float>>> rows;
  for (const auto& answer : answers) {
    std::vector<std::string> frames = {"<|" + answer.language + "|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>"};
    std::vector<float> peaks(4, 5.0f);
    for (const auto& piece : answer.pieces) {
      if (frames.back() == piece) {  // repeats collapse unless a blank parts them
        frames.push_back("<blank>");
        peaks.push_back(5.0f);
      }
      frames.push_back(piece);
      peaks.push_back(answer.peak);
    }
    rows.emplace_back(ids_of(vocab, frames), std::move(peaks));
  }
  std::size_t frames = 0;
  for (const auto& row : rows) frames = std::max(frames, row.first.size());
  std::vector<std::vector<float>> values;
  for (const auto& [ids, peaks] : rows) values.push_back(peaked(ids, frames, vocab.size(), peaks));
  std::vector<std::int64_t> keys;
  for (auto b : bounds) keys.push_back(lfr_rows(b));
  nlohmann::json model_json = {
      {"inputs", {tensor("x", "float", {1, "T", "D"}), tensor("x_length", "int32", {1}),
                  tensor("language", "int32", {1}), tensor("text_norm", "int32", {1})}},
      {"outputs", {scripted("logits", "float", {1, frames, vocab.size()}, "x_length", keys, values)}},
      {"metadata", lfr_metadata()}};
  make_tiny_onnx(folder + "/model.int8.onnx", model_json);
  write_tokens(folder, vocab);
}

// <models>/paraformer-zh: answer j (its token pieces, "hel@@" joining the next)
// for windows in the band of bounds[j - 1] and bounds[j]; with fewer answers
// than bands, a run over a longer input fails.
inline void make_paraformer(const std::string& models, const std::vector<std::vector<std::string>>& answers,
                            const std::vector<std::int64_t>& bounds = {}) {
  const std::string folder = models + "/paraformer-zh";
  std::filesystem::create_directories(folder);
  std::vector<std::string> vocab = {"<blank>", "<s>", "</s>"};
  std::vector<std::vector<std::int64_t>> ids;
  std::size_t rows = 1;
  for (const auto& answer : answers) {
    ids.push_back(ids_of(vocab, answer));
    rows = std::max(rows, answer.size());
  }
  std::vector<std::vector<float>> logits, counts;
  for (const auto& row : ids) {
    logits.push_back(peaked(row, rows, vocab.size(), std::vector<float>(row.size(), 4.0f)));
    counts.push_back({static_cast<float>(row.size())});
  }
  std::vector<std::int64_t> keys;
  for (auto b : bounds) keys.push_back(lfr_rows(b));
  auto token_num = scripted("token_num", "int32", {1}, "speech_lengths", keys, counts);
  nlohmann::json model_json = {
      {"inputs", {tensor("speech", "float", {1, "T", "D"}), tensor("speech_lengths", "int32", {1})}},
      {"outputs", {scripted("logits", "float", {1, rows, vocab.size()}, "speech_lengths", keys, logits), token_num}},
      {"metadata", lfr_metadata()}};
  make_tiny_onnx(folder + "/model.int8.onnx", model_json);
  write_tokens(folder, vocab);
}

// One Parakeet-TDT answer: (encoder frame of 80 ms, token piece) in frame
// order; "▁hi" starts a word.
using ParakeetAnswer = std::vector<std::pair<std::int64_t, std::string>>;

// <models>/parakeet-tdt-en. The encoder's frames are the joiner's scores
// directly (the joiner reshapes them), each frame choosing its scripted piece or
// the blank and a step of one frame.
inline void make_parakeet(const std::string& models, const std::vector<ParakeetAnswer>& answers,
                          const std::vector<std::int64_t>& bounds = {}) {
  const std::string folder = models + "/parakeet-tdt-en";
  std::filesystem::create_directories(folder);
  std::vector<std::string> vocab;
  std::size_t width = 1;
  for (const auto& answer : answers) {
    for (const auto& [frame, piece] : answer) {
      ids_of(vocab, {piece});
      width = std::max(width, static_cast<std::size_t>(frame) + 1);
    }
  }
  vocab.push_back("<blk>");
  const std::size_t blank = vocab.size() - 1;
  const std::size_t channels = vocab.size() + 5;  // token scores, then five duration scores
  std::vector<std::vector<float>> outputs, lengths;
  for (const auto& answer : answers) {
    std::vector<float> values(channels * width, 0.0f);
    std::map<std::int64_t, std::size_t> chosen;
    for (const auto& [frame, piece] : answer) {
      chosen[frame] = static_cast<std::size_t>(std::find(vocab.begin(), vocab.end(), piece) - vocab.begin());
    }
    for (std::size_t t = 0; t < width; ++t) {
      auto it = chosen.find(static_cast<std::int64_t>(t));
      values[(it == chosen.end() ? blank : it->second) * width + t] = 1.0f;
      values[(vocab.size() + 1) * width + t] = 1.0f;  // duration index 1: one frame on
    }
    outputs.push_back(std::move(values));
    lengths.push_back({static_cast<float>(width)});
  }
  std::vector<std::int64_t> keys;
  for (auto b : bounds) keys.push_back(transducer_frames(b));
  auto encoded = scripted("encoded_lengths", "int64", {1}, "length", keys, lengths);
  make_tiny_onnx(folder + "/encoder.int8.onnx",
                 {{"inputs", {tensor("audio_signal", "float", {1, 128, "T"}), tensor("length", "int64", {1})}},
                  {"outputs", {scripted("outputs", "float", {1, channels, width}, "length", keys, outputs), encoded}}});
  nlohmann::json state = {2, 1, 640};
  auto decoder_out = tensor("outputs", "float", {1, 640, 1});
  decoder_out["value"] = std::vector<float>(640, 0.25f);
  auto pass = [](const std::string& name, const std::string& type, nlohmann::json shape, const std::string& from) {
    auto out = tensor(name, type, std::move(shape));
    out["from"] = from;
    return out;
  };
  make_tiny_onnx(folder + "/decoder.int8.onnx",
                 {{"inputs", {tensor("targets", "int32", {1, 1}), tensor("target_length", "int32", {1}),
                              tensor("states.1", "float", state), tensor("onnx::Slice_3", "float", state)}},
                  {"outputs", {decoder_out, pass("prednet_lengths", "int32", {1}, "target_length"),
                               pass("states", "float", state, "states.1"),
                               pass("162", "float", state, "onnx::Slice_3")}}});
  auto joined = tensor("logits", "float", {1, 1, 1, channels});
  joined["reshape"] = "encoder_outputs";
  make_tiny_onnx(folder + "/joiner.int8.onnx",
                 {{"inputs", {tensor("encoder_outputs", "float", {1, channels, 1}),
                              tensor("decoder_outputs", "float", {1, 640, 1})}},
                  {"outputs", {joined}}});
  write_tokens(folder, vocab);
}

}  // namespace orvix::testing::asr
