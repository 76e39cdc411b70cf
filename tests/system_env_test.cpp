// Faults of the operating system injected through the environment in use: a
// child the system will not start, a state file it cannot replace.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_access.hpp"
#include "config.hpp"
#include "error.hpp"
#include "media/media.hpp"
#include "process.hpp"
#include "support.hpp"
#include "util/system_env.hpp"

namespace orvix {
namespace system_env_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CaptureStderr;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Refuses every start with one errno and keeps the argument vectors it got.
class RefusesToSpawn : public util::PosixEnv {
 public:
  explicit RefusesToSpawn(int err) : err_(err) {}

  // The failure is handed back as the return value rather than through the global `errno`, and the
  // pid argument is left alone because no child exists.
  int spawn(pid_t&, const util::SpawnRequest& request) override {
    std::vector<std::string> argv;
    // The vector ends at a null pointer, as for exec. Each argument is copied into a string
    // because the request only lends its pointers, while the test reads the attempts after the
    // call has ended.
    for (char* const* arg = request.argv; *arg != nullptr; ++arg) argv.emplace_back(*arg);
    std::lock_guard lock(mutex_);
    attempts_.push_back(std::move(argv));
    return err_;
  }

  // Gives a copy made under the lock, so the caller can look through it while another thread might
  // still add an attempt.
  std::vector<std::vector<std::string>> attempts() {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

 private:
  int err_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> attempts_;
};

// Fails every file replacement the way a full disk fails the real one: the
// temporary file is gone again and the target is untouched.
class DiskFull : public util::PosixEnv {
 public:
  // Throws before touching either path, so the old target stays and no temporary file appears. The
  // words "sync <tmp path>" matter: the settings test below looks for them in the log.
  void replace_file(const std::string&, std::string_view, const std::string& tmp_path, unsigned) override {
    throw os_error("sync " + tmp_path, ENOSPC);
  }
};

// Counts the entries of /proc/self/fd. The descriptor that the iteration itself holds is counted
// too, but equally in each call, so two counts can be compared while a single one is one too high.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// Counts matches that do not overlap: "aa" is found once in "aaa", since the search goes on behind
// each match. `part` must not be empty, or the search would stay at one position for ever.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(SpawnRefused, EachCallerReportsTheStartErrorOnceWithItsCodeAndTriesOnce) {
  TempDir dir;
  auto input = dir.file("clip.mp4");
  write_text(input, "not looked at");
  // Both paths are looked up before a refusing environment is installed, so the lookup cannot add
  // to the attempts counted below.
  const std::string ffmpeg = media::ffmpeg_bin();
  const std::string ffprobe = media::ffprobe_bin();
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string program;  // what the one attempt starts
    std::string context;  // the caller's words in front of the start error
  };
  // An empty context means the start error stands alone, as in "start some-tool: <system text>".
  // The media callers put their own words first, so a failed probe reads "spawn ffprobe: <path>:
  // start <path>: <system text>".
  const std::vector<Case> cases = {
      {"run with every stream redirected",
       [&] {
         // One pipe and two files are asked for so that a refused start has descriptors to give
         // back; the count at the end of the test would show one left open.
         process::Command command("some-tool");
         command.arg("--flag");
         command.stdin_mode = process::Stream::pipe;
         command.stdout_append_file = dir.file("out.log");
         command.stderr_file = dir.file("err.log");
         process::run(command, "input");
       },
       "some-tool", ""},
      {"probe", [&] { media::probe(input); }, ffprobe, "spawn ffprobe: " + ffprobe + ": "},
      {"audio extraction", [&] { media::extract_audio_wav(input, dir.file("a.wav"), 1000); }, ffmpeg,
       "spawn ffmpeg: " + ffmpeg + ": "},
      {"one frame", [&] { media::extract_frame(ffmpeg, input, "null", dir.file("f.jpg"), 0); }, ffmpeg,
       "spawn ffmpeg: " + ffmpeg + ": "},
  };
  // Taken once before the eight rounds (two errnos, four callers), so a descriptor lost in any
  // round still shows in the comparison after the loops.
  const auto descriptors = open_descriptors();
  for (int err : {EAGAIN, ENOEXEC}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", errno " + std::to_string(err));
      auto env = std::make_shared<RefusesToSpawn>(err);
      util::SystemEnvScope refusing(env);
      try {
        c.call();
        ADD_FAILURE() << "a start that failed was not reported";
      } catch (const Error& e) {
        // The errno stays readable as the system's code, never as another
        // numbering's (ENOEXEC is SQLite's read-only code too).
        EXPECT_TRUE(e.has_code(ErrorKind::os, err)) << static_cast<int>(e.kind()) << " " << e.code();
        EXPECT_EQ(e.chained(), c.context + "start " + c.program + ": " + std::strerror(err));
        // A layer that added the system's text again while passing the error on would make this
        // two.
        EXPECT_EQ(count_of(e.chained(), std::strerror(err)), 1u) << e.chained();
      }
      auto attempts = env->attempts();
      // Has to stop the test on a mismatch, because the next line reads the first element. More
      // than one attempt would mean the caller tried again after the refusal.
      ASSERT_EQ(attempts.size(), 1u);
      EXPECT_EQ(attempts[0].at(0), c.program);
    }
  }
  EXPECT_EQ(open_descriptors(), descriptors);
}

// The real replacement keeps its promise to the stand-ins above: whatever
// step fails, the target is as it was and no temporary file is left.
TEST(ReplaceFailed, TheRealReplacementLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  write_text(dir.file("state.json"), "old");
  fs::create_directory(dir.file("folder"));
  write_text(dir.file("folder/inside"), "kept");
  struct Case {
    std::string target, tmp, step;
  };
  // The two cases fail at opposite ends of the replacement. The first cannot create its temporary
  // file because the folder "missing" does not exist; the second creates it, but a file cannot be
  // renamed over a directory.
  const std::vector<Case> cases = {
      {dir.file("state.json"), dir.file("missing/state.json.tmp"), "create " + dir.file("missing/state.json.tmp")},
      {dir.file("folder"), dir.file("folder.tmp"), "rename " + dir.file("folder.tmp") + " to " + dir.file("folder")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    try {
      // Called on a plain PosixEnv without a scope, so the real file operations run whatever
      // environment is in use.
      util::PosixEnv().replace_file(c.target, "new", c.tmp, 0600);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // the step must come first, and the system's text after it is left open.
      EXPECT_EQ(e.chain().front().rfind(c.step + ": ", 0), 0u) << e.chained();
      EXPECT_EQ(e.kind(), ErrorKind::os);
    }
    // This says most in the rename case, where the temporary file did exist and had to be removed
    // after the failure.
    EXPECT_FALSE(fs::exists(c.tmp));
  }
  EXPECT_EQ(read_text(dir.file("state.json")), "old");
  EXPECT_EQ(read_text(dir.file("folder/inside")), "kept");
}

TEST(ReplaceFailed, AnAccessRuleThatCannotBeSavedIsAnErrorAndTheOldRuleStays) {
  TempDir dir;
  const std::string path = dir.file("agent-access.json");
  // The old rule limits "bot" to one folder and the refused change would widen it to "all", so a
  // change that slipped through would show in the `selected` check.
  const std::string before = R"({"clients":{"bot":{"mode":"selected","folders":["/x"]}},"version":1})";
  write_text(path, before);
  {
    // The inner block ends the full disk before the checks, which then read the file and the rule
    // through the usual environment.
    util::SystemEnvScope full(std::make_shared<DiskFull>());
    try {
      agent_access::set_access(dir.path(), "bot", {{"mode", "all"}});
      ADD_FAILURE() << "a rule that was not saved was reported as set";
    } catch (const Error& e) {
      EXPECT_TRUE(e.has_code(ErrorKind::os, ENOSPC)) << e.chained();
    }
  }
  EXPECT_EQ(read_text(path), before);
  EXPECT_TRUE(agent_access::rule_for(dir.path(), "bot").selected);
  // The rule file must be the folder's one entry, so a temporary file left behind would fail here.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceFailed, ASettingThatCannotBeSavedIsLoggedKeptForThisRunAndTheFileStays) {
  // The settings are state of the whole process. They are cleared here so earlier tests have no
  // say, and again at the end because "pro" would otherwise reach later tests.
  config::reset_for_tests();
  TempDir dir;
  const std::string path = dir.file("config.toml");
  const std::string before = "[settings]\nORVIX_TIER = \"lite\"\n";
  write_text(path, before);
  config::load_settings_file(dir.path());
  std::string log;
  {
    util::SystemEnvScope full(std::make_shared<DiskFull>());
    CaptureStderr capture;
    config::save_setting("ORVIX_TIER", "pro");
    // Read while `capture` is alive: the captured file lies in its temporary folder, which goes
    // away with it. `log` is declared outside the block for the checks that follow.
    log = capture.text();
  }
  EXPECT_NE(log.find("config.toml: could not save ORVIX_TIER: sync " + dir.file("config.toml.tmp") + ": " +
                     std::strerror(ENOSPC)),
            std::string::npos)
      << log;
  // Memory and file differ on purpose after the failed save: this process goes on with "pro",
  // while the file still says "lite".
  EXPECT_EQ(config::setting_or_env("ORVIX_TIER"), "pro");
  EXPECT_EQ(read_text(path), before);
  config::reset_for_tests();
}

}  // namespace system_env_test
}  // namespace orvix
