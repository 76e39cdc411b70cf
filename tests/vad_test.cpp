// Voice activity detection: the hysteresis over speech probabilities, the linear
// resampler, the energy detector, the sidecar's JSON, the Silero runs on real and
// on tiny stand-in models, and the memoised fallback chain.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "error.hpp"
#include "support.hpp"
#include "vad.hpp"

namespace orvix {
namespace vad_test {

using testing::EnvGuard;
using testing::TempDir;
using Segments = std::vector<vad::SpeechSegment>;

// Builds a probability list from runs, so {{0.9f, 10}, {0.1f, 10}} becomes ten speech frames
// followed by ten quiet ones. A frame stands for 32 ms in the cases below, which makes that 320 ms
// of each.
std::vector<float> repeat(std::initializer_list<std::pair<float, int>> runs) {
  std::vector<float> out;
  // The cast picks the count-and-value overload of insert. A run with a negative count would turn
  // into a huge size, so counts must be zero or more.
  for (auto [value, count] : runs) out.insert(out.end(), static_cast<std::size_t>(count), value);
  return out;
}

// The expected times follow from 32 ms frames and 30 ms of padding on each side. In the afresh
// case the kept stretch covers frames 8 to 17, or 256 to 576 ms, and is reported as 226 to 606.
// The three leading speech frames last only 96 ms and leave no trace in its start.
TEST(ProbsToSegments, HysteresisMinimumsAndPadding) {
  struct Case {
    const char* name;
    // One value per 32 ms frame. In these cases 0.9 opens a segment and 0.49 does not, while 0.4
    // keeps an open one going and 0.1 starts to close it.
    std::vector<float> probs;
    // A duration of 0 sets no upper bound: several cases pass 0 and still expect a padded end.
    // With 975.5 the padded end of 990 is cut to 975, a whole millisecond. The minimum applies to
    // the unpadded length, so 12 frames count as 384 ms, not as the 414 reported.
    double duration_ms, min_speech_ms;
    Segments want;
  } cases[] = {
      {"closes 100 ms after the last speech frame", repeat({{0.9f, 10}, {0.1f, 10}}), 640, 250, {{0, 350}}},
      {"between the thresholds never closes", repeat({{0.9f, 10}, {0.4f, 20}}), 0, 250, {{0, 960}}},
      {"the end padding stays within the duration", repeat({{0.9f, 10}, {0.4f, 20}}), 975.5, 250, {{0, 975}}},
      {"an end set before a middling stretch stays set", repeat({{0.9f, 10}, {0.1f, 1}, {0.4f, 2}, {0.1f, 3}}), 0, 250,
       {{0, 350}}},
      {"a short dip does not close", repeat({{0.9f, 5}, {0.1f, 2}, {0.9f, 5}, {0.1f, 5}}), 0, 250, {{0, 414}}},
      {"shorter than 250 ms is dropped", repeat({{0.9f, 7}, {0.1f, 10}}), 0, 250, {}},
      {"384 ms passes 250", repeat({{0.9f, 12}, {0.1f, 10}}), 0, 250, {{0, 414}}},
      {"but not the 400 of a rescan", repeat({{0.9f, 12}, {0.1f, 10}}), 0, 400, {}},
      {"a dropped stretch starts afresh", repeat({{0.9f, 3}, {0.1f, 5}, {0.9f, 10}, {0.1f, 5}}), 0, 250, {{226, 606}}},
      {"open at the end closes at n x 32", repeat({{0.1f, 3}, {0.9f, 10}}), 300, 250, {{66, 300}}},
      {"too short at the end", repeat({{0.1f, 3}, {0.9f, 7}}), 0, 250, {}},
      {"no probabilities", {}, 1000, 250, {}},
      {"never speech", repeat({{0.49f, 40}}), 0, 250, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vad::probs_to_segments(c.probs, c.duration_ms, c.min_speech_ms), c.want) << c.name;
  }
}

// Output i is read at input position i * (n_in - 1) / (n_out - 1), so both ends line up. Three
// samples to five steps by 2 / 4 = 0.5 and gives 0, 5, 10, 15, 20; four to two steps by 3 and
// keeps only the ends. A single output has no step and takes the first sample, and empty input
// yields zeros of the length asked for.
TEST(ResampleLinear, InterpolatesBetweenTheEnds) {
  struct Case {
    std::vector<float> in;
    std::size_t n_out;
    std::vector<float> want;
  } cases[] = {
      {{0, 1}, 3, {0, 0.5f, 1}},
      {{0, 10, 20}, 5, {0, 5, 10, 15, 20}},
      {{0, 10, 20, 30}, 2, {0, 30}},
      {{5}, 3, {5, 5, 5}},
      {{1, 2, 3, 4}, 1, {1}},
      {{1, 2, 3}, 0, {}},
      {{}, 2, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(vad::resample_linear(c.in, c.n_out), c.want) << c.n_out;
  // 44.1 kHz to 16 kHz keeps both ends of a ramp and stays monotone.
  std::vector<float> ramp(44100);
  // Dividing by 44099, the last index, makes the ramp end at exactly 1, which the check on the
  // last output sample relies on.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 44099.0f;
  auto out = vad::resample_linear(ramp, 16000);
  ASSERT_EQ(out.size(), 16000u);
  EXPECT_EQ(out.front(), 0.0f);
  // The last position is the result of a division, so the end gets a small tolerance, while the
  // first output is sample 0 itself and is compared exactly.
  EXPECT_NEAR(out.back(), 1.0f, 1e-6f);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
}

// A 16 kHz file of stretches at constant RMS (a square wave of that amplitude).
std::string levels_wav(const TempDir& dir, const std::string& name, std::initializer_list<std::pair<float, double>> parts,
                       std::uint32_t rate = 16000) {
  std::vector<float> samples;
  for (auto [amplitude, seconds] : parts) {
    // The count is cut to whole samples: 0.3 s at 16 kHz gives 4800, which is ten frames of 30 ms.
    // Lengths that are multiples of 30 ms keep a level change from falling inside a frame.
    auto n = static_cast<std::size_t>(seconds * rate);
    // Flipping the sign on every sample keeps each square equal to the amplitude squared, so the
    // RMS of a stretch is the amplitude however it is cut into frames.
    for (std::size_t i = 0; i < n; ++i) samples.push_back(i % 2 == 0 ? amplitude : -amplitude);
  }
  std::string path = dir.file(name);
  testing::write_wav_f32(path, rate, 1, samples);
  return path;
}

// A frame is 30 ms at either rate, 480 samples at 16 kHz and 240 at 8 kHz. The level that counts
// as loud follows the file's peak: with a peak of 0.2, 15 percent is 0.03, so the 0.02 stretch is
// quiet and splits the two loud ones. The faint file lasts 1250 ms, which is no multiple of 30, so
// its lenient answer reaches the real end of the file and not the last full frame.
TEST(DetectEnergy, LoudRunsOfThirtyMillisecondFrames) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string path;
    // The answers for the two values of the second argument: lenient is for true, strict for
    // false. They differ only for the files that are faint, silent or under the strict peak.
    Segments lenient, strict;
  } cases[] = {
      {"a loud middle", levels_wav(dir, "middle.wav", {{0.0f, 0.3}, {0.1f, 0.6}, {0.0f, 0.3}}), {{300, 900}}, {{300, 900}}},
      {"a run to the end", levels_wav(dir, "tail.wav", {{0.0f, 0.3}, {0.1f, 0.3}}), {{300, 600}}, {{300, 600}}},
      {"quiet parts under 15 percent", levels_wav(dir, "two.wav", {{0.2f, 0.09}, {0.02f, 0.3}, {0.2f, 0.06}}),
       {{0, 90}, {390, 450}}, {{0, 90}, {390, 450}}},
      {"8 kHz frames", levels_wav(dir, "8k.wav", {{0.0f, 0.06}, {0.1f, 0.03}}, 8000), {{60, 90}}, {{60, 90}}},
      // Below 0.002 nothing counts: the whole file when lenient, nothing when strict.
      {"faint", levels_wav(dir, "faint.wav", {{0.0015f, 1.25}}), {{0, 1250}}, {}},
      {"silent", levels_wav(dir, "silent.wav", {{0.0f, 0.5}}), {{0, 500}}, {}},
      // Strict mode wants a peak of 0.01 before it reports anything.
      {"under the strict peak", levels_wav(dir, "under.wav", {{0.0f, 0.3}, {0.009f, 0.3}}), {{300, 600}}, {}},
      {"no samples", levels_wav(dir, "empty.wav", {}), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vad::detect_energy(c.path, true), c.lenient);
    EXPECT_EQ(vad::detect_energy(c.path, false), c.strict);
  }
}

// Turning samples into milliseconds needs the rate as a divisor, so a rate of 0 has to end in an
// Error before that. A path with no file behind it ends in the same type, which lets callers catch
// one kind of failure.
TEST(DetectEnergy, AZeroRateHeaderIsRefusedNotDividedBy) {
  TempDir dir;
  std::string path = dir.file("zero.wav");
  testing::write_wav_f32(path, 0, 1, std::vector<float>(4000, 0.5f));
  EXPECT_THROW(vad::detect_energy(path, true), Error);
  EXPECT_THROW(vad::detect_energy(dir.file("absent.wav"), true), Error);
}

// Both spellings of a key are accepted, even mixed in one object, but giving the same bound twice
// is an error. Bounds must be whole numbers that fit 64 signed bits: 9223372036854775807 passes
// and one more fails, as do 900.0 and a quoted number. Extra keys such as a score are ignored, and
// only whitespace may follow the value.
TEST(ParseSileroJson, WrappedThenBareForms) {
  struct Case {
    const char* json;
    std::optional<Segments> want;  // none: invalid
    // True when the list came inside an object under "segments", false for a bare array. An empty
    // list is valid in both forms and is not the same as invalid input.
    bool wrapped = false;
  } cases[] = {
      {R"({"segments": [{"start_ms": 0, "endMs": 900, "score": 0.9}], "model": "x"})", Segments{{0, 900}}, true},
      {"[[0, 900]]", Segments{{0, 900}}},
      {R"([{"startMs": 5, "end_ms": 10}, [20, 30]])", Segments{{5, 10}, {20, 30}}},
      {R"({"segments": []})", Segments{}, true},
      {"[]", Segments{}},
      {"[[-5, 9223372036854775807]] \t\r\n", Segments{{-5, INT64_MAX}}},
      {R"([{"startMs": 0.5, "endMs": 900}])", std::nullopt},
      {"[[0, 900.0]]", std::nullopt},
      {"[[0, 9223372036854775808]]", std::nullopt},
      {R"([["0", 900]])", std::nullopt},
      {"[[0, 900, 1]]", std::nullopt},
      {"[[0]]", std::nullopt},
      {R"([{"startMs": 0}])", std::nullopt},
      {R"([{"startMs": 0, "start_ms": 1, "endMs": 2}])", std::nullopt},
      {R"({"regions": [[0, 900]]})", std::nullopt},
      {R"({"segments": [[0, 0.5]]})", std::nullopt},
      {"[[0, 900]] x", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Invalid cases end here, because the comparison further down dereferences the expected value
    // and there is none.
    if (!c.want) {
      EXPECT_THROW(vad::parse_silero_json(c.json), Error);
      continue;
    }
    auto out = vad::parse_silero_json(c.json);
    EXPECT_EQ(out.segments, *c.want);
    EXPECT_EQ(out.wrapped, c.wrapped);
  }
}

// Settings of one detection, each under the test's control.
struct VadEnv {
  // Has to stay the first member: members are initialised in the order they are declared, and the
  // data folder guard below reads this path.
  TempDir data;
  EnvGuard ort{"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")};
  EnvGuard data_dir{"ORVIX_DATA_DIR", data.path()};
  // Held unset so that a value from the developer's own shell cannot steer the tests. The same
  // goes for the other settings given as none.
  EnvGuard model{"ORVIX_VAD_MODEL", std::nullopt};
  EnvGuard silero{"ORVIX_VAD_SILERO", std::nullopt};
  EnvGuard script{"ORVIX_VAD_SILERO_SCRIPT", std::nullopt};
  EnvGuard python{"ORVIX_PYTHON", "/usr/bin/python3"};
  EnvGuard gain{"ORVIX_AUTO_GAIN", std::nullopt};

  // Writes the variable directly. The string may be a temporary, since setenv copies the value
  // into the environment.
  void use_real_model() { ::setenv("ORVIX_VAD_MODEL", testing::runtime_path("silero-vad").c_str(), 1); }
  // Every script goes to the same file name, so a later call replaces the earlier script. Files
  // that a script writes next to itself, such as the ones ending in .args or .pid, therefore have
  // a known path.
  void sidecar(const std::string& body) {
    std::string path = data.file("vad_silero.py");
    testing::write_text(path, body);
    ::setenv("ORVIX_VAD_SILERO_SCRIPT", path.c_str(), 1);
  }
};

// The steps build on one another: nothing is found at first, then the file in the data folder,
// then the one named in the setting, which wins over it. The files hold just "x", so the lookup
// goes by the path and does not open the model.
TEST(SileroPaths, SettingsThenTheDataFolder) {
  VadEnv env;
  EXPECT_EQ(vad::silero_model_path(), std::nullopt);
  std::string in_data = env.data.file("models/vad/silero_vad.onnx");
  std::filesystem::create_directories(env.data.file("models/vad"));
  testing::write_text(in_data, "x");
  EXPECT_EQ(vad::silero_model_path(), in_data);
  std::string named = env.data.file("other.onnx");
  testing::write_text(named, "x");
  ::setenv("ORVIX_VAD_MODEL", ("  " + named + "\n").c_str(), 1);
  // The setting was given with leading spaces and a trailing newline, and the path comes back
  // without them.
  EXPECT_EQ(vad::silero_model_path(), named);
  ::setenv("ORVIX_VAD_MODEL", env.data.path().c_str(), 1);  // a folder is passed over
  EXPECT_EQ(vad::silero_model_path(), in_data);

  try {
    vad::silero_script();
    FAIL() << "a script was found";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "vad_silero.py not found");
  }
  env.sidecar("print('[]')\n");
  EXPECT_EQ(vad::silero_script(), env.data.file("vad_silero.py"));
}

// Tiny models in the shape of Silero's: "input" [1, 576], "state" [2, 1, 128] and
// "sr" (a scalar), with the outputs given.
std::string stand_in_silero(const TempDir& dir, const std::string& name, const nlohmann::json& outputs) {
  // The scalar "sr" needs an explicit empty array as its shape, because an empty pair of braces
  // would become a JSON null.
  nlohmann::json model_json = {{"inputs", {{{"name", "input"}, {"type", "float"}, {"shape", {1, 576}}},
                                     {{"name", "state"}, {"type", "float"}, {"shape", {2, 1, 128}}},
                                     {{"name", "sr"}, {"type", "int64"}, {"shape", nlohmann::json::array()}}}},
                         {"outputs", outputs}};
  return testing::make_tiny_onnx(dir.file(name), model_json);
}

// Each model is written under its own name and selected through ORVIX_VAD_MODEL between calls, so
// the test also covers a change of model within one process.
TEST(SileroProbs, WindowsCarryTheirContextAndShortOutputsFail) {
  VadEnv env;
  try {
    vad::silero_probs(std::vector<float>(512));
    FAIL() << "ran without a model";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "silero_vad.onnx not installed");
  }
  // The probability is the sum of what the model was given: the 64 samples
  // before the window, then the window, zero-padded at the end.
  auto summing = stand_in_silero(env.data, "sum.onnx",
                                 {{{"name", "output"}, {"type", "float"}, {"shape", nlohmann::json::array()}, {"sum", "input"}},
                                  {{"name", "stateN"}, {"type", "float"}, {"shape", {2, 1, 128}}, {"from", "state"}}});
  ::setenv("ORVIX_VAD_MODEL", summing.c_str(), 1);
  // 1100 ones make three windows of 512, the last with 76 real samples. The first has no samples
  // before it, so its context is zeros and the sum is 512. The second adds 64 samples of context
  // for 576, and the third gives 64 + 76 = 140. Sums of ones are exact in a float, so plain
  // equality works.
  EXPECT_EQ(vad::silero_probs(std::vector<float>(1100, 1.0f)), (std::vector<float>{512, 576, 140}));
  EXPECT_TRUE(vad::silero_probs({}).empty());

  // An empty probability reads as 0; the slot switches to the newly named model.
  auto empty = stand_in_silero(env.data, "empty.onnx",
                               {{{"name", "output"}, {"type", "float"}, {"shape", {1, 0}}, {"value", nlohmann::json::array()}},
                                {{"name", "stateN"}, {"type", "float"}, {"shape", {2, 1, 128}}, {"from", "state"}}});
  ::setenv("ORVIX_VAD_MODEL", empty.c_str(), 1);
  // 1025 samples are two full windows and one sample over, which still gets a window of its own,
  // hence three values.
  EXPECT_EQ(vad::silero_probs(std::vector<float>(1025, 1.0f)), (std::vector<float>{0, 0, 0}));

  // A state shorter than the 256 values fed back is an error, never a read past it.
  auto short_state = stand_in_silero(
      env.data, "short.onnx",
      {{{"name", "output"}, {"type", "float"}, {"shape", {1, 1}}, {"value", {0.9}}},
       {{"name", "stateN"}, {"type", "float"}, {"shape", {2, 1, 64}}, {"value", std::vector<float>(128, 0.0f)}}});
  ::setenv("ORVIX_VAD_MODEL", short_state.c_str(), 1);
  try {
    // 600 samples need two windows, so a state from the first would have to be fed to the second.
    // The model returns 2 x 1 x 64 = 128 values where 2 x 1 x 128 = 256 are needed.
    vad::silero_probs(std::vector<float>(600, 0.1f));
    FAIL() << "a short state was read";
  } catch (const Error& e) {
    EXPECT_NE(e.chained().find("output stateN holds 128 values, 256 needed"), std::string::npos) << e.chained();
  }
}

// Speech fixtures: a sentence with quiet before and after, and its bounds.
struct Spoken {
  std::vector<float> samples;
  // Seconds from the start of samples, quiet lead included, to the first and last sample that is
  // clearly speech. Both are measured from the audio, so they hold for whatever voice spoke the
  // sentence.
  double first_s = 0, last_s = 0;
};

Spoken padded_sentence(const TempDir& dir, const std::string& sentence, double before_s, double after_s, float scale = 1) {
  auto speech = testing::spoken_16k(dir.path(), sentence);
  Spoken out;
  out.samples.assign(static_cast<std::size_t>(before_s * 16000), 0.0f);
  for (float s : speech) out.samples.push_back(s * scale);
  out.samples.resize(out.samples.size() + static_cast<std::size_t>(after_s * 16000), 0.0f);
  std::size_t first = out.samples.size(), last = 0;
  for (std::size_t i = 0; i < out.samples.size(); ++i) {
    // The threshold shrinks with the scale, so a sentence made softer gets the same bounds as at
    // full level. At a scale of 0.0056 it is 0.000112; a fixed 0.02 would find nothing, leaving
    // first at the end and last at 0.
    if (std::fabs(out.samples[i]) > 0.02f * scale) {
      first = std::min(first, i);
      last = i;
    }
  }
  out.first_s = first / 16000.0;
  out.last_s = last / 16000.0;
  return out;
}

TEST(DetectSilero, AQuietSentenceInALongGapIsFoundByTheRescan) {
  VadEnv env;
  env.use_real_model();
  // A sentence at full level, 2 s of nothing, the sentence 45 dB down, 1 s of nothing.
  auto loud = padded_sentence(env.data, "The first sentence is spoken clearly and loudly.", 0.5, 2.0);
  // A factor of 0.0056 is 20 * log10(0.0056), about -45 dB. No quiet is added in front, because
  // the 2 s gap already ends the loud part.
  auto quiet = padded_sentence(env.data, "A second sentence follows, spoken very softly.", 0.0, 1.0, 0.0056f);
  std::vector<float> samples = loud.samples;
  samples.insert(samples.end(), quiet.samples.begin(), quiet.samples.end());
  std::string path = env.data.file("two.wav");
  testing::write_wav_f32(path, 16000, 1, samples);
  // The quiet part begins where the loud samples end, with their lead and gap included, and its
  // own bounds count from there.
  double quiet_start = loud.samples.size() / 16000.0 + quiet.first_s;

  auto segments = vad::detect_silero(path);
  ASSERT_FALSE(segments.empty());
  EXPECT_NEAR(segments.front().start_ms / 1000.0, loud.first_s, 0.4);
  // Segments from the rescan lie between or after those of the first pass, so the combined list
  // has to come out ordered by start.
  EXPECT_TRUE(std::is_sorted(segments.begin(), segments.end(),
                             [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; }));
  bool found_quiet = false;
  // Searches all segments and not just the last, since the number found depends on how the model
  // splits the speech.
  for (const auto& s : segments) found_quiet = found_quiet || std::fabs(s.start_ms / 1000.0 - quiet_start) < 0.5;
  EXPECT_TRUE(found_quiet) << "the soft sentence starts at " << quiet_start << " s; found " << segments.size();

  // Without auto gain there is no levelled rescan, and the soft sentence goes unheard.
  EnvGuard off("ORVIX_AUTO_GAIN", "off");
  // The 0.5 s margin mirrors the one used to find the soft sentence above, so a segment that would
  // have counted as a hit there fails here.
  for (const auto& s : vad::detect_silero(path)) {
    EXPECT_LT(s.start_ms / 1000.0, quiet_start - 0.5) << s.start_ms;
  }
}

// Silence must give an empty list on either route. The lenient energy mode would report the whole
// file as speech, so these checks also tell the two modes apart. The last check still has the real
// model set and shows that the switch wins over it.
TEST(DetectForSample, SileroWhenItRunsElseStrictEnergy) {
  VadEnv env;
  std::string silent = levels_wav(env.data, "silent.wav", {{0.0f, 1.0}});
  std::string tone = levels_wav(env.data, "tone.wav", {{0.0f, 0.3}, {0.1f, 0.3}, {0.0f, 0.3}});
  EXPECT_EQ(vad::detect_for_sample(silent), Segments{});     // no model: strict energy
  EXPECT_EQ(vad::detect_for_sample(tone), (Segments{{300, 600}}));
  env.use_real_model();
  EXPECT_EQ(vad::detect_for_sample(silent), Segments{});
  EnvGuard off("ORVIX_VAD_SILERO", "off");
  EXPECT_EQ(vad::detect_for_sample(tone), (Segments{{300, 600}}));
}

// Returns nothing because ASSERT_EQ can only be used in a void function. A failure ends this
// helper but not the test that called it.
void set_mtime(const std::string& path, std::int64_t seconds) {
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(SpeechSegments, TheLastFileIsRememberedUntilItChanges) {
  VadEnv env;
  EnvGuard off("ORVIX_VAD_SILERO", "off");
  std::string path = levels_wav(env.data, "tone.wav", {{0.0f, 0.3}, {0.1f, 0.3}});
  std::string other = levels_wav(env.data, "other.wav", {{0.1f, 0.3}});
  // The counter runs on across the tests of a process, so every check compares with this starting
  // value and not with zero.
  auto before = vad::detector_runs();
  auto first = vad::speech_segments(path);
  EXPECT_EQ(first.segments, (Segments{{300, 600}}));
  EXPECT_FALSE(first.no_speech);
  EXPECT_EQ(vad::detector_runs(), before + 1);
  auto again = vad::speech_segments(path);
  EXPECT_EQ(again.segments, first.segments);
  EXPECT_EQ(vad::detector_runs(), before + 1) << "an unchanged file is not detected again";

  // A fixed time far in the past is sure to differ from that of a file just written, where a new
  // write could land on the same timestamp.
  set_mtime(path, 1000000000);
  vad::speech_segments(path);
  EXPECT_EQ(vad::detector_runs(), before + 2) << "a touched file is detected again";
  vad::speech_segments(path);
  EXPECT_EQ(vad::detector_runs(), before + 2);
  // Detecting the other file pushes the first out of the single slot, so asking for the first
  // again costs another run: two more, from 2 to 4.
  vad::speech_segments(other);
  vad::speech_segments(path);
  EXPECT_EQ(vad::detector_runs(), before + 4) << "one file is remembered at a time";

  // A file the energy detector cannot read fails the call and is not remembered.
  std::string zero = env.data.file("zero.wav");
  testing::write_wav_f32(zero, 0, 1, std::vector<float>(100, 0.1f));
  EXPECT_THROW(vad::speech_segments(zero), Error);
  EXPECT_THROW(vad::speech_segments(zero), Error);
  // Both failed calls count as runs, from 4 to 6. Had the failure been remembered, the second call
  // would have left the counter at 5.
  EXPECT_EQ(vad::detector_runs(), before + 6);
}

// Silero comes first, the sidecar is asked when Silero is missing or hears nothing, and lenient
// energy answers last. The no_speech flag is set only when Silero ran and heard nothing and no
// sidecar found speech either. It goes along with the energy segments, so a silent 2 s file yields
// 0 to 2000 and the flag together.
TEST(SpeechSegments, TheChainFromSileroToTheSidecarToEnergy) {
  VadEnv env;
  std::string silence = levels_wav(env.data, "silence.wav", {{0.0f, 2.0}});
  std::string tone = levels_wav(env.data, "tone.wav", {{0.0f, 0.3}, {0.1f, 0.3}});
  const std::string wrapped =
      "import sys\nopen(sys.argv[0] + '.args', 'w').write(' '.join(sys.argv[1:]))\n"
      "print('{\"segments\": [{\"start_ms\": 0, \"endMs\": 900}], \"engine\": \"stand-in\"}')\n";
  struct Case {
    const char* name;
    bool real_model;
    bool silero_off;
    std::optional<std::string> sidecar;
    std::string path;
    Segments want;
    bool no_speech;
  } cases[] = {
      {"switched off: energy, no verdict", true, true, std::nullopt, silence, {{0, 2000}}, false},
      {"silero hears nothing, no sidecar", true, false, std::nullopt, silence, {{0, 2000}}, true},
      {"silero hears nothing, the sidecar does", true, false, wrapped, silence, {{0, 900}}, false},
      {"no model: the wrapped sidecar form", false, false, wrapped, tone, {{0, 900}}, false},
      {"no model: the bare sidecar form", false, false, std::string("print('[[0, 900]]')\n"), tone, {{0, 900}}, false},
      {"an invalid sidecar answer goes on to energy", false, false,
       std::string("print('[{\"startMs\": 0.5, \"endMs\": 900}]')\n"), tone, {{300, 600}}, false},
      {"a failing sidecar goes on to energy", false, false, std::string("import sys\nsys.exit('no model')\n"), tone,
       {{300, 600}}, false},
      {"silero hears nothing, the sidecar fails", true, false, std::string("import sys\nsys.exit(3)\n"), silence,
       {{0, 2000}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches are needed because the environment outlives one pass of the loop: without the
    // unset, a case would inherit the model of the case before it. The sidecar setting below works
    // the same way.
    if (c.real_model) env.use_real_model(); else ::unsetenv("ORVIX_VAD_MODEL");
    EnvGuard off("ORVIX_VAD_SILERO", c.silero_off ? std::optional<std::string>("off") : std::nullopt);
    if (c.sidecar) env.sidecar(*c.sidecar); else ::unsetenv("ORVIX_VAD_SILERO_SCRIPT");
    // The index comes from the address of the case, which works because the loop binds a reference
    // into the array. The cases share two files, and an unchanged time could bring back the
    // remembered answer of an earlier case.
    set_mtime(c.path, 1000000 + (&c - cases));  // a fresh key for every case
    auto got = vad::speech_segments(c.path);
    EXPECT_EQ(got.segments, c.want);
    EXPECT_EQ(got.no_speech, c.no_speech);
  }
  // Only the wrapped script writes this file. It runs first on the silence and then on the tone,
  // and later scripts leave the file alone, so the tone's path is what remains.
  EXPECT_EQ(testing::read_text(env.data.file("vad_silero.py.args")), tone) << "the script is given the WAV path";
}

TEST(SpeechSegments, ASidecarThatNeverAnswersIsStopped) {
  VadEnv env;
  std::string tone = levels_wav(env.data, "tone.wav", {{0.0f, 0.3}, {0.1f, 0.3}});
  env.sidecar("import os, sys, time\nopen(sys.argv[0] + '.pid', 'w').write(str(os.getpid()))\n"
              "while True:\n    time.sleep(1)\n");
  // The limit has to leave Python enough time to start and write its process id, which is read
  // below, while still ending the endless loop soon.
  vad::set_sidecar_limit(std::chrono::seconds(5));
  auto got = vad::speech_segments(tone);
  // The limit outlasts this test, so it is put back before any check is made and later tests do
  // not run under the short one.
  vad::set_sidecar_limit(std::chrono::minutes(10));
  // A sidecar that is stopped counts as one that failed: energy answers. No Silero model is set,
  // so nothing has given a verdict of silence.
  EXPECT_EQ(got.segments, (Segments{{300, 600}}));
  EXPECT_FALSE(got.no_speech);
  // The child was killed and reaped: its process is gone.
  auto pid = std::stoi(testing::read_text(env.data.file("vad_silero.py.pid")));
  // Signal 0 sends nothing and only asks whether the process exists. A child that was killed but
  // not waited for would still be found as a zombie, so ESRCH shows that it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace vad_test
}  // namespace orvix
