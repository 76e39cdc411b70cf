// "engine.setComputeMode" against the engine binary over stdio: the mode file,
// the status it answers, and the self test it runs when the user switches back
// to automatic after a start with the CPU forced. The NVIDIA side is the fake
// management library of the test tree, or none (as on this machine).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "support.hpp"

namespace orvix {
namespace compute_mode_test {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// The folder sits beside the engine binary. Tests hand it over as LD_LIBRARY_PATH, which puts it
// on the dynamic loader's search path when the engine looks for NVML.
std::string fake_nvml_dir() { return (fs::path(testing::engine_bin()).parent_path() / "fake-nvml").string(); }

class ComputeMode : public ::testing::Test {
 protected:
  // Takes the environment by value so that the data folder can be appended without touching the
  // caller's list. It must run before call(), which uses the session without testing that it
  // exists, and anything the engine should find at start-up must be written before it.
  void start(Env env) {
    env.emplace_back("ORVIX_DATA_DIR", data());
    session.emplace(env);
  }
  std::string data() const { return dir.path(); }
  std::string mode_file() const { return dir.file("compute-mode.json"); }

  // The result of one call, or {"error": message}.
  json call(const json& params) {
    // The id rises before it goes into the request, so next_id still holds the id that the reply
    // has to repeat.
    json request = {{"jsonrpc", "2.0"}, {"id", ++next_id}, {"method", "engine.setComputeMode"}, {"params", params}};
    auto reply = json::parse(session->request(request.dump()));
    EXPECT_EQ(reply["id"], next_id) << reply;
    // Both outcomes become one json value, so a test can compare a refusal as a whole or ask
    // contains("error") before it reads status fields.
    return reply.contains("error") ? json{{"error", reply["error"]["message"]}} : reply["result"];
  }

  // Asks (without a change) until the start-up self test has ended.
  json status_after_start_up_test() {
    // The limit keeps a hung self test from blocking the run. After 60 s the last status is
    // returned while still "running", and the caller's own expectations then fail.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    json status = call({{"mode", "auto"}});
    // No sleep is needed between rounds, as each one waits for a full request and reply. Asking
    // for "auto" is harmless here because the engine was started in that mode.
    while (status["selfTest"]["status"] == "running" && std::chrono::steady_clock::now() < deadline) {
      status = call({{"mode", "auto"}});
    }
    return status;
  }

  // How often a stand-in llama-server ran.
  std::size_t stand_in_runs() const {
    // The script appends one line per start, so the newlines are the count. With no run there is
    // no log, and the count of 0 relies on a missing file reading as empty text.
    auto log = testing::read_text(dir.file("dev-tools/llama-cuda/ran.log"));
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
  // The log line comes before the body, so a script that fails or hangs is counted too. ran.log is
  // a relative path while stand_in_runs() reads it below dev-tools/llama-cuda, so the count
  // depends on the script running in that folder.
  void stand_in(const std::string& body) { testing::write_cuda_llama_server(data(), "echo ran >> ran.log\n" + body); }

  // Declared before the session on purpose: members are destroyed in reverse order, so the engine
  // session ends before its data folder goes.
  testing::TempDir dir;
  std::optional<testing::EngineSession> session;
  int next_id = 0;
};

TEST_F(ComputeMode, WithoutNvidiaHardware) {
  // The same mode as the default but with odd spacing, so a rewrite shows in the bytes: the engine
  // writes the compact {"mode":"auto"}.
  const std::string earlier = "{ \"mode\" : \"auto\" }\n";
  testing::write_text(mode_file(), earlier);
  start({});

  auto status = call({{"mode", "auto"}});
  ASSERT_FALSE(status.contains("error")) << status;
  EXPECT_EQ(status["backend"], "cpu");
  EXPECT_EQ(status["reason"], "no_nvidia_gpu");
  ASSERT_TRUE(status["detail"].is_string()) << status;
  EXPECT_TRUE(status["detail"].get<std::string>().starts_with("NVML not found (")) << status;
  EXPECT_EQ(status["driver"], nullptr);
  EXPECT_EQ(status["gpus"], json::array());
  EXPECT_EQ(status["selfTest"], json({{"status", "not_run"}}));
  EXPECT_EQ(status["fake"], false);
  EXPECT_EQ(status["dataDir"], data());
  EXPECT_EQ(status["mode"], "auto");
  EXPECT_EQ(status["minDriver"], "525.60");
  EXPECT_EQ(status["minDriverCuda"], "12.0");
  EXPECT_EQ(status["bundledRuntime"], false);
  EXPECT_EQ(testing::read_text(mode_file()), R"({"mode":"auto"})");

  // Puts the spaced text back, since the call above replaced it. A refused mode that still wrote
  // the file would now be noticed.
  testing::write_text(mode_file(), earlier);
  // Near misses of the two accepted words: matching is exact, with no trimming and no folding of
  // case, and an empty string is an error and not a default.
  for (const json& mode : {json("gpu"), json("CPU"), json(""), json(" auto")}) {
    EXPECT_EQ(call({{"mode", mode}}), json({{"error", "mode must be auto|cpu"}})) << mode;
    EXPECT_EQ(testing::read_text(mode_file()), earlier) << mode;
  }

  auto forced = call({{"mode", "cpu"}});
  EXPECT_EQ(testing::read_text(mode_file()), R"({"mode":"cpu"})");
  EXPECT_EQ(forced["mode"], "cpu");
  EXPECT_EQ(forced["reason"], "forced_cpu");
  // The NVML message from the automatic status must not linger once the CPU is forced.
  EXPECT_EQ(forced["detail"], nullptr);
  EXPECT_EQ(forced["backend"], "cpu");
  EXPECT_EQ(call({{"mode", "cpu"}})["mode"], "cpu");  // again: the same answer

  // A missing or non-string mode means "auto".
  for (const json& params : {json::object(), json({{"mode", 5}}), json({{"mode", nullptr}})}) {
    // Goes back to the CPU in each round, so the call that follows is a real change of mode and
    // the file text it leaves is its own.
    EXPECT_EQ(call({{"mode", "cpu"}})["mode"], "cpu");
    auto automatic = call(params);
    EXPECT_EQ(automatic["mode"], "auto") << params;
    EXPECT_EQ(automatic["reason"], "no_nvidia_gpu") << params;
    EXPECT_EQ(automatic["selfTest"], json({{"status", "not_run"}})) << params;  // nothing to test
    EXPECT_EQ(testing::read_text(mode_file()), R"({"mode":"auto"})") << params;
  }
}

// A directory in place of the mode file makes the write fail even for root, which permission bits
// would not do.
TEST_F(ComputeMode, UnwritableModeFileFailsAndChangesNothing) {
  start({});
  EXPECT_EQ(call({{"mode", "auto"}})["mode"], "auto");
  fs::remove(mode_file());
  fs::create_directories(mode_file());
  auto failed = call({{"mode", "cpu"}});
  ASSERT_TRUE(failed.contains("error")) << failed;
  EXPECT_NE(failed["error"].get<std::string>().find("Is a directory"), std::string::npos) << failed;
  EXPECT_TRUE(fs::is_directory(mode_file()));
  // fs::remove deletes only an empty directory and throws otherwise, so this also shows that the
  // failed call left nothing inside it.
  fs::remove(mode_file());
  EXPECT_EQ(call({{"mode", "auto"}})["mode"], "auto");
}

TEST_F(ComputeMode, FakeFailedSelfTestRunsNoChild) {
  // This build would list a device if it were run, so the expected failure can only come from the
  // faked outcome, and a run would leave a line in the log.
  stand_in("echo CUDA0");
  start({{"LD_LIBRARY_PATH", fake_nvml_dir()}, {"ORVIX_GPU_PROBE_FAKE", "self_test_failed"}});
  auto status = call({{"mode", "auto"}});
  EXPECT_EQ(status["backend"], "cpu");
  EXPECT_EQ(status["reason"], "self_test_failed");
  EXPECT_EQ(status["detail"], "ORVIX_GPU_PROBE_FAKE");
  EXPECT_EQ(status["fake"], true);
  EXPECT_EQ(status["driver"], nullptr);
  // A switch to the CPU and back does not test a fake outcome either.
  EXPECT_EQ(call({{"mode", "cpu"}})["reason"], "forced_cpu");
  EXPECT_EQ(call({{"mode", "auto"}})["reason"], "self_test_failed");
  session.reset();  // the engine has ended: every run it made is on disk
  EXPECT_EQ(stand_in_runs(), 0u);
}

TEST_F(ComputeMode, StartUpSelfTestWithTheFakeLibrary) {
  stand_in("echo 'Available devices:'\necho '  CUDA0: Fake GPU 0 (8192 MiB, 8000 MiB free)'");
  start({{"LD_LIBRARY_PATH", fake_nvml_dir()}, {"FAKE_NVML_GPUS", "8192"}});
  auto status = status_after_start_up_test();
  EXPECT_EQ(status["backend"], "cuda");
  EXPECT_EQ(status["reason"], nullptr);
  EXPECT_EQ(status["detail"], nullptr);
  // The fake driver lies above both minimums that the status reports: 555.42.02 against 525.60,
  // and CUDA 12.4 against 12.0. The driver version therefore does not stand in the way of "cuda".
  EXPECT_EQ(status["driver"], json({{"cuda", "12.4"}, {"version", "555.42.02"}}));
  EXPECT_EQ(status["gpus"], json::parse(R"([{"computeCapability":"8.6","name":"Fake GPU 0","vramMB":8192}])"));
  EXPECT_EQ(status["selfTest"]["status"], "passed");
  EXPECT_EQ(status["fake"], false);

  // After a test has run, switching never tests again: the outcome stands.
  EXPECT_EQ(call({{"mode", "cpu"}})["reason"], "forced_cpu");
  auto back = call({{"mode", "auto"}});
  EXPECT_EQ(back["backend"], "cuda");
  // Compares the whole object and not just its status, so details recorded by the first run have
  // to survive the switch as well.
  EXPECT_EQ(back["selfTest"], status["selfTest"]);
  EXPECT_EQ(stand_in_runs(), 1u);
}

TEST_F(ComputeMode, EngineEndStopsARunningSelfTest) {
  // The stand-in never answers, and a helper of its own holds its pipes.
  stand_in("sleep 600 &\necho $! > helper.pid\nwait");
  start({{"LD_LIBRARY_PATH", fake_nvml_dir()}, {"FAKE_NVML_GPUS", "8192"}});
  // The script cannot finish, so an answer that says "running" proves that the start-up test does
  // not hold up requests.
  EXPECT_EQ(call({{"mode", "auto"}})["selfTest"], json({{"status", "running"}}));
  std::string helper_pid;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The pid file appears only once the script has started its helper. Ending the engine earlier
  // could leave nothing to observe.
  while ((helper_pid = testing::read_text(dir.file("dev-tools/llama-cuda/helper.pid"))).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Has to stop the test here, as std::stoi throws on empty text.
  ASSERT_FALSE(helper_pid.empty());
  auto began = std::chrono::steady_clock::now();
  session.reset();
  // Well before the test's own limit of 45 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  // The helper is a child of the script, not of the engine. If only the script were killed, the
  // helper would sleep on for up to 600 s, far past this 30 s wait.
  EXPECT_TRUE(testing::process_ends(std::stoi(helper_pid), 30s));
}

TEST_F(ComputeMode, SwitchToAutoAfterForcedStartTestsBeforeReplying) {
  struct Case {
    const char* name;
    std::optional<std::string> body;  // none: the real CPU build of llama-server
    bool remove_build;
    // Either the plain string "passed" or the complete selfTest object. A passing test reports a
    // measured time in "ms", which cannot be written down beforehand.
    json self_test;
  } cases[] = {
      {"a build that lists the GPU", "echo '  CUDA0: Fake GPU 0'", false, "passed"},
      {"a build that fails", "echo 'ggml_cuda_init: failed to initialize CUDA: insufficient driver' >&2\nexit 1",
       false, json({{"status", "failed"}, {"error", "ggml_cuda_init: failed to initialize CUDA: insufficient driver"}})},
      {"the real CPU build", std::nullopt, false,
       json({{"status", "failed"}, {"error", "no CUDA device listed (exit 0)"}})},
      {"a build gone since start-up", "echo CUDA0", true,
       json({{"status", "failed"}, {"error", "CUDA build missing"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's folder and session stay unused: each case needs its own build on disk and its
    // own engine started with the CPU forced. The folder is declared before the engine, so it
    // outlives it.
    testing::TempDir case_dir;
    auto exe = testing::write_cuda_llama_server(case_dir.path(), c.body ? *c.body : "");
    // The empty script written above only provides the folder and the path. overwrite_existing is
    // required, because copy_file otherwise throws when the target exists.
    if (!c.body) fs::copy_file(testing::runtime_path("llama-server"), exe, fs::copy_options::overwrite_existing);
    Env env{{"LD_LIBRARY_PATH", fake_nvml_dir()}, {"FAKE_NVML_GPUS", "8192"}, {"ORVIX_FORCE_CPU", "1"},
            {"ORVIX_DATA_DIR", case_dir.path()}};
    testing::EngineSession engine(env);
    // Reads only "result". If the engine answered with an error this would yield null, and the
    // comparisons below would fail.
    auto ask = [&](const json& params) {
      json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "engine.setComputeMode"}, {"params", params}};
      return json::parse(engine.request(request.dump()))["result"];
    };
    auto first = ask({{"mode", "cpu"}});  // already forced: no change, no test
    EXPECT_EQ(first["reason"], "forced_cpu");
    EXPECT_EQ(first["selfTest"], json({{"status", "not_run"}}));
    // Removed after the engine has answered once, so the build was present at start-up and is gone
    // when the switch wants to test it.
    if (c.remove_build) fs::remove_all(case_dir.file("dev-tools"));

    // One call is enough, with no polling: the reply must already carry the final outcome, so
    // "running" would fail in all four cases.
    auto status = ask({{"mode", "auto"}});
    EXPECT_EQ(status["mode"], "auto");
    if (c.self_test == "passed") {
      EXPECT_EQ(status["selfTest"]["status"], "passed") << status;
      EXPECT_TRUE(status["selfTest"]["ms"].is_number_unsigned()) << status;
      EXPECT_EQ(status["backend"], "cuda");
      EXPECT_EQ(status["reason"], nullptr);
    } else {
      EXPECT_EQ(status["selfTest"], c.self_test);
      EXPECT_EQ(status["backend"], "cpu");
      EXPECT_EQ(status["reason"], "self_test_failed");
      // The error of the self test is repeated as the detail of the status, so both must hold the
      // same text.
      EXPECT_EQ(status["detail"], c.self_test["error"]);
    }
    // The mode is saved even when the self test fails: the user's choice stays "auto" although the
    // backend is "cpu".
    EXPECT_EQ(testing::read_text(case_dir.file("compute-mode.json")), R"({"mode":"auto"})");
  }
}

}  // namespace compute_mode_test
}  // namespace orvix
