// The on-device transcription driver end to end: real ONNX Runtime, the real
// Silero model for the speech regions, espeak-ng speech, and tiny recognisers
// scripted per window; the model cache with its admission and eviction; the
// language probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "asr_models.hpp"
#include "asr_onnx.hpp"
#include "error.hpp"
#include "job_opts.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "providers/llama_server.hpp"
#include "support.hpp"
#include "vad.hpp"

namespace a = orvix::asr_onnx;
namespace fixture = orvix::testing::asr;
using orvix::Error;
using orvix::testing::EnvGuard;
using orvix::testing::TempDir;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

namespace asr_driver_test {

// Each test works in its own temporary directory with the engine's settings held by guards. A test
// builds its audio first with speech_wav, asks windows_of for the windows the driver will cut, and
// passes their lengths through between to get the bounds that tell the scripted recognisers which
// answer belongs to which window. The fixture models are then written under models_ and transcribe
// runs against them. The scripts depend on measured lengths, so that order has to be kept.
class Driver : public ::testing::Test {
 protected:
  TempDir dir_;
  // Members are initialised in declaration order: dir_ has to come before this line, and this line
  // before the guard that publishes the path.
  std::string models_ = dir_.file("models");
  EnvGuard ort_{"ORT_DYLIB_PATH", orvix::testing::runtime_path("ort-lib")};
  EnvGuard vad_model_{"ORVIX_VAD_MODEL", orvix::testing::runtime_path("silero-vad")};
  EnvGuard vad_{"ORVIX_VAD_SILERO", std::nullopt};
  EnvGuard models_dir_{"ORVIX_ASR_ONNX_DIR", models_};
  EnvGuard gap_{"ORVIX_ASR_WIN_GAP_MS", std::nullopt};
  EnvGuard longest_{"ORVIX_ASR_WIN_MAX_MS", std::nullopt};
  // A test that needs another value nests a second guard for the same variable in its own scope,
  // as the one with "off" does for this setting.
  EnvGuard itn_{"ORVIX_ASR_ITN", std::nullopt};
  EnvGuard unknown_{"ORVIX_ASR_UNKNOWN_LANG", std::nullopt};
  EnvGuard context_{"ORVIX_ASR_ZH_CONTEXT", std::nullopt};
  EnvGuard threads_{"ORVIX_ASR_THREADS", "1"};

  // The model cache, the memory budget and the job options belong to the process, not to the
  // fixture object, so they are cleared on both sides of a test. Otherwise recognisers loaded from
  // one test's directory could answer in the next.
  void SetUp() override {
    a::reset_models_for_tests();
    orvix::model_budget::reset_for_tests();
    orvix::job_opts::clear();
  }
  void TearDown() override {
    a::reset_models_for_tests();
    orvix::model_budget::reset_for_tests();
    orvix::job_opts::clear();
    // Tests name an asset through its own setter, apart from the job options, so it is taken back
    // separately. A leftover "asset-1" would otherwise label the events of a later test.
    orvix::job_opts::set_current_asset(std::nullopt);
  }

  // Silence, then each phrase followed by `pause` seconds of silence.
  std::string speech_wav(const std::vector<std::string>& phrases, double pause) {
    // 8000 samples are half a second of lead-in at 16 kHz.
    std::vector<float> samples(8000, 0.0f);
    std::map<std::string, std::vector<float>> spoken_once;
    for (const auto& phrase : phrases) {
      // The reference points into the map, so filling it also stores the phrase for later rounds.
      // Eight copies of one sentence are synthesised once and appended eight times.
      auto& spoken = spoken_once[phrase];
      if (spoken.empty()) spoken = orvix::testing::spoken_16k(dir_.path(), phrase);
      samples.insert(samples.end(), spoken.begin(), spoken.end());
      // The pause is counted in samples: 1.5 s becomes 24000 zeros, appended after the last phrase
      // too.
      samples.insert(samples.end(), static_cast<std::size_t>(pause * 16000), 0.0f);
    }
    // The name is fixed, so a second call in the same test replaces the first recording.
    auto path = dir_.file("speech.wav");
    orvix::testing::write_wav_f32(path, 16000, 1, samples);
    return path;
  }

  // The windows the driver will decode, from the same regions it asks for.
  static Ranges windows_of(const std::string& wav, std::int64_t gap = 300, std::int64_t longest = 5000) {
    // Regions are in milliseconds, while the windows returned are in samples. The default gap and
    // longest length have to match what the driver uses for a call that is not live, or the
    // windows computed here would not line up with its segments.
    Ranges regions;
    for (const auto& s : orvix::vad::speech_segments(wav).segments) regions.emplace_back(s.start_ms, s.end_ms);
    auto samples = a::read_wav_16k(wav);
    return a::sample_windows(a::merge_regions(regions, gap, longest), samples, longest);
  }

  // Bounds that part windows of the given lengths (sorted, distinct enough).
  static std::vector<std::int64_t> between(std::vector<std::int64_t> lengths) {
    // The lengths are taken by value, so sorting leaves the caller's order alone. The scripts are
    // therefore listed from the shortest window to the longest, whatever their order in time.
    std::sort(lengths.begin(), lengths.end());
    std::vector<std::int64_t> bounds;
    // Each bound is the midpoint of two neighbours: lengths 12000, 20000 and 38000 give 16000 and
    // 29000. There is one bound fewer than lengths, and writing the test as i + 1 < size keeps an
    // empty list from wrapping below zero.
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) bounds.push_back((lengths[i] + lengths[i + 1]) / 2);
    return bounds;
  }

  // The result is in samples, 16 to the millisecond.
  static std::int64_t length(const std::pair<std::int64_t, std::int64_t>& w) { return w.second - w.first; }
};

// Only orvix::Error is turned into text; another exception passes through and fails the test. The
// body returns void because gtest's ASSERT macros can be used only in functions that return
// nothing.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.chained();
  }
  return "no error";
}

TEST_F(Driver, ChineseAndOtherWindowsEndToEnd) {
  // The 1.5 s pause is well over the 300 ms merge gap, so the two phrases stay separate windows.
  auto wav = speech_wav({"hello", "this is a much longer sentence"}, 1.5);
  auto windows = windows_of(wav);
  ASSERT_EQ(windows.size(), 2u);
  // The long window must exceed the short one by more than a quarter, so that the midpoint between
  // them parts them clearly. A short window of 10000 samples needs a long one above 12500.
  ASSERT_LT(length(windows[0]) * 5 / 4, length(windows[1]));
  // The short window is Chinese with numerals; the long one Cantonese, whose
  // SenseVoice text carries numerals too.
  fixture::make_sensevoice(models_, {{"zh", {"我", "有"}}, {"yue", {"三", "十", "五"}}},
                           between({length(windows[0]), length(windows[1])}));
  // A single script without bounds answers for a window of any length.
  fixture::make_paraformer(models_, {{"我", "有", "二", "十", "五", "个"}});
  orvix::job_opts::set_current_asset("asset-1");
  // The recorder has to exist before transcribe runs, because the partial events are sent during
  // the call.
  orvix::testing::EventRecorder partials("asrPartial");

  auto transcript = a::transcribe(dir_.path(), wav, false);
  ASSERT_TRUE(transcript);
  // The engine name joins the recognisers whose text was used: Paraformer for the zh window,
  // SenseVoice for the yue one.
  EXPECT_EQ(transcript->engine, "onnx-asr:paraformer+sensevoice");
  ASSERT_EQ(transcript->segments.size(), 2u);
  EXPECT_EQ(transcript->segments[0].text, "我有25个");  // Paraformer text, numbers normalised
  EXPECT_EQ(transcript->segments[1].text, "三十五");    // SenseVoice text as written
  EXPECT_EQ(transcript->text, "我有25个三十五");
  auto events = partials.payloads();
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& s = transcript->segments[i];
    // Dividing by 16 turns sample positions into milliseconds, so sample 24000 is 1500 ms.
    EXPECT_EQ(s.start_ms, windows[i].first / 16) << i;  // the padded window bounds
    EXPECT_EQ(s.end_ms, windows[i].second / 16) << i;
    EXPECT_EQ(events[i]["startMs"], s.start_ms) << i;
    EXPECT_EQ(events[i]["endMs"], s.end_ms) << i;
    EXPECT_EQ(events[i]["text"], s.text) << i;
    EXPECT_EQ(events[i]["assetId"], "asset-1") << i;
  }

  // The models are not reset here, so the second call shows that the setting takes effect without
  // loading them again.
  EnvGuard itn_off("ORVIX_ASR_ITN", "off");
  auto plain = a::transcribe(dir_.path(), wav, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->segments[0].text, "我有二十五个");
}

TEST_F(Driver, NeighbouringChineseWindowsShareOneRun) {
  // Half a second of silence is still over the 300 ms gap, so there are two windows, yet they lie
  // close enough for the driver to decode them in one run.
  auto wav = speech_wav({"hello", "this is a longer one"}, 0.5);
  auto windows = windows_of(wav);
  ASSERT_EQ(windows.size(), 2u);
  // The span includes the pause, so it is the longest of the three lengths and its script comes
  // third. Windows 8000 to 20000 and 26000 to 46000 have lengths 12000 and 20000 and a span of
  // 38000.
  const std::int64_t span = windows[1].second - windows[0].first;
  // These texts are what the joint Paraformer words are aligned with, three characters to each
  // window. The doubled 天 checks that a repeated character does not move the cut.
  fixture::make_sensevoice(models_, {{"zh", {"今", "天", "天"}}, {"zh", {"气", "很", "好"}}},
                           between({length(windows[0]), length(windows[1])}));
  // Alone each window hears something else; over their span the words that
  // the alignment hands out.
  fixture::make_paraformer(models_, {{"单", "独"}, {"单", "独"}, {"今", "天", "天", "气", "很", "好"}},
                           between({length(windows[0]), length(windows[1]), span}));
  // Paraformer pieces are single characters here, so the words are 今 天 天 气 很 好.
  auto joint = a::transcribe(dir_.path(), wav, false);
  ASSERT_TRUE(joint);
  ASSERT_EQ(joint->segments.size(), 2u);
  EXPECT_EQ(joint->segments[0].text, "今天天");
  EXPECT_EQ(joint->segments[1].text, "气很好");
  // SenseVoice tagged the windows and guided the split, but none of its text was kept, so it is
  // not named.
  EXPECT_EQ(joint->engine, "onnx-asr:paraformer");

  orvix::testing::CaptureStderr log;
  orvix::log::install("orvix_engine::asr_onnx=debug");
  EnvGuard alone("ORVIX_ASR_ZH_CONTEXT", "off");
  auto single = a::transcribe(dir_.path(), wav, false);
  orvix::log::install("");
  ASSERT_TRUE(single);
  ASSERT_EQ(single->segments.size(), 2u);
  EXPECT_EQ(single->segments[0].text, "单独");
  EXPECT_EQ(single->segments[1].text, "单独");
  // Decoding alone by choice is not a fallback, so the failure message must not appear. The
  // route=zh check that follows proves that debug logging was on, without which this absence would
  // mean nothing.
  EXPECT_EQ(log.text().find("decoding them alone"), std::string::npos);
  EXPECT_NE(log.text().find("route=zh"), std::string::npos) << log.text();
}

TEST_F(Driver, FailedJointRunDecodesTheWindowsAlone) {
  auto wav = speech_wav({"hello", "this is a longer one"}, 0.5);
  auto windows = windows_of(wav);
  ASSERT_EQ(windows.size(), 2u);
  const std::int64_t span = windows[1].second - windows[0].first;
  // Both windows are tagged zh, which is what makes them candidates for one shared Paraformer run.
  fixture::make_sensevoice(models_, {{"zh", {"你"}}, {"zh", {"好"}}}, between({length(windows[0]), length(windows[1])}));
  // No answer for the span: the joint run fails, each window alone succeeds.
  fixture::make_paraformer(models_, {{"一"}, {"二"}}, between({length(windows[0]), length(windows[1]), span}));
  orvix::testing::CaptureStderr log;
  orvix::log::install("orvix_engine::asr_onnx=debug");
  auto transcript = a::transcribe(dir_.path(), wav, false);
  orvix::log::install("");
  ASSERT_TRUE(transcript);
  ASSERT_EQ(transcript->segments.size(), 2u);
  EXPECT_EQ(transcript->segments[0].text, "一");
  EXPECT_EQ(transcript->segments[1].text, "二");
  EXPECT_NE(log.text().find("paraformer run of 2 windows failed, decoding them alone: "), std::string::npos)
      << log.text();
}

TEST_F(Driver, EnglishWindowsSplitByTimeAndEmptyOnesDecodedAlone) {
  auto wav = speech_wav({"hello there", "this is a longer one"}, 0.5);
  auto windows = windows_of(wav);
  ASSERT_EQ(windows.size(), 2u);
  // 11200 samples are 0.7 s at 16 kHz, the least length this case accepts for its second window.
  ASSERT_GE(length(windows[1]), 11200);
  const std::int64_t span = windows[1].second - windows[0].first;
  fixture::make_sensevoice(models_, {{"en", {"\u2581hi"}}, {"en", {"\u2581long"}}},
                           between({length(windows[0]), length(windows[1])}));
  // The joint run hears two words in the first window and none in the second,
  // which is then decoded alone.
  fixture::make_parakeet(models_, {{{1, "\u2581first"}}, {{0, "\u2581alone"}, {3, "\u2581again"}},
                                   {{1, "\u2581one"}, {4, "\u2581two"}}},
                         between({length(windows[0]), length(windows[1]), span}));
  auto transcript = a::transcribe(dir_.path(), wav, false);
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->engine, "onnx-asr:parakeet");
  ASSERT_EQ(transcript->segments.size(), 2u);
  // These words come from the third script, the one for the span. Each token carries a time
  // position, and 1 and 4 both fall inside the first window.
  EXPECT_EQ(transcript->segments[0].text, "one two");
  EXPECT_EQ(transcript->segments[1].text, "alone again");
  // English segments are joined with a space, whereas the Chinese ones in the first test are
  // joined without one.
  EXPECT_EQ(transcript->text, "one two alone again");
}

TEST_F(Driver, NothingToHearOrNothingToLoad) {
  // 1599 samples: no transcript, and not even a broken model is touched.
  std::filesystem::create_directories(models_ + "/sensevoice");
  // Loading this file would fail, so a plain nullopt below shows that the driver stopped before it
  // reached the models.
  orvix::testing::write_text(models_ + "/sensevoice/model.int8.onnx", "not a model");
  orvix::testing::write_text(models_ + "/sensevoice/tokens.txt", "a 0\n");
  auto tiny = dir_.file("tiny.wav");
  // 1599 samples are one short of a tenth of a second.
  orvix::testing::write_wav_f32(tiny, 16000, 1, std::vector<float>(1599, 0.1f));
  EXPECT_EQ(a::transcribe(dir_.path(), tiny, false), std::nullopt);
  EXPECT_FALSE(a::models_loaded());
  // Silence: Silero finds nothing, so there is no speech to decode.
  auto quiet = dir_.file("quiet.wav");
  // Two seconds are long enough to pass the length check, so here it is the search for speech that
  // ends the call.
  orvix::testing::write_wav_f32(quiet, 16000, 1, std::vector<float>(32000, 0.0f));
  EXPECT_EQ(a::transcribe(dir_.path(), quiet, false), std::nullopt);
  EXPECT_FALSE(a::models_loaded());
  // A WAV at another rate is the reader's error.
  auto fast = dir_.file("fast.wav");
  orvix::testing::write_wav_f32(fast, 44100, 1, std::vector<float>(44100, 0.1f));
  EXPECT_NE(error_of([&] { a::transcribe(dir_.path(), fast, false); }).find("expected 16 kHz wav, got 44100 Hz"),
            std::string::npos);
}

TEST_F(Driver, SilentWindowsAndEmptyTexts) {
  auto wav = speech_wav({"hello"}, 0.5);
  // The nospeech tag discards the window even though the script gives it a word.
  fixture::make_sensevoice(models_, {{"nospeech", {"\u2581hello"}}});
  EXPECT_EQ(a::transcribe(dir_.path(), wav, false), std::nullopt);
  // Unlike the silent file above, this recording does contain speech regions, so the recogniser
  // had to load and run before the window could be dropped.
  EXPECT_TRUE(a::models_loaded());
  // The loaded recogniser would go on giving its old answer after the files are rewritten, so the
  // cache is emptied first.
  a::reset_models_for_tests();
  // A window with no tokens has empty text; when no window has any text the result is nullopt, not
  // an empty transcript.
  fixture::make_sensevoice(models_, {{"en", {}}});
  EXPECT_EQ(a::transcribe(dir_.path(), wav, false), std::nullopt);
}

TEST_F(Driver, ParaformerLoadErrorFailsTheCall) {
  auto wav = speech_wav({"hello", "this is a much longer sentence"}, 1.5);
  auto windows = windows_of(wav);
  ASSERT_EQ(windows.size(), 2u);
  // No Parakeet files are written, so the English window keeps SenseVoice's "hi". A recogniser
  // that is absent is passed over, while one that is present but unreadable fails the call.
  fixture::make_sensevoice(models_, {{"en", {"\u2581hi"}}, {"zh", {"好"}}},
                           between({length(windows[0]), length(windows[1])}));
  std::filesystem::create_directories(models_ + "/paraformer-zh");
  orvix::testing::write_text(models_ + "/paraformer-zh/model.int8.onnx", "broken");
  orvix::testing::write_text(models_ + "/paraformer-zh/tokens.txt", "好 0\n");
  orvix::job_opts::set_current_asset("asset-2");
  orvix::testing::EventRecorder partials("asrPartial");
  auto error = error_of([&] { a::transcribe(dir_.path(), wav, false); });
  EXPECT_NE(error.find("paraformer-zh/model.int8.onnx"), std::string::npos) << error;
  // The English window was announced before the Chinese one failed.
  ASSERT_EQ(partials.payloads().size(), 1u);
  EXPECT_EQ(partials.payloads()[0]["text"], "hi");
  // The slot stays empty and SenseVoice stays loaded: the next call fails the same way.
  EXPECT_NE(error_of([&] { a::transcribe(dir_.path(), wav, false); }).find("paraformer-zh"), std::string::npos);
}

TEST_F(Driver, JobLanguageAndUnsupportedSpeech) {
  // 24 s of speech whose SenseVoice texts are unsure: another language.
  std::vector<std::string> phrases(8, "this sentence is spoken slowly and clearly");
  // The phrase is synthesised once and repeated, with a second of silence after each copy.
  auto wav = speech_wav(phrases, 1.0);
  fixture::make_sensevoice(models_, {{"ja", {"\u2581abcd", "\u2581efgh"}, 0.5f}});
  auto windows = windows_of(wav);
  std::int64_t total = 0;
  for (const auto& w : windows) total += length(w);
  // 320000 samples are 20 s, counted over the windows alone, without the pauses between them.
  ASSERT_GE(total, 320000);

  struct Case {
    std::optional<std::string> language;
    bool unsupported;
  };
  // "auto" is a job language like any other; only an empty one is none.
  const std::vector<Case> cases = {{std::nullopt, true}, {"", true}, {"auto", false}, {"fr", false}};
  for (const auto& c : cases) {
    orvix::job_opts::JobOpts opts;
    opts.language = c.language;
    orvix::job_opts::set(opts);
    orvix::testing::CaptureStderr log;
    // When transcribe throws, the checks inside are skipped and error_of returns the message. A
    // failing ASSERT leaves just this lambda, so error_of still returns "no error".
    auto error = error_of([&] {
      auto transcript = a::transcribe(dir_.path(), wav, false);
      ASSERT_TRUE(transcript);
      EXPECT_EQ(transcript->segments.front().text, "abcd efgh");
      EXPECT_EQ(transcript->engine, "onnx-asr:sensevoice");
    });
    if (c.unsupported) {
      EXPECT_EQ(error, "speech language not supported") << c.language.value_or("none");
      EXPECT_NE(log.text().find("speech language not supported share=") , std::string::npos) << log.text();
    } else {
      EXPECT_EQ(error, "no error") << *c.language;
    }
  }
  // The last case left "fr" set, which keeps the transcript by itself and would hide the effect of
  // the live flag.
  orvix::job_opts::clear();
  // A live chunk, or the test switched off, keeps the transcript.
  EXPECT_TRUE(a::transcribe(dir_.path(), wav, true));
  // The guard is declared after the live call, so that call runs with the language test still in
  // force.
  EnvGuard off("ORVIX_ASR_UNKNOWN_LANG", "off");
  EXPECT_TRUE(a::transcribe(dir_.path(), wav, false));
}

// Without a job language the windows' tags decide; a given one, "auto"
// included, decides every window as written ("auto" names no model's language,
// so SenseVoice's own text stays).
TEST_F(Driver, AGivenJobLanguageDecidesEveryWindowAndOnlyNoneFollowsTheTags) {
  auto wav = speech_wav({"hello", "this is a much longer sentence"}, 1.5);
  auto windows = windows_of(wav);
  ASSERT_EQ(windows.size(), 2u);
  fixture::make_sensevoice(models_, {{"zh", {"好"}}, {"en", {"\u2581hi"}}},
                           between({length(windows[0]), length(windows[1])}));
  // Each recogniser answers with a text of its own, so the text of a segment tells which one
  // decoded it: "你好" is Paraformer, "hello" is Parakeet, "好" and "hi" are SenseVoice.
  fixture::make_paraformer(models_, {{"你", "好"}});
  fixture::make_parakeet(models_, {{{0, "\u2581hello"}}});
  struct Case {
    std::optional<std::string> language;
    std::vector<std::string> texts;
    std::string engine;
  };
  // With "zh-cn" the window tagged en goes to Paraformer as well, giving "你好" twice; with
  // "english" both go to Parakeet. Region suffixes and full language names are thus accepted,
  // while "fr" leaves SenseVoice's text in place.
  const std::vector<Case> cases = {
      {std::nullopt, {"你好", "hello"}, "onnx-asr:paraformer+parakeet"},
      {"", {"你好", "hello"}, "onnx-asr:paraformer+parakeet"},
      {"auto", {"好", "hi"}, "onnx-asr:sensevoice"},
      {"zh-cn", {"你好", "你好"}, "onnx-asr:paraformer"},
      {"english", {"hello", "hello"}, "onnx-asr:parakeet"},
      {"fr", {"好", "hi"}, "onnx-asr:sensevoice"},
  };
  for (const auto& c : cases) {
    orvix::job_opts::JobOpts opts;
    opts.language = c.language;
    orvix::job_opts::set(opts);
    // The models stay cached between rounds, so what differs from case to case is the job language
    // alone.
    auto transcript = a::transcribe(dir_.path(), wav, false);
    ASSERT_TRUE(transcript) << c.language.value_or("none");
    std::vector<std::string> texts;
    for (const auto& s : transcript->segments) texts.push_back(s.text);
    EXPECT_EQ(texts, c.texts) << c.language.value_or("none");
    EXPECT_EQ(transcript->engine, c.engine) << c.language.value_or("none");
  }
}

TEST_F(Driver, ModelCacheAdmissionAndEviction) {
  auto wav = speech_wav({"hello"}, 0.5);
  fixture::make_sensevoice(models_, {{"en", {"\u2581hello", "\u2581world"}}});
  EXPECT_EQ(a::model_memory_mb(models_, true, true), 300u);  // tiny files, absent ones count 0
  std::filesystem::create_directories(models_ + "/paraformer-zh");
  // The file is 3 MiB, which lifts the estimate from 300 to 303 when the first flag is set and
  // leaves it at 300 when it is not. It is no usable model, but the window below is tagged en and
  // never asks for Paraformer.
  orvix::testing::write_text(models_ + "/paraformer-zh/model.int8.onnx", std::string(3 * 1048576, 'x'));
  EXPECT_EQ(a::model_memory_mb(models_, true, false), 303u);
  EXPECT_EQ(a::model_memory_mb(models_, false, false), 300u);

  ASSERT_TRUE(a::transcribe(dir_.path(), wav, false));
  EXPECT_TRUE(a::models_loaded());
  EXPECT_TRUE(orvix::model_budget::is_resident("asr-onnx"));
  {
    // The budget evicts the idle recognisers to make room; a second eviction finds nothing.
    orvix::testing::CaptureStderr log;
    // The request is far larger than anything that could be freed, so the idle models have to go.
    // The cast matters, since shifting a plain int by 40 is undefined.
    orvix::model_budget::make_room("test", std::uint64_t{1} << 40);
    a::unload_models();
    auto text = log.text();
    auto first = text.find("onnx asr models unloaded");
    // This has to stop the test on failure: npos + 1 wraps to 0, and the search below would start
    // over from the beginning.
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("onnx asr models unloaded", first + 1), std::string::npos) << text;
  }
  EXPECT_FALSE(a::models_loaded());
  EXPECT_FALSE(orvix::model_budget::is_resident("asr-onnx"));
  // Eviction is not final; the next call loads the models again.
  ASSERT_TRUE(a::transcribe(dir_.path(), wav, false));
  EXPECT_TRUE(a::models_loaded());

  // An abrupt failure of a holder poisons the cache for every later use.
  EXPECT_THROW(a::with_models(dir_.path(), [](a::ModelUse&) -> int { throw std::logic_error("abrupt"); }),
               std::logic_error);
  // Transcription and the language probe share the cache, so both refuse it after the failure
  // instead of using models left in an unknown state.
  EXPECT_EQ(error_of([&] { a::transcribe(dir_.path(), wav, false); }), "asr model lock poisoned");
  EXPECT_EQ(error_of([&] { a::language_probe(dir_.path(), wav, 8); }), "asr model lock poisoned");
  // Unloading must not throw on a poisoned cache. The reset then gives the following checks a
  // fresh one.
  a::unload_models();
  a::reset_models_for_tests();
  // An ordinary error does not.
  EXPECT_THROW(a::with_models(dir_.path(), [](a::ModelUse&) -> int { throw Error("plain"); }), Error);
  EXPECT_TRUE(a::transcribe(dir_.path(), wav, false));
}

TEST_F(Driver, LanguageProbe) {
  struct Case {
    std::string tag;
    double seconds;
    std::optional<std::string> language;
  };
  // The ja row shows that a recognised tag can still yield no language, and the 0.9 s row that too
  // short a recording yields none whatever its tag.
  const std::vector<Case> cases = {
      {"zh", 20, "zh"}, {"en", 10, "en"}, {"ja", 20, std::nullopt}, {"en", 0.9, std::nullopt}};
  for (const auto& c : cases) {
    // Without this the recogniser cached in the previous round would answer with that round's tag.
    a::reset_models_for_tests();
    fixture::make_sensevoice(models_, {{c.tag, {"\u2581x"}}});
    auto wav = dir_.file("probe.wav");
    orvix::testing::write_wav_f32(wav, 16000, 1, std::vector<float>(static_cast<std::size_t>(c.seconds * 16000), 0.01f));
    EXPECT_EQ(a::language_probe(dir_.path(), wav, 8), c.language) << c.tag << " " << c.seconds;
    // The length is checked before anything is loaded: 0.9 s is 14400 samples, under one second,
    // and leaves the cache empty.
    EXPECT_EQ(a::models_loaded(), c.seconds >= 1) << c.seconds;
  }
  EXPECT_NE(error_of([&] { a::language_probe(dir_.path(), dir_.file("missing.wav"), 8); }).find("missing.wav"),
            std::string::npos);
}

TEST_F(Driver, LiveChunkOverStdio) {
  auto wav = speech_wav({"good morning to you", "and a good evening"}, 1.2);
  // A live chunk is cut with a wider gap, 800 ms, and a longer limit, 20 s, than the defaults of
  // windows_of.
  const auto windows = windows_of(wav, 800, 20000);
  ASSERT_GE(windows.size(), 1u);
  std::string expected;
  // The script gives the same words for each window, so two windows expect "hello world hello
  // world". The count is computed because the recording may yield one window or more.
  for (std::size_t i = 0; i < windows.size(); ++i) expected += (i ? " " : "") + std::string("hello world");
  // read_text supplies the raw bytes of the whole WAV, header included, and base64 lets them
  // travel inside JSON.
  const auto chunk = orvix::providers::llama_server::base64_encode(orvix::testing::read_text(wav));
  const std::vector<std::pair<std::string, std::string>> env = {
      {"ORT_DYLIB_PATH", orvix::testing::runtime_path("ort-lib")},
      {"ORVIX_VAD_MODEL", orvix::testing::runtime_path("silero-vad")},
      {"ORVIX_ASR_ONNX_DIR", models_},
      {"ORVIX_ASR_THREADS", "1"}};
  const auto data = dir_.file("data");
  std::filesystem::create_directories(data);
  struct Case {
    std::string tag;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{{"en", expected}, {"nospeech", ""}}) {
    // The cache is not reset between rounds, so the second round passes only if the engine behind
    // the stdio call loads the models just written.
    fixture::make_sensevoice(models_, {{c.tag, {"\u2581hello", "\u2581world"}}});
    auto lines = orvix::testing::stdio_reply_lines(
        data, {{{"method", "asr.transcribeChunk"}, {"params", {{"wavBase64", chunk}}}}}, env);
    ASSERT_EQ(lines.size(), 1u);
    // A chunk without speech is answered with an empty text, not with null or an error.
    EXPECT_EQ(nlohmann::json::parse(lines[0])["result"], (nlohmann::json{{"text", c.text}})) << lines[0];
    // is_empty throws when the path does not exist, so this checks both that the engine made its
    // cache directory and that no file from the chunk stayed there.
    EXPECT_TRUE(std::filesystem::is_empty(data + "/cache")) << c.tag;
  }
}

}  // namespace asr_driver_test
