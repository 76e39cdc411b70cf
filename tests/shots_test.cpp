// Shot detection: TransNetV2 windows and scenes over small generated models on
// the real ONNX Runtime, the routes between in-process inference and the two
// sidecar scripts (driven by stand-in scripts), the settings, and the
// histogram numbering of keyframe files.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "asr_onnx/runtime.hpp"
#include "shots.hpp"
#include "support.hpp"

namespace orvix {
namespace shots_test {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;
using json = nlohmann::json;

// Bytes in one RGB frame of 48 by 27 pixels, the input size of TransNetV2: 3888.
constexpr std::size_t kFrame = 48 * 27 * 3;

// Frames whose first pixel spells their index (R + 256 × G).
std::vector<std::uint8_t> indexed_frames(std::size_t n) {
  std::vector<std::uint8_t> frames(n * kFrame, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // One byte holds at most 255, so the index is split in two: frame 300 would be stored as 44
    // and 1. The other bytes stay zero.
    frames[i * kFrame] = static_cast<std::uint8_t>(i % 256);
    frames[i * kFrame + 1] = static_cast<std::uint8_t>(i / 256);
  }
  return frames;
}

// Frames of one gray level per stretch: {level, count}, ...
std::vector<std::uint8_t> flat_frames(const std::vector<std::pair<std::uint8_t, std::size_t>>& stretches) {
  std::vector<std::uint8_t> frames;
  // The stretches are laid end to end, so {10, 10}, {200, 10} makes 20 frames whose one jump lies
  // between frames 9 and 10.
  for (const auto& [level, count] : stretches) frames.insert(frames.end(), count * kFrame, level);
  return frames;
}

std::string ort_library() { return testing::runtime_path("ort-lib"); }

// A CPU session of one of the generated models.
asr_onnx::runtime::Session model_session(const TempDir& dir, const std::string& kind) {
  // The variable must be set before init_ort runs, since that is where the library is looked up.
  // The guard ends on return, and the session is used after that.
  EnvGuard ort("ORT_DYLIB_PATH", ort_library());
  asr_onnx::runtime::init_ort();
  return asr_onnx::runtime::load_session(testing::make_transnet_onnx(dir.file(kind + ".onnx"), kind), 1);
}

std::string executable_script(const std::string& path, const std::string& body) {
  // Callers may pass a nested path such as root/tools, whose folders do not exist yet.
  fs::create_directories(fs::path(path).parent_path());
  testing::write_text(path, "#!/usr/bin/python3\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(TransnetWindows, EachFrameComesFromTheMiddleOfItsWindow) {
  TempDir dir;
  auto session = model_session(dir, "index");
  // A TransNetV2 window spans 100 frames and gives results for its middle 50, so the counts lie
  // below, at and above multiples of 50; 130 needs three windows, the last one partly padded. The
  // index model scores a frame as its index / 1000, so a result taken from the wrong place in a
  // window, or from padding, shows up as a wrong number.
  for (std::size_t n : {1u, 49u, 50u, 100u, 130u}) {
    auto probabilities = shots::transnet_ort::run_windows(session, indexed_frames(n));
    ASSERT_EQ(probabilities.size(), n) << n;
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(probabilities[i], i / 1000.0, 1e-6) << n << " frame " << i;
  }
  // A partial frame at the end is no frame.
  auto frames = indexed_frames(3);
  // The 100 extra bytes are far short of the 3888 a frame needs.
  frames.resize(frames.size() + 100);
  EXPECT_EQ(shots::transnet_ort::run_windows(session, frames).size(), 3u);
}

TEST(TransnetWindows, RawScoresPassThroughTheLogistic) {
  TempDir dir;
  // This model's scores run outside 0..1, so they have to be turned into probabilities, whereas
  // those of the index model come back unchanged.
  auto session = model_session(dir, "logit");
  auto probabilities = shots::transnet_ort::run_windows(session, indexed_frames(130));
  ASSERT_EQ(probabilities.size(), 130u);
  for (std::size_t i = 0; i < 130; ++i) {
    // Frame i scores i / 10 - 5: frame 0 gives -5 and about 0.0067, frame 50 gives 0 and exactly
    // 0.5, and frame 129 gives 7.9 and about 0.9996.
    EXPECT_NEAR(probabilities[i], 1.0 / (1.0 + std::exp(-(i / 10.0 - 5.0))), 1e-5) << i;
  }
}

TEST(TransnetScenes, TransitionsSplitScenes) {
  using Scenes = std::vector<std::pair<std::size_t, std::size_t>>;
  // Scene ends are inclusive, and a scene ends on the first frame above the threshold. In the
  // first row that is frame 1; frame 2 belongs to no scene and the next one starts at 3, the first
  // frame back below. A transition at the very start opens no scene. When no scene is found, one
  // is returned for the whole input, {0, 1} for two frames and {0, 0} for none.
  const std::vector<std::pair<std::vector<float>, Scenes>> cases = {
      {{0.1f, 0.9f, 0.9f, 0.1f, 0.1f}, {{0, 1}, {3, 4}}},
      {{0.1f, 0.2f, 0.5f, 0.3f}, {{0, 3}}},  // at the threshold is no transition
      {{}, {{0, 0}}},
      {{0.1f, 0.1f, 0.9f}, {{0, 2}}},
      {{0.9f, 0.1f, 0.1f}, {{1, 2}}},
      {{0.9f, 0.9f}, {{0, 1}}},
  };
  for (const auto& [probabilities, expected] : cases) {
    EXPECT_EQ(shots::transnet_ort::scenes(probabilities, 0.5f), expected) << ::testing::PrintToString(probabilities);
  }
}

// A range runs from the start of its first frame to the end of its last. At 25 frames a second a
// frame lasts 40 ms, so scene 0..9 gives 0 to 400 and scene 10..19 gives 400 to 800. Fractions are
// cut off: 20 frames at 30 a second last 666.67 ms and give 666.
TEST(TransnetPredict, RangesFromTheScenesOfTheFrames) {
  TempDir dir;
  EnvGuard ort("ORT_DYLIB_PATH", ort_library());
  EnvGuard threads("ORVIX_TRANSNET_THREADS", "1");
  const auto model = testing::make_transnet_onnx(dir.file("diff.onnx"), "diff");
  // Frame 9 is the last of the dark shot: its difference to the next is large.
  EXPECT_EQ(shots::transnet_ort::predict(model, flat_frames({{10, 10}, {200, 10}}), 5, 25.0),
            (std::vector<shots::ShotRange>{{0, 400}, {400, 800}}));
  EXPECT_EQ(shots::transnet_ort::predict(model, flat_frames({{10, 20}}), 5, 30.0),
            (std::vector<shots::ShotRange>{{0, 666}}));
  // With no frames the result is empty, although the scene split itself would answer {0, 0}.
  EXPECT_TRUE(shots::transnet_ort::predict(model, {}, 0, 25.0).empty());
  {
    // Above every score: one shot.
    EnvGuard threshold("ORVIX_TRANSNET_THRESHOLD", "1.5");
    // The threshold is read from the environment by the call, so the same frames that gave two
    // ranges above now give one.
    EXPECT_EQ(shots::transnet_ort::predict(model, flat_frames({{10, 10}, {200, 10}}), 5, 25.0),
              (std::vector<shots::ShotRange>{{0, 800}}));
  }
}

TEST(TransnetSettings, TimeoutAndThreshold) {
  // A readable number is held to 500..600000 ms. Text that does not parse gives the default of
  // 120000 instead of a limit: a minus sign, a leading space and a number too large to hold all
  // count as unreadable, while a leading plus is accepted.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> timeouts = {
      {"100", 500},           {"10000000", 600000}, {"abc", 120000}, {std::nullopt, 120000},
      {"", 120000},           {"-5", 120000},       {"+700", 700},   {"99999999999999999999", 120000},
      {" 700", 120000},
  };
  for (const auto& [value, expected] : timeouts) {
    EnvGuard set("ORVIX_TRANSNET_TIMEOUT_MS", value);
    EXPECT_EQ(shots::transnet_timeout_ms(), expected) << value.value_or("<unset>");
  }
  // The whole text must parse, so "0.3x" gives the default 0.5 and not 0.3. Values above 1 are
  // kept, which the prediction test relies on with 1.5.
  const std::vector<std::pair<std::optional<std::string>, float>> thresholds = {
      {"abc", 0.5f}, {std::nullopt, 0.5f}, {"", 0.5f}, {"0.25", 0.25f}, {"+0.7", 0.7f}, {"0.3x", 0.5f},
  };
  for (const auto& [value, expected] : thresholds) {
    EnvGuard set("ORVIX_TRANSNET_THRESHOLD", value);
    EXPECT_EQ(shots::transnet_ort::threshold(), expected) << value.value_or("<unset>");
  }
}

// Keyframe-like files: 64 header bytes, then `size` bytes of `fill`.
std::string picture_file(const TempDir& dir, const std::string& name, char fill, std::size_t size = 1000) {
  const auto path = dir.file(name);
  // The header bytes are the same in every picture, so only the fill can tell two of them apart.
  testing::write_text(path, std::string(64, 'h') + std::string(size, fill));
  return path;
}

TEST(HistogramShots, NewShotWhereTheBytesChange) {
  TempDir dir;
  // The bytes 1 and 2 differ but fall into the same histogram bucket, while 0xf0 falls into
  // another.
  const auto dark = picture_file(dir, "dark.jpg", '\x01');
  const auto dark2 = picture_file(dir, "dark2.jpg", '\x02');
  const auto light = picture_file(dir, "light.jpg", '\xf0');
  const auto missing = dir.file("missing.jpg");
  const auto empty = picture_file(dir, "empty.jpg", 'x', 0);
  // The helper still wrote its 64 header bytes for size 0, so the file is overwritten to be truly
  // empty, unlike the header-only file below.
  testing::write_text(empty, "");
  const auto tiny = dir.file("tiny.jpg");
  testing::write_text(tiny, std::string(64, '\xf0'));  // nothing past the header: all counters zero

  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::uint32_t threshold;
    std::vector<std::int32_t> shots;
  };
  // A file that cannot give a histogram takes the current shot number and is skipped as a base for
  // comparison, so in dark, missing, light the last is measured against the first. A header-only
  // file does have a histogram, of zeros, and differs from dark. Dark and light share no bucket
  // and lie exactly 2000 apart, so a threshold of 2000 splits them and 2001 does not.
  const std::vector<Case> cases = {
      {"alike bytes stay in one shot", {dark, dark2, dark}, 900, {0, 0, 0}},
      {"a change starts a shot", {dark, light, dark}, 900, {0, 1, 2}},
      {"the missing middle keeps the number, the third is compared with the first", {dark, missing, dark}, 900,
       {0, 0, 0}},
      {"the missing middle, then a change", {dark, missing, light}, 900, {0, 0, 1}},
      {"an empty file has no histogram", {dark, empty, light}, 900, {0, 0, 1}},
      {"a file of only its header counts nothing", {dark, tiny}, 900, {0, 1}},
      {"at the threshold counts", {dark, light}, 2000, {0, 1}},
      {"below the threshold does not", {dark, light}, 2001, {0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(shots::histogram_shots(c.paths, c.threshold), c.shots) << c.name;
  // No pictures give no shot numbers.
  EXPECT_TRUE(shots::detect_shots({}, 900).empty());
}

// A stand-in transnet_onnx.py named by ORVIX_TRANSNET_BIN: it records its
// request and environment, then runs `body`.
class FrameModelSidecar : public ::testing::Test {
 protected:
  // Writes the script and points the setting at it. The request is recorded before the body runs,
  // so the record exists even when the body then fails or hangs. Reading standard input to its end
  // means the caller has to close it.
  void use(const std::string& body) {
    script_ = executable_script(dir.file("transnet_onnx.py"),
                                "import json, os, sys, time\n"
                                "request = sys.stdin.read()\n"
                                "names = ['ORVIX_TRANSNET_ONNX', 'ORVIX_TRANSNET_DEMO', 'ORVIX_TRANSNET_EDGE']\n"
                                "json.dump({'request': json.loads(request), 'env': {n: os.environ.get(n) for n in names}},"
                                " open('" + dir.file("seen.json") + "', 'w'))\n" +
                                    body);
    // Calling this again drops the earlier guard before the new one is made, so the guards do not
    // stack up.
    bin_.emplace("ORVIX_TRANSNET_BIN", script_);
  }
  bool started() const { return fs::exists(dir.file("seen.json")); }
  json seen() const { return json::parse(testing::read_text(dir.file("seen.json"))); }

  TempDir dir;
  // A fixed interpreter and an unset model path keep settings of the machine out of the tests.
  EnvGuard python{"ORVIX_PYTHON", "/usr/bin/python3"};
  EnvGuard no_onnx{"ORVIX_TRANSNET_ONNX", std::nullopt};
  std::string script_;
  std::optional<EnvGuard> bin_;
  // The members are built in the order they are declared, so the folder must come before the
  // pictures written into it.
  std::vector<std::string> paths = {picture_file(dir, "a.jpg", '\x01'), picture_file(dir, "b.jpg", '\xf0'),
                                    picture_file(dir, "c.jpg", '\xf0')};
  const std::vector<std::int32_t> histogram = {0, 1, 1};
};

TEST_F(FrameModelSidecar, ItsShotNumbersWhenItAnswersOnePerFrame) {
  // The numbers have gaps on purpose: they must be returned as given, not renumbered to 0, 1, 2.
  use("print(json.dumps({'shotIndex': [0, 4, 9], 'engine': 'stand-in'}))\n");
  const auto model = picture_file(dir, "model.onnx", 'm');
  EnvGuard onnx("ORVIX_TRANSNET_ONNX", model);
  EnvGuard demo("ORVIX_TRANSNET_DEMO", "1");
  // An empty value is not handed on: the script must find the variable missing, which is the null
  // expected below.
  EnvGuard edge("ORVIX_TRANSNET_EDGE", "");
  EXPECT_EQ(shots::detect_shots(paths, 900), (std::vector<std::int32_t>{0, 4, 9}));
  EXPECT_EQ(seen()["request"], (json{{"frames", paths}}));
  EXPECT_EQ(seen()["env"], (json{{"ORVIX_TRANSNET_ONNX", model}, {"ORVIX_TRANSNET_DEMO", "1"},
                                 {"ORVIX_TRANSNET_EDGE", nullptr}}));
}

TEST_F(FrameModelSidecar, HistogramWhenTheAnswerIsNotUsable) {
  struct Case {
    std::string name;
    std::string body;
    std::string warning;  // expected in the log, when any
  };
  // One number beyond 32 bits discards the whole answer, as does a wrong length. The failed exit
  // prints a usable answer first, so its exit status alone is what rejects it, and its error text
  // is trimmed before it is logged.
  const std::vector<Case> cases = {
      {"wrong length", "print(json.dumps({'shotIndex': [0, 1]}))\n", ""},
      {"empty and deferred", "print(json.dumps({'shotIndex': [], 'pending': 'loading'}))\n", ""},
      {"not JSON", "print('hello')\n", ""},
      {"a number out of range", "print(json.dumps({'shotIndex': [0, 1, 2**40]}))\n", ""},
      {"failed exit", "print(json.dumps({'shotIndex': [0, 4, 9]}))\nsys.stderr.write(' boom \\n')\nsys.exit(3)\n",
       "transnet_onnx.py failed: boom"},
      {"past its deadline", "time.sleep(60)\n", "transnet sidecar timeout — falling back to histogram timeout_ms=500"},
  };
  for (const auto& c : cases) {
    use(c.body);
    // Only the hanging script meets its deadline; the others have time to start on a busy machine.
    const bool hangs = c.body.starts_with("time.sleep");
    // 500 is the shortest limit the setting can give, so the hanging case costs little time.
    EnvGuard timeout("ORVIX_TRANSNET_TIMEOUT_MS", hangs ? "500" : "60000");
    testing::CaptureStderr capture;
    EXPECT_EQ(shots::detect_shots(paths, 900), histogram) << c.name;
    // The hanging script may be stopped before it has written its record, so nothing is asked of
    // it here.
    if (!hangs) {
      EXPECT_TRUE(started()) << c.name;
    }
    if (!c.warning.empty()) {
      EXPECT_THAT(capture.text(), ::testing::HasSubstr(c.warning)) << c.name;
    }
    std::error_code ignored;
    // The record must go before the next case, or started() would report the earlier script.
    fs::remove(dir.file("seen.json"), ignored);
  }
}

TEST_F(FrameModelSidecar, AnswerLargerThanAPipeIsRead) {
  // Both streams exceed the usual 64 KiB pipe buffer, and standard error is filled first: a caller
  // that did not drain it while waiting would leave the script blocked before it printed its
  // answer. The leading spaces are valid JSON whitespace.
  use("sys.stderr.write('x' * 300000)\nprint(' ' * 300000 + json.dumps({'shotIndex': [0, 5, 5]}))\n");
  EnvGuard timeout("ORVIX_TRANSNET_TIMEOUT_MS", "60000");
  EXPECT_EQ(shots::detect_shots(paths, 900), (std::vector<std::int32_t>{0, 5, 5}));
}

TEST_F(FrameModelSidecar, SwitchedOffStartsNothing) {
  use("print(json.dumps({'shotIndex': [0, 4, 9]}))\n");
  // The switch wins even though a script is named and would answer.
  EnvGuard off("ORVIX_TRANSNET", "off");
  EXPECT_EQ(shots::detect_shots(paths, 900), histogram);
  EXPECT_FALSE(started());
  const auto model = picture_file(dir, "model.onnx", 'm');
  EnvGuard onnx("ORVIX_TRANSNET_ONNX", model);
  // The switch also hides a model file that exists and is named outright.
  EXPECT_EQ(shots::transnet_model_path(dir.path()), std::nullopt);
}

// A data folder with a model file and a stand-in shots_transnet.py where the
// tool search finds it.
class RangeSidecar : public ::testing::Test {
 protected:
  // The script goes under root/tools, which the repository root setting below makes the search
  // path. It records its arguments before the body runs.
  void use(const std::string& body) {
    executable_script(dir.file("root/tools/shots_transnet.py"),
                      "import json, sys, time\n"
                      "json.dump(sys.argv[1:], open('" + dir.file("argv.json") + "', 'w'))\n" + body);
  }
  TempDir dir;
  EnvGuard python{"ORVIX_PYTHON", "/usr/bin/python3"};
  EnvGuard root{"ORVIX_REPO_ROOT", dir.file("root")};
  EnvGuard no_onnx{"ORVIX_TRANSNET_ONNX", std::nullopt};
  // With both library variables unset no ONNX Runtime is found, which sends the calls to the
  // script; a test that wants in-process inference sets one again.
  EnvGuard no_ort{"ORT_DYLIB_PATH", std::nullopt};
  EnvGuard no_ort2{"ORVIX_ORT_DYLIB", std::nullopt};
  // The model lies where the lookup expects it below the data folder that the tests pass in.
  std::string model = testing::make_transnet_onnx(dir.file("data/models/transnet/transnetv2.onnx"), "diff");
  // Only a path: no clip exists there until a test creates one.
  std::string video = dir.file("clip.mp4");
};

TEST_F(RangeSidecar, WithoutOnnxRuntimeTheSidecarGivesTheRanges) {
  // If a library were found here, inference would run in process and the script's answer would not
  // be what is tested.
  ASSERT_FALSE(asr_onnx::runtime::find_ort_dylib());
  // Unusable entries are dropped one by one and the rest are kept: text, a list of one number, a
  // fraction, and a pair whose end, 2**63, does not fit a signed 64-bit integer. A third number in
  // an entry is ignored, so [3000, 4000, 9] still counts.
  use("print(json.dumps({'shots': [[0, 1000], [1000, 2500], 'x', [3], [1.5, 2], [3000, 4000, 9], [-5, 2**63]]}))\n");
  auto ranges = shots::transnet_plain(dir.file("data"), video);
  EXPECT_EQ(ranges, (std::vector<shots::ShotRange>{{0, 1000}, {1000, 2500}, {3000, 4000}}));
  EXPECT_EQ(json::parse(testing::read_text(dir.file("argv.json"))),
            (json{"--video", video, "--model", model}));
  // Without the camera wanted no decode happens: the same answer.
  auto boundaries = shots::transnet_boundaries(dir.file("data"), video, false);
  EXPECT_EQ(boundaries.ranges, ranges);
  EXPECT_FALSE(boundaries.frame_stats);
}

TEST_F(RangeSidecar, NoRangesWhenTheSidecarFailsHangsOrFindsNone) {
  struct Case {
    std::string name;
    std::string body;
    std::string warning;
  };
  // An empty list is reported as no answer, not as zero ranges, and without a warning. The failing
  // script prints a good range first, so only its exit status can reject it.
  const std::vector<Case> cases = {
      {"hangs", "time.sleep(60)\n", "shots_transnet.py timeout — no shot ranges timeout_ms=500"},
      {"fails", "print(json.dumps({'shots': [[0, 1000]]}))\nsys.exit(2)\n", "shots_transnet.py failed (exit status 2)"},
      {"finds none", "print(json.dumps({'shots': []}))\n", ""},
      {"no list", "print(json.dumps({'shots': 5}))\n", ""},
  };
  for (const auto& c : cases) {
    use(c.body);
    EnvGuard timeout("ORVIX_TRANSNET_TIMEOUT_MS", c.name == "hangs" ? "500" : "60000");
    testing::CaptureStderr capture;
    EXPECT_EQ(shots::transnet_sidecar(model, video), std::nullopt) << c.name;
    if (!c.warning.empty()) {
      EXPECT_THAT(capture.text(), ::testing::HasSubstr(c.warning)) << c.name;
    }
  }
  // With the script gone there is nothing to start, and the result is again no ranges.
  fs::remove(dir.file("root/tools/shots_transnet.py"));
  EXPECT_EQ(shots::transnet_sidecar(model, video), std::nullopt);
}

TEST_F(RangeSidecar, BrokenModelFallsBackToTheSidecar) {
  // Overrides the unset variable of the fixture, so inference in process is tried first.
  EnvGuard ort("ORT_DYLIB_PATH", ort_library());
  // A real clip is needed here because the camera statistics come from decoding it.
  testing::make_media({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=1", "-c:v", "libx264", "-an"}, video);
  // The file still exists and is therefore chosen, but it cannot be loaded as a model.
  testing::write_text(model, std::string(4096, 'z'));
  // The clip lasts 1000 ms, so an end of 700 can only have come from the script.
  use("print(json.dumps({'shots': [[0, 700]]}))\n");
  testing::CaptureStderr capture;
  auto boundaries = shots::transnet_boundaries(dir.file("data"), video, true);
  EXPECT_EQ(boundaries.ranges, (std::vector<shots::ShotRange>{{0, 700}}));
  ASSERT_TRUE(boundaries.frame_stats);
  // The statistics come from the decode and not from the model, so they outlive its failure.
  EXPECT_FALSE(boundaries.frame_stats->empty());
  EXPECT_THAT(capture.text(), ::testing::HasSubstr("in-process TransNetV2 failed, trying sidecar: "));
}

}  // namespace shots_test
}  // namespace orvix
