// The three on-device recognisers over real ONNX Runtime sessions of tiny generated
// models: the inputs, outputs, element types and metadata of the real exports, with
// scripted constant logits, so the loading, feature and decoding code runs for real.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr_onnx/models.hpp"
#include "asr_onnx/paraformer.hpp"
#include "asr_onnx/parakeet.hpp"
#include "asr_onnx/runtime.hpp"
#include "asr_onnx/sensevoice.hpp"
#include "error.hpp"
#include "support.hpp"

namespace m = orvix::asr_onnx::models;
using nlohmann::json;
using orvix::Error;
using orvix::testing::EnvGuard;
using orvix::testing::TempDir;

namespace asr_recognisers_test {

// Shared ground for the tests that open sessions: each test gets a fresh temporary folder, writes
// its token list and generated model there, then loads them through the engine's own code.
class Recognisers : public ::testing::Test {
 protected:
  // Set while the fixture is constructed, so the runtime library's path is in place before a test
  // body opens its first session.
  EnvGuard ort_{"ORT_DYLIB_PATH", orvix::testing::runtime_path("ort-lib")};
  TempDir dir_;

  // Calling it again with the same name returns the same path and keeps the contents, which lets a
  // later step reopen a model that an earlier case wrote.
  std::string folder(const std::string& name) {
    std::filesystem::create_directories(dir_.file(name));
    return dir_.file(name);
  }
  // A token's id is its position in the list, so the order of `texts` must agree with the columns
  // of the logits.
  static void write_tokens(const std::string& folder, const std::vector<std::string>& texts) {
    std::ofstream out(folder + "/tokens.txt");
    for (std::size_t id = 0; id < texts.size(); ++id) out << texts[id] << ' ' << id << '\n';
  }
  // Returns the whole chain of causes, so a check can look for a reason at any depth. "no error"
  // contains none of the expected texts, so a body that succeeds fails the check and shows why.
  static std::string error_of(const std::function<void()>& body) {
    try {
      body();
    } catch (const Error& e) {
      return e.chained();
    }
    return "no error";
  }
};

json input(const std::string& name, const std::string& type, json shape) {
  return {{"name", name}, {"type", type}, {"shape", std::move(shape)}};
}

// The output ignores the model's inputs. `value` must hold as many numbers as the shape multiplies
// to, for example 55 for {1, 5, 11}.
json constant(const std::string& name, const std::string& type, json shape, json value) {
  return {{"name", name}, {"type", type}, {"shape", std::move(shape)}, {"value", std::move(value)}};
}

// Builds 80 * m comma-separated numbers for each list, 560 at the default window of 7. Zeros for
// the shift and ones for the scale leave the features as they are.
json lfr_metadata(std::size_t m = 7, std::size_t n = 6) {
  std::string zeros, ones;
  for (std::size_t i = 0; i < 80 * m; ++i) {
    zeros += i == 0 ? "0" : ",0";
    ones += i == 0 ? "1" : ",1";
  }
  return {{"lfr_window_size", std::to_string(m)}, {"lfr_window_shift", std::to_string(n)},
          {"neg_mean", zeros}, {"inv_stddev", ones}};
}

// Rows of logits: each row is all zeros but `peak` at its chosen id.
std::vector<float> peaked_rows(const std::vector<std::int64_t>& chosen, std::size_t vocab,
                               const std::vector<float>& peaks) {
  // Rows lie one after another, so row 1 with id 4 and a vocabulary of 11 lands at index 15.
  // `peaks` needs an entry for each chosen id.
  std::vector<float> values(chosen.size() * vocab, 0.0f);
  for (std::size_t r = 0; r < chosen.size(); ++r) values[r * vocab + static_cast<std::size_t>(chosen[r])] = peaks[r];
  return values;
}

// ---- SenseVoice ------------------------------------------------------------------

const std::vector<std::string> kSenseVoiceTokens = {
    "<blank>", "<|zh|>", "<|en|>", "<|yue|>", "<|HAPPY|>", "<|Speech|>", "<|withitn|>",
    "\u2581hello", "<|nospeech|>", "\u2581world", "<|abcd|>"};
// Must stay equal to the length of the list above: it is both the last dimension of the logits and
// the stride between rows.
constexpr std::size_t kSenseVoiceVocab = 11;

// `logits` must hold frames * 11 values. Since they are constant, the decoded answer does not
// depend on the audio passed to the run.
std::string sensevoice_model(const std::string& folder, const std::vector<float>& logits, std::size_t frames,
                             json metadata) {
  json model_json = {{"inputs", {input("x", "float", {1, "T", "D"}), input("x_length", "int32", {1}),
                           input("language", "int32", {1}), input("text_norm", "int32", {1})}},
               {"outputs", {constant("logits", "float", {1, frames, kSenseVoiceVocab}, logits)}},
               {"metadata", std::move(metadata)}};
  return orvix::testing::make_tiny_onnx(folder + "/model.int8.onnx", model_json);
}

// The tie in frame 0 checks the choice of language. Frames 4 to 8 check the collapse: 7 7 is one
// "hello", the blank lets the next 7 count as a second one, and 9 adds "world".
TEST_F(Recognisers, SenseVoiceDecodesTagsTextAndConfidence) {
  auto dir = folder("sv");
  write_tokens(dir, kSenseVoiceTokens);
  // Frame 0 ties en with yue (the lower id wins), frames 1..3 are tags, then 7 7 0 7 9.
  const std::vector<std::int64_t> chosen = {2, 4, 5, 6, 7, 7, 0, 7, 9};
  const std::vector<float> peaks = {3, 5, 5, 5, 2, 3, 4, 1, 6};
  auto logits = peaked_rows(chosen, kSenseVoiceVocab, peaks);
  logits[3] = 3.0f;  // yue as high as en in frame 0
  logits[1] = 1.0f;  // zh lower
  auto metadata = lfr_metadata();
  // An explicit plus sign is accepted, while text that is no number falls back to the default,
  // seen below as 14.
  metadata["lang_auto"] = "+3";
  metadata["with_itn"] = "not a number";
  sensevoice_model(dir, logits, chosen.size(), metadata);

  auto model = m::SenseVoice::load(dir, 1);
  EXPECT_EQ(model.lang_auto(), 3);
  EXPECT_EQ(model.with_itn(), 14);
  // Just the language tags are collected: the emotion, speech and text-norm tags stay out, and so
  // do "nospeech" and "abcd".
  EXPECT_EQ(model.language_tokens(), (m::LanguageTokens{{1, "zh"}, {2, "en"}, {3, "yue"}}));

  auto out = model.run(std::vector<float>(8000, 0.0f));  // silence still runs the model
  EXPECT_EQ(out.language, "en");
  EXPECT_EQ(out.text, "hello hello world");
  // The chosen token's softmax over 11 logits with one peak p: 1 / (1 + 10 e^-p).
  double expected = 0.0;
  // The mean runs over the non-blank text frames before repeats collapse, so both frames of the
  // first "hello" count and the blank's peak of 4 does not. The four terms are about 0.425, 0.668,
  // 0.214 and 0.976, which gives about 0.571.
  for (float p : {2.0f, 3.0f, 1.0f, 6.0f}) expected += 1.0 / (1.0 + 10.0 * std::exp(-p));
  EXPECT_NEAR(out.prob, expected / 4.0, 1e-6);
  ASSERT_EQ(out.lang_scores.size(), 3u);
  EXPECT_EQ(out.lang_scores[0].first, "en");
  EXPECT_EQ(out.lang_scores[1].first, "yue");
  EXPECT_EQ(out.lang_scores[2].first, "zh");
  // The softmax here covers the language ids alone. With en and yue at 3 and zh at 1 it is e^3 /
  // (2e^3 + e), or 1 / (2 + e^-2), about 0.468.
  EXPECT_FLOAT_EQ(out.lang_scores[0].second, 1.0f / (2.0f + std::exp(-2.0f)));
  EXPECT_EQ(out.lang_scores[0].second, out.lang_scores[1].second);
}

// With no text left after the tags, the result is an empty text with a confidence of exactly 1, so
// there is no division by a count of zero.
TEST_F(Recognisers, SenseVoiceShortOrBlankOutputs) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> chosen;
    std::string language;
  };
  // The first four frames count as tags whatever they hold, so the "hello" and "world" ids in the
  // first case give no text. The language comes from frame 0 even for "abcd", which is not among
  // the collected language tokens.
  const std::vector<Case> cases = {
      {"four tag frames only", {8, 7, 9, 7}, "nospeech"},
      {"a blank after the tags", {1, 4, 5, 6, 0}, "zh"},
      {"frame 0 a longer tag", {10, 4, 5, 6, 0}, "abcd"},
  };
  for (const auto& c : cases) {
    // `c` refers into the vector, so the pointer difference is the case's index. It gives each
    // case its own folder without putting the blanks of its name into a path.
    auto dir = folder("sv-" + std::to_string(&c - cases.data()));
    auto tokens = kSenseVoiceTokens;
    write_tokens(dir, tokens);
    sensevoice_model(dir, peaked_rows(c.chosen, kSenseVoiceVocab, std::vector<float>(c.chosen.size(), 4.0f)),
                     c.chosen.size(), lfr_metadata());
    auto out = m::SenseVoice::load(dir, 1).run(std::vector<float>(1600, 0.01f));
    EXPECT_EQ(out.text, "") << c.name;
    EXPECT_EQ(out.prob, 1.0f) << c.name;
    EXPECT_EQ(out.language, c.language) << c.name;
  }
}

// Metadata faults must stop the load, whereas a wrong shape of the logits shows up when the model
// runs.
TEST_F(Recognisers, SenseVoiceRefusesBrokenModels) {
  struct Case {
    std::string name;
    json metadata;
    json logits_shape;
    std::size_t values;
    std::string error;
  };
  // Both helpers start from fresh valid metadata, so each case differs from a working model in a
  // single key.
  auto without = [](const std::string& key) {
    auto meta = lfr_metadata();
    meta.erase(key);
    return meta;
  };
  auto with = [](const std::string& key, const std::string& value) {
    auto meta = lfr_metadata();
    meta[key] = value;
    return meta;
  };
  // "7x" shows that a number must be read to its end, not just as far as it goes. The three
  // neg_mean values fall short of the 560 that a window of 7 needs.
  const std::vector<Case> cases = {
      {"no window size", without("lfr_window_size"), {1, 5, 11}, 55, "model metadata missing lfr_window_size"},
      {"no inv_stddev", without("inv_stddev"), {1, 5, 11}, 55, "model metadata missing inv_stddev"},
      {"window size not a number", with("lfr_window_size", "7x"), {1, 5, 11}, 55, "invalid digit found in string"},
      {"shift of 0", with("lfr_window_shift", "0"), {1, 5, 11}, 55, "lfr_window_shift is 0"},
      {"short neg_mean", with("neg_mean", "0,0,0"), {1, 5, 11}, 55, "neg_mean holds 3 values"},
  };
  for (const auto& c : cases) {
    auto dir = folder("bad-" + std::to_string(&c - cases.data()));
    write_tokens(dir, kSenseVoiceTokens);
    // One input is enough here, since these loads fail on the metadata and no run ever feeds the
    // model.
    json model_json = {{"inputs", {input("x", "float", {1, "T", "D"})}},
                 {"outputs", {constant("logits", "float", c.logits_shape, std::vector<float>(c.values, 0.0f))}},
                 {"metadata", c.metadata}};
    orvix::testing::make_tiny_onnx(dir + "/model.int8.onnx", model_json);
    auto error = error_of([&] { m::SenseVoice::load(dir, 1); });
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
  // The missing key is the error's own text.
  auto dir = folder("bad-0");
  // Reopens the first case's folder, whose files are still there. Checking what() instead of the
  // chain shows that no context is laid over the message.
  try {
    m::SenseVoice::load(dir, 1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "model metadata missing lfr_window_size");
  }
  // Logits of rank 2 fail the run instead of being read past their end.
  auto flat = folder("flat");
  write_tokens(flat, kSenseVoiceTokens);
  // This model declares the four inputs because it is meant to load and run. Its 55 values are as
  // many as a valid {1, 5, 11} output holds, so the rank alone is wrong.
  json model_json = {{"inputs", {input("x", "float", {1, "T", "D"}), input("x_length", "int32", {1}),
                           input("language", "int32", {1}), input("text_norm", "int32", {1})}},
               {"outputs", {constant("logits", "float", {5, 11}, std::vector<float>(55, 0.0f))}},
               {"metadata", lfr_metadata()}};
  orvix::testing::make_tiny_onnx(flat + "/model.int8.onnx", model_json);
  auto model = m::SenseVoice::load(flat, 1);
  // The load above must succeed; an error thrown there would escape this helper and fail the test.
  auto error = error_of([&] { model.run(std::vector<float>(1600)); });
  EXPECT_NE(error.find("output logits has 2 dimensions, 3 expected"), std::string::npos) << error;
}

TEST_F(Recognisers, LowFrameRateMetadataSkipsUnreadablePieces) {
  auto path = dir_.file("meta.onnx");
  // The pieces " ", "" and "x" are skipped. What remains is 0.5, 1.5 and then 2.5 to 79.5, exactly
  // the 80 numbers that a window of 1 needs.
  std::string values = "0.5, ,1.5,,x";
  for (int i = 2; i < 80; ++i) values += "," + std::to_string(i) + ".5";
  // The graph passes its input through and is never run. It exists to carry the metadata, whose
  // "+1" must read as 1.
  json model_json = {{"inputs", {input("a", "float", {1})}},
               {"outputs", {{{"name", "b"}, {"type", "float"}, {"shape", {1}}, {"from", "a"}}}},
               {"metadata", {{"lfr_window_size", "+1"}, {"lfr_window_shift", "1"}, {"neg_mean", values},
                             {"inv_stddev", values}}}};
  orvix::testing::make_tiny_onnx(path, model_json);
  auto session = orvix::asr_onnx::runtime::load_session(path, 1);
  auto lfr = m::LfrCmvn::from_metadata(session, path);
  EXPECT_EQ(lfr.window_size, 1u);
  EXPECT_EQ(lfr.window_shift, 1u);
  ASSERT_EQ(lfr.neg_mean.size(), 80u);
  // Value i must be i + 0.5, so a skipped piece that still took up a slot would shift the rest and
  // show here.
  for (std::size_t i = 0; i < 80; ++i) EXPECT_EQ(lfr.neg_mean[i], static_cast<float>(i) + 0.5f) << i;
  auto features = lfr.features(std::vector<float>(800, 0.0f));
  // 800 samples give (800 - 400) / 160 + 1 = 3 frames. With a window and shift of 1, each frame
  // becomes a row of 80 values.
  EXPECT_EQ(features.rows, 3u);
  EXPECT_EQ(features.width, 80u);
}

TEST(RecogniserMaths, ArgmaxSoftmaxAndLanguageScores) {
  // Two rows of four: the first ties at ids 1 and 2 and takes 1, the second ties at 0 and 2 and
  // takes 0. The all-negative row would go wrong if the search started from a maximum of 0.
  EXPECT_EQ(m::argmax_rows(std::vector<float>{1, 3, 3, 0, -1, -2, -1, -5}, 4), (std::vector<std::int64_t>{1, 0}));
  EXPECT_TRUE(m::argmax_rows(std::vector<float>{}, 4).empty());
  // The terms are not yet divided by their sum: id 2 holds the highest logit and gives e^(3-3) =
  // 1, id 0 gives e^(1-3).
  auto terms = m::softmax_terms(std::vector<std::int64_t>{2, 0}, std::vector<float>{1, 0, 3}, 3);
  EXPECT_FLOAT_EQ(terms[0], 1.0f);
  EXPECT_FLOAT_EQ(terms[1], std::exp(-2.0f));
  // Ids at or past the row are left out, equal scores keep id order, and no
  // languages at all give no scores.
  const m::LanguageTokens languages = {{0, "zh"}, {1, "en"}, {2, "ja"}, {9, "ko"}};
  auto scores = m::SenseVoice::lang_scores(languages, std::vector<float>{0.0f, -1000.0f, 0.0f});
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_EQ(scores[0].first, "zh");
  EXPECT_EQ(scores[1].first, "ja");
  EXPECT_EQ(scores[2].first, "en");
  EXPECT_FLOAT_EQ(scores[0].second, 0.5f);
  EXPECT_FLOAT_EQ(scores[1].second, 0.5f);
  // Exact zero is right here, because e^-1000 is far below the smallest float.
  EXPECT_EQ(scores[2].second, 0.0f);
  // Large logits do not overflow: the maximum is taken out first.
  auto large = m::SenseVoice::lang_scores({{0, "zh"}, {1, "en"}}, std::vector<float>{1000.0f, 1000.0f + std::log(3.0f)});
  EXPECT_EQ(large[0].first, "en");
  // The logits differ by ln 3, so the weights are 1 to 3 and the higher one gets 0.75. Floats near
  // 1000 are about 0.00006 apart, so the sum is rounded and a tolerance is needed.
  EXPECT_NEAR(large[0].second, 0.75f, 1e-4);
  EXPECT_TRUE(m::SenseVoice::lang_scores({}, std::vector<float>{1, 2}).empty());
}

// ---- Paraformer ------------------------------------------------------------------

const std::vector<std::string> kParaformerTokens = {"<blank>", "<s>", "</s>", "\u4f60", "\u597d", "hel@@",
                                                    "lo",      "world", "<unk>"};

// The token count is given apart from the logits and with its own element type, so a case can let
// it disagree with the number of rows.
void paraformer_model(const std::string& folder, const std::vector<std::int64_t>& chosen, json token_num_type,
                      json token_num) {
  json model_json = {{"inputs", {input("speech", "float", {1, "T", "D"}), input("speech_lengths", "int32", {1})}},
               {"outputs",
                {constant("logits", "float", {1, chosen.size(), kParaformerTokens.size()},
                          peaked_rows(chosen, kParaformerTokens.size(), std::vector<float>(chosen.size(), 2.0f))),
                 constant("token_num", token_num_type, {1}, std::move(token_num))}},
               {"metadata", lfr_metadata()}};
  orvix::testing::make_tiny_onnx(folder + "/model.int8.onnx", model_json);
}

// The count limits how many rows are read, specials included: 3 takes "<s>" and two characters,
// and 5 goes on to "hel@@" and "lo". A count of 12 is cut to the 7 rows there are, and zero or
// less gives no text. Both integer types must agree.
TEST_F(Recognisers, ParaformerJoinsPiecesAndHonoursTheTokenCount) {
  const std::vector<std::int64_t> chosen = {1, 3, 4, 5, 6, 7, 2};
  struct Case {
    std::string type;
    std::int64_t count;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"int32", 7, "\u4f60\u597dhello world"}, {"int64", 7, "\u4f60\u597dhello world"}, {"int32", 0, ""},
      {"int64", -3, ""},  {"int32", 12, "\u4f60\u597dhello world"}, {"int64", 12, "\u4f60\u597dhello world"},
      {"int32", 3, "\u4f60\u597d"}, {"int64", 5, "\u4f60\u597dhello"},
  };
  for (const auto& c : cases) {
    auto dir = folder("pf-" + std::to_string(&c - cases.data()));
    write_tokens(dir, kParaformerTokens);
    paraformer_model(dir, chosen, c.type, {c.count});
    auto model = m::Paraformer::load(dir, 1);
    EXPECT_EQ(m::paraformer_text(model, std::vector<float>(4000, 0.0f)), c.text) << c.type << " " << c.count;
    if (c.count == 7) {
      // Words keep the blank that parts them from what follows. The joined text above has no blank
      // at its end, so the last one is removed there.
      EXPECT_EQ(m::paraformer_run(model, std::vector<float>(4000, 0.0f)),
                (std::vector<std::string>{"\u4f60", "\u597d", "hello ", "world "}));
    }
  }
  auto dir = folder("pf-float");
  write_tokens(dir, kParaformerTokens);
  // The value 7.0 would be a usable count. The refusal is about the element type, and it comes
  // when the output is read, after a successful load.
  paraformer_model(dir, chosen, "float", {7.0});
  auto model = m::Paraformer::load(dir, 1);
  auto error = error_of([&] { m::paraformer_run(model, std::vector<float>(4000)); });
  EXPECT_NE(error.find("output token_num is float32, int32 or int64 expected"), std::string::npos) << error;
}

TEST(ParaformerWords, PiecesSpecialsAndBlanks) {
  struct Case {
    std::vector<std::string> texts;
    std::vector<std::string> words;
  };
  // In these cases a word with Latin letters ends in a blank, while a Chinese character or a bare
  // digit does not: "3" and "D" become "3" and "D ". A piece ending in "@@" is glued to the next,
  // but an apostrophe alone does not join, so "don'" and "t" stay apart.
  const std::vector<Case> cases = {
      {{"<s>", "\u4f60", "</s>", "<unk>", "<blank>"}, {"\u4f60"}},
      {{"@@", "ab"}, {"ab "}},
      {{"don'", "t"}, {"don' ", "t "}},
      {{"it@@", "'s", "\u597d"}, {"it's ", "\u597d"}},
      {{"x1@@", "y"}, {"x1y "}},
      {{"3", "D"}, {"3", "D "}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(m::paraformer_words(c.texts), c.words) << c.texts.size();
}

// ---- Parakeet-TDT ----------------------------------------------------------------

// Tokens: 0 "▁ab", 1 "c", 2 "▁", then the blank (the last id).
const std::vector<std::string> kParakeetTokens = {"\u2581ab", "c", "\u2581", "<blk>"};
// Equals the index of "<blk>" in the list above. It also sets the size of the token scores, so
// adding a token means changing both.
constexpr std::size_t kParakeetBlank = 3;

// The defaults describe a consistent model except for `joiner`, which each case has to fill in.
struct ParakeetSpec {
  std::size_t channels = 4;
  std::size_t frames = 3;
  // Separate from `frames` on purpose: the two may disagree, and the decoding loop must stop at
  // the smaller.
  std::int64_t encoded_length = 3;
  std::vector<float> joiner;  // token scores 0..blank, then duration scores
  std::size_t decoder_width = 640;
};

// Writes the three graphs of one recogniser. Encoder and joiner answer with constants, so each
// step of the loop gets the same scores, and the cases differ in how far the loop moves and when
// it stops.
void parakeet_model(const std::string& folder, const ParakeetSpec& s) {
  using orvix::testing::make_tiny_onnx;
  make_tiny_onnx(folder + "/encoder.int8.onnx",
                 {{"inputs", {input("audio_signal", "float", {1, 128, "T"}), input("length", "int64", {1})}},
                  {"outputs",
                   {constant("outputs", "float", {1, s.channels, s.frames},
                             std::vector<float>(s.channels * s.frames, 0.5f)),
                    constant("encoded_lengths", "int64", {1}, {s.encoded_length})}}});
  // The state inputs and outputs share this shape, and the decoder hands each state back
  // unchanged, so its output can be fed into the next step.
  json state = {2, 1, 640};
  make_tiny_onnx(folder + "/decoder.int8.onnx",
                 {{"inputs", {input("targets", "int32", {1, 1}), input("target_length", "int32", {1}),
                              input("states.1", "float", state), input("onnx::Slice_3", "float", state)}},
                  {"outputs",
                   {constant("outputs", "float", {1, s.decoder_width, 1}, std::vector<float>(s.decoder_width, 0.25f)),
                    {{"name", "prednet_lengths"}, {"type", "int32"}, {"shape", {1}}, {"from", "target_length"}},
                    {{"name", "states"}, {"type", "float"}, {"shape", state}, {"from", "states.1"}},
                    {{"name", "162"}, {"type", "float"}, {"shape", state}, {"from", "onnx::Slice_3"}}}}});
  make_tiny_onnx(folder + "/joiner.int8.onnx",
                 {{"inputs", {input("encoder_outputs", "float", {1, s.channels, 1}),
                              input("decoder_outputs", "float", {1, 640, 1})}},
                  {"outputs", {constant("logits", "float", {1, 1, 1, s.joiner.size()}, s.joiner)}}});
}

// Joiner scores choosing `token` and duration index `duration` of `durations`.
std::vector<float> joiner_choosing(std::size_t token, std::size_t duration, std::size_t durations = 5) {
  // Four token scores come first, then the durations: token 0 with duration index 2 sets positions
  // 0 and 6 of 9. `duration` must be below `durations` unless that is 0, in which case no duration
  // part is written.
  std::vector<float> scores(kParakeetBlank + 1 + durations, 0.0f);
  scores[token] = 1.0f;
  if (durations > 0) scores[kParakeetBlank + 1 + duration] = 1.0f;
  return scores;
}

std::vector<std::int64_t> starts(const std::vector<m::TimedWord>& words) {
  std::vector<std::int64_t> out;
  for (const auto& w : words) out.push_back(w.start_ms);
  return out;
}

// Checks the loop through start times, at 80 ms a frame. Since the joiner always picks the same
// token and step, the list of starts shows each frame visited and how often.
TEST_F(Recognisers, ParakeetGreedyLoopStepsAndLimits) {
  struct Case {
    std::string name;
    ParakeetSpec parakeet;
    std::vector<std::int64_t> starts;
  };
  auto parakeet_of = [](std::size_t frames, std::int64_t length, std::vector<float> joiner) {
    ParakeetSpec s;
    s.frames = frames;
    s.encoded_length = length;
    s.joiner = std::move(joiner);
    return s;
  };
  // A duration of 0 would stay on one frame for good, so the loop moves on after ten tokens: ten
  // starts each at 0, 80 and 160.
  std::vector<std::int64_t> ten_per_frame;
  for (std::int64_t t : {0, 80, 160}) ten_per_frame.insert(ten_per_frame.end(), 10, t);
  const std::vector<std::int64_t> two_frames(ten_per_frame.begin(), ten_per_frame.begin() + 20);
  // Index 7 moves by 4 frames, giving frames 0, 4 and 8 of nine, so large indices are capped.
  // Index 2 visits frames 0, 2 and 4 and ends at the five real frames although the encoded length
  // says 9. Blanks with duration 0 must also end and leave no words. Missing duration scores act
  // like a duration of 0.
  const std::vector<Case> cases = {
      {"duration 0 stops at ten a frame", parakeet_of(3, 3, joiner_choosing(0, 0)), ten_per_frame},
      {"duration index 7 advances 4", parakeet_of(9, 9, joiner_choosing(0, 7, 8)), {0, 320, 640}},
      {"duration index 2 advances 2", parakeet_of(5, 9, joiner_choosing(0, 2)), {0, 160, 320}},
      {"encoded length lowers the frames", parakeet_of(9, 2, joiner_choosing(0, 1)), {0, 80}},
      {"encoded length 0", parakeet_of(3, 0, joiner_choosing(0, 0)), {}},
      {"blanks only", parakeet_of(3, 3, joiner_choosing(kParakeetBlank, 0)), {}},
      {"no duration scores", parakeet_of(2, 2, joiner_choosing(0, 0, 0)), two_frames},
  };
  for (const auto& c : cases) {
    auto dir = folder("pk-" + std::to_string(&c - cases.data()));
    write_tokens(dir, kParakeetTokens);
    parakeet_model(dir, c.parakeet);
    auto model = m::Parakeet::load(dir, 1);
    EXPECT_EQ(model.blank, static_cast<std::int64_t>(kParakeetBlank));
    auto words = m::parakeet_run(model, std::vector<float>(3200, 0.0f));
    EXPECT_EQ(starts(words), c.starts) << c.name;
    // Token 0 carries the word mark, so each emission opens a new word. That is why the starts
    // above can be counted as tokens.
    for (const auto& w : words) EXPECT_EQ(w.text, "ab") << c.name;
  }
}

TEST_F(Recognisers, ParakeetRefusesShortOutputs) {
  struct Case {
    std::string name;
    ParakeetSpec parakeet;
    std::string error;
  };
  // The joiner scores are valid here, so the decoder's width of 320 is the one fault. The next
  // spec keeps the default decoder and cuts the joiner.
  ParakeetSpec short_decoder;
  short_decoder.joiner = joiner_choosing(0, 1);
  short_decoder.decoder_width = 320;
  ParakeetSpec short_joiner;
  // Three scores cover ids 0 to 2 and leave out the blank at id 3, so at least 4 are needed.
  short_joiner.joiner = std::vector<float>(kParakeetBlank, 0.0f);
  const std::vector<Case> cases = {
      {"decoder output of 320", short_decoder, "decoder output holds 320 values, 640 expected"},
      {"joiner output without the blank", short_joiner, "joiner output holds 3 values, at least 4 needed"},
  };
  for (const auto& c : cases) {
    auto dir = folder("pk-bad-" + std::to_string(&c - cases.data()));
    write_tokens(dir, kParakeetTokens);
    parakeet_model(dir, c.parakeet);
    // Loading accepts both models; the sizes are checked once a run has the outputs in hand.
    auto model = m::Parakeet::load(dir, 1);
    auto error = error_of([&] { m::parakeet_run(model, std::vector<float>(1600)); });
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
  // Loading reads the tokens first: a missing list fails before any model.
  auto empty = folder("pk-none");
  // The folder exists but is empty, so the error names whichever file is opened first.
  auto error = error_of([&] { m::Parakeet::load(empty, 1); });
  EXPECT_NE(error.find("tokens.txt"), std::string::npos) << error;
}

TEST(ParakeetWords, MarksStartWords) {
  const std::map<std::int64_t, std::string> tokens = {
      {0, "\u2581the"}, {1, "\u2581cat"}, {2, "s"}, {3, "\u2581"}, {4, "x"}};
  struct Case {
    std::string name;
    m::Hypothesis hypothesis;
    std::vector<m::TimedWord> words;
  };
  // A hypothesis pairs an encoder frame with a token id, and a word starts at its first token's
  // frame times 80 ms: frame 3 gives 240. Unmarked tokens extend the open word, or open one if
  // there is none. A bare mark opens an empty word that keeps its own start, so "x" after it
  // begins at 80, not 160, and the word is dropped if nothing follows.
  const std::vector<Case> cases = {
      {"the cats", {{0, 0}, {3, 1}, {4, 2}}, {{0, "the"}, {240, "cats"}}},
      {"first token unmarked", {{2, 2}, {5, 0}}, {{160, "s"}, {400, "the"}}},
      {"the mark alone is an empty word", {{0, 0}, {1, 3}}, {{0, "the"}}},
      {"the mark alone takes what follows", {{1, 3}, {2, 4}}, {{80, "x"}}},
      {"unknown ids are skipped", {{0, 9}, {1, 2}}, {{80, "s"}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(m::parakeet_words(c.hypothesis, tokens), c.words) << c.name;
}

}  // namespace asr_recognisers_test
