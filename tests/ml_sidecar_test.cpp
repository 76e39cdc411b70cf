/*
 * Drives the ml_sidecar client against a scripted Python double and checks when its one child
 * process is reused, replaced or reaped. A test writes a mode word to a file, calls embed or
 * rerank, and then compares running_pid() and the request log with what that mode should cause.
 * The client keeps its process between calls, and so between tests too, which is why the fixture
 * empties the slot after each test. The last test runs the project's own script instead of the
 * double.
 */
#include "ml_sidecar.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "error.hpp"
#include "support.hpp"

namespace orvix {
namespace ml_sidecar_test {

using testing::EnvGuard;
using testing::TempDir;

const std::string kFake = std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/fake_ml_sidecar.py";

// Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody has
// waited for still exists as a zombie, so true here means reaped as well as dead.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The fake sidecar behind the real protocol, with its mode file and request log.
class Sidecar : public ::testing::Test {
 protected:
  // Must stay the first member: the initializers below call dir.file(), and reverse destruction
  // restores the environment before the folder goes.
  TempDir dir;
  std::string data_dir = dir.file("data");
  EnvGuard bin{"ORVIX_ML_SIDECAR_BIN", kFake};
  EnvGuard python{"ORVIX_PYTHON", "/usr/bin/python3"};
  EnvGuard mode_file{"FAKE_SIDECAR_MODE", dir.file("mode")};
  EnvGuard log_file{"FAKE_SIDECAR_LOG", dir.file("log")};
  // nullopt keeps the variable unset, so a value from the developer's shell can't change a test.
  EnvGuard timeout{"ORVIX_ML_SIDECAR_TIMEOUT_S", std::nullopt};
  EnvGuard embed_model{"ORVIX_EMBED_MODEL", std::nullopt};
  EnvGuard rerank_model{"ORVIX_RERANK_MODEL", "/models/rr"};
  EnvGuard switch_{"ORVIX_ML_SIDECAR", std::nullopt};

  void SetUp() override { set_mode("good"); }
  void TearDown() override {
    // Leaves no sidecar for the next test: a failed exchange empties the slot.
    if (auto pid = ml_sidecar::running_pid()) {
      // Runs only when a process is up, because embed would otherwise start one. The pid is taken
      // beforehand since the failed call clears it.
      set_mode("eof");
      EXPECT_ANY_THROW(ml_sidecar::embed(data_dir, {"x"}));
      EXPECT_TRUE(process_gone(*pid));
    }
  }

  void set_mode(const std::string& mode) { testing::write_text(dir.file("mode"), mode); }

  // One JSON object per line, in the order logged. A log that was not created yet gives an empty
  // vector.
  std::vector<nlohmann::json> log() {
    std::vector<nlohmann::json> lines;
    std::ifstream in(dir.file("log"));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // The first number of each vector is the text length, 2 for "ab" and 1 for "c", so swapped
  // results would show.
  pid_t embed_once() {
    auto [model, vectors] = ml_sidecar::embed(data_dir, {"ab", "c"});
    EXPECT_EQ(model, "fake-embed");
    EXPECT_EQ(vectors, (std::vector<std::vector<float>>{{2, 0, 3}, {1, 0, 3}}));
    return ml_sidecar::running_pid().value_or(-1);
  }
};

// Turns the outcome into text that can be compared. Only Error is caught; another exception type
// escapes and fails the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(Sidecar, StartsOnceAndServesEveryCallOnOneProcess) {
  pid_t pid = embed_once();
  EXPECT_EQ(ml_sidecar::rerank(data_dir, "q", {"abc", "de"}), (std::vector<double>{3, 2}));
  EXPECT_EQ(embed_once(), pid);

  auto lines = log();
  // Three calls give four lines, because starting the process sends a ping of its own.
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> ops;
  std::uint64_t last_id = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The log holds the raw request as a string inside the line's JSON, hence the second parse.
    auto request = nlohmann::json::parse(lines[i]["request"].get<std::string>());
    ops.push_back(request["op"]);
    EXPECT_EQ(lines[i]["pid"], pid);
    if (i > 0) {
      EXPECT_GT(request["id"].get<std::uint64_t>(), last_id);
    }
    last_id = request["id"];
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"ping", "embed", "rerank", "embed"}));
  EXPECT_EQ(lines[0]["dataDir"], data_dir);
  EXPECT_EQ(lines[0]["embedModel"], data_dir + "/models/embed/minilm-multilingual");
  EXPECT_EQ(lines[0]["rerankModel"], "/models/rr");
}

// Each round notes the pid of a good process, provokes one failure and embeds again. A size
// mismatch leaves the pid as it was; the other four modes empty the slot, so the next call starts
// a new process.
TEST_F(Sidecar, FailuresReplaceTheProcessExceptAShapeError) {
  struct Case {
    std::string mode, error;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{"mismatch", "sidecar embed size mismatch", true},
                                         {"notok", "sidecar error", false},
                                         {"error", "model exploded", false},
                                         {"eof", "sidecar EOF", false},
                                         {"blank", "parse sidecar response", false}}) {
    SCOPED_TRACE(c.mode);
    set_mode("good");
    pid_t first = embed_once();
    set_mode(c.mode);
    EXPECT_EQ(error_of([&] { ml_sidecar::embed(data_dir, {"ab", "c"}); }), c.error);
    if (c.kept) {
      EXPECT_EQ(ml_sidecar::running_pid(), first);
    } else {
      EXPECT_EQ(ml_sidecar::running_pid(), std::nullopt);
      EXPECT_TRUE(process_gone(first));
    }
    set_mode("good");
    pid_t next = embed_once();
    EXPECT_EQ(next == first, c.kept);
  }
}

TEST_F(Sidecar, AHungSidecarTimesOutAndIsReaped) {
  EnvGuard short_timeout{"ORVIX_ML_SIDECAR_TIMEOUT_S", "1"};
  // Started in good mode, so the hang hits the rerank request and not the ping.
  pid_t first = embed_once();
  set_mode("hang");
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { ml_sidecar::rerank(data_dir, "q", {"d"}); }), "sidecar timeout");
  auto took = std::chrono::steady_clock::now() - began;
  // The bound sits 10 ms below the 1 s limit to tolerate a slightly early wake-up.
  EXPECT_GE(took, std::chrono::milliseconds(990));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EQ(ml_sidecar::running_pid(), std::nullopt);
  EXPECT_TRUE(process_gone(first));

  // A start whose ping hangs ends the same way and leaves no process.
  EXPECT_EQ(error_of([&] { ml_sidecar::embed(data_dir, {"a"}); }), "sidecar timeout");
  // A failed start returns no pid, so it has to come from the last line of the log.
  auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(process_gone(lines.back()["pid"].get<pid_t>()));
}

TEST_F(Sidecar, AFailedPingLeavesNoProcess) {
  set_mode("pingfail");
  EXPECT_EQ(error_of([&] { ml_sidecar::embed(data_dir, {"a"}); }), "ping refused");
  EXPECT_EQ(ml_sidecar::running_pid(), std::nullopt);
  auto lines = log();
  // A single line means the embed request was not sent after the refused ping.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(process_gone(lines[0]["pid"].get<pid_t>()));
}

TEST_F(Sidecar, AnotherDataDirectoryOrAnExitReplacesTheProcess) {
  pid_t first = embed_once();
  ml_sidecar::embed(dir.file("other"), {"a"});
  pid_t second = ml_sidecar::running_pid().value_or(-1);
  EXPECT_NE(second, first);
  EXPECT_TRUE(process_gone(first));
  // The new process was started for the other folder (the old one may or may
  // not have logged its shutdown line before it was killed).
  auto lines = log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["pid"], second);
  EXPECT_EQ(lines.back()["dataDir"], dir.file("other"));

  // A sidecar that died between calls is noticed before the next request.
  ::kill(second, SIGKILL);
  std::string stat_path = "/proc/" + std::to_string(second) + "/stat";
  // The kill takes effect asynchronously. Waiting for state Z, which follows the command name's
  // closing parenthesis, ensures the child is dead but not yet reaped when the next call comes.
  for (;;) {
    std::ifstream stat(stat_path);
    std::stringstream text;
    text << stat.rdbuf();
    if (text.str().find(") Z") != std::string::npos) break;
    std::this_thread::yield();
  }
  pid_t third = embed_once();
  EXPECT_NE(third, second);
  EXPECT_TRUE(process_gone(second));
}

TEST_F(Sidecar, EmptyInputsNeedNoSidecarAndTheSwitchTurnsItOff) {
  EnvGuard off{"ORVIX_ML_SIDECAR", "off"};
  EXPECT_FALSE(ml_sidecar::enabled());
  // Empty input is answered before the switch is looked at, so this returns the default model name
  // where a text would throw.
  auto [model, vectors] = ml_sidecar::embed(data_dir, {});
  EXPECT_EQ(model, "minilm-multilingual-l12-v2");
  EXPECT_TRUE(vectors.empty());
  EXPECT_TRUE(ml_sidecar::rerank(data_dir, "q", {}).empty());
  EXPECT_EQ(error_of([&] { ml_sidecar::embed(data_dir, {"a"}); }), "ORVIX_ML_SIDECAR disabled");
  EXPECT_EQ(error_of([&] { ml_sidecar::rerank(data_dir, "q", {"a"}); }), "ORVIX_ML_SIDECAR disabled");
  EXPECT_FALSE(std::filesystem::exists(dir.file("log")));
}

// Needs no fixture clean-up, because the failed start already leaves the slot empty.
TEST(SidecarScript, OursAnswersThatItsModelIsMissing) {
  TempDir dir;
  EnvGuard bin{"ORVIX_ML_SIDECAR_BIN", std::string(ORVIX_SOURCE_DIR) + "/tools/ml_sidecar.py"};
  EnvGuard python{"ORVIX_PYTHON", "/usr/bin/python3"};
  EnvGuard embed_model{"ORVIX_EMBED_MODEL", std::nullopt};
  EXPECT_TRUE(ml_sidecar::enabled());
  std::string error = error_of([&] { ml_sidecar::embed(dir.path(), {"a"}); });
  EXPECT_EQ(error, "embedding model not installed: " + dir.path() + "/models/embed/minilm-multilingual/model.onnx is missing");
  EXPECT_EQ(ml_sidecar::running_pid(), std::nullopt);
}

}  // namespace ml_sidecar_test
}  // namespace orvix
