// Speaker diarization: the pause-gap rule and labels, the driver's fallbacks,
// the sidecar run against the real Python interpreter on small scripts, the
// model locations on temporary trees, and the post lane's diarization stage of
// a spoken recording.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>

#include "config.hpp"
#include "db/segments.hpp"
#include "db/tasks_queries.hpp"
#include "diarize.hpp"
#include "library_fixture.hpp"
#include "support.hpp"
#include "tasks.hpp"
#include "tasks/process_next.hpp"
#include "tasks/services.hpp"

namespace orvix {
namespace diarize_test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using diarize::SidecarOutcome;
using diarize::Turn;
using Env = std::optional<std::string>;
using Strings = std::vector<std::string>;

// Every setting the diarization chain reads starts unset, and the scripts run
// under Debian's interpreter.
class DiarizeEnv : public ::testing::Test {
 protected:
  // The guards go into a member, so the cleared environment lasts for the whole test. A test that
  // needs a setting creates its own local guard over these, which goes out of scope before the
  // fixture is torn down.
  DiarizeEnv() {
    for (const char* name :
         {"ORVIX_DIARIZE", "ORVIX_DIARIZE_BIN", "ORVIX_DIARIZE_ONNX", "ORVIX_DIARIZE_EMBED_ONNX", "ORVIX_DATA_DIR",
          "ORVIX_DIARIZE_DEMO", "ORVIX_DIARIZE_TIMEOUT_MS", "ORVIX_DIARIZE_MAX_SPEAKERS", "ORVIX_DIARIZE_GAP_MS",
          "ORVIX_DIARIZE_PIPELINE", "ORVIX_DIARIZE_ORT", "ORT_DYLIB_PATH", "ORVIX_ORT_DYLIB", "ORVIX_DIARIZE_DECODE",
          "ORVIX_DIARIZE_CLUSTER", "ORVIX_DIARIZE_TENSOR", "ORVIX_DIARIZE_PROB_THR", "ORVIX_DIARIZE_DEFER"}) {
      guards.push_back(std::make_unique<testing::EnvGuard>(name, std::nullopt));
    }
    guards.push_back(std::make_unique<testing::EnvGuard>("ORVIX_PYTHON", "/usr/bin/python3"));
    // The shipped scripts are found in this checkout's "tools".
    guards.push_back(std::make_unique<testing::EnvGuard>("ORVIX_REPO_ROOT", ORVIX_SOURCE_DIR));
    // The reset follows the environment changes, and the destructor repeats it, because
    // RequestAndEnvironment also stores overrides through config, outside the environment.
    config::reset_for_tests();
  }
  // A destructor body runs before the members are destroyed, so this reset happens while the
  // guards still hold the test's environment.
  ~DiarizeEnv() override { config::reset_for_tests(); }

  // A Python script in the test's folder; its path.
  std::string script(const std::string& name, const std::string& body) {
    // Writing the same name twice replaces the file and returns the same path. Table tests rely on
    // this to give each case a new script body, so two scripts needed at once must have different
    // names.
    auto path = dir.file(name);
    // The name may contain folders, as in "bin/diarize_onnx.py" or "repo/tools/diarize_onnx.py",
    // and these are created first.
    fs::create_directories(fs::path(path).parent_path());
    testing::write_text(path, body);
    return path;
  }
  // A script that reads its request and prints `reply`.
  std::string replying(const std::string& reply, const std::string& name = "reply.py") {
    // Dumping the reply as JSON text quotes and escapes it into a literal that Python can read
    // too, so replies with quotes need no care here. Standard input is read to its end before
    // anything is printed, so the request is taken in full.
    return script(name, "import sys\nsys.stdin.read()\nsys.stdout.write(" + json(reply).dump() + ")\n");
  }
  // The content is filler, and just the size matters: 10 bytes make a file that exists, while the
  // speaker model fallback also wants more than 1024 bytes.
  std::string file_of_size(const std::string& relative, std::size_t bytes) {
    auto path = dir.file(relative);
    fs::create_directories(fs::path(path).parent_path());
    testing::write_text(path, std::string(bytes, 'x'));
    return path;
  }

  // Declared before the guards, so it is destroyed after them: the folder outlives the environment
  // values that point into it.
  testing::TempDir dir;
  std::vector<std::unique_ptr<testing::EnvGuard>> guards;
};

std::vector<Turn> spaced_turns(std::size_t n, std::int64_t pause) {
  // Turns last 1000 ms with `pause` ms of silence between them. With a pause of 5000 they are
  // 0-1000, 6000-7000, 12000-13000 and so on; n = 0 gives an empty list.
  std::vector<Turn> turns;
  for (std::size_t i = 0; i < n; ++i) {
    auto start = static_cast<std::int64_t>(i) * (1000 + pause);
    turns.emplace_back(start, start + 1000);
  }
  return turns;
}

using PauseGap = DiarizeEnv;

TEST_F(PauseGap, SpeakersRotateAtLongPauses) {
  // The two ends of the 64-bit range make hi - lo too large for the type. The pause must still
  // count as a long one (spk-1 to spk-2), and the step back from hi to lo as no pause at all, so
  // spk-2 stays.
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  // An empty optional leaves the setting unset, which is a different case from a value that cannot
  // be read as a number, though both end at the defaults.
  struct Case {
    std::string name;
    Env max_speakers, gap;
    std::vector<Turn> turns;
    Strings ids;
  };
  // In "defaults" the pauses are 500, 2000 and 100 ms, so just the second changes the speaker. The
  // "abc" case narrows the default gap: 1100 ms keeps the speaker and 1300 ms changes it. Five
  // turns in "not a number" show the default of four speakers, as the fifth wraps to spk-1. A gap
  // of 50 or -5 acts as 200: a pause of 250 changes the speaker and 150 does not. In "end before
  // start" the last pause is 5500 - 5000 = 500; measured from 3000 it would be 2500 and change the
  // speaker.
  const std::vector<Case> cases = {
      {"defaults", {}, {}, {{0, 1000}, {1500, 3000}, {5000, 6000}, {6100, 7000}}, {"spk-1", "spk-1", "spk-2", "spk-2"}},
      {"two speakers", "2", {}, spaced_turns(3, 1500), {"spk-1", "spk-2", "spk-1"}},
      {"one speaker", "1", {}, spaced_turns(3, 5000), {"spk-1", "spk-1", "spk-1"}},
      {"zero is one", "0", {}, spaced_turns(3, 5000), {"spk-1", "spk-1", "spk-1"}},
      {"plus sign", "+3", {}, spaced_turns(4, 5000), {"spk-1", "spk-2", "spk-3", "spk-1"}},
      {"at most eight", "20", {}, spaced_turns(10, 5000),
       {"spk-1", "spk-2", "spk-3", "spk-4", "spk-5", "spk-6", "spk-7", "spk-8", "spk-1", "spk-2"}},
      {"not a number", "many", {}, spaced_turns(5, 5000), {"spk-1", "spk-2", "spk-3", "spk-4", "spk-1"}},
      {"gap raised to 200", {}, "50", {{0, 1000}, {1250, 2000}, {2150, 3000}}, {"spk-1", "spk-2", "spk-2"}},
      {"negative gap", {}, "-5", {{0, 1000}, {1250, 2000}, {2150, 3000}}, {"spk-1", "spk-2", "spk-2"}},
      {"gap not a number", {}, "abc", {{0, 1000}, {2100, 3000}, {4300, 5000}}, {"spk-1", "spk-1", "spk-2"}},
      {"gap with plus", {}, "+400", {{0, 1000}, {1300, 2000}, {2500, 3000}}, {"spk-1", "spk-1", "spk-2"}},
      {"single segment", {}, {}, {{0, 1000}}, {"spk-1"}},
      // The previous end is the larger of start and end, not the largest end so far.
      {"end before start", {}, {}, {{0, 1000}, {5000, 3000}, {5500, 6000}}, {"spk-1", "spk-2", "spk-2"}},
      {"overlap keeps the speaker", {}, {}, {{0, 9000}, {2000, 3000}, {2500, 4000}}, {"spk-1", "spk-1", "spk-1"}},
      {"pause saturates", {}, {}, {{lo, lo}, {hi, hi}, {lo, lo}}, {"spk-1", "spk-2", "spk-2"}},
  };
  for (const auto& c : cases) {
    testing::EnvGuard max("ORVIX_DIARIZE_MAX_SPEAKERS", c.max_speakers);
    testing::EnvGuard gap("ORVIX_DIARIZE_GAP_MS", c.gap);
    EXPECT_EQ(diarize::pause_gap_speakers(c.turns), c.ids) << c.name;
  }
}

// The pauses of 5000 ms would give three speakers with the setting unset, so the single id comes
// from the switch and not from the input.
TEST_F(PauseGap, SwitchedOffDiarizationGivesOneSpeaker) {
  testing::EnvGuard off("ORVIX_DIARIZE", "off");
  EXPECT_EQ(diarize::pause_gap_speakers(spaced_turns(3, 5000)), (Strings{"spk-1", "spk-1", "spk-1"}));
  auto result = diarize::diarize_asset(spaced_turns(3, 5000), std::nullopt, std::nullopt);
  EXPECT_EQ(result.labels, (Strings{"spk-1", "spk-1", "spk-1"}));
  EXPECT_EQ(result.speaker_labels, (Strings{"Speaker 1", "Speaker 1", "Speaker 1"}));
  EXPECT_EQ(result.engine, "diarize-disabled");

  // With no segments the result carries neither an engine nor labels, even though an audio path is
  // given and diarization is off: the empty input is settled before the "diarize-disabled" tag
  // applies.
  auto none = diarize::diarize_asset({}, "/a.wav", dir.path());
  EXPECT_TRUE(none.labels.empty());
  EXPECT_FALSE(none.engine);
  EXPECT_FALSE(none.speaker_labels);
}

TEST(DiarizeLabels, DisplayLabelsOfIds) {
  // The prefix "spk-" is cut off and the rest follows "Speaker ", whether it is a number or not.
  // Without the dash nothing is cut, so "spk" gives "Speaker spk"; with nothing after the dash the
  // label ends in a space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"spk-3", "Speaker 3"}, {"spk-12", "Speaker 12"}, {"spk-me", "Speaker me"},
      {"spk-", "Speaker "},   {"spk", "Speaker spk"},   {"A", "Speaker A"},
  };
  for (const auto& [id, label] : cases) EXPECT_EQ(db::speaker_display_label(id), label) << id;
  EXPECT_EQ(diarize::display_labels({"spk-1", "x"}), (Strings{"Speaker 1", "Speaker x"}));
}

// The driver over a script the user named in ORVIX_DIARIZE_BIN.
using DiarizeDriver = DiarizeEnv;

TEST_F(DiarizeDriver, RepliesAreCheckedAgainstTheSegments) {
  // Pauses of 3000 ms make the pause rule give four different ids. A result equal to `gaps`
  // therefore shows that the rule was used, as none of the replies below contains that list.
  const auto turns = spaced_turns(4, 3000);
  const Strings gaps = {"spk-1", "spk-2", "spk-3", "spk-4"};
  // An empty `warning` means that the log is not checked for the case, not that it has to be
  // silent.
  struct Case {
    std::string name;
    std::string reply;
    Strings ids;
    Env engine;
    Strings labels;
    std::string warning;
  };
  // The checks work field by field. A wrong number of ids discards the whole reply, its engine
  // included. A single id repeated for all segments is replaced by the pause rule's ids, but the
  // engine "t" and the labels A to D of the reply stay. A wrong number of labels costs just the
  // labels, which are then built from the ids that were sent. A skipped or unreadable reply ends
  // at the pause rule.
  const std::vector<Case> cases = {
      {"as sent", R"({"speakers":["a","b","a","b"],"speakerLabels":["Ann","Bob","Ann","Bob"],"engine":"t"})",
       {"a", "b", "a", "b"}, "t", {"Ann", "Bob", "Ann", "Bob"}, ""},
      {"no engine", R"({"speakers":["spk-2","spk-1","spk-2","spk-1"]})", {"spk-2", "spk-1", "spk-2", "spk-1"}, {},
       {"Speaker 2", "Speaker 1", "Speaker 2", "Speaker 1"}, ""},
      {"one id short", R"({"speakers":["a","b","a"],"engine":"t"})", gaps, "diarize-pause-gap",
       diarize::display_labels(gaps), "diarize sidecar length mismatch — falling back to pause-gap"},
      {"one repeated id", R"({"speakers":["spk-1","spk-1","spk-1","spk-1"],"engine":"t","speakerLabels":["A","B","C","D"]})",
       gaps, "t", {"A", "B", "C", "D"}, ""},
      {"labels of another length", R"({"speakers":["a","b","a","b"],"speakerLabels":["Ann"]})", {"a", "b", "a", "b"},
       {}, {"Speaker a", "Speaker b", "Speaker a", "Speaker b"},
       "diarize sidecar speakerLabels length mismatch — synthesizing EN"},
      {"skipped", R"({"speakers":[],"skipped":"no model"})", gaps, "diarize-pause-gap", diarize::display_labels(gaps),
       ""},
      {"not a reply", "oops", gaps, "diarize-pause-gap", diarize::display_labels(gaps), ""},
  };
  for (const auto& c : cases) {
    testing::EnvGuard bin("ORVIX_DIARIZE_BIN", replying(c.reply));
    // A new capture for each case keeps a warning logged by an earlier case from satisfying a
    // later one.
    testing::CaptureStderr log;
    // The audio path is given but no such file is created. The stub script does not open it; what
    // counts is that a path is present, which lets the script run without a model and lets a
    // repeated id be replaced.
    auto result = diarize::diarize_asset(turns, dir.file("talk.wav"), dir.path());
    EXPECT_EQ(result.labels, c.ids) << c.name;
    EXPECT_EQ(result.engine, c.engine) << c.name;
    EXPECT_EQ(result.speaker_labels, c.labels) << c.name;
    if (!c.warning.empty()) {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << c.name << log.text();
    }
  }
}

TEST_F(DiarizeDriver, RepeatedIdStaysWithoutAudioOrWhenThePausesAgree) {
  testing::EnvGuard bin("ORVIX_DIARIZE_BIN", replying(R"({"speakers":["spk-1","spk-1","spk-1"]})"));
  // Without audio the driver runs the script just when it finds a segmentation model, so this
  // 10-byte file is needed for the first call below to reach the script at all.
  testing::EnvGuard model("ORVIX_DIARIZE_ONNX", file_of_size("seg.onnx", 10));
  // No audio file: the reply is kept as sent.
  EXPECT_EQ(diarize::diarize_asset(spaced_turns(3, 5000), std::nullopt, std::nullopt).labels,
            (Strings{"spk-1", "spk-1", "spk-1"}));
  // Short pauses give the same single speaker: nothing to replace.
  EXPECT_EQ(diarize::diarize_asset(spaced_turns(3, 100), dir.file("a.wav"), std::nullopt).labels,
            (Strings{"spk-1", "spk-1", "spk-1"}));
}

TEST_F(DiarizeDriver, NoAudioRunsTheScriptOnlyWithASegmentationModel) {
  // The script creates this file when it runs. Its absence proves that the script was not started,
  // which the engine tag alone could not, since a rejected reply gives the same tag.
  const auto marker = dir.file("ran");
  testing::EnvGuard bin("ORVIX_DIARIZE_BIN",
                        script("mark.py", "import sys\nsys.stdin.read()\nopen(" + json(marker).dump() +
                                              ", 'w').write('x')\nprint('{\"speakers\":[\"a\",\"b\"]}')\n"));
  auto result = diarize::diarize_asset(spaced_turns(2, 5000), std::nullopt, dir.path());
  EXPECT_EQ(result.engine, "diarize-pause-gap");
  EXPECT_FALSE(fs::exists(marker));

  // The model is placed under the folder passed as the data directory, and this one file is what
  // changes between the two calls.
  file_of_size("models/diarize/pyannote-pack/segmentation.onnx", 10);
  result = diarize::diarize_asset(spaced_turns(2, 5000), std::nullopt, dir.path());
  EXPECT_EQ(result.labels, (Strings{"a", "b"}));
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(DiarizeDriver, ShippedScriptAnswersDemoModeAndSkipsWithoutAModel) {
  // ORVIX_DIARIZE_BIN is unset: the tool search finds the shipped script.
  {
    // The guard ends with this block, so the calls after it see demo mode unset. The pauses below
    // are 200 and 3000 ms, hence one change of speaker.
    testing::EnvGuard demo("ORVIX_DIARIZE_DEMO", "1");
    auto result = diarize::diarize_asset({{0, 1000}, {1200, 2000}, {5000, 6000}}, std::nullopt, std::nullopt);
    EXPECT_EQ(result.engine, "diarize-demo");
    EXPECT_EQ(result.labels, (Strings{"spk-1", "spk-1", "spk-2"}));
  }
  // The sidecar is called directly to see the raw reply. Through the driver a skipped reply would
  // show up just as the pause-gap result.
  auto outcome = diarize::run_sidecar(diarize::sidecar_script(), {{0, 1000}}, std::nullopt, std::nullopt,
                                      std::nullopt);
  ASSERT_EQ(outcome.kind, SidecarOutcome::Kind::reply);
  EXPECT_EQ(outcome.reply.skipped, "no model");
  EXPECT_TRUE(outcome.reply.speakers.empty());
  EXPECT_EQ(fs::path(diarize::sidecar_script()).filename(), "diarize_onnx.py");

  // The script preferred with both models answers the same way under its own tag;
  // with a model named, neither script claims there is none.
  const auto model = file_of_size("seg.onnx", 10);
  for (const auto& [name, engine] : {std::pair{"diarize_onnx.py", "diarize-onnx-py"},
                                     std::pair{"diarize_pipeline.py", "diarize-pipeline-py"}}) {
    const auto shipped = std::string(ORVIX_SOURCE_DIR) + "/tools/" + name;
    // An empty optional leaves the script without a model; the other value names a file that
    // exists but holds no usable model. Neither gives speakers, but the reason for skipping has to
    // differ.
    for (const auto& segmentation : {std::optional<std::string>(), std::optional(model)}) {
      auto answer = diarize::run_sidecar(shipped, {{0, 1000}}, std::nullopt, std::nullopt, segmentation);
      ASSERT_EQ(answer.kind, SidecarOutcome::Kind::reply) << name;
      EXPECT_EQ(answer.reply.engine, engine);
      EXPECT_TRUE(answer.reply.speakers.empty()) << name;
      // Compares two conditions rather than two texts: "no model" must be given when no model was
      // passed and must not be given when one was.
      EXPECT_EQ(answer.reply.skipped == "no model", !segmentation) << name << answer.reply.skipped.value_or("-");
    }
  }
}

TEST_F(DiarizeDriver, InProcessStepFailsOverToTheSidecar) {
  // Both models and an ONNX Runtime library are there, so the in-process step
  // runs; the library is no library, so it fails and hands over to the script.
  file_of_size("models/diarize/pyannote-pack/segmentation.onnx", 10);
  // Ten bytes are enough for the in-process step to be tried, but too few for the speaker model
  // fallback, which wants more than 1024. The choice of script therefore stays with the one named
  // here and does not move to the shipped "diarize_pipeline.py", which ORVIX_REPO_ROOT makes
  // findable.
  file_of_size("models/diarize/wespeaker/embedding.onnx", 10);
  testing::EnvGuard ort("ORT_DYLIB_PATH", file_of_size("libonnxruntime.so", 10));
  // Naming this path in ORVIX_DIARIZE_BIN leaves the in-process step on, while "mine.py" below
  // bypasses it. Its engine tag "named" tells which script answered.
  const auto plain = replying(R"({"speakers":["a","b"],"engine":"named"})", "bin/diarize_onnx.py");
  const std::string warning = "in-process diarization failed, trying sidecar: ";
  struct Case {
    Env bin;
    bool in_process;
    Env engine;
  };
  const std::vector<Case> cases = {
      {plain, true, "named"},
      // An empty value skips the in-process step; the shipped script finds no model it can run.
      {"", false, "diarize-pause-gap"},
      {replying(R"({"speakers":["a","b"],"engine":"other"})", "mine.py"), false, "other"},
  };
  for (const auto& c : cases) {
    testing::EnvGuard bin("ORVIX_DIARIZE_BIN", c.bin);
    testing::CaptureStderr log;
    auto result = diarize::diarize_asset(spaced_turns(2, 5000), dir.file("a.wav"), dir.path());
    EXPECT_EQ(result.engine, c.engine) << c.bin.value_or("<unset>");
    // The warning shows that the in-process step was tried. Both directions are checked, so a case
    // that should bypass the step fails if the warning appears.
    EXPECT_EQ(log.text().find(warning) != std::string::npos, c.in_process) << c.bin.value_or("<unset>") << log.text();
  }
  testing::EnvGuard bin("ORVIX_DIARIZE_BIN", plain);
  // Same script, models and library as in the first case, where the step was tried; with this
  // switch the script answers without an attempt and without the warning.
  testing::EnvGuard off("ORVIX_DIARIZE_ORT", "off");
  testing::CaptureStderr log;
  EXPECT_EQ(diarize::diarize_asset(spaced_turns(2, 5000), dir.file("a.wav"), dir.path()).engine, "named");
  EXPECT_EQ(log.text().find(warning), std::string::npos);
}

TEST_F(DiarizeDriver, ScriptChoice) {
  const auto other = replying("{}", "mine.py");
  {
    // With a script of another name, the choice that looks at the models returns the same path as
    // the plain lookup.
    testing::EnvGuard bin("ORVIX_DIARIZE_BIN", other);
    EXPECT_EQ(diarize::sidecar_script(), other);
    EXPECT_EQ(diarize::choose_sidecar_script(dir.path()), other);
  }
  // Both models, the plain script named, and "diarize_pipeline.py" findable.
  file_of_size("models/diarize/pyannote-pack/segmentation.onnx", 10);
  // Larger than 1024 bytes, so the speaker model counts as complete and the pipeline script can be
  // preferred.
  file_of_size("models/diarize/wespeaker/embedding.onnx", 2048);
  const auto root = dir.file("repo");
  const auto plain = replying("{}", "repo/tools/diarize_onnx.py");
  const auto pipeline = replying("{}", "repo/tools/diarize_pipeline.py");
  // Points the tool search at the stub tree, so the pipeline script found is the one written above
  // and not the one in the checkout.
  testing::EnvGuard repo("ORVIX_REPO_ROOT", root);
  testing::EnvGuard bin("ORVIX_DIARIZE_BIN", plain);
  // This lookup takes no data directory and so does not weigh the models: it returns the named
  // script. The next one is given the directory, finds both models and moves on to the pipeline
  // script.
  EXPECT_EQ(diarize::sidecar_script(), plain);
  EXPECT_EQ(diarize::choose_sidecar_script(dir.path()), pipeline);
  {
    testing::EnvGuard off("ORVIX_DIARIZE_PIPELINE", "off");
    EXPECT_EQ(diarize::choose_sidecar_script(dir.path()), plain);
  }
  // The fallback search finds no complete speaker model: the plain script.
  fs::resize_file(dir.file("models/diarize/wespeaker/embedding.onnx"), 1024);
  // Exactly 1024 bytes is still incomplete; the file has to be larger than that. The path is
  // unchanged, so the size alone brings back the plain script.
  EXPECT_EQ(diarize::choose_sidecar_script(dir.path()), plain);
}

// Scans /proc for live processes whose command line mentions `marker`.
std::vector<pid_t> processes_mentioning(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Process folders have names made of digits alone; entries such as "self" or "meminfo" are
    // passed over, which also keeps the number conversion below from failing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    // A process can end between being listed and being read. A failed read drops that entry rather
    // than ending the scan.
    try {
      cmdline = testing::read_text(entry.path() / "cmdline");
    } catch (...) {
      continue;
    }
    // The kernel separates the arguments with zero bytes. The search runs over the whole string,
    // zero bytes included, but the marker has to lie within one argument to be found.
    if (cmdline.find(marker) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

using DiarizeSidecar = DiarizeEnv;

TEST_F(DiarizeSidecar, StrictReplies) {
  struct Case {
    std::string name;
    std::string body;
    bool reply;
    std::string warning;
  };
  // 200 KiB is more than a Linux pipe holds by default (64 KiB), so the script blocks in this
  // write unless its standard error is being read while it runs. Its reply comes after the write.
  const std::string big_err = "sys.stderr.write('e' * 200 * 1024)\nsys.stderr.flush()\n";
  // A missing key is fine but a known key with a wrong type is not, and for "speakers" null counts
  // as wrong. Unknown keys are passed over, even with a repeated key inside their value, while a
  // repeated "engine" fails the reply. Blanks may surround the object, but no second value or text
  // may follow. The text in the failure warning is trimmed: "  model exploded \n\t" is logged as
  // "model exploded". A script killed by a signal leaves no text, so just the start of the line is
  // expected.
  const std::vector<Case> cases = {
      {"empty object", "print('{}')", true, ""},
      {"blank around", "sys.stdout.write('  \\n {} \\n\\n')", true, ""},
      {"unknown keys", "print('{\"other\": {\"a\": 1, \"a\": 2}, \"speakers\": []}')", true, ""},
      {"null speakers", "print('{\"speakers\": null}')", false, ""},
      {"number speakers", "print('{\"speakers\": 3}')", false, ""},
      {"id not text", "print('{\"speakers\": [1]}')", false, ""},
      {"flag not bool", "print('{\"modelLoaded\": \"yes\"}')", false, ""},
      {"engine not text", "print('{\"engine\": 5}')", false, ""},
      {"two objects", "print('{} {}')", false, ""},
      {"trailing text", "print('{} done')", false, ""},
      {"duplicate key", "print('{\"engine\": \"a\", \"engine\": \"b\"}')", false, ""},
      {"an array", "print('[]')", false, ""},
      {"nothing", "pass", false, ""},
      {"exit 1", "sys.stderr.write('  model exploded \\n\\t')\nsys.exit(1)", false,
       "diarize_onnx.py failed: model exploded\n"},
      {"killed", "import os, signal\nos.kill(os.getpid(), signal.SIGKILL)", false, "diarize_onnx.py failed: "},
      {"200 KiB on standard error", big_err + "print('{\"speakers\": [\"a\"], \"engine\": \"loud\"}')", true, ""},
  };
  for (const auto& c : cases) {
    // The script is called "s.py", yet the expected warnings say "diarize_onnx.py": the log text
    // uses that fixed name whichever script ran.
    const auto path = script("s.py", "import sys\nsys.stdin.read()\n" + c.body + "\n");
    testing::CaptureStderr log;
    auto outcome = diarize::run_sidecar(path, {{0, 1000}}, dir.file("a.wav"), dir.path(), std::nullopt);
    EXPECT_EQ(outcome.kind, c.reply ? SidecarOutcome::Kind::reply : SidecarOutcome::Kind::failed) << c.name;
    if (!c.warning.empty()) {
      EXPECT_NE(log.text().find(c.warning), std::string::npos) << c.name << log.text();
    }
  }
}

TEST_F(DiarizeSidecar, ReplyFields) {
  // Here "skipped" is null and has to read as absent, unlike a null "speakers", which makes the
  // reply fail.
  auto path = replying(R"({"speakers":["a","b"],"skipped":null,"pending":"warming","modelLoaded":true,)"
                       R"("engine":"e","speakerLabels":["A","B"]})");
  auto outcome = diarize::run_sidecar(path, {{0, 1}, {2, 3}}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(outcome.kind, SidecarOutcome::Kind::reply);
  EXPECT_EQ(outcome.reply.speakers, (Strings{"a", "b"}));
  EXPECT_FALSE(outcome.reply.skipped);
  EXPECT_EQ(outcome.reply.pending, "warming");
  EXPECT_EQ(outcome.reply.model_loaded, true);
  EXPECT_EQ(outcome.reply.engine, "e");
  EXPECT_EQ(outcome.reply.speaker_labels, (Strings{"A", "B"}));

  // An empty object is a valid reply at this level, although one segment was sent: the sidecar
  // call does not compare counts. The driver does the judging, so the same reply ends at the pause
  // rule further down.
  outcome = diarize::run_sidecar(replying("{}"), {{0, 1}}, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(outcome.kind, SidecarOutcome::Kind::reply);
  EXPECT_TRUE(outcome.reply.speakers.empty());
  EXPECT_FALSE(outcome.reply.engine || outcome.reply.skipped || outcome.reply.pending || outcome.reply.model_loaded ||
               outcome.reply.speaker_labels);
  testing::EnvGuard bin("ORVIX_DIARIZE_BIN", replying("{}"));
  EXPECT_EQ(diarize::diarize_asset(spaced_turns(2, 5000), dir.file("a.wav"), std::nullopt).engine,
            "diarize-pause-gap");
}

// A script that starts a long sleeper naming the test's folder (so the /proc
// scan finds it), records the sleeper's pid in "sleeper.pid", then runs `rest`.
std::string starts_a_sleeper(const std::string& folder, const std::string& rest) {
  // The folder is passed to the sleeper as an unused extra argument, which puts it in the command
  // line. The sleeper's output is not redirected, so it inherits the script's pipes and holds them
  // open after the script exits. The pid is written under a temporary name and then renamed, so
  // "sleeper.pid" is not seen half written if the script is killed at that moment.
  return "import subprocess, sys, time\nsys.stdin.read()\n"
         "p = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)', " +
         json(folder).dump() + "])\nopen(" + json(folder + "/sleeper.pid.tmp").dump() +
         ", 'w').write(str(p.pid))\n"
         "import os\nos.rename(" +
         json(folder + "/sleeper.pid.tmp").dump() + ", " + json(folder + "/sleeper.pid").dump() + ")\n" + rest +
         "\n";
}

// The sleeper the script recorded, and every process still naming the folder,
// end soon after the sidecar call returns.
void expect_sleepers_ended(const std::string& folder) {
  const auto pid_text = testing::read_text(folder + "/sleeper.pid");
  // A fatal assertion in a helper leaves just the helper; the calling test goes on. It is here so
  // that the conversion below does not run on an empty text.
  ASSERT_FALSE(pid_text.empty()) << "the script did not start its sleeper before the deadline";
  // The wait allows for the time between a kill and the process leaving the process table. It
  // stays below the sleeper's 60 seconds, so a sleeper that was left alone fails the check.
  EXPECT_TRUE(testing::process_ends(static_cast<pid_t>(std::stoi(pid_text)), std::chrono::seconds(30))) << pid_text;
  for (pid_t pid : processes_mentioning(folder)) {
    EXPECT_TRUE(testing::process_ends(pid, std::chrono::seconds(30))) << pid;
  }
}

// The deadline is long enough for the script to start its sleeper on a busy
// machine; the bounds tell a kill at the deadline from a wait for the sleepers.
constexpr int kSidecarDeadlineMs = 4000;
const std::string kSidecarDeadlineText = std::to_string(kSidecarDeadlineMs);

TEST_F(DiarizeSidecar, TimeOutKillsTheScriptAndWhatItStarted) {
  testing::EnvGuard timeout("ORVIX_DIARIZE_TIMEOUT_MS", kSidecarDeadlineText);
  // The script and its sleeper both sleep for 60 seconds, so neither ends by itself within the
  // bounds checked below.
  const auto path = script("slow.py", starts_a_sleeper(dir.path(), "time.sleep(60)"));
  testing::CaptureStderr log;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = diarize::run_sidecar(path, {{0, 1000}}, std::nullopt, std::nullopt, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.kind, SidecarOutcome::Kind::timed_out);
  EXPECT_GE(took, std::chrono::milliseconds(kSidecarDeadlineMs));
  // 40 seconds lies between the 4-second deadline and the 60-second sleep: a slow machine still
  // passes, while a call that waited for the processes to finish does not.
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_NE(log.text().find("diarize_onnx.py timeout — killing sidecar timeout_ms=" + kSidecarDeadlineText),
            std::string::npos)
      << log.text();
  expect_sleepers_ended(dir.path());

  // 500 ms is the smallest value the setting accepts, which keeps this second run through the
  // driver short.
  testing::EnvGuard shortest("ORVIX_DIARIZE_TIMEOUT_MS", "500");
  testing::EnvGuard bin("ORVIX_DIARIZE_BIN", path);
  auto result = diarize::diarize_asset(spaced_turns(3, 5000), dir.file("a.wav"), std::nullopt);
  EXPECT_EQ(result.engine, "diarize-timeout");
  // After a timeout the ids come from the pause rule, but the engine says "diarize-timeout", so
  // the two fallbacks can be told apart.
  EXPECT_EQ(result.labels, (Strings{"spk-1", "spk-2", "spk-3"}));
  // The pid file is not used here: after 500 ms the script may not have got as far as starting its
  // sleeper, and the file in the folder may still be the one from the first run. Scanning for the
  // folder's name covers both cases.
  for (pid_t pid : processes_mentioning(dir.path())) {
    EXPECT_TRUE(testing::process_ends(pid, std::chrono::seconds(30))) << pid;
  }
}

TEST_F(DiarizeSidecar, ProcessLeftHoldingThePipesIsEndedAtTheDeadline) {
  testing::EnvGuard timeout("ORVIX_DIARIZE_TIMEOUT_MS", kSidecarDeadlineText);
  // The script prints its reply and exits at once, but its sleeper still holds the inherited
  // output pipes. A reader waiting for the end of the output would wait for the sleeper, too.
  const auto path = script("leaves.py", starts_a_sleeper(dir.path(), "print('{\"speakers\": [\"a\"]}')"));
  const auto started = std::chrono::steady_clock::now();
  auto outcome = diarize::run_sidecar(path, {{0, 1000}}, std::nullopt, std::nullopt, std::nullopt);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(40));
  // The script itself answered and exited normally, so the result is a reply and not a timeout,
  // even though a process it left behind had to be ended.
  ASSERT_EQ(outcome.kind, SidecarOutcome::Kind::reply);
  EXPECT_EQ(outcome.reply.speakers, (Strings{"a"}));
  expect_sleepers_ended(dir.path());
}

TEST_F(DiarizeSidecar, TimeOutSetting) {
  // Numbers are held between 500 and 600000 ms, so "0" becomes 500 and "999999" becomes 600000. A
  // value that is not a plain number, with "-5" among them, gives the default of 120000 instead.
  // This differs from the gap setting, where "-5" ends at the lower limit.
  const std::vector<std::pair<Env, std::int64_t>> cases = {
      {"0", 500},        {"999999", 600000}, {"+700", 700},      {"-5", 120000},
      {"", 120000},      {"2s", 120000},     {{}, 120000},       {"600000", 600000},
  };
  for (const auto& [value, ms] : cases) {
    testing::EnvGuard timeout("ORVIX_DIARIZE_TIMEOUT_MS", value);
    EXPECT_EQ(diarize::sidecar_timeout().count(), ms) << value.value_or("<unset>");
  }
}

TEST_F(DiarizeSidecar, RequestAndEnvironment) {
  const auto dump = dir.file("dump.json");
  // The script saves the raw request and its ORVIX_ variables to a file, because its standard
  // output is needed for the reply.
  const auto path = script("dump.py", "import json, os, sys\nraw = sys.stdin.read()\n"
                                      "env = {k: v for k, v in os.environ.items() if k.startswith('ORVIX_')}\n"
                                      "json.dump({'raw': raw, 'env': env}, open(" +
                                          json(dump).dump() + ", 'w'))\nprint('{}')\n");
  const auto seen = [&] { return json::parse(testing::read_text(dump)); };
  // Not passed to the call: the sidecar step has to find this model from the data directory, so it
  // is expected in the script's environment in the "given" case alone.
  const auto embedding = file_of_size("data/models/diarize/wespeaker/embedding.onnx", 10);

  testing::EnvGuard tensor("ORVIX_DIARIZE_TENSOR", "abc");
  // Two settings come from the environment and two from config overrides, one of each pair empty.
  // The filled ones must reach the script as variables, and the empty ones must be missing there
  // rather than present with no text.
  testing::EnvGuard cluster("ORVIX_DIARIZE_CLUSTER", "");
  config::set_setting_override("ORVIX_DIARIZE_PROB_THR", "0.3");
  config::set_setting_override("ORVIX_DIARIZE_DECODE", "");

  struct Case {
    std::string name;
    Env wav, data_dir, segmentation;
    json request;
    Env data_env, onnx_env, embed_env;
  };
  const auto data = dir.file("data");
  // Blank paths are sent as null and set no variable. A padded data directory goes into the
  // request with its blanks but into ORVIX_DATA_DIR without them, and the embedding model is
  // looked up in the trimmed folder.
  const std::vector<Case> cases = {
      {"absent", {}, {}, {}, {{"wav", nullptr}, {"dataDir", nullptr}}, {}, {}, {}},
      {"blank", "  ", " \t", {}, {{"wav", nullptr}, {"dataDir", nullptr}}, {}, {}, {}},
      {"given", "/x/a.wav", " " + data + " ", "/m/seg.onnx", {{"wav", "/x/a.wav"}, {"dataDir", " " + data + " "}},
       data, "/m/seg.onnx", embedding},
  };
  for (const auto& c : cases) {
    auto outcome = diarize::run_sidecar(path, {{-5, 1000}, {1500, 2600}}, c.wav, c.data_dir, c.segmentation);
    ASSERT_EQ(outcome.kind, SidecarOutcome::Kind::reply) << c.name;
    auto got = seen();
    const auto raw = got["raw"].get<std::string>();
    // The request is a single line without even a closing newline, so the script has to read to
    // the end of its input.
    EXPECT_EQ(raw.find('\n'), std::string::npos) << c.name;
    auto request = c.request;
    // The times are sent unchanged; the negative start of -5 is not raised to 0.
    request["segments"] = json::array({{{"start_ms", -5}, {"end_ms", 1000}}, {{"start_ms", 1500}, {"end_ms", 2600}}});
    EXPECT_EQ(json::parse(raw), request) << c.name;
    // Tells a missing variable (an empty optional) from one that is set to an empty text, which
    // the last two checks depend on.
    const auto env = [&](const char* name) -> Env {
      auto it = got["env"].find(name);
      return it == got["env"].end() ? Env() : Env(it->get<std::string>());
    };
    EXPECT_EQ(env("ORVIX_DATA_DIR"), c.data_env) << c.name;
    EXPECT_EQ(env("ORVIX_DIARIZE_ONNX"), c.onnx_env) << c.name;
    EXPECT_EQ(env("ORVIX_DIARIZE_EMBED_ONNX"), c.embed_env) << c.name;
    EXPECT_EQ(env("ORVIX_DIARIZE_TENSOR"), "abc") << c.name;
    EXPECT_EQ(env("ORVIX_DIARIZE_PROB_THR"), "0.3") << c.name;
    EXPECT_EQ(env("ORVIX_DIARIZE_CLUSTER"), Env()) << c.name;
    EXPECT_EQ(env("ORVIX_DIARIZE_DECODE"), Env()) << c.name;
  }
}

TEST_F(DiarizeSidecar, InterpreterThatCannotStartFails) {
  // No file of this name is created, so the start of the interpreter fails, and the call has to
  // report that as a failed outcome.
  testing::EnvGuard python("ORVIX_PYTHON", dir.file("no-python"));
  auto outcome = diarize::run_sidecar(replying("{}"), {{0, 1}}, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(outcome.kind, SidecarOutcome::Kind::failed);
}

using ModelLocations = DiarizeEnv;

TEST_F(ModelLocations, SettingIsFinalAndBlanksCountAsUnset) {
  const auto data = dir.file("data");
  const auto in_data = file_of_size("data/models/diarize/pyannote-pack/segmentation.onnx", 10);
  const auto other = file_of_size("elsewhere/anything.bin", 10);
  file_of_size("folder/model.onnx", 10);
  // A setting that names a missing file gives no model, even though the data directory holds one:
  // there is no fall back from a filled setting. A folder stands for the "model.onnx" in it, and a
  // file is accepted under a name such as "anything.bin".
  const std::vector<std::pair<Env, std::optional<std::string>>> cases = {
      {{}, in_data},
      {"  ", in_data},
      {other, other},
      {dir.file("folder"), dir.file("folder/model.onnx")},
      {dir.file("missing.onnx"), std::nullopt},
  };
  for (const auto& [setting, expected] : cases) {
    testing::EnvGuard onnx("ORVIX_DIARIZE_ONNX", setting);
    EXPECT_EQ(diarize::segmentation_model_path(data), expected) << setting.value_or("<unset>");
  }
}

TEST_F(ModelLocations, EmbeddingNamesAndFoldersInOrder) {
  const auto data = dir.file("data");
  const auto diarize_dir = data + "/models/diarize";
  // All three names are present at first, written in the reverse of the search order. Removing the
  // winner uncovers the next one: "embedding.onnx", then "wespeaker.onnx", then "model.onnx".
  for (const char* name : {"model.onnx", "wespeaker.onnx", "embedding.onnx"}) {
    file_of_size(std::string("data/models/diarize/") + name, 10);
  }
  EXPECT_EQ(diarize::embedding_model_path(data), diarize_dir + "/embedding.onnx");
  fs::remove(diarize_dir + "/embedding.onnx");
  EXPECT_EQ(diarize::embedding_model_path(data), diarize_dir + "/wespeaker.onnx");
  fs::remove(diarize_dir + "/wespeaker.onnx");
  EXPECT_EQ(diarize::embedding_model_path(data), diarize_dir + "/model.onnx");
  // The top folder still holds its own "model.onnx" at this point, so the result shows that the
  // "wespeaker" folder is searched before the top one.
  file_of_size("data/models/diarize/wespeaker/model.onnx", 10);
  EXPECT_EQ(diarize::embedding_model_path(data), diarize_dir + "/wespeaker/model.onnx");
}

TEST_F(ModelLocations, DataDirectorySettingIsASecondRoot) {
  const auto data = dir.file("data");
  const auto model = file_of_size("data/models/diarize/segmentation.onnx", 10);
  // Padded and with a closing slash on purpose: the blanks are trimmed, the slash stays in the
  // root, and the model path built from it has no double slash.
  testing::EnvGuard env("ORVIX_DATA_DIR", " " + data + "/ ");
  EXPECT_EQ(diarize::segmentation_model_path(std::nullopt), data + "/models/diarize/segmentation.onnx");
  // The argument and the setting name the same folder and differ just by the closing slash, so it
  // is listed once, in the argument's form. With another folder, the argument comes first and the
  // setting second.
  EXPECT_EQ(diarize::model_search_roots("  " + data + "  "), (Strings{data}));
  EXPECT_EQ(diarize::model_search_roots(dir.file("other")), (Strings{dir.file("other"), data + "/"}));
  EXPECT_EQ(diarize::model_search_roots("   "), (Strings{data + "/"}));
}

TEST_F(ModelLocations, SpeakerFallbackTakesOnlyCompleteFiles) {
  const auto data = dir.file("data");
  // 1024 bytes is one too few and the 1025 of the next file is enough, so the second model wins
  // until this one grows. At 4096 bytes it is taken first.
  const auto campplus = file_of_size("data/models/diarize/campplus/campplus_cn_en_common_200k.onnx", 1024);
  const auto wespeaker = file_of_size("data/models/diarize/wespeaker/embedding.onnx", 1025);
  EXPECT_EQ(diarize::speaker_model_fallback(data), wespeaker);
  fs::resize_file(campplus, 4096);
  EXPECT_EQ(diarize::speaker_model_fallback(data), campplus);
  // aria2 keeps a control file with this ending beside a download that is not finished. Its
  // presence alone rules out the model, whatever the size, so an empty file is enough.
  testing::write_text(campplus + ".aria2", "");
  EXPECT_EQ(diarize::speaker_model_fallback(data), wespeaker);
  testing::write_text(wespeaker + ".aria2", "");
  EXPECT_EQ(diarize::speaker_model_fallback(data), std::nullopt);
  EXPECT_EQ(diarize::speaker_model_fallback(std::nullopt), std::nullopt);

  const auto configured = file_of_size("mine.onnx", 2000);
  testing::EnvGuard embed("ORVIX_DIARIZE_EMBED_ONNX", configured);
  EXPECT_EQ(diarize::speaker_model_fallback(std::nullopt), configured);
  // The setting is used as written. With the leading blank it names no existing file, and no data
  // directory is given to search instead.
  testing::EnvGuard padded("ORVIX_DIARIZE_EMBED_ONNX", " " + configured);
  EXPECT_EQ(diarize::speaker_model_fallback(std::nullopt), std::nullopt);
}

TEST_F(ModelLocations, AvailableWithDemoModeOrAModel) {
  const auto data = dir.file("data");
  // Demo mode counts just for the exact text "1". Other words for yes and a padded " 1" leave
  // diarization unavailable while no model is there.
  const std::vector<std::pair<Env, bool>> cases = {{"1", true}, {"true", false}, {"yes", false}, {" 1", false}, {{}, false}};
  for (const auto& [demo, available] : cases) {
    testing::EnvGuard guard("ORVIX_DIARIZE_DEMO", demo);
    EXPECT_EQ(diarize::diarization_available(data), available) << demo.value_or("<unset>");
  }
  // An embedding model alone is enough here; no segmentation model was created in this data
  // directory.
  file_of_size("data/models/diarize/wespeaker.onnx", 10);
  EXPECT_TRUE(diarize::diarization_available(data));
}

// The post lane's diarization of a spoken two-voice recording analysed through
// the inline queue step. Speech recognition stands in for the recogniser with
// fixed utterances; the diarization chain and its sidecar run for real.
class PostLaneDiarization : public DiarizeEnv {
 protected:
  static void SetUpTestSuite() {
    store = std::make_unique<testing::TempDir>();
    const auto talk = testing::make_two_voice_talk(store->file("talk.wav"));
    for (std::size_t i = 0; i < talk.lines.size(); ++i) {
      heard.segments.push_back({talk.spans[i].first, talk.spans[i].second, talk.lines[i].text});
      heard.text += (i > 0 ? " " : "") + talk.lines[i].text;
    }
    heard.engine = "test-asr";
  }
  static void TearDownTestSuite() { store.reset(); }

  // Analyses the recording with the sidecar `bin`; gives the task's message.
  std::string analyse(const std::string& bin, const std::string& recording = "talk.wav") {
    testing::EnvGuard script("ORVIX_DIARIZE_BIN", bin);
    const auto path = lib.media + "/talk.wav";
    // The copy is called "talk.wav" whichever recording was chosen, to match the asset row below.
    // By default copy_file fails when the target exists, so a test can call this once.
    fs::copy_file(store->file(recording), path);
    lib.conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
        "VALUES ('A1', ?1, 'talk.wav', 'wav', 10, 'audio', 'pending', datetime('now'), datetime('now'))",
        path);
    db::create_task(lib.conn, "T1", "analyze", "queued", std::string("queued"), std::string("A1"));
    auto services = tasks::engine_services();
    // Recognition reports ready and returns the fixed transcript without looking at the audio. The
    // utterances and their times are therefore the same for another recording, such as silence.
    services.asr_ready = [](const std::string&) { return true; };
    services.transcribe = [](const std::string&, const std::string&) { return std::optional(heard); };
    auto reply = tasks::process_next(lib.conn, lib.data, services);
    EXPECT_TRUE(reply.has_value());
    return lib.text("SELECT message FROM tasks WHERE id = ?1", "T1");
  }

  // Collects the first two columns as text, so a start of 3500 ms appears as "3500". Rows that
  // share the first column overwrite each other, and the order of the rows does not matter.
  std::map<std::string, std::string> rows(const std::string& sql) {
    std::map<std::string, std::string> out;
    auto stmt = lib.conn.prepare(sql);
    while (stmt.step()) out[stmt.column_text(0)] = stmt.column_text(1);
    return out;
  }

  static inline std::unique_ptr<testing::TempDir> store;
  static inline providers::AsrTranscript heard;
  testing::Library lib;
};

TEST_F(PostLaneDiarization, SidecarSpeakersBecomeRowsAndPeople) {
  auto bin = script("speakers.py", R"(import json, sys
request = json.load(sys.stdin)
n = len(request["segments"])
names = ["Ann", "Bob"]
print(json.dumps({"speakers": ["spk-%d" % (i % 2 + 1) for i in range(n)],
                  "speakerLabels": [names[i % 2] for i in range(n)], "engine": "test-sidecar"}))
)");
  // The script alternates spk-1 and spk-2 over the segments it receives, so four utterances give
  // two speakers. The names are not in the fixture, which shows that they came through the reply.
  auto message = analyse(bin);
  EXPECT_NE(message.find(" 2 speaker(s) · "), std::string::npos) << message;
  EXPECT_NE(message.find("diarize=test-sidecar"), std::string::npos) << message;
  EXPECT_EQ(rows("SELECT id, label FROM asset_speakers WHERE asset_id = 'A1'"),
            (std::map<std::string, std::string>{{"spk-1", "Ann"}, {"spk-2", "Bob"}}));
  EXPECT_EQ(rows("SELECT start_ms, speaker_id FROM segments WHERE asset_id = 'A1' AND kind = 'utterance'"),
            (std::map<std::string, std::string>{{"0", "spk-1"}, {"3500", "spk-2"}, {"7000", "spk-1"}, {"10500", "spk-2"}}));
  // A speaker with a name of its own also becomes a person, whose id ends in the name in lower
  // case: "Ann" gives "person-named-ann".
  EXPECT_EQ(rows("SELECT id, display_name FROM people WHERE id LIKE 'person-named-%'"),
            (std::map<std::string, std::string>{{"person-named-ann", "Ann"}, {"person-named-bob", "Bob"}}));
}

TEST_F(PostLaneDiarization, SlowSidecarTimesOut) {
  // Without this the script's sleep of 60 seconds would end before the default limit of 120
  // seconds, and no timeout would occur.
  testing::EnvGuard timeout("ORVIX_DIARIZE_TIMEOUT_MS", "500");
  auto message = analyse(script("slow.py", "import sys, time\nsys.stdin.read()\ntime.sleep(60)\n"));
  EXPECT_NE(message.find("diarize=diarize-timeout"), std::string::npos) << message;
}

TEST_F(PostLaneDiarization, MissingScriptFallsBackToTheShippedOne) {
  // The path does not exist. The shipped script has no model here and gives no speakers, so the
  // task ends with the pause rule's tag and not with an error.
  auto message = analyse(dir.file("missing/diarize.py"));
  EXPECT_NE(message.find("diarize=diarize-pause-gap"), std::string::npos) << message;
}

// The in-process step on the small generated models and the real ONNX Runtime.
class InProcessDiarization : public PostLaneDiarization {
 protected:
  InProcessDiarization() {
    // The models go into the library's data folder, which the queue step searches, and not into
    // `dir`, which holds the scripts.
    testing::make_tiny_diarize_models(lib.data);
    // The base constructor has already cleared ORT_DYLIB_PATH, so this has to come after it to
    // take effect.
    guards.push_back(std::make_unique<testing::EnvGuard>("ORT_DYLIB_PATH", testing::runtime_path("ort-lib")));
  }
  // A sidecar script that leaves a mark when it runs and gives no speakers.
  std::string marking_script() {
    // The file name matters: a path ending in "diarize_onnx.py" leaves the in-process step on,
    // whereas a script like "mine.py" would replace it. The empty reply keeps the sidecar from
    // supplying speakers of its own.
    return script("bin/diarize_onnx.py", "import sys\nsys.stdin.read()\nopen(" + json(dir.file("ran")).dump() +
                                             ", 'w').close()\nprint('{}')\n");
  }
};

TEST_F(InProcessDiarization, TwoVoicesAreTheSegmentsSpeakers) {
  testing::CaptureStderr log;
  auto message = analyse(marking_script());
  EXPECT_NE(message.find("diarize=pyannote-seg3+embedding"), std::string::npos) << message << log.text();
  // The first voice returns at 7000 ms under its old id. Rotation at long pauses would give spk-3
  // there with the default of four speakers, so the ids follow the voices.
  EXPECT_EQ(rows("SELECT start_ms, speaker_id FROM segments WHERE asset_id = 'A1' AND kind = 'utterance'"),
            (std::map<std::string, std::string>{{"0", "spk-1"}, {"3500", "spk-2"}, {"7000", "spk-1"}, {"10500", "spk-2"}}));
  EXPECT_EQ(rows("SELECT id, label FROM asset_speakers WHERE asset_id = 'A1'"),
            (std::map<std::string, std::string>{{"spk-1", "Speaker 1"}, {"spk-2", "Speaker 2"}}));
  // No mark means that the sidecar did not run: the in-process result was final.
  EXPECT_FALSE(fs::exists(dir.file("ran")));
  EXPECT_EQ(log.text().find("in-process diarization failed"), std::string::npos) << log.text();
}

TEST_F(InProcessDiarization, SilenceGivesNoSpeakers) {
  // 14 seconds of 16 kHz mono silence reach past the last utterance's start at 10500 ms, so the
  // fixed transcript still falls on audio.
  testing::make_media({"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "14", "-c:a", "pcm_s16le"},
                      store->file("silence.wav"));
  testing::CaptureStderr log;
  auto message = analyse(marking_script(), "silence.wav");
  // Finding no speakers is a finished result and not a failure: the pause rule supplies the ids,
  // without a run of the sidecar and without the failure warning.
  EXPECT_NE(message.find("diarize=diarize-pause-gap"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(dir.file("ran")));
  EXPECT_EQ(log.text().find("in-process diarization failed"), std::string::npos) << log.text();
}

TEST_F(InProcessDiarization, CorruptSegmentationModelHandsOverToTheSidecar) {
  // Replaces just the segmentation model; the embedding model and the runtime library stay usable,
  // so the failure comes from this file, and the warning has to name it.
  testing::write_text(lib.data + "/models/diarize/pyannote-pack/segmentation.onnx", "not a model");
  testing::CaptureStderr log;
  analyse(marking_script());
  EXPECT_NE(log.text().find("in-process diarization failed, trying sidecar: "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("segmentation.onnx"), std::string::npos) << log.text();
  // The mark shows that the sidecar really ran after the failure; the warning by itself says just
  // that it was about to.
  EXPECT_TRUE(fs::exists(dir.file("ran")));
}

}  // namespace diarize_test
}  // namespace orvix
