// The whisper.cpp route end to end: the real whisper-cli with the tiny model
// through the engine's "asr.transcribeChunk" and in process; levelled audio
// for quiet speakers; the repeat and lost-timing guards with a stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <vector>

#include "asr.hpp"
#include "asr_onnx.hpp"
#include "config.hpp"
#include "error.hpp"
#include "job_opts.hpp"
#include "model_budget.hpp"
#include "providers/asr_router.hpp"
#include "providers/whisper_cpp.hpp"
#include "support.hpp"
#include "vad.hpp"
#include "whisper_support.hpp"

namespace orvix {
namespace whisper_route_test {

namespace fs = std::filesystem;
namespace wc = providers::whisper_cpp;
namespace standin = testing::whisper;
using json = nlohmann::json;
using providers::AsrSegment;
using testing::EnvGuard;
using testing::TempDir;

// Copies are joined by single spaces with none at either end, so repeated("so", 3) is "so so so";
// a count of zero gives an empty string. The token counts in the score tables rely on this: a
// phrase of 2 tokens said 30 times is 60 tokens.
std::string repeated(const std::string& phrase, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? " " : "") + phrase;
  return out;
}

// 400 Hz tones (whole periods in every 20 ms window), one amplitude per
// stretch of `ms` milliseconds, as a 16 kHz float WAV.
std::vector<float> tones(const std::vector<std::pair<int, float>>& stretches) {
  std::vector<float> samples;
  for (auto [ms, amplitude] : stretches) {
    // 16 samples make a millisecond at 16 kHz, so a stretch of 2000 ms holds 32000 samples and
    // regions given in milliseconds map to whole sample indexes.
    for (int i = 0; i < ms * 16; ++i) {
      // The sample index restarts with each stretch, so every stretch begins at phase zero. A
      // period is 40 samples, which puts 8 whole periods in a 20 ms window and gives equal windows
      // of one stretch the same level.
      samples.push_back(amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * 400.0 * i / 16000.0)));
    }
  }
  return samples;
}

// The squares are summed as doubles because a region holds tens of thousands of samples. An empty
// span would divide zero by zero and give NaN, so callers pass at least one sample.
double rms(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// The reference is 0.5, the amplitude of the loud stretches, not full scale: 20 dB below it is
// 0.05 and 40 dB below it is 0.005.
float db_below(float db) { return 0.5f * std::pow(10.0f, -db / 20.0f); }

// ---- the repeat and lost-timing checks -----------------------------------------------

TEST(WhisperGuards, RepeatScores) {
  // The expected score is the number of tokens the repeated phrase covers, or 0 when the repeat
  // does not count as one. A short phrase said many times and a longer one said a few times are
  // therefore measured on the same scale.
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t score;
  };
  // Neighbouring rows pin the limits: the phrase of 6 gives 0 at 4 times (24 tokens) but 30 at 5
  // times. "Don't stop" is said 12 times plus once more in other case and with a curly apostrophe,
  // so 13 times 2 tokens make 26, which holds only if both spellings normalise alike.
  const std::vector<Case> cases = {
      {"thank you said 30 times", repeated("thank you", 30), 60},
      {"a rerun that repeats 29 tokens", repeated("so", 29), 29},
      {"a phrase of 6 said 4 times", repeated("one two three four five six", 4), 0},
      {"a phrase of 6 said 5 times", repeated("one two three four five six", 5), 30},
      {"case, punctuation and apostrophes do not hide a repeat", repeated("Don't stop,", 12) + " don\u2019t STOP", 26},
      {"CJK characters count one by one", repeated("谢谢", 13), 26},
      {"23 repeats are too short", repeated("no", 23), 0},
      {"ordinary speech", "the quick brown fox jumps over the lazy dog and runs into the forest", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(wc::repeat_score(c.text), c.score) << c.name;
}

// These shapes stand for output whose timestamps are lost: few, long segments without sentence
// endings. The check looks at the segment list alone, so it needs neither a model nor audio.
TEST(WhisperGuards, DegenerateOutputShapes) {
  struct Case {
    std::string name;
    std::vector<AsrSegment> segments;
    bool degenerate;
  };
  // The rows vary one property at a time. Three segments over 30 s average 10 s and are
  // degenerate, while four average 7.5 s and are not. The third row keeps the times of the first
  // and differs in its punctuation, where the full-width stop counts as a sentence end like the
  // ASCII one.
  const std::vector<Case> cases = {
      {"3 unpunctuated segments over 30 s", {{0, 10000, "a"}, {10000, 20000, "b"}, {20000, 30000, "c"}}, true},
      {"4 segments of 7.5 s", {{0, 7500, "a"}, {7500, 15000, "b"}, {15000, 22500, "c"}, {22500, 30000, "d"}}, false},
      {"2 of 3 end a sentence", {{0, 10000, "a."}, {10000, 20000, "b。"}, {20000, 30000, "c"}}, false},
      {"1 of 2 punctuated still counts", {{0, 15000, "a，"}, {15000, 30000, ""}}, true},
      {"under 20 s", {{0, 19999, "a"}}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(wc::output_degenerate(c.segments), c.degenerate) << c.name;
}

// ---- levelled audio ----------------------------------------------------------------

class Levelling : public ::testing::Test {
 protected:
  // Declared first because the scripted regions below are built from its path; members are
  // initialised in declaration order and destroyed in reverse.
  TempDir dir_;
  // No value means the default, in which quiet regions are raised. The test that switches
  // levelling off puts its own guard over this one.
  EnvGuard gain_{"ORVIX_AUTO_GAIN", std::nullopt};
  // Loud speech at 0-2 s and 4-6 s, the quiet speaker at 2-4 s.
  standin::ScriptedRegions regions_{dir_.path(), {{0, 2000}, {2000, 4000}, {4000, 6000}}};

  // Writes a 6 s clip whose three stretches line up with the scripted regions. The rate goes into
  // the WAV header alone: the samples are generated for 16 kHz whatever it says, so passing 8000
  // changes the declared format and not the data.
  std::string clip(const std::string& name, float quiet_db, int rate = 16000) {
    auto samples = tones({{2000, 0.5f}, {2000, db_below(quiet_db)}, {2000, 0.5f}});
    std::string path = dir_.file(name + ".wav");
    testing::write_wav_f32(path, static_cast<std::uint32_t>(rate), 1, samples);
    return path;
  }
};

TEST_F(Levelling, AQuietSpeakerIsRaisedByTheDifference) {
  // The second pair reaches the cap: a speaker 40 dB below the loud ones is raised by 30 dB,
  // whereas one 20 dB below gets the full difference.
  for (const auto& [quiet_db, raised_db] : std::vector<std::pair<float, double>>{{20.0f, 20.0}, {40.0f, 30.0}}) {
    // The level is part of the name, so the two rounds write clip20 and clip40 and the second
    // cannot find the levelled file of the first.
    const std::string name = "clip" + std::to_string(static_cast<int>(quiet_db));
    const std::string path = clip(name, quiet_db);
    auto levelled = vad::raise_regions(path);
    ASSERT_EQ(levelled, dir_.file(name + ".level.wav")) << quiet_db;
    const std::string bytes = testing::read_text(*levelled);
    auto original = asr_onnx::read_wav_mono(path).samples;
    // The untouched samples go through the same 16-bit conversion as the levelled file, so the
    // parts that must not change can be compared byte for byte instead of within a tolerance.
    const std::string converted = vad::wav_16k_pcm16(original);
    // Equal sizes are asserted first because the offsets below index both strings alike.
    ASSERT_EQ(bytes.size(), converted.size());
    EXPECT_EQ(bytes.substr(0, 44), converted.substr(0, 44)) << "the 44-byte header";
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(36, 4), "data");
    // The loud regions come through the conversion unchanged.
    const std::size_t quiet_first = 44 + 2 * 32000, quiet_end = 44 + 2 * 64000;
    // A sample takes two bytes after the 44-byte header, so the quiet region from sample 32000 to
    // 64000 occupies bytes 64044 up to 128044. Everything before and after that range must match
    // exactly.
    EXPECT_EQ(bytes.substr(44, quiet_first - 44), converted.substr(44, quiet_first - 44));
    EXPECT_EQ(bytes.substr(quiet_end), converted.substr(quiet_end));
    // Inside its fades, the quiet region is raised by the difference, at most 30 dB.
    auto out = asr_onnx::read_wav_mono(*levelled).samples;
    // Leaves out 320 samples, or 20 ms, at each end of the quiet region, where the gain is still
    // fading in or out. The result is a view into the argument, so the vector passed in has to
    // outlive it.
    auto inner = [](const std::vector<float>& s) { return std::span<const float>(s).subspan(32000 + 320, 32000 - 640); };
    // Measuring the ratio of the two levels gives the gain that was really applied, independent of
    // how the region's level was estimated.
    const double gain_db = 20.0 * std::log10(rms(inner(out)) / rms(inner(original)));
    EXPECT_NEAR(gain_db, raised_db, 0.5) << quiet_db;
    // The fade starts from the original level.
    EXPECT_NEAR(out[32000], original[32000], 1.0f / 32768 * 2) << quiet_db;
  }
}

TEST_F(Levelling, NothingIsWrittenWhenNoRegionIsQuietEnough) {
  struct Case {
    std::string name;
    float quiet_db;
    int rate;
    std::optional<std::string> gain;
  };
  // Each row has one reason for no levelling: a difference of 14.9 dB, a file that is not 16 kHz,
  // or the setting "off". The last two use 20 dB, which the test above shows is enough to be
  // raised otherwise.
  for (const auto& c : std::vector<Case>{{"d149", 14.9f, 16000, std::nullopt},
                                         {"rate8k", 20.0f, 8000, std::nullopt},
                                         {"gainoff", 20.0f, 16000, "off"}}) {
    const std::string path = clip(c.name, c.quiet_db, c.rate);
    // Covers the fixture's guard for one round, so the "off" of the last row does not outlive its
    // case.
    EnvGuard gain{"ORVIX_AUTO_GAIN", c.gain};
    EXPECT_EQ(vad::raise_regions(path), std::nullopt) << c.name;
    // The return value alone would not reveal a levelled copy that was written and then not
    // reported, so the folder is checked too.
    EXPECT_FALSE(fs::exists(dir_.file(c.name + ".level.wav"))) << c.name;
  }
}

// Works on the in-memory functions directly: raise_quiet_regions changes the samples in place and
// returns whether it raised anything, so no files or scripted regions are needed.
TEST(LevelledRegions, ShortRegionsAndClipping) {
  // A 15 ms region is neither measured nor raised, and does not count towards
  // the reference: without it the quiet region decides alone.
  auto samples = tones({{1000, 0.5f}, {1000, db_below(20)}});
  // 240 samples are 15 ms at 16 kHz. Their level of 0.9 is above that of the loud tone, so they
  // would shift the reference if they were measured.
  samples.resize(samples.size() + 240, 0.9f);
  // The copy is taken before the in-place change. It serves as the expected content of the short
  // region and then as fresh input for the second call.
  auto before = samples;
  EXPECT_TRUE(vad::raise_quiet_regions(samples, {{0, 1000}, {1000, 2000}, {2000, 2015}}));
  EXPECT_TRUE(std::equal(samples.begin() + 32000, samples.end(), before.begin() + 32000)) << "the 15 ms region";
  // Here the quiet region is left with just the 15 ms burst beside it. If the burst counted, the
  // region would lie far below it and be raised; false shows that it was ignored.
  EXPECT_FALSE(vad::raise_quiet_regions(before, {{1000, 2000}, {2000, 2015}})) << "one measured region is its own reference";
  // Raised samples stay within full scale; written samples within 16 bits.
  auto loud = tones({{1000, 0.9f}, {1000, 0.08f}});
  // Sample 20000 is at 1.25 s, inside the second region. The regions differ by a factor of 0.9 /
  // 0.08 = 11.25, about 21 dB, so the click would become roughly 2.25 and has to be held at 1.0.
  // One sample hardly moves the level of the whole region.
  loud[20000] = 0.2f;  // a click in the quiet region
  ASSERT_TRUE(vad::raise_quiet_regions(loud, {{0, 1000}, {1000, 2000}}));
  EXPECT_EQ(loud[20000], 1.0f);
  // Both values lie outside full scale, so the conversion has to clamp them to 32767 and -32768;
  // wrapping would turn a loud peak into one of the opposite sign.
  const std::vector<float> over = {1.5f, -1.5f};
  const std::string pcm = vad::wav_16k_pcm16(over);
  // The bytes are little-endian: 0x7FFF is ff 7f and 0x8000 is 00 80. The explicit length of 4 is
  // needed because the literal contains a zero byte, at which a plain C string would end.
  EXPECT_EQ(pcm.substr(44), std::string("\xff\x7f\x00\x80", 4));
}

// ---- transcription with guards (stand-in whisper) ------------------------------------

class WhisperGuarded : public ::testing::Test {
 protected:
  TempDir dir_;
  // The folder strings come before the guards because the guards' initialisers use them.
  std::string tools_ = dir_.file("tools");
  std::string data_ = dir_.file("data");
  std::string onnx_ = dir_.file("onnx");
  EnvGuard bin_{"ORVIX_WHISPER_BIN", standin::write_stand_in(tools_)};
  EnvGuard model_{"ORVIX_WHISPER_MODEL", std::nullopt};
  EnvGuard tier_{"ORVIX_TIER", "pro"};
  EnvGuard gpu_{"ORVIX_WHISPER_GPU", std::nullopt};
  // A fixed count keeps the argument lists independent of the machine's cores; the rerun test
  // looks for this "2" after "-t".
  EnvGuard threads_{"ORVIX_WHISPER_THREADS", "2"};
  EnvGuard lang_{"ORVIX_WHISPER_LANG", std::nullopt};
  // Points at a folder with no models in it, so the on-device recognisers are not ready until a
  // test calls english_on_device().
  EnvGuard onnx_dir_{"ORVIX_ASR_ONNX_DIR", onnx_};
  EnvGuard ort_{"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")};
  EnvGuard gain_{"ORVIX_AUTO_GAIN", std::nullopt};
  EnvGuard route_{"ORVIX_ASR_ROUTE", std::nullopt};
  std::string small_ = data_ + "/models/whisper/ggml-small.bin";
  std::string q8_ = data_ + "/models/whisper/ggml-large-v3-turbo-q8_0.bin";

  // Configuration and model budget are shared by the whole process, so they are reset before each
  // test. Only the small model is created here; a test that wants the q8_0 file writes it itself,
  // since its presence changes which repair is chosen.
  void SetUp() override {
    config::reset_for_tests();
    model_budget::reset_for_tests();
    fs::create_directories(data_ + "/models/whisper");
    testing::write_text(small_, std::string(2048, 's'));
  }
  void TearDown() override { model_budget::reset_for_tests(); }

  void answer(const std::string& name, const json& value) { testing::write_text(tools_ + "/" + name, value.dump()); }
  // Gives the argument list of each recorded start, in order. The record grows from run to run, so
  // a test that counts runs per case removes argv.txt first.
  std::vector<std::vector<std::string>> runs() const { return standin::stand_in_runs(tools_); }
  std::string tone_wav(const std::string& name) {
    std::string path = dir_.file(name);
    testing::write_wav_f32(path, 16000, 1, tones({{2000, 0.3f}}));
    return path;
  }
  // One-byte placeholders are enough for the readiness check, which the repair test confirms
  // before relying on it. They could not be loaded as models, so they suit tests that stop at that
  // check.
  void english_on_device() {
    for (const char* file : {"sensevoice/model.int8.onnx", "sensevoice/tokens.txt", "parakeet-tdt-en/encoder.int8.onnx",
                             "parakeet-tdt-en/decoder.int8.onnx", "parakeet-tdt-en/joiner.int8.onnx",
                             "parakeet-tdt-en/tokens.txt"}) {
      fs::create_directories(fs::path(onnx_ + "/" + file).parent_path());
      testing::write_text(onnx_ + "/" + file, "x");
    }
  }
};

TEST_F(WhisperGuarded, ARepeatingRunIsReplacedOnlyByAClearlyBetterRerun) {
  standin::ScriptedRegions regions{dir_.path(), {{0, 2000}}};
  struct Case {
    std::string name;
    std::optional<std::string> rerun;  // the rerun's text; none: the rerun fails
    std::string expected;
    std::size_t runs;
  };
  // This text scores 60, which puts the boundary at half: the rerun scoring 29 replaces it and the
  // one scoring 30 does not.
  const std::string first = repeated("thank you", 30);
  const std::vector<Case> cases = {
      {"a rerun scoring 29 wins", repeated("so", 29), repeated("so", 29), 2},
      {"a rerun scoring 30 does not", repeated("so", 30), first, 2},
      {"a failed rerun keeps the first run", std::nullopt, first, 2},
  };
  for (const auto& c : cases) {
    // Clears the record of earlier cases, so the count of 2 means the first run and the rerun of
    // this case.
    fs::remove(tools_ + "/argv.txt");
    answer("out.json", standin::transcription({{0, 2000, first}}));
    if (c.rerun) {
      answer("rerun.json", standin::transcription({{0, 2000, *c.rerun}}));
    } else {
      // Unreadable JSON makes the rerun fail after the program itself succeeded. The failure must
      // not reach the caller, because the first run already gave a usable text.
      testing::write_text(tools_ + "/rerun.json", "not json");
    }
    auto result = wc::transcribe_file(data_, tone_wav(c.name + ".wav"), true);
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->text, c.expected) << c.name;
    auto all = runs();
    // Asserted, not just expected, because the lines below index the second run.
    ASSERT_EQ(all.size(), c.runs) << c.name;
    // The first run keeps whisper's use of previous text; "-mc 0" belongs to the rerun, where
    // dropping that context is meant to break the repetition.
    EXPECT_EQ(std::find(all[0].begin(), all[0].end(), "-mc"), all[0].end());
    EXPECT_EQ(standin::arg_after(all[1], "-mc"), "0") << c.name;
    EXPECT_EQ(standin::arg_after(all[1], "-t"), "2") << "-mc 0 right after the thread count";
    // Position matters here: two places after "-t" comes the next option, past the thread count.
    EXPECT_EQ(all[1][std::find(all[1].begin(), all[1].end(), "-t") - all[1].begin() + 2], "-mc");
  }
  // The unreadable rerun.json of the last case is still in place, so this part also depends on the
  // plain sentence causing no second run.
  fs::remove(tools_ + "/argv.txt");
  answer("out.json", standin::transcription({{0, 2000, "a plain sentence."}}));
  ASSERT_TRUE(wc::transcribe_file(data_, tone_wav("plain.wav"), true));
  EXPECT_EQ(runs().size(), 1u) << "no rerun without a repeat";
}

TEST_F(WhisperGuarded, DegenerateGpuOutputIsRepaired) {
  standin::ScriptedRegions regions{dir_.path(), {{0, 2000}}};
  EnvGuard gpu{"ORVIX_WHISPER_GPU", "1"};
  // Three unpunctuated segments of 10 s, the shape that the table of degenerate output marks as
  // true.
  const json degenerate = standin::transcription({{0, 10000, "a"}, {10000, 20000, "b"}, {20000, 30000, "c"}});
  answer("out.json", degenerate);
  answer("cpu.json", standin::transcription({{0, 1000, "from the cpu."}}));
  // Traces one decision with three outcomes. As first choice with the on-device models ready, the
  // run gives up with an error so that they can take over; otherwise the q8_0 model is tried on
  // the GPU if it exists and was not the one that failed; otherwise the same model runs again on
  // the CPU.
  struct Case {
    std::string name;
    bool primary;
    bool onnx_ready;
    bool q8_file;
    bool q8_chosen;
    std::string expected;  // the text, or the error
    std::vector<std::string> models;  // "-m" of each run, "+cpu" marking --no-gpu
  };
  const std::vector<Case> cases = {
      {"first choice with English on the device", true, true, true, false, "whisper GPU output has no timestamps",
       {"small"}},
      {"a fallback never gives up", false, true, true, false, "from q8.", {"small", "q8"}},
      {"first choice without the on-device models", true, false, true, false, "from q8.", {"small", "q8"}},
      {"no q8_0 file", false, false, false, false, "from the cpu.", {"small", "small+cpu"}},
      {"q8_0 already chosen", false, false, true, true, "from the cpu.", {"q8", "q8+cpu"}},
  };
  for (const auto& c : cases) {
    // The cases share one folder, so the run record and both kinds of model files are removed
    // before the case puts back what it needs.
    fs::remove(tools_ + "/argv.txt");
    fs::remove_all(onnx_);
    fs::remove(q8_);
    if (c.onnx_ready) english_on_device();
    if (c.q8_file) testing::write_text(q8_, std::string(2048, 'q'));
    // The q8_0 model answers well on the GPU, except when it was the first choice.
    fs::remove(tools_ + "/q8.json");
    // Without this file the q8_0 model gives the degenerate out.json like the small one, which is
    // what the last case needs to end up on the CPU.
    if (!c.q8_chosen) answer("q8.json", standin::transcription({{0, 1000, "from q8."}}));
    EnvGuard chosen{"ORVIX_WHISPER_MODEL", c.q8_chosen ? q8_ : small_};
    // Checks the setup itself: were the placeholders not recognised, the first row would take
    // another branch and its failure would point at the wrong place.
    ASSERT_EQ(asr_onnx::english_onnx_ready(data_), c.onnx_ready) << c.name;
    // Holds either the text or the error message, so that one table column can state both kinds of
    // outcome.
    std::string got;
    try {
      auto result = wc::transcribe_file(data_, tone_wav("g.wav"), c.primary);
      got = result ? result->text : "(none)";
    } catch (const Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
    std::vector<std::string> models;
    for (const auto& run : runs()) {
      auto model = standin::arg_after(run, "-m");
      // Paths are compared in canonical form because the temporary folder may be reached through a
      // symbolic link. canonical() throws for a missing file, but the q8_0 path is evaluated only
      // when the model is not the small one, which does not happen in the row without that file.
      std::string label = model == fs::canonical(small_).string() ? "small" : model == fs::canonical(q8_).string() ? "q8" : model;
      if (std::find(run.begin(), run.end(), "--no-gpu") != run.end()) label += "+cpu";
      models.push_back(label);
    }
    EXPECT_EQ(models, c.models) << c.name;
  }
}

TEST_F(WhisperGuarded, SilenceNeverStartsWhisperAndLevelledFilesNeverStay) {
  {
    // The real Silero model hears nothing in silence.
    EnvGuard vad_model{"ORVIX_VAD_MODEL", testing::runtime_path("silero-vad")};
    // Names a script that does not exist, so the result has to come from the model named above.
    EnvGuard script{"ORVIX_VAD_SILERO_SCRIPT", dir_.file("no-sidecar.py")};
    const std::string silent = dir_.file("silent.wav");
    testing::write_wav_f32(silent, 16000, 1, std::vector<float>(16000 * 2, 0.0f));
    // An answer is ready on purpose: if whisper were started after all, the text "never" would
    // come back instead of no result.
    answer("out.json", standin::transcription({{0, 1000, "never"}}));
    // Silence is reported as no transcript, not as an error.
    EXPECT_EQ(wc::transcribe_file(data_, silent, true), std::nullopt);
    EXPECT_TRUE(runs().empty());
    EXPECT_FALSE(fs::exists(dir_.file("silent.level.wav")));
  }
  // A quiet speaker makes whisper read the levelled copy, which is removed
  // after a failed run as after a good one.
  standin::ScriptedRegions regions{dir_.path(), {{0, 2000}, {2000, 4000}, {4000, 6000}}};
  // The failing round comes first. Its levelled copy must be gone on the error path too, which a
  // cleanup placed after a successful run would miss.
  for (const bool fails : {true, false}) {
    const std::string name = fails ? "fails" : "works";
    const std::string wav = dir_.file(name + ".wav");
    testing::write_wav_f32(wav, 16000, 1, tones({{2000, 0.5f}, {2000, db_below(20)}, {2000, 0.5f}}));
    fs::remove(tools_ + "/argv.txt");
    fs::remove(tools_ + "/exit");
    if (fails) testing::write_text(tools_ + "/exit", "2");
    answer("out.json", standin::transcription({{0, 1000, "heard."}}));
    if (fails) {
      EXPECT_THROW(wc::transcribe_file(data_, wav, true), Error);
    } else {
      EXPECT_EQ(wc::transcribe_file(data_, wav, true)->text, "heard.");
    }
    ASSERT_EQ(runs().size(), 1u) << name;
    // The argument is the proof that whisper heard the levelled audio, since the file itself no
    // longer exists. The folder is canonical because the engine resolves the path of the recording
    // before naming the copy beside it.
    EXPECT_EQ(standin::arg_after(runs()[0], "-f"), fs::canonical(dir_.path()).string() + "/" + name + ".level.wav");
    EXPECT_FALSE(fs::exists(dir_.file(name + ".level.wav"))) << name;
  }
}

// ORVIX_ASR_ROUTE names whisper.cpp; a failed whisper run goes to the
// on-device recognisers only when they can run.
TEST_F(WhisperGuarded, TheRouterSendsFilesToWhisperWhenTheSettingSaysSo) {
  standin::ScriptedRegions regions{dir_.path(), {{0, 2000}}};
  answer("out.json", standin::transcription({{0, 1000, "routed."}}));
  // The different capitals show that the setting is matched without regard to case, and that "EN"
  // selects the same route as the program's name.
  for (const char* route : {"whisper", "EN", "Whisper.cpp"}) {
    EnvGuard setting{"ORVIX_ASR_ROUTE", route};
    // Both whole files and chunks must follow the setting.
    for (const bool chunk : {false, true}) {
      auto result = providers::asr_router::transcribe(data_, tone_wav("r.wav"), chunk);
      ASSERT_TRUE(result) << route;
      EXPECT_EQ(result->text, "routed.") << route;
      EXPECT_EQ(result->engine, "whisper.cpp");
    }
  }
  // The guards inside the loop have ended, so the route is set again for the two checks below.
  EnvGuard setting{"ORVIX_ASR_ROUTE", "whisper"};
  // With no on-device models in the folder there is nothing to fall back to, so the caller must
  // see whisper's own error with its exit status.
  testing::write_text(tools_ + "/exit", "3");
  try {
    providers::asr_router::transcribe(data_, tone_wav("r.wav"), false);
    // Reached only when nothing was thrown. It records a failure without throwing, so the handler
    // below does not mistake it for the expected error.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "whisper.cpp exited with exit status 3");
  }
  EnvGuard off{"ORVIX_ASR", "off"};
  EXPECT_EQ(providers::asr_router::transcribe(data_, tone_wav("r.wav"), false), std::nullopt);
}

// ---- the real whisper-cli ------------------------------------------------------------

class RealWhisper : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string data_ = dir_.file("data");
  std::string cli_ = testing::runtime_path("whisper-cli");
  std::string model_ = testing::runtime_path("tiny-whisper");
  EnvGuard ort_{"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")};
  EnvGuard vad_model_{"ORVIX_VAD_MODEL", testing::runtime_path("silero-vad")};
  EnvGuard bin_{"ORVIX_WHISPER_BIN", cli_};
  EnvGuard whisper_model_{"ORVIX_WHISPER_MODEL", model_};
  // The direct run passes the same "2", so both runs work with equal settings and their results
  // can be compared exactly.
  EnvGuard threads_{"ORVIX_WHISPER_THREADS", "2"};
  EnvGuard gpu_{"ORVIX_WHISPER_GPU", std::nullopt};
  EnvGuard lang_{"ORVIX_WHISPER_LANG", std::nullopt};
  EnvGuard gain_{"ORVIX_AUTO_GAIN", std::nullopt};

  void SetUp() override {
    config::reset_for_tests();
    model_budget::reset_for_tests();
    fs::create_directories(data_);
  }
  // The current asset is state of the process; left set, it would label the progress events of
  // later tests.
  void TearDown() override {
    job_opts::set_current_asset(std::nullopt);
    model_budget::reset_for_tests();
  }

  // The spoken samples are written as float first and then converted, because whisper is to read
  // the converted 16 kHz mono file. The float copy stays under another name in the temporary
  // folder.
  std::string speech(const std::string& name) {
    std::string path = dir_.file(name);
    auto samples = testing::spoken_16k(dir_.path(), "Hello there, this is a short test of the speech route.");
    testing::write_wav_f32(dir_.file("f32-" + name), 16000, 1, samples);
    testing::convert_wav(dir_.file("f32-" + name), path, 16000, 1);
    return path;
  }

  // The reference for both tests: what the program says when called without the engine, parsed by
  // the engine's own parsers so that only the route between them is compared.
  struct Direct {
    providers::AsrResult transcript;
    std::vector<AsrSegment> progress;
  };
  // whisper-cli run directly with the arguments the engine passes.
  Direct run_directly(const std::string& wav) {
    process::Command command(cli_);
    for (const auto& a : std::vector<std::string>{"-m", model_, "-f", wav, "-oj", "-of", dir_.file("direct"), "-l",
                                                  "auto", "-t", "2", "--no-gpu"}) {
      command.arg(a);
    }
    // The limit of 240 s leaves room for a slow machine while keeping a hung program from blocking
    // the test run.
    auto out = process::run(command, {}, std::chrono::seconds(240));
    // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded
    // here and the code goes on to the output file.
    EXPECT_TRUE(out.success()) << out.err;
    Direct direct;
    // "-of" takes a name without extension and whisper-cli adds ".json" to it, hence direct.json.
    direct.transcript = wc::parse_output(json::parse(testing::read_text(dir_.file("direct.json"))));
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      // Lines that are not timestamped segments parse to nothing and are left out.
      if (auto piece = wc::parse_progress_line(line)) direct.progress.push_back(*piece);
    }
    return direct;
  }
};

TEST_F(RealWhisper, TheEngineAnswersAChunkWithWhatWhisperCliWrites) {
  const std::string wav = speech("chunk.wav");
  auto direct = run_directly(wav);
  ASSERT_TRUE(direct.transcript);
  const std::string bytes = testing::read_text(wav);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  // Encodes the WAV as base64 for the request: three bytes form a 24-bit group that is read as
  // four 6-bit indexes into the alphabet.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to an unsigned byte comes before the shift, because char may be signed and a byte
    // of 0x80 or more would otherwise fill the upper bits of the group with ones.
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
    base64 += kAlphabet[(group >> 18) & 63];
    base64 += kAlphabet[(group >> 12) & 63];
    // Padding replaces the characters that have no input byte behind them. A last group with the
    // single byte 0x4D gives the indexes 19 and 16 and then two signs, "TQ=="; a last group of two
    // bytes gets one.
    base64 += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    base64 += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  auto lines = testing::stdio_reply_lines(data_, {json{{"method", "asr.transcribeChunk"}, {"params", {{"wavBase64", base64}}}}},
                                          {{"ORVIX_ASR_ROUTE", "whisper"}});
  // at() throws when no reply line came back, which fails the test clearly instead of reading past
  // the end.
  json reply = json::parse(lines.at(0));
  // A chunk's text is joined from the segments, so the reference is built with the same function
  // and not taken from the transcript's own text.
  EXPECT_EQ(reply["result"]["text"], asr::join_chunk_text(direct.transcript->segments)) << lines[0];
  EXPECT_NE(testing::read_text(data_ + "/whisper.log").find("whisper_model_load"), std::string::npos)
      << "the run's standard error";
  // is_empty() throws if the folder does not exist, so this also requires that the cache folder
  // was created.
  EXPECT_TRUE(fs::is_empty(data_ + "/cache")) << "no chunk, levelled copy or whisper output stays";
}

TEST_F(RealWhisper, ARunInProcessPublishesItsProgressLines) {
  const std::string wav = speech("clip.wav");
  auto direct = run_directly(wav);
  ASSERT_TRUE(direct.transcript);
  // Set before the run because the events carry the asset that is current while whisper runs.
  job_opts::set_current_asset("asset-real");
  // Has to exist before the run starts in order to see its events.
  testing::EventRecorder partials("asrPartial");
  auto result = wc::transcribe_file(data_, wav, true);
  ASSERT_TRUE(result);
  // The direct run used the untouched file and the engine may prepare the audio first, so equality
  // covers the text and every segment time as well.
  EXPECT_EQ(*result, *direct.transcript);
  std::vector<json> expected;
  for (const auto& piece : direct.progress) {
    expected.push_back({{"assetId", "asset-real"}, {"startMs", piece.start_ms}, {"endMs", piece.end_ms}, {"text", piece.text}});
  }
  // Guards against an empty comparison: without it, two empty lists would pass as equal if no
  // progress line were recognised.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(partials.payloads(), expected);
  // Neither the JSON that whisper wrote beside the recording nor a levelled copy may stay in the
  // user's folder.
  EXPECT_FALSE(fs::exists(dir_.file("clip.whisper_out.json")));
  EXPECT_FALSE(fs::exists(dir_.file("clip.level.wav")));
}

}  // namespace whisper_route_test
}  // namespace orvix
