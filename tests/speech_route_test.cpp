// The speech router: the SenseVoice command-line route (a stand-in sherpa-onnx
// tool), the route choice, the fallbacks between routes, and
// "asr.transcribeFile" over the engine's stdio with the real ffmpeg and the
// real whisper-cli.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "asr_models.hpp"
#include "asr_onnx.hpp"
#include "config.hpp"
#include "error.hpp"
#include "job_opts.hpp"
#include "model_budget.hpp"
#include "process.hpp"
#include "providers/asr_router.hpp"
#include "providers/whisper_cpp.hpp"
#include "support.hpp"
#include "util.hpp"
#include "whisper_support.hpp"

namespace orvix {
namespace speech_route_test {

namespace fs = std::filesystem;
namespace router = providers::asr_router;
namespace standin = testing::whisper;
using json = nlohmann::json;
using router::Route;
using testing::CaptureStderr;
using testing::EnvGuard;
using testing::TempDir;

// Path of the double in the source tree, used by both fixtures. It reads its script from the
// folder named by SENSEVOICE_STAND_IN_DIR, so the double itself holds no answers.
std::string sherpa_stand_in() { return std::string(testing::source_dir()) + "/tests/doubles/sherpa-onnx-offline"; }

// Flattens the three possible endings (transcript, no transcript, thrown Error) into one string,
// so a table row needs a single expected value. A result with engine "sensevoice" and text "hello
// there" becomes "sensevoice: hello there". Other exception types are not caught and fail the
// test.
template <typename F>
std::string outcome_of(F&& body) {
  try {
    auto result = body();
    return result ? result->engine + ": " + result->text : "(no transcript)";
  } catch (const Error& e) {
    return "error: " + e.chained();
  }
}

class SpeechRoutes : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers below call dir_.file(), and members are built in
  // declaration order. It is also destroyed last, after the guards whose values point into it.
  TempDir dir_;
  std::string data_ = dir_.file("data");
  std::string sherpa_ = dir_.file("sherpa");
  std::string whisper_ = dir_.file("whisper");
  std::string onnx_ = dir_.file("onnx");
  EnvGuard sherpa_bin_{"ORVIX_SENSEVOICE_BIN", sherpa_stand_in()};
  EnvGuard sherpa_dir_{"SENSEVOICE_STAND_IN_DIR", sherpa_};
  // std::nullopt means the variable is unset for the test, so a value from the developer's own
  // shell cannot change the outcome.
  EnvGuard sherpa_model_{"ORVIX_SENSEVOICE_MODEL", std::nullopt};
  // The double is written while the members are being built, before SetUp runs, which is why SetUp
  // creates the other folders but not whisper_.
  EnvGuard whisper_bin_{"ORVIX_WHISPER_BIN", standin::write_stand_in(whisper_)};
  EnvGuard whisper_model_{"ORVIX_WHISPER_MODEL", std::nullopt};
  EnvGuard whisper_gpu_{"ORVIX_WHISPER_GPU", std::nullopt};
  EnvGuard whisper_threads_{"ORVIX_WHISPER_THREADS", "2"};
  EnvGuard whisper_lang_{"ORVIX_WHISPER_LANG", std::nullopt};
  EnvGuard onnx_dir_{"ORVIX_ASR_ONNX_DIR", onnx_};
  EnvGuard ort_{"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")};
  EnvGuard vad_model_{"ORVIX_VAD_MODEL", testing::runtime_path("silero-vad")};
  EnvGuard vad_{"ORVIX_VAD_SILERO", std::nullopt};
  EnvGuard asr_threads_{"ORVIX_ASR_THREADS", "1"};
  // The tier matters to the route choice: under "lite" an English recording stays on the device,
  // so "pro" leaves language routing open by default.
  EnvGuard tier_{"ORVIX_TIER", "pro"};
  EnvGuard asr_{"ORVIX_ASR", std::nullopt};
  EnvGuard route_{"ORVIX_ASR_ROUTE", std::nullopt};
  EnvGuard lang_route_{"ORVIX_ASR_LANG_ROUTE", std::nullopt};
  EnvGuard fallback_{"ORVIX_ASR_FALLBACK_WHISPER", std::nullopt};
  EnvGuard gain_{"ORVIX_AUTO_GAIN", std::nullopt};
  EnvGuard vram_{"ORVIX_VRAM_BUDGET_MB", std::nullopt};

  // Runs after all guards are in place, so whatever is read again after these resets sees the
  // test's environment. The reset calls act on process-wide state that an earlier test may have
  // filled.
  void SetUp() override {
    config::reset_for_tests();
    model_budget::reset_for_tests();
    asr_onnx::reset_models_for_tests();
    job_opts::clear();
    fs::create_directories(sherpa_);
    fs::create_directories(data_);
    fs::create_directories(onnx_);
  }
  // Runs before the members are destroyed, so models are dropped while their folder and
  // environment variables still exist.
  void TearDown() override {
    asr_onnx::reset_models_for_tests();
    model_budget::reset_for_tests();
    job_opts::clear();
  }

  // A SenseVoice model folder under the data directory.
  std::string sensevoice_folder(const std::string& name, const std::vector<std::string>& files) {
    const std::string folder = data_ + "/" + name;
    fs::create_directories(folder);
    // One letter is enough content because these tests depend on which files exist. The double
    // stands in for the tool that would load them.
    for (const auto& file : files) testing::write_text(folder + "/" + file, "x");
    return folder;
  }
  // Scripts the next runs of the double through files in its folder. Call it before each case: it
  // also clears the record of earlier runs, so sherpa_runs() counts from here.
  void sherpa_says(const std::string& out, int exit_code = 0, const std::string& err = "") {
    // Without this a later case would inherit the exit code, signal or error text of the one
    // before. Since "signal" is removed too, a test that wants it must write it after this call.
    for (const char* file : {"argv.txt", "exit", "signal", "stderr.txt"}) fs::remove(sherpa_ + "/" + file);
    testing::write_text(sherpa_ + "/stdout.txt", out);
    if (exit_code) testing::write_text(sherpa_ + "/exit", std::to_string(exit_code));
    if (!err.empty()) testing::write_text(sherpa_ + "/stderr.txt", err);
  }
  // The outer vector has one entry for each run, the inner one holds that run's arguments. Runs
  // are counted from the last sherpa_says().
  std::vector<std::vector<std::string>> sherpa_runs() const { return standin::stand_in_runs(sherpa_); }
  std::vector<std::vector<std::string>> whisper_runs() const { return standin::stand_in_runs(whisper_); }
  // Puts the model at the default place under the data directory, which is looked at because
  // ORVIX_WHISPER_MODEL is unset. Passing false when there is no file is fine, as fs::remove then
  // just returns false.
  void whisper_ready(bool ready) {
    const std::string model = data_ + "/models/whisper/ggml-small.bin";
    if (ready) {
      fs::create_directories(fs::path(model).parent_path());
      testing::write_text(model, std::string(2048, 's'));
    } else {
      fs::remove(model);
    }
  }
  // Scripts one segment from 0 to 1000 ms and restarts the run count. The transcript is written
  // even with a non-zero exit code, so a failing case shows that the status decides and not a lack
  // of output.
  void whisper_says(const std::string& text, int exit_code = 0) {
    fs::remove(whisper_ + "/argv.txt");
    fs::remove(whisper_ + "/exit");
    testing::write_text(whisper_ + "/out.json", standin::transcription({{0, 1000, text}}).dump());
    if (exit_code) testing::write_text(whisper_ + "/exit", std::to_string(exit_code));
  }
  // Placeholder files that make the on-device route count as available
  // (loading them fails).
  void on_device_placeholders() {
    for (const char* file : {"sensevoice/model.int8.onnx", "sensevoice/tokens.txt"}) {
      // Both names lie in a subfolder of onnx_, so the parent has to exist before the file can be
      // written.
      fs::create_directories(fs::path(onnx_ + "/" + file).parent_path());
      testing::write_text(onnx_ + "/" + file, "x");
    }
  }
  // At 16000 Hz one millisecond is 16 samples, so 2500 ms gives 40000 samples. The signal is a
  // constant level of 0.1; only its length and file name matter to the callers.
  std::string tone_wav(const std::string& name, int ms) {
    std::vector<float> samples(static_cast<std::size_t>(ms) * 16, 0.1f);
    const std::string path = dir_.file(name);
    testing::write_wav_f32(path, 16000, 1, samples);
    return path;
  }
};

// ---- the SenseVoice command-line route -------------------------------------------------

TEST_F(SpeechRoutes, TheSenseVoiceToolGetsItsArgumentsAndItsTextLinesBecomeOneSegment) {
  const std::string folder = sensevoice_folder("models/sensevoice", {"tokens.txt", "model.onnx"});
  const std::string wav = tone_wav("talk.wav", 2500);
  // Covers all the clean-up in one output: the warning and the blank lines are dropped, spaces and
  // the carriage return are trimmed, and the two remaining lines are joined by one space.
  sherpa_says("Warning: the model is old\n\n  \u4f60\u597d  \r\n\u4e16\u754c\n\n");
  auto result = router::run_sensevoice_cli(data_, wav);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "\u4f60\u597d \u4e16\u754c");
  EXPECT_EQ(result->engine, "sensevoice");
  // One segment over the whole recording, not a fixed minute.
  EXPECT_EQ(result->segments, (std::vector<providers::AsrSegment>{{0, 2500, "\u4f60\u597d \u4e16\u754c"}}));
  // Asserted, not expected, because the next check indexes the first run.
  ASSERT_EQ(sherpa_runs().size(), 1u);
  // The order of the arguments is part of the check, with the recording last. Paths are compared
  // in canonical form, so links in the temporary directory's path do not matter.
  EXPECT_EQ(sherpa_runs()[0],
            (std::vector<std::string>{"--tokens", fs::canonical(folder + "/tokens.txt").string(), "--sense-voice-model",
                                      fs::canonical(folder + "/model.onnx").string(), "--num-threads", "2", "--debug",
                                      "0", fs::canonical(wav).string()}));
  // The tool is started in its own folder, so a relative model or recording path would be looked
  // up there. That is why the arguments above have to be absolute.
  EXPECT_EQ(util::trim(testing::read_text(sherpa_ + "/cwd.txt")),
            fs::canonical(fs::path(sherpa_stand_in()).parent_path()).string());
}

TEST_F(SpeechRoutes, SenseVoiceOutcomes) {
  sensevoice_folder("models/sensevoice", {"tokens.txt", "model.onnx"});
  const std::string wav = tone_wav("talk.wav", 1200);
  const std::string unreadable = dir_.file("not-a-wav.wav");
  testing::write_text(unreadable, "RIFF but not really a wave file");
  struct Case {
    std::string name;
    std::string out;
    int exit_code;
    std::string err;
    // Set for an end by signal, which is reported as "None" where an ordinary failure shows
    // "Some(3)".
    bool killed;
    std::string wav;
    std::string expected;
  };
  // "Warnings b" is dropped like "Warning: a", so the colon is not needed for a line to count as a
  // warning. On a non-zero exit the standard output is ignored and the trimmed error text goes
  // into the message.
  const std::vector<Case> cases = {
      {"blank lines only", "\n   \n\r\n", 0, "", false, wav, "(no transcript)"},
      {"only warnings", "Warning: a\nWarnings b\n", 0, "", false, wav, "(no transcript)"},
      {"a failing tool", "ignored\n", 3, "  bad model file \n", false, wav,
       "error: sherpa-onnx sensevoice exited Some(3): bad model file"},
      {"a tool ended by a signal", "", 0, "dying\n", true, wav, "error: sherpa-onnx sensevoice exited None: dying"},
      {"one line", "hello there\n", 0, "", false, wav, "sensevoice: hello there"},
  };
  for (const auto& c : cases) {
    sherpa_says(c.out, c.exit_code, c.err);
    // Has to follow sherpa_says(), which removes this file.
    if (c.killed) testing::write_text(sherpa_ + "/signal", "");
    EXPECT_EQ(outcome_of([&] { return router::run_sensevoice_cli(data_, c.wav); }), c.expected) << c.name;
  }
  // A header that cannot be read leaves the segment at its first minute.
  sherpa_says("text\n");
  auto result = router::run_sensevoice_cli(data_, unreadable);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->segments.at(0).end_ms, 60000);
}

TEST_F(SpeechRoutes, FindingTheSenseVoiceToolAndModel) {
  // The message for every search that ends without a usable default folder, whether the folder is
  // absent or lacks an .onnx file.
  const std::string defaults = "no SenseVoice model \u2014 set ORVIX_SENSEVOICE_MODEL or unpack under "
                               "{dataDir}/models/sensevoice/";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> folders;  // under the data directory
    std::optional<std::string> setting;                                     // relative to the data directory
    std::string expected;  // the model file relative to the data directory, or the error
  };
  // Two rules meet here. A default folder that is incomplete is skipped for the next one, but an
  // explicit setting is final: "mine/model.onnx" without tokens is an error even though
  // models/sensevoice is complete in that row.
  const std::vector<Case> cases = {
      {"model.onnx wins", {{"models/sensevoice", {"tokens.txt", "a.onnx", "model.onnx"}}}, std::nullopt,
       "models/sensevoice/model.onnx"},
      {"another .onnx file", {{"models/sensevoice", {"tokens.txt", "sense.onnx", "notes.ONNX"}}}, std::nullopt,
       "models/sensevoice/sense.onnx"},
      {"a broken first default is skipped",
       {{"models/sensevoice", {"model.onnx"}}, {"models/asr.sensevoice", {"tokens.txt", "model.onnx"}}}, std::nullopt,
       "models/asr.sensevoice/model.onnx"},
      {"no default folder", {}, std::nullopt, defaults},
      {"defaults without an ONNX file", {{"models/sensevoice", {"tokens.txt", "model.bin"}}}, std::nullopt, defaults},
      {"a setting naming a folder", {{"mine", {"tokens.txt", "x.onnx"}}}, "mine", "mine/x.onnx"},
      {"a setting naming a folder without tokens", {{"mine", {"model.onnx"}}}, "mine", "missing tokens.txt in DATA/mine"},
      {"a setting naming a folder without a model", {{"mine", {"tokens.txt"}}}, "mine", "no .onnx model in DATA/mine"},
      {"a setting naming a model file", {{"mine", {"tokens.txt", "m.onnx"}}}, "mine/m.onnx", "mine/m.onnx"},
      {"a model file without tokens beside it", {{"mine", {"model.onnx"}}, {"models/sensevoice", {"tokens.txt", "model.onnx"}}},
       "mine/model.onnx", "ORVIX_SENSEVOICE_MODEL invalid: DATA/mine/model.onnx"},
      {"a setting naming nothing", {}, "gone", "ORVIX_SENSEVOICE_MODEL invalid: DATA/gone"},
  };
  for (const auto& c : cases) {
    // Each row starts from an empty data directory, otherwise a default folder left by an earlier
    // row could be found instead of the expected error.
    fs::remove_all(data_);
    fs::create_directories(data_);
    for (const auto& [folder, files] : c.folders) sensevoice_folder(folder, files);
    EnvGuard setting{"ORVIX_SENSEVOICE_MODEL", c.setting ? std::optional(data_ + "/" + *c.setting) : std::nullopt};
    std::string got;
    try {
      auto found = router::find_sensevoice_model(data_);
      got = fs::relative(found.model, data_).string();
      // Checked on each successful row: the tokens come from the folder of the chosen model, never
      // from another candidate folder.
      EXPECT_EQ(found.tokens, (fs::path(found.model).parent_path() / "tokens.txt").string()) << c.name;
    } catch (const Error& e) {
      got = e.what();
      // The temporary directory differs from run to run, so its path is replaced before comparing:
      // a message about its "mine" folder ends in "DATA/mine". Only the first occurrence is
      // replaced.
      if (auto at = got.find(data_); at != std::string::npos) got.replace(at, data_.size(), "DATA");
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }

  // The tool: the setting must name a file; the set-up record needs both.
  fs::remove_all(data_);
  fs::create_directories(data_);
  // Unlike the find functions, the set-up record reports a missing part as an empty field and does
  // not throw. Here the tool is found and the model is not, so it is not ready.
  auto setup = router::sensevoice_setup(data_);
  EXPECT_EQ(setup.executable, sherpa_stand_in());
  EXPECT_EQ(setup.model, std::nullopt);
  EXPECT_FALSE(setup.ready);
  sensevoice_folder("models/sensevoice", {"tokens.txt", "model.onnx"});
  EXPECT_TRUE(router::sensevoice_setup(data_).ready);
  {
    // Tool and model are both present at this point, so only the switch can make the record not
    // ready.
    EnvGuard off{"ORVIX_ASR", "off"};
    EXPECT_FALSE(router::sensevoice_setup(data_).ready);
  }
  {
    EnvGuard missing{"ORVIX_SENSEVOICE_BIN", dir_.file("no-such-tool")};
    EXPECT_EQ(outcome_of([&] { return router::run_sensevoice_cli(data_, tone_wav("a.wav", 500)); }),
              "error: ORVIX_SENSEVOICE_BIN not found: " + dir_.file("no-such-tool"));
    // The same missing tool that makes a run throw just leaves the field empty here.
    EXPECT_EQ(router::sensevoice_setup(data_).executable, std::nullopt);
  }
  EnvGuard unset{"ORVIX_SENSEVOICE_BIN", std::nullopt};
  // The folder does not exist yet, so the search fails even on a machine that has a SenseVoice
  // tool installed. It is created further down for the successful search.
  EnvGuard path{"PATH", dir_.file("empty-path")};
  try {
    router::find_sensevoice_bin();
    // Without this the test would pass silently if the call returned.
    ADD_FAILURE() << "found a tool";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "SenseVoice / sherpa-onnx CLI not found \u2014 set ORVIX_SENSEVOICE_BIN (see "
                                     "docs/SENSEVOICE_DEV_SETUP.md)");
  }
  fs::create_directories(dir_.file("empty-path"));
  // With the setting still unset, the tool is now found on PATH under the name "sensevoice".
  fs::copy_file(sherpa_stand_in(), dir_.file("empty-path/sensevoice"));
  EXPECT_EQ(router::find_sensevoice_bin(), dir_.file("empty-path/sensevoice"));
}

// ---- the route choice --------------------------------------------------------------------

TEST_F(SpeechRoutes, RouteChoice) {
  const std::string talk = tone_wav("talk.wav", 1500);
  // Same sound as talk.wav; only the name differs, so a different route for it can come only from
  // the "ZH" in the name.
  const std::string talk_zh = tone_wav("talk_ZH.wav", 1500);
  struct Case {
    std::string name;
    std::optional<std::string> route;
    bool on_device;
    std::string wav;
    bool chunk = false;
    std::optional<std::string> tier = "pro";
    std::optional<std::string> language = std::nullopt;
    // The defaults describe a whole recording on the pro tier with no job language.
    Route expected = Route::Onnx;
    std::string logged = "";      // a log line the choice writes
    bool probes = false;          // the language probe runs (and fails on the placeholders)
  };
  // Named routes hold without their models being present, as "ONNX" shows. An unknown name such as
  // "fast" is decided by file name and never goes on the device. The automatic choice prefers the
  // device when it is available, and leaves it only for English, whether given as "en-US" or "EN";
  // the lite tier and live chunks stay there even then.
  const std::vector<Case> cases = {
      {"ONNX without any model", "ONNX", false, talk, false, "pro", std::nullopt, Route::Onnx},
      {"fast: talk.wav", "fast", false, talk, false, "pro", std::nullopt, Route::WhisperCpp,
       "unknown ORVIX_ASR_ROUTE=fast, using auto"},
      {"fast: talk_ZH.wav", "fast", true, talk_zh, false, "pro", std::nullopt, Route::SenseVoice,
       "unknown ORVIX_ASR_ROUTE=fast, using auto"},
      {"fast never takes the on-device route", "fast", true, talk, false, "pro", std::nullopt, Route::WhisperCpp},
      {"zh", "zh", true, talk, false, "pro", std::nullopt, Route::SenseVoice},
      {"Whisper.cpp", "Whisper.cpp", true, talk_zh, false, "pro", std::nullopt, Route::WhisperCpp},
      {"automatic without the on-device route: the name", std::nullopt, false, talk_zh, false, "pro", std::nullopt,
       Route::SenseVoice},
      {"automatic without the on-device route: English", "auto", false, talk, false, "pro", "en", Route::WhisperCpp},
      {"lite tier", std::nullopt, true, talk, false, "lite", "en", Route::Onnx},
      {"a live chunk", std::nullopt, true, talk, true, "pro", "en", Route::Onnx},
      {"job language en-US", std::nullopt, true, talk, false, "pro", "en-US", Route::WhisperCpp,
       "asr language route lang=en-US"},
      {"job language EN", "AUTO", true, talk, false, "pro", "EN", Route::WhisperCpp},
      {"job language zh", std::nullopt, true, talk, false, "pro", "zh", Route::Onnx},
      {"job language auto probes", std::nullopt, true, talk, false, "pro", "auto", Route::Onnx,
       "asr language route lang=none", true},
      {"an empty job language probes", std::nullopt, true, talk, false, "pro", "", Route::Onnx, "", true},
      {"a missing file is not probed", std::nullopt, true, dir_.file("gone.wav"), false, "pro", std::nullopt,
       Route::Onnx},
  };
  // whisper.cpp and the GPU are ready for every row, so a row that stays on the device does so for
  // its own reason. The blockers at the end take these conditions away one at a time.
  whisper_ready(true);
  EnvGuard gpu{"ORVIX_WHISPER_GPU", "1"};
  for (const auto& c : cases) {
    // Placeholders from an earlier row would otherwise make the on-device route count as available
    // in a row that says it is not.
    fs::remove_all(onnx_);
    fs::create_directories(onnx_);
    if (c.on_device) on_device_placeholders();
    EnvGuard route{"ORVIX_ASR_ROUTE", c.route};
    EnvGuard tier{"ORVIX_TIER", c.tier};
    job_opts::JobOpts opts;
    opts.language = c.language;
    job_opts::set(opts);
    CaptureStderr log;
    // Compared by name so that a failure prints readable routes.
    EXPECT_EQ(router::route_name(router::choose_route(data_, c.wav, c.chunk)), router::route_name(c.expected))
        << c.name;
    const std::string text = log.text();
    if (!c.logged.empty()) {
      EXPECT_NE(text.find(c.logged), std::string::npos) << c.name << ": " << text;
    }
    // The probe is visible only through its failure, because the placeholder model cannot be
    // loaded. Comparing two booleans also catches a probe that runs where none is expected, such
    // as for a missing file or a given job language.
    EXPECT_EQ(text.find("asr language sample failed") != std::string::npos, c.probes) << c.name << ": " << text;
  }
  // The blockers below need a job without a language, since a given one would settle the matter
  // without a probe.
  job_opts::clear();

  // Any failed test before the language keeps the file on the device unprobed.
  on_device_placeholders();
  // Each entry takes away exactly one condition for language routing. The variables are set
  // directly, so the loop has to restore them on every pass.
  const std::vector<std::pair<std::string, std::function<void()>>> blockers = {
      {"language routing off", [] { ::setenv("ORVIX_ASR_LANG_ROUTE", "off", 1); }},
      {"no GPU", [] { ::setenv("ORVIX_WHISPER_GPU", "0", 1); }},
      {"whisper.cpp not set up", [this] { whisper_ready(false); }},
      {"speech recognition off", [] { ::setenv("ORVIX_ASR", "0", 1); }},
  };
  for (const auto& [name, block] : blockers) {
    // These guards and whisper_ready(true) put every condition back before block() breaks one, so
    // no blocker carries over into the next pass. Calling block() any earlier would undo its
    // effect.
    EnvGuard lang_route{"ORVIX_ASR_LANG_ROUTE", std::nullopt};
    EnvGuard whisper_gpu{"ORVIX_WHISPER_GPU", "1"};
    EnvGuard asr{"ORVIX_ASR", std::nullopt};
    whisper_ready(true);
    block();
    CaptureStderr log;
    EXPECT_EQ(router::choose_route(data_, talk, false), Route::Onnx) << name;
    // The searched text is the common start of the routing line ("asr language route") and of the
    // failed probe ("asr language sample failed"), so one check rules out both.
    EXPECT_EQ(log.text().find("asr language"), std::string::npos) << name << ": " << log.text();
  }
}

TEST_F(SpeechRoutes, FallbackSetting) {
  // Unset means on. Once set, only "1" and "true" in either case keep it on; the value is not
  // trimmed, so " 1" turns it off, and so do "yes" and the empty string.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"1", true}, {"TRUE", true}, {"true", true},
      {"yes", false},       {"on", false}, {"0", false}, {"", false}, {" 1", false}};
  for (const auto& [value, enabled] : cases) {
    EnvGuard setting{"ORVIX_ASR_FALLBACK_WHISPER", value};
    EXPECT_EQ(router::fallback_whisper_enabled(), enabled) << value.value_or("unset");
  }
}

// ---- fallbacks between routes -------------------------------------------------------------

class SpeechFallbacks : public SpeechRoutes {
 protected:
  // 24 s of speech that the on-device SenseVoice reads as Japanese, which no
  // installed model speaks.
  std::string foreign_speech() {
    testing::asr::make_sensevoice(onnx_, {{"ja", {"\u2581abcd", "\u2581efgh"}, 0.5f}});
    // 8000 samples are half a second of silence before the first sentence.
    std::vector<float> samples(8000, 0.0f);
    auto spoken = testing::spoken_16k(dir_.path(), "this sentence is spoken slowly and clearly");
    // Eight copies, each followed by one second of silence (16000 samples). The row in which the
    // on-device route answers expects "abcd efgh" eight times, once for each copy.
    for (int i = 0; i < 8; ++i) {
      samples.insert(samples.end(), spoken.begin(), spoken.end());
      samples.insert(samples.end(), 16000, 0.0f);
    }
    const std::string path = dir_.file("speech.wav");
    testing::write_wav_f32(path, 16000, 1, samples);
    return path;
  }
};

TEST_F(SpeechFallbacks, EachFailureGoesToAtMostOneOtherRoute) {
  // Built once for all rows, because the rows change only settings, scripts and model folders.
  const std::string wav = foreign_speech();
  sensevoice_folder("models/sensevoice", {"tokens.txt", "model.onnx"});
  const std::string unsupported = "error: speech language not supported";
  const std::string no_whisper_model =
      "error: no whisper model — set ORVIX_WHISPER_MODEL or place ggml-small.bin under {dataDir}/models/whisper/";
  struct Case {
    std::string name;
    std::string route;
    bool whisper_ready;
    int whisper_exit;
    std::optional<std::string> fallback_setting;
    std::optional<std::string> language;
    int sherpa_exit;
    bool on_device_broken;
    // The bare "error: " stands for any error that does not mention whisper, used where the exact
    // on-device message is not pinned down.
    std::string expected;
    std::string warning;  // empty: no fallback is tried
    // Shows whether whisper.cpp was really started: with no model its error comes back, yet the
    // count stays 0.
    std::size_t whisper_runs;
  };
  // For an unsupported language, whisper.cpp is tried only when it is ready and the setting allows
  // it; if it fails too, the first error is returned. A failed whisper.cpp goes to the device even
  // with the setting at "yes", which counts as off. Those rows name "fr" as the job language,
  // because without one the on-device route would refuse this recording.
  const std::vector<Case> cases = {
      {"unsupported language to a ready whisper.cpp", "onnx", true, 0, std::nullopt, std::nullopt, 0, false,
       "whisper.cpp: from whisper.", "speech language not supported; transcribing with whisper.cpp", 1},
      {"unsupported language without whisper.cpp", "onnx", false, 0, std::nullopt, std::nullopt, 0, false, unsupported,
       "", 0},
      {"unsupported language with the fallback off", "onnx", true, 0, "yes", std::nullopt, 0, false, unsupported, "",
       0},
      {"unsupported language and whisper.cpp fails too", "onnx", true, 2, std::nullopt, std::nullopt, 0, false,
       unsupported, "whisper.cpp ASR failed (whisper.cpp exited with exit status 2)", 1},
      {"whisper.cpp fails: the on-device route answers", "whisper", true, 2, "yes", "fr", 0, false,
       "onnx-asr:sensevoice: abcd efgh abcd efgh abcd efgh abcd efgh abcd efgh abcd efgh abcd efgh abcd efgh",
       "whisper.cpp ASR failed (whisper.cpp exited with exit status 2), falling back to ONNX", 1},
      {"whisper.cpp fails without the on-device route", "whisper", true, 2, std::nullopt, "fr", 0, true,
       "error: whisper.cpp exited with exit status 2", "", 1},
      {"the on-device route fails: whisper.cpp answers", "onnx", true, 0, "1", std::nullopt, 0, true,
       "whisper.cpp: from whisper.", "Onnx ASR failed (", 1},
      {"the on-device route fails, fallback off", "onnx", true, 0, "no", std::nullopt, 0, true, "error: ", "", 0},
      // whisper.cpp is not asked whether it is ready: its own failure comes back.
      {"the on-device route fails without whisper.cpp", "onnx", false, 0, std::nullopt, std::nullopt, 0, true,
       no_whisper_model, "Onnx ASR failed (", 0},
      {"SenseVoice fails: whisper.cpp answers", "zh", true, 0, std::nullopt, std::nullopt, 4, false,
       "whisper.cpp: from whisper.",
       "SenseVoice ASR failed (sherpa-onnx sensevoice exited Some(4): no decoder), falling back to whisper.cpp", 1},
      {"SenseVoice fails without whisper.cpp", "zh", false, 0, std::nullopt, std::nullopt, 4, false, no_whisper_model,
       "SenseVoice ASR failed (sherpa-onnx sensevoice exited Some(4): no decoder), falling back to whisper.cpp", 0},
  };
  for (const auto& c : cases) {
    EnvGuard route{"ORVIX_ASR_ROUTE", c.route};
    EnvGuard fallback{"ORVIX_ASR_FALLBACK_WHISPER", c.fallback_setting};
    // "no-models" is never created, so the on-device route finds nothing there.
    EnvGuard onnx_dir{"ORVIX_ASR_ONNX_DIR", c.on_device_broken ? dir_.file("no-models") : onnx_};
    // The model folder changes between rows, and a model kept from an earlier row would let a row
    // with a broken folder succeed.
    asr_onnx::reset_models_for_tests();
    whisper_ready(c.whisper_ready);
    whisper_says("from whisper.", c.whisper_exit);
    // The error text is scripted for every row, but only the "zh" rows start this tool, and those
    // exit with 4.
    sherpa_says("", c.sherpa_exit, "no decoder\n");
    job_opts::JobOpts opts;
    opts.language = c.language;
    job_opts::set(opts);
    CaptureStderr log;
    const std::string got = outcome_of([&] { return router::transcribe(data_, wav, false); });
    const std::string text = log.text();
    if (c.expected == "error: ") {
      // An error that mentions whisper would mean the fallback ran and its failure replaced the
      // on-device one.
      EXPECT_TRUE(got.starts_with("error: ") && got.find("whisper") == std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    if (c.warning.empty()) {
      // Each fallback warning in the table contains at least one of these phrases, so their
      // absence shows that no second route was announced.
      for (const char* fallback : {"falling back", "transcribing with", "ASR failed"}) {
        EXPECT_EQ(text.find(fallback), std::string::npos) << c.name << ": " << text;
      }
    } else {
      EXPECT_NE(text.find(c.warning), std::string::npos) << c.name << ": " << text;
    }
    EXPECT_EQ(whisper_runs().size(), c.whisper_runs) << c.name;
  }
}

// ---- "asr.transcribeFile" over stdio -----------------------------------------------------

class TranscribeFile : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string data_ = dir_.file("data");
  std::string sherpa_ = dir_.file("sherpa");
  // This folder is never created, so the automatic choice has no on-device route and an ordinary
  // file name leads to whisper.cpp.
  EnvGuard onnx_dir_{"ORVIX_ASR_ONNX_DIR", dir_.file("no-on-device-models")};
  EnvGuard ort_{"ORT_DYLIB_PATH", testing::runtime_path("ort-lib")};
  EnvGuard vad_model_{"ORVIX_VAD_MODEL", testing::runtime_path("silero-vad")};
  EnvGuard vad_{"ORVIX_VAD_SILERO", std::nullopt};
  // The real program and a real model here, while the SenseVoice tool below remains the double.
  EnvGuard whisper_bin_{"ORVIX_WHISPER_BIN", testing::runtime_path("whisper-cli")};
  EnvGuard whisper_model_{"ORVIX_WHISPER_MODEL", testing::runtime_path("tiny-whisper")};
  EnvGuard whisper_threads_{"ORVIX_WHISPER_THREADS", "2"};
  EnvGuard whisper_gpu_{"ORVIX_WHISPER_GPU", std::nullopt};
  EnvGuard whisper_lang_{"ORVIX_WHISPER_LANG", std::nullopt};
  EnvGuard gain_{"ORVIX_AUTO_GAIN", std::nullopt};
  EnvGuard route_{"ORVIX_ASR_ROUTE", std::nullopt};
  EnvGuard asr_{"ORVIX_ASR", std::nullopt};
  EnvGuard sherpa_bin_{"ORVIX_SENSEVOICE_BIN", sherpa_stand_in()};
  EnvGuard sherpa_dir_{"SENSEVOICE_STAND_IN_DIR", sherpa_};
  EnvGuard sherpa_model_{"ORVIX_SENSEVOICE_MODEL", std::nullopt};

  void SetUp() override {
    fs::create_directories(data_ + "/models/sensevoice");
    fs::create_directories(sherpa_);
    // The engine needs both files to exist before it will start the double. Their content is not
    // used for recognition.
    testing::write_text(data_ + "/models/sensevoice/tokens.txt", "x");
    testing::write_text(data_ + "/models/sensevoice/model.onnx", "x");
  }

  // Sends one request to the engine and parses its first reply line. The pairs in env are extra
  // variables for that call, such as ORVIX_ASR=0. If no line comes back, at(0) throws and the test
  // fails.
  json call(const json& params, std::vector<std::pair<std::string, std::string>> env = {}) {
    auto lines = testing::stdio_reply_lines(data_, {json{{"method", "asr.transcribeFile"}, {"params", params}}}, env);
    return json::parse(lines.at(0));
  }
  // A missing cache folder counts as empty, since a request that stops early may never create it.
  // The tests use this to see that no extracted sound is left behind.
  bool cache_empty() const { return !fs::exists(data_ + "/cache") || fs::is_empty(data_ + "/cache"); }
  // A video of a spoken sentence over a still picture, and its sound as 16 kHz WAV.
  std::string speech_video(const std::string& sentence, const std::string& wav) {
    testing::write_wav_f32(dir_.file("voice.wav"), 16000, 1, testing::spoken_16k(dir_.path(), sentence));
    const std::string video = dir_.file("talk.mkv");
    // The colour source has no end of its own, so -shortest stops the video when the speech ends.
    testing::make_media({"-f", "lavfi", "-i", "color=c=blue:s=64x64:r=5", "-i", dir_.file("voice.wav"), "-shortest",
                         "-c:v", "mpeg4", "-c:a", "pcm_s16le"},
                        video);
    // The WAV is taken from the finished video and not from voice.wav, so the direct whisper-cli
    // run hears the sound track that the engine is given.
    testing::convert_wav(video, wav, 16000, 1);
    return video;
  }
};

TEST_F(TranscribeFile, SwitchedOffMissingPathAndUnreadableFile) {
  const std::string video = dir_.file("tone.mkv");
  testing::make_tone_video(video, 1);
  // Switched off is a normal result with a null engine and no segments, not an error, and nothing
  // is extracted into the cache.
  auto off = call({{"path", video}}, {{"ORVIX_ASR", "0"}});
  ASSERT_TRUE(off.contains("result")) << off;
  EXPECT_TRUE(off["result"]["computeMs"].is_number_unsigned()) << off;
  // The time differs on every run, so its type is checked first and the field is removed to allow
  // an exact comparison of the rest.
  off["result"].erase("computeMs");
  EXPECT_EQ(off["result"], json::parse(R"({"engine":null,"segments":[],"text":""})"));
  EXPECT_TRUE(cache_empty());

  // A path of the wrong type is answered like a missing one.
  for (const json& params : {json::object(), json{{"path", 7}}}) {
    auto reply = call(params);
    EXPECT_EQ(reply["error"]["message"], "path required") << reply;
  }
  const std::string broken = dir_.file("broken.mp4");
  // The file exists but holds no media, so the failure comes from ffmpeg and not from opening the
  // path.
  testing::write_text(broken, std::string(4096, 'z'));
  auto reply = call({{"path", broken}});
  EXPECT_EQ(reply["error"]["message"], "ffmpeg extract failed for " + broken) << reply;
  EXPECT_TRUE(cache_empty());
  // A file that is not there is told as missing, not as a failed extraction.
  const std::string absent = dir_.file("absent.mp4");
  reply = call({{"path", absent}});
  EXPECT_EQ(reply["error"]["message"], "open " + absent + ": No such file or directory") << reply;
  EXPECT_TRUE(cache_empty());
}

TEST_F(TranscribeFile, AVideoWithSpeechGoesToTheRealWhisperCli) {
  const std::string wav = dir_.file("direct.wav");
  const std::string video = speech_video("Hello there, this is a short test of the speech route.", wav);
  // whisper-cli run directly with the engine's arguments.
  process::Command direct(testing::runtime_path("whisper-cli"));
  // The values mirror the fixture: two threads from ORVIX_WHISPER_THREADS, and --no-gpu because
  // ORVIX_WHISPER_GPU is unset. If either side changes alone, the two transcripts may no longer
  // match.
  for (const auto& a : std::vector<std::string>{"-m", testing::runtime_path("tiny-whisper"), "-f", wav, "-oj", "-of",
                                                dir_.file("direct"), "-l", "auto", "-t", "2", "--no-gpu"}) {
    direct.arg(a);
  }
  ASSERT_TRUE(process::run(direct, {}, std::chrono::seconds(240)).success());
  // Uses the engine's own parser on the direct output, so the test does not depend on the model's
  // exact wording. It checks that the route passes on what whisper-cli says.
  auto expected = providers::whisper_cpp::parse_output(json::parse(testing::read_text(dir_.file("direct.json"))));
  ASSERT_TRUE(expected);

  auto reply = call({{"path", video}});
  ASSERT_TRUE(reply.contains("result")) << reply;
  const json& result = reply["result"];
  EXPECT_EQ(result["engine"], "whisper.cpp");
  EXPECT_EQ(result["text"], expected->text);
  // Asserted because the loop indexes the reply's segments by the expected count.
  ASSERT_EQ(result["segments"].size(), expected->segments.size()) << result;
  for (std::size_t i = 0; i < expected->segments.size(); ++i) {
    EXPECT_EQ(result["segments"][i],
              (json{{"endMs", expected->segments[i].end_ms}, {"startMs", expected->segments[i].start_ms},
                    {"text", expected->segments[i].text}}));
  }
  EXPECT_TRUE(cache_empty());
}

TEST_F(TranscribeFile, TheChineseRouteAnswersOneSegmentOverTheWholeSound) {
  const std::string video = dir_.file("tone.mkv");
  testing::make_tone_video(video, 2);
  // The double's text does not depend on the sound, so a plain tone is enough and only the
  // segment's end reflects the recording.
  testing::write_text(sherpa_ + "/stdout.txt", "Warning: stand-in\n\u4f60\u597d\n\u4e16\u754c\n");
  auto reply = call({{"path", video}}, {{"ORVIX_ASR_ROUTE", "zh"}});
  ASSERT_TRUE(reply.contains("result")) << reply;
  const json& result = reply["result"];
  EXPECT_EQ(result["engine"], "sensevoice");
  EXPECT_EQ(result["text"], "\u4f60\u597d \u4e16\u754c");
  ASSERT_EQ(result["segments"].size(), 1u);
  EXPECT_EQ(result["segments"][0]["startMs"], 0);
  // The end comes from the length of the extracted sound, which need not be exactly two seconds
  // after encoding, hence the 50 ms margin. A fixed minute would give 60000 and fail.
  EXPECT_NEAR(result["segments"][0]["endMs"].get<double>(), 2000.0, 50.0);
  EXPECT_EQ(result["segments"][0]["text"], "\u4f60\u597d \u4e16\u754c");
  // The tool read the temporary WAV, which is gone.
  auto runs = standin::stand_in_runs(sherpa_);
  ASSERT_EQ(runs.size(), 1u);
  // The recording is the last argument, so this shows that the tool was given the extracted copy
  // in the cache and not the video.
  EXPECT_NE(runs[0].back().find("/cache/asr-file-"), std::string::npos) << runs[0].back();
  EXPECT_TRUE(cache_empty());
}

}  // namespace speech_route_test
}  // namespace orvix
