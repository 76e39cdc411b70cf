// One whisper.cpp run: the argument list, the language and thread values, the
// progress lines and the JSON output as tables; runs of a stand-in program for
// the exit status, the missing or broken output, the log, the progress events
// and the model budget around a GPU run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "job_opts.hpp"
#include "model_budget.hpp"
#include "providers/whisper_cpp.hpp"
#include "support.hpp"
#include "whisper_support.hpp"

namespace orvix {
namespace whisper_run_test {

namespace fs = std::filesystem;
namespace wc = providers::whisper_cpp;
namespace standin = testing::whisper;
using json = nlohmann::json;
using providers::AsrSegment;
using providers::AsrTranscript;
using testing::EnvGuard;
using testing::TempDir;
using Args = std::vector<std::string>;

class WhisperRun : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string tools_ = dir_.file("tools");
  std::string data_ = dir_.file("data");
  // The recording has a folder of its own, so a search for leftover whisper output sees no other
  // files of the test.
  std::string wav_ = dir_.file("media/clip.wav");
  std::string model_ = dir_.file("models/ggml-small.bin");
  EnvGuard bin_{"ORVIX_WHISPER_BIN", standin::write_stand_in(tools_)};
  EnvGuard gpu_{"ORVIX_WHISPER_GPU", std::nullopt};
  EnvGuard lang_{"ORVIX_WHISPER_LANG", std::nullopt};
  // Fixed so that "-t 3" can be expected literally. As the thread count is the last common
  // argument, "3" also marks the end of a plain GPU run's list.
  EnvGuard threads_{"ORVIX_WHISPER_THREADS", "3"};
  EnvGuard no_gpu_flag_{"ORVIX_WHISPER_NO_GPU_FLAG", std::nullopt};
  EnvGuard legacy_{"ORVIX_WHISPER_LEGACY_GPU", std::nullopt};
  EnvGuard device_{"ORVIX_WHISPER_GPU_DEVICE", std::nullopt};
  EnvGuard ngl_{"ORVIX_WHISPER_NGL", std::nullopt};
  EnvGuard vram_{"ORVIX_VRAM_BUDGET_MB", std::nullopt};

  void SetUp() override {
    config::reset_for_tests();
    job_opts::clear();
    model_budget::reset_for_tests();
    fs::create_directories(data_);
    fs::create_directories(fs::path(wav_).parent_path());
    fs::create_directories(fs::path(model_).parent_path());
    testing::write_text(wav_, "RIFF....WAVE");
    // A small placeholder; the test of the VRAM reservation replaces it by a file of realistic
    // size.
    testing::write_text(model_, std::string(2048, 'm'));
  }
  void TearDown() override {
    job_opts::clear();
    job_opts::set_current_asset(std::nullopt);
    model_budget::reset_for_tests();
  }

  void answer(const std::string& name, const json& value) { testing::write_text(tools_ + "/" + name, value.dump()); }
  std::vector<Args> runs() const { return standin::stand_in_runs(tools_); }
  // The defaults describe an ordinary first run on the CPU; with_previous_text = false makes it
  // the rerun form with "-mc 0".
  providers::AsrResult run(bool gpu = false, bool with_previous_text = true) {
    return wc::run_cli(data_, wav_, model_, gpu, with_previous_text);
  }
  // Returns the error with its chain of causes as one string. The text for no error matches none
  // of the expected messages, so an unexpected success fails the comparison, and exceptions of
  // other types pass through to fail the test.
  std::string run_error(bool gpu = false) {
    try {
      run(gpu);
    } catch (const Error& e) {
      return e.chained();
    }
    return "(no error)";
  }
  // Looks beside the recording because the output prefix is derived from its path. Matching part
  // of the name finds leftovers whatever their extension.
  std::vector<std::string> whisper_json_left() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(fs::path(wav_).parent_path())) {
      if (entry.path().filename().string().find("whisper_out") != std::string::npos) left.push_back(entry.path());
    }
    return left;
  }
};

// ---- tables of the pure parts ------------------------------------------------------

TEST_F(WhisperRun, ArgumentListsOfCpuGpuAndRerunRuns) {
  // The language is taken from run_language() with neither job nor setting present, which gives
  // "auto". The GPU and previous-text members keep their defaults, a CPU run with context.
  wc::RunArgs first{"/m/ggml-small.bin", "/d/a.wav", wc::out_prefix("/d/a.wav"), wc::run_language(), "8"};
  EXPECT_EQ(wc::cli_args(first),
            (Args{"-m", "/m/ggml-small.bin", "-f", "/d/a.wav", "-oj", "-of", "/d/a.whisper_out", "-l", "auto", "-t", "8",
                  "--no-gpu"}));
  auto rerun = first;
  // "-mc 0" goes between the thread count and "--no-gpu", so the first eleven arguments are the
  // same in all forms of the list.
  rerun.with_previous_text = false;
  EXPECT_EQ(wc::cli_args(rerun),
            (Args{"-m", "/m/ggml-small.bin", "-f", "/d/a.wav", "-oj", "-of", "/d/a.whisper_out", "-l", "auto", "-t", "8",
                  "-mc", "0", "--no-gpu"}));
  {
    // For programs that do not know the option; the run is still a CPU run, and the list simply
    // ends with the thread count.
    EnvGuard flag{"ORVIX_WHISPER_NO_GPU_FLAG", "0"};
    EXPECT_EQ(wc::cli_args(first).back(), "8") << "no --no-gpu when the flag is switched off";
  }
  auto gpu = first;
  gpu.gpu = true;
  EXPECT_EQ(wc::cli_args(gpu).back(), "8") << "a GPU run adds nothing by default";
  struct Legacy {
    std::optional<std::string> device, ngl;
    Args tail;
  };
  // The capitals show that the switch is read without regard to case.
  EnvGuard legacy{"ORVIX_WHISPER_LEGACY_GPU", "TRUE"};
  EnvGuard on{"ORVIX_WHISPER_GPU", "1"};
  // Unset and empty differ for the last value: unset gives the default 99, while an empty string
  // drops "-ngl" altogether. An unset device becomes 0.
  for (const auto& c : std::vector<Legacy>{{std::nullopt, std::nullopt, {"-dev", "0", "-ngl", "99"}},
                                           {"1", "20", {"-dev", "1", "-ngl", "20"}},
                                           {std::nullopt, "", {"-dev", "0"}}}) {
    EnvGuard device{"ORVIX_WHISPER_GPU_DEVICE", c.device};
    EnvGuard ngl{"ORVIX_WHISPER_NGL", c.ngl};
    auto args = wc::cli_args(gpu);
    // The common part has 11 entries: model, file, "-oj", prefix, language and thread count, where
    // all but "-oj" are pairs. What follows is the tail that the GPU settings produce.
    EXPECT_EQ(Args(args.begin() + 11, args.end()), c.tail) << c.device.value_or("-") << " " << c.ngl.value_or("-");
  }
  // Only the last extension is replaced, so clip.x.wav and clip.y.wav get different output names.
  EXPECT_EQ(wc::out_prefix("/d/clip.x.wav"), "/d/clip.x.whisper_out");
}

TEST_F(WhisperRun, LanguageAndThreadValues) {
  struct Lang {
    std::optional<std::string> job, setting;
    std::string expected;
  };
  // The job's language wins over the setting, as "fr" against "de" shows. Region suffixes after
  // "-" or "_" are cut, capitals and surrounding blanks do not matter, full names become codes,
  // and a blank value counts as none and ends in "auto".
  for (const auto& c : std::vector<Lang>{{"en-us", std::nullopt, "en"},
                                         {"en-US", std::nullopt, "en"},
                                         {"zh-cn", std::nullopt, "zh"},
                                         {"english", std::nullopt, "en"},
                                         {"chinese", std::nullopt, "zh"},
                                         {"auto", std::nullopt, "auto"},
                                         {"fr", "de", "fr"},
                                         {std::nullopt, " de ", "de"},
                                         {std::nullopt, "pt_BR", "pt"},
                                         {std::nullopt, "  ", "auto"},
                                         {std::nullopt, std::nullopt, "auto"}}) {
    // Fresh options for each row keep the language of the row before from leaking into rows where
    // the job has none.
    job_opts::JobOpts opts;
    opts.language = c.job;
    job_opts::set(opts);
    EnvGuard setting{"ORVIX_WHISPER_LANG", c.setting};
    EXPECT_EQ(wc::run_language(), c.expected) << c.job.value_or("-") << " / " << c.setting.value_or("-");
  }
  struct Threads {
    std::optional<std::string> setting;
    unsigned cores;
    std::string expected;
  };
  // A setting is trimmed and otherwise passed on unchecked, even "many". Without one the core
  // count is used up to 16, so 32 cores give 16. A count of 0, which the standard library reports
  // when it cannot tell, becomes 4.
  for (const auto& c : std::vector<Threads>{{" 6 ", 8, "6"},
                                            {"many", 8, "many"},
                                            {std::nullopt, 32, "16"},
                                            {std::nullopt, 8, "8"},
                                            {"", 2, "2"},
                                            {std::nullopt, 0, "4"}}) {
    EnvGuard setting{"ORVIX_WHISPER_THREADS", c.setting};
    EXPECT_EQ(wc::run_threads(c.cores), c.expected) << c.setting.value_or("-") << " cores=" << c.cores;
  }
}

TEST_F(WhisperRun, ClockTimesAndProgressLines) {
  // One to three parts are read from the right as seconds, minutes and hours: "5:1.25" is 300 +
  // 1.25 s, or 301250 ms. Half milliseconds round away from zero, so 2000.5 becomes 2001 and -0.5
  // becomes -1; a fourth part or a part that is not a number gives no time.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
           {"00:01:02.500", 62500},
           {" 01:00:00.000 ", 3600000},
           {"2.0005", 2001},
           {"-0.0005", -1},
           {"5:1.25", 301250},
           {"1:2:3:4", std::nullopt},
           {"a:00.0", std::nullopt},
           {"00:xx", std::nullopt},
           {"", std::nullopt}}) {
    EXPECT_EQ(wc::parse_clock_ms(text), expected) << text;
  }
  // A line counts as progress only with two readable times, the arrow between them and some text.
  // Timed lines with blank text and whisper's own messages give nothing, so they cause no event.
  for (const auto& [line, expected] : std::vector<std::pair<std::string, std::optional<AsrSegment>>>{
           {"[00:00:01.000 --> 00:00:03.500]   hello", AsrSegment{1000, 3500, "hello"}},
           {"  [00:00:00.000 --> 00:00:00.920]  two words ", AsrSegment{0, 920, "two words"}},
           {"[00:00:01.000 --> 00:00:03.500]   ", std::nullopt},
           {"[00:00:01.000 - 00:00:03.500] no arrow", std::nullopt},
           {"[00:00:01.000 --> later] text", std::nullopt},
           {"whisper_print_timings: total time", std::nullopt}}) {
    EXPECT_EQ(wc::parse_progress_line(line), expected) << line;
  }
}

TEST_F(WhisperRun, OutputJsonShapes) {
  // The expected value may be empty: output with neither usable segments nor text is no
  // transcript, not a transcript with an empty text.
  struct Case {
    std::string name;
    json output;
    providers::AsrResult expected;
  };
  // Offsets are milliseconds while start and end are seconds, and both may be strings. In the
  // fourth row " 12.5 " rounds to 13, the missing "to" falls back to the end of 3 s, and
  // unreadable offsets become 0. Blank or non-text segments are dropped, and a top-level text is
  // used when no segment list can be read.
  const std::vector<Case> cases = {
      {"transcription with offsets",
       json::parse(R"({"transcription":[{"offsets":{"from":0,"to":1500},"text":" Hi."},{"offsets":{"from":1500,"to":2000},"text":"  "}]})"),
       AsrTranscript{"Hi.", {{0, 1500, "Hi."}}, "whisper.cpp"}},
      {"segments in seconds, numbers and strings",
       json::parse(R"({"segments":[{"start":1.25,"end":"2.5","text":"a"}]})"),
       AsrTranscript{"a", {{1250, 2500, "a"}}, "whisper.cpp"}},
      {"segments win over transcription",
       json::parse(R"({"transcription":[{"text":"no"}],"segments":[{"start":0.0005,"end":1,"text":"yes"}]})"),
       AsrTranscript{"yes", {{1, 1000, "yes"}}, "whisper.cpp"}},
      {"result.segments, offsets as strings, seconds when the offset is missing",
       json::parse(R"({"result":{"segments":[{"offsets":{"from":" 12.5 ","x":1},"end":3,"text":"one"},{"offsets":{"from":"x","to":true},"text":"two"}]}})"),
       AsrTranscript{"one two", {{13, 3000, "one"}, {0, 0, "two"}}, "whisper.cpp"}},
      {"only a top-level text", json::parse(R"({"text":"  whole text  "})"), AsrTranscript{"whole text", {}, "whisper.cpp"}},
      {"a segment list that is not an array", json::parse(R"({"segments":{"text":"x"},"text":"t"})"),
       AsrTranscript{"t", {}, "whisper.cpp"}},
      {"an empty object", json::object(), std::nullopt},
      {"blank segments and no text", json::parse(R"({"transcription":[{"text":" "},{"text":7}]})"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wc::parse_output(c.output), c.expected) << c.name;
}

// ---- runs of the stand-in ------------------------------------------------------------

TEST_F(WhisperRun, ARunPassesItsArgumentsReadsTheJsonAndCleansUp) {
  answer("out.json", standin::transcription({{0, 1200, " hello"}, {1200, 2500, " world "}}));
  testing::write_text(tools_ + "/stdout.txt",
                      "[00:00:00.000 --> 00:00:01.200]   hello\n[00:00:01.200 --> 00:00:02.500]   world\nother line\n");
  job_opts::JobOpts opts;
  opts.language = "en-US";
  job_opts::set(opts);
  // Asset and recorder are both set up before the run, because the events are published while the
  // program's output is being read.
  job_opts::set_current_asset("asset-7");
  testing::EventRecorder partials("asrPartial");

  auto result = run();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (AsrTranscript{"hello world", {{0, 1200, "hello"}, {1200, 2500, "world"}}, "whisper.cpp"}));
  // The engine passes the resolved path, which differs from the test's own when the temporary
  // folder lies behind a symbolic link.
  const std::string wav = fs::canonical(wav_).string();
  const std::string prefix = fs::path(wav).replace_extension("whisper_out").string();
  // Comparing the whole list of runs also shows that the program was started exactly once.
  EXPECT_EQ(runs(), (std::vector<Args>{{"-m", model_, "-f", wav, "-oj", "-of", prefix, "-l", "en", "-t", "3", "--no-gpu"}}));
  EXPECT_EQ(partials.payloads(),
            (std::vector<json>{{{"assetId", "asset-7"}, {"startMs", 0}, {"endMs", 1200}, {"text", "hello"}},
                               {{"assetId", "asset-7"}, {"startMs", 1200}, {"endMs", 2500}, {"text", "world"}}}));
  // The log holds standard error alone; the segment lines from standard output must not appear in
  // it.
  EXPECT_EQ(testing::read_text(data_ + "/whisper.log"), "stand-in whisper on standard error\n");
  EXPECT_TRUE(whisper_json_left().empty());

  auto again = run(false, false);
  ASSERT_TRUE(again);
  // Index 1 is the second start, since the record was not cleared in between. The job's language
  // still applies to it.
  EXPECT_EQ(runs().at(1), (Args{"-m", model_, "-f", wav, "-oj", "-of", prefix, "-l", "en", "-t", "3", "-mc", "0",
                                "--no-gpu"}));
  EXPECT_EQ(testing::read_text(data_ + "/whisper.log"), "stand-in whisper on standard error\n") << "a new log per run";
}

TEST_F(WhisperRun, FailuresOfTheProgramAndItsOutput) {
  // The folder is made canonical and the name added afterwards, because canonical() requires the
  // path to exist and the JSON file is not there yet.
  const std::string json_path = fs::canonical(fs::path(wav_).parent_path()).string() + "/clip.whisper_out.json";
  struct Case {
    std::string name;
    std::optional<std::string> answer;  // the JSON text the stand-in writes
    std::optional<std::string> exit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"exit status 2", R"({"text":"partial"})", "2", "whisper.cpp exited with exit status 2"},
      {"no JSON written", std::nullopt, std::nullopt,
       "whisper output missing: " + json_path + " — check ORVIX_WHISPER_BIN"},
      {"broken JSON", "{\"transcription\": [", std::nullopt, "parse whisper json: "},
  };
  for (const auto& c : cases) {
    // Both files are removed first, so that a case without an answer or exit status does not
    // inherit those of the case before.
    fs::remove(tools_ + "/out.json");
    fs::remove(tools_ + "/exit");
    if (c.answer) testing::write_text(tools_ + "/out.json", *c.answer);
    if (c.exit) testing::write_text(tools_ + "/exit", *c.exit);
    // Only the beginning is compared, because the JSON parser adds its own wording after the
    // prefix. The run in the failure message takes place only if the check fails.
    EXPECT_TRUE(run_error().starts_with(c.expected)) << c.name << ": " << run_error();
    // Matters most for the first case, in which the program wrote its JSON and then failed.
    EXPECT_TRUE(whisper_json_left().empty()) << c.name;
  }
  // An output file an earlier run left behind is not taken for this run's.
  testing::write_text(json_path, R"({"text":"stale"})");
  // With no answer prepared, the program writes nothing. The stale file therefore has to be
  // cleared before the start, or its text would be returned as this run's result.
  fs::remove(tools_ + "/out.json");
  EXPECT_TRUE(run_error().starts_with("whisper output missing: ")) << run_error();
  // A configured program that does not exist is reported by the setting's name and path instead of
  // being replaced by another one.
  EnvGuard bin{"ORVIX_WHISPER_BIN", dir_.file("absent")};
  EXPECT_EQ(run_error(), "ORVIX_WHISPER_BIN not found: " + dir_.file("absent"));
}

// A GPU run holds a VRAM reservation of the model's size plus 1300 MB while
// the program runs and leaves the budget when it ends, however it ends.
TEST_F(WhisperRun, AGpuRunReservesVramUntilItEnds) {
  // Gives the budget a known size that has room for the reservation, whatever GPU the machine has.
  EnvGuard vram{"ORVIX_VRAM_BUDGET_MB", "8000"};
  {
    std::ofstream model(model_, std::ios::binary | std::ios::trunc);
    // Seeking to the last byte and writing it there sets the file size without writing the bytes
    // before it. The block closes the stream, so the size is final before the run reads it.
    model.seekp(1'624'555'275 - 1);
    model.put('\0');
  }
  // The stand-in waits for the test to look at the budget.
  testing::write_text(tools_ + "/stdout.txt", "");
  const std::string gate = dir_.file("go");
  testing::write_text(tools_ + "/whisper-cli.real", testing::read_text(tools_ + "/whisper-cli"));
  testing::write_text(tools_ + "/whisper-cli", "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\nwhile [ ! -f " + gate +
                                                   " ]; do sleep 0.05; done\nexec sh \"$(dirname \"$0\")/whisper-cli.real\" \"$@\"\n");
  answer("out.json", standin::transcription({{0, 500, "gpu"}}));
  // The failing round comes second because the exit file is not removed afterwards.
  for (const bool fails : {false, true}) {
    fs::remove(gate);
    fs::remove(tools_ + "/started");
    if (fails) testing::write_text(tools_ + "/exit", "1");
    // The run needs its own thread: it blocks until the gate opens, and the gate is opened from
    // here.
    auto running = std::async(std::launch::async, [&] { return run(true); });
    // Waits for the program itself to start, since a look at the budget before that could come too
    // early. The limit keeps a run that fails to start from blocking this loop.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !fs::exists(tools_ + "/started") && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Expected, not asserted: leaving the test here would skip opening the gate, and the
    // destructor of the future would then wait for a program that cannot end.
    EXPECT_TRUE(fs::exists(tools_ + "/started"));
    // Read before the gate opens, while the program is certain to be waiting.
    auto residents = model_budget::status_json()["residents"];
    testing::write_text(gate, "");
    // The idle time depends on the clock, so it is dropped to allow an exact comparison of the
    // rest.
    for (auto& resident : residents) resident.erase("idleS");
    // 1624555275 bytes are 1549.3 MB of 1048576 bytes, counted as 1549; with the 1300 MB on top
    // the reservation is 2849 MB.
    EXPECT_EQ(residents, (json{{{"key", "whisper"}, {"mb", 1549 + 1300}, {"vram", true}, {"busy", 1}}}));
    if (fails) {
      // get() rethrows the exception of the other thread, and it also makes sure that the run has
      // ended before the budget is checked again.
      EXPECT_THROW(running.get(), Error);
    } else {
      EXPECT_EQ(running.get()->text, "gpu");
      EXPECT_EQ(runs().back().back(), "3") << "a GPU run passes no --no-gpu";
    }
    // Both outcomes must release the reservation; one left behind by a failed run would reduce the
    // budget for later work.
    EXPECT_FALSE(model_budget::is_resident("whisper")) << (fails ? "failed run" : "run");
  }
}

}  // namespace whisper_run_test
}  // namespace orvix
