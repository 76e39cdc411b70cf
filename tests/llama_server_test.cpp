// The llama-server children: the real program with the tiny chat model for
// start, reuse, replacement, stop and the reaper; the scripted stand-in for
// failures the real program does not produce on demand (a GPU out-of-memory
// exit, never healthy, exiting while serving, a left-over process).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "config.hpp"
#include "error.hpp"
#include "model_budget.hpp"
#include "process.hpp"
#include "providers/llama_server.hpp"
#include "support.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"

namespace orvix {
namespace llama_server_test {

namespace fs = std::filesystem;
namespace ls = providers::llama_server;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::free_port;
using testing::loopback_socket;
using testing::port_of;
using testing::TempDir;

constexpr const char* kHoldDirVar = "ORVIX_TEST_HOLD_CHAT_DIR";

// Gone: no /proc entry, or only a zombie left for whoever its parent is now.
bool process_gone(pid_t pid) {
  auto stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
  // No readable entry counts as gone, and so does a pid of -1.
  if (!stat) return true;
  // The program name stands in parentheses and may hold some itself, so the last one is sought: in
  // "42 (a) b) Z 1" the state letter is two places after it.
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> nul_separated(const std::string& path) {
  std::vector<std::string> items;
  auto text = util::read_file(path).value_or("");
  // Items end with a NUL rather than being split by one: a, NUL, bc, NUL gives two items. Text
  // after the last NUL is dropped, and an unreadable file gives an empty list.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      items.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return items;
}

std::vector<std::string> cmdline(pid_t pid) { return nul_separated("/proc/" + std::to_string(pid) + "/cmdline"); }

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

bool has_pair(const std::vector<std::string>& args, const std::string& a, const std::string& b) {
  // Written as i + 1 < size because size - 1 would wrap round on an empty list.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == a && args[i + 1] == b) return true;
  }
  return false;
}

pid_t pid_in_file(const std::string& path) {
  auto text = util::read_file(path);
  // A missing file gives -1, while text that is no number makes stol throw and fails the test.
  return text ? static_cast<pid_t>(std::stol(*text)) : -1;
}

class LlamaServer : public ::testing::Test {
 protected:
  void SetUp() override {
    config::reset_for_tests();
    ls::reset_offload_for_tests();
    model_budget::reset_for_tests();
    config::set_setting_override("ORVIX_TIER", "standard");
    for (auto name : {"ORVIX_LLAMA_NGL", "ORVIX_VRAM_BUDGET_MB", "ORVIX_LLAMA_CTX", "ORVIX_LLAMA_THREADS_CHAT",
                      "ORVIX_LLAMA_THREADS_EMBED_PIC", "ORVIX_LLAMA_THREADS_EMBED-PIC", "ORVIX_LLAMA_CACHE_RAM",
                      "ORVIX_GGUF_MODEL"})
      config::unset_setting_override(name);
  }
  void TearDown() override {
    // Children are stopped while the folder with their pid files still exists; `dir` is destroyed
    // after this method.
    ls::stop_all(dir.path());
    // One test shortens this to 1 s; left so, later launches could give up too early.
    ls::set_health_wait_for_tests(180s);
    // Drops a test's chooser, which may hold references to locals of a test body that has
    // returned.
    ls::set_port_choice_for_tests({});
    ls::reset_offload_for_tests();
    model_budget::reset_for_tests();
    config::reset_for_tests();
  }

  std::string pid_file(const std::string& role = "chat") const { return dir.file("llama-server." + role + ".pid"); }

  // The stand-in as "llama-server" in a folder of its own, beside a CUDA
  // library when `gpu` is set; it follows `script` and logs to `argv_log`.
  std::string install_stand_in(bool gpu, const json& script) {
    const std::string folder = dir.file(gpu ? "stand-in-gpu" : "stand-in-cpu");
    fs::create_directories(folder);
    const std::string exe = folder + "/llama-server";
    // Copied rather than run in place, since the build test looks for libraries in the
    // executable's own folder. Overwriting lets a test install a new script several times.
    fs::copy_file(std::string(ORVIX_SOURCE_DIR) + "/tests/doubles/fake_llama_server.py", exe,
                  fs::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    if (gpu) testing::write_text(folder + "/libggml-cuda.so", "");
    testing::write_text(dir.file("script.json"), script.dump());
    config::set_setting_override("FAKE_LLAMA_SCRIPT", dir.file("script.json"));
    config::set_setting_override("FAKE_LLAMA_LOG", argv_log());
    config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", exe);
    return exe;
  }
  std::string argv_log() const { return dir.file("fake-requests.jsonl"); }
  // The argument lists the stand-in was started with, in start order.
  std::vector<std::vector<std::string>> starts() const {
    std::vector<std::vector<std::string>> out;
    // A log that does not exist yet reads as no starts.
    std::ifstream in(argv_log());
    for (std::string line; std::getline(in, line);) {
      auto record = json::parse(line);
      if (record.contains("argv")) out.push_back(record["argv"].get<std::vector<std::string>>());
    }
    return out;
  }
  std::string model() {
    const std::string path = dir.file("models/llm/model.gguf");
    if (!fs::exists(path)) {
      fs::create_directories(fs::path(path).parent_path());
      testing::write_text(path, std::string(4096, 'g'));
    }
    return path;
  }

  TempDir dir;
};

// ---- The real program ------------------------------------------------------------

struct RealServer {
  std::string exe, model;
};

std::optional<RealServer> real_server() {
  try {
    return RealServer{testing::runtime_path("llama-server"), testing::runtime_path("tiny-gguf")};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TEST_F(LlamaServer, RealChildIsReusedReplacedAndStopped) {
  auto real = real_server();
  if (!real) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
  config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", real->exe);

  const auto port = ls::launch_role(dir.path(), "chat", real->model, std::nullopt, {});
  const pid_t pid = pid_in_file(pid_file());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ls::role_pid("chat"), pid);
  EXPECT_EQ(ls::http_request(port, "GET", "/health", std::nullopt, ls::kHealthTimeout).status, 200);
  // The server writes its log from a thread of its own: the line may come after the first answer.
  EXPECT_TRUE(wait_until(
      [&] {
        return util::read_file(dir.file("llama-server.chat.log")).value_or("").find("listening") != std::string::npos;
      },
      30s))
      << util::read_file(dir.file("llama-server.chat.log")).value_or("");

  // No CUDA library beside this build: CPU only, with the CPU share of threads.
  const auto args = cmdline(pid);
  EXPECT_TRUE(has_pair(args, "-ngl", "0")) << join(args);
  EXPECT_TRUE(has_pair(args, "-c", "8192"));
  // Expected through server_threads because the share depends on the machine's processor count.
  EXPECT_TRUE(has_pair(args, "-t", std::to_string(ls::server_threads("chat", {"-ngl", "0"}, util::cpu_count()))));
  for (const auto& row : ls::status_json(dir.path())) {
    EXPECT_EQ(row["offload"], "cpu") << row.dump();
    EXPECT_EQ(row["gpuBuild"], false);
  }

  // Same role and model: the same child.
  EXPECT_EQ(ls::launch_role(dir.path(), "chat", real->model, std::nullopt, {}), port);
  EXPECT_EQ(pid_in_file(pid_file()), pid);

  // Another model: the old child is killed and a new one listens elsewhere.
  const std::string other = dir.file("other.gguf");
  // The same bytes under another name: a role's model is told apart by its path, not by its
  // content.
  fs::copy_file(real->model, other);
  const auto port2 = ls::launch_role(dir.path(), "chat", other, std::nullopt, {});
  EXPECT_NE(port2, port);
  // The old child is already gone when the launch returns, so no wait is needed here.
  EXPECT_TRUE(process_gone(pid));
  const pid_t pid2 = pid_in_file(pid_file());
  EXPECT_NE(pid2, pid);
  EXPECT_EQ(ls::role_pid("chat"), pid2);

  ls::stop_all(dir.path());
  EXPECT_TRUE(process_gone(pid2));
  EXPECT_FALSE(fs::exists(pid_file()));
  EXPECT_EQ(ls::role_pid("chat"), std::nullopt);
}

// Run as a separate process by the next test: holds a chat child until its
// standard input ends, then stops it the way the engine's exit guard does.
TEST(LlamaServerHolder, HoldsAChatChild) {
  const char* data_dir = std::getenv(kHoldDirVar);
  // A normal run of the whole test program lacks the variable and passes over this test.
  if (data_dir == nullptr) GTEST_SKIP() << "only run as a helper process";
  auto real = real_server();
  ASSERT_TRUE(real);
  // Overrides made in the parent process do not reach this one, so they are set again.
  config::set_setting_override("ORVIX_TIER", "standard");
  config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", real->exe);
  ls::launch_role(data_dir, "chat", real->model, std::nullopt, {});
  // endl flushes: standard output is a pipe here, and a buffered line would leave the parent
  // waiting while this process waits for its input to end.
  std::cout << "PID " << *ls::role_pid("chat") << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  ls::stop_all(data_dir);
}

process::Child start_holder(const std::string& data_dir) {
  // The running test program itself, narrowed by the filter to the one helper test.
  process::Command command("/proc/self/exe");
  command.args = {"--gtest_filter=LlamaServerHolder.HoldsAChatChild"};
  command.set_env(kHoldDirVar, data_dir);
  // Closing this pipe is the signal for an orderly end.
  command.stdin_mode = process::Stream::pipe;
  command.stdout_mode = process::Stream::pipe;
  command.stderr_mode = process::Stream::null;
  return process::Child::spawn(command);
}

pid_t held_pid(process::Child& holder) {
  std::string pending;
  for (;;) {
    auto line = testing::read_line(holder.stdout_fd(), pending, 180s);
    if (!line) return -1;
    // The test framework prints its own lines first, so lines without the prefix are passed over.
    if (line->starts_with("PID ")) return static_cast<pid_t>(std::stol(line->substr(4)));
  }
}

TEST_F(LlamaServer, NoRealChildOutlivesItsEngine) {
  if (!real_server()) GTEST_SKIP() << "llama-server or the tiny model is not fetched";
  {
    // An orderly end stops the child and removes its pid file.
    auto holder = start_holder(dir.path());
    const pid_t pid = held_pid(holder);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(process_gone(pid));
    holder.close_stdin();
    holder.wait();
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(fs::exists(pid_file()));
  }
  {
    // Killed outright, the engine leaves the child to its reaper.
    auto holder = start_holder(dir.path());
    const pid_t pid = held_pid(holder);
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be caught, so the holder never gets to stop_all.
    holder.kill(SIGKILL);
    holder.wait();
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 30s));
    // The reaper looks every 2 s; a loaded machine gets some slack.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 15s);
    // The pid file stays for the next engine, which finds nothing to kill.
    EXPECT_TRUE(fs::exists(pid_file()));
  }
}

// ---- The stand-in ------------------------------------------------------------------

const std::string kOomLine =
    "ggml_backend_cuda_buffer_type_alloc_buffer: allocating 5000.00 MiB on device 0: cudaMalloc failed: out of memory";
// The expected reason is the middle line without its time and level prefix: neither the first line
// nor the more general last one is picked.
const std::string kOomLog = "load_tensors: loading model tensors\n0.01.234.567 E " + kOomLine +
                            "\nmain: exiting due to model loading error\n";

// Without a condition every start fails; with one, a start fails when its arguments contain one of
// the texts.
json failing_start(std::optional<std::vector<std::string>> when) {
  json exit = {{"stderr", kOomLog}, {"exit_code", 1}};
  if (when) exit["when_args"] = *when;
  return {{"startup_exit", exit}};
}

TEST_F(LlamaServer, GpuFailuresStepTheRoleDownAndRetry) {
  struct Case {
    std::string name;
    std::vector<std::string> failing;  // argument texts that make a start fail
    std::vector<std::string> levels;   // the events' offload texts
    std::string status_offload;
    std::vector<std::vector<std::string>> gpu_args;  // per start
    bool started;
  };
  // "-ngl 99" stops the first start alone; adding "-fit on" stops the second as well; the bare
  // "-ngl" also matches the CPU start's "-ngl 0", so nothing is left to try.
  const std::vector<Case> cases = {
      {"fails on the GPU only", {"-ngl 99"}, {"gpu-partial"}, "gpu-partial", {{"-ngl", "99"}, {"-fit", "on"}}, true},
      {"fails twice",
       {"-ngl 99", "-fit on"},
       {"gpu-partial", "cpu"},
       "cpu",
       {{"-ngl", "99"}, {"-fit", "on"}, {"--device", "none"}},
       true},
      {"fails everywhere",
       {"-ngl", "-fit"},
       {"gpu-partial", "cpu"},
       "cpu",
       {{"-ngl", "99"}, {"-fit", "on"}, {"--device", "none"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh role: a child still running would be reused, a level moved down would
    // stay down, and old log lines would be counted as starts. The child goes first, before its
    // log is removed.
    ls::stop_all(dir.path());
    ls::reset_offload_for_tests();
    fs::remove(argv_log());
    install_stand_in(true, failing_start(c.failing));
    testing::EventRecorder events("gpuFallback");
    // Each step down, the status row and the final error carry this same reason, made of the
    // picked log line and the exit status.
    const std::string reason = kOomLine + " (exit status: 1)";
    if (c.started) {
      const auto port = ls::launch_role(dir.path(), "chat", model(), std::nullopt, {});
      EXPECT_EQ(ls::http_request(port, "GET", "/health", std::nullopt, ls::kHealthTimeout).status, 200);
    } else {
      try {
        ls::launch_role(dir.path(), "chat", model(), std::nullopt, {});
        ADD_FAILURE() << "started";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "llama-server (chat) failed to start: " + reason);
      }
      EXPECT_FALSE(fs::exists(pid_file()));
    }
    auto payloads = events.payloads();
    ASSERT_EQ(payloads.size(), c.levels.size());
    for (std::size_t i = 0; i < payloads.size(); ++i)
      EXPECT_EQ(payloads[i], (json{{"offload", c.levels[i]}, {"reason", reason}, {"role", "chat"}}));
    auto rows = ls::status_json(dir.path());
    EXPECT_EQ(rows[0], (json{{"role", "chat"},
                             {"offload", c.status_offload},
                             {"gpuBuild", true},
                             {"degraded", true},
                             {"reason", reason}}));
    auto argvs = starts();
    ASSERT_EQ(argvs.size(), c.gpu_args.size());
    for (std::size_t i = 0; i < argvs.size(); ++i)
      EXPECT_TRUE(has_pair(argvs[i], c.gpu_args[i][0], c.gpu_args[i][1])) << join(argvs[i]);
    // A third start is the CPU level, the one that passes a zero layer count; the two-start case
    // ends with "-fit on".
    EXPECT_TRUE(has_pair(argvs.back(), "-ngl", "0") == (c.gpu_args.size() == 3));
  }
}

TEST_F(LlamaServer, ExplicitLayerCountFailsAtOnce) {
  // Every start fails, so a retry at a lower level would show up in the log and in the events.
  install_stand_in(true, failing_start(std::nullopt));
  config::set_setting_override("ORVIX_LLAMA_NGL", "20");
  testing::EventRecorder events("gpuFallback");
  try {
    ls::launch_role(dir.path(), "chat", model(), std::nullopt, {});
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "llama-server (chat) failed to start: " + kOomLine + " (exit status: 1)");
  }
  auto argvs = starts();
  ASSERT_EQ(argvs.size(), 1u);
  EXPECT_TRUE(has_pair(argvs[0], "-ngl", "20"));
  EXPECT_TRUE(events.payloads().empty());
}

TEST_F(LlamaServer, ChildThatExitedWhileServingIsReplaced) {
  // The launch's own health request is the one that uses up the limit, so the child exits with no
  // further request from the test.
  install_stand_in(true, {{"exit_after_requests", 1}});
  testing::EventRecorder events("gpuFallback");
  ls::launch_role(dir.path(), "chat", model(), std::nullopt, {});
  const pid_t pid = pid_in_file(pid_file());
  // The child may linger as a zombie until the engine collects it, which counts as gone. The
  // second launch must find it dead, or it would simply reuse it.
  ASSERT_TRUE(wait_until([&] { return process_gone(pid); }, 60s));
  ls::launch_role(dir.path(), "chat", model(), std::nullopt, {});
  EXPECT_NE(pid_in_file(pid_file()), pid);
  auto payloads = events.payloads();
  ASSERT_EQ(payloads.size(), 1u);
  // An exit while serving on the GPU is taken as a GPU failure, so the new child starts one level
  // lower.
  EXPECT_EQ(payloads[0]["offload"], "gpu-partial");
  EXPECT_TRUE(payloads[0]["reason"].get<std::string>().starts_with("exited while serving: ")) << payloads[0];
  EXPECT_NE(payloads[0]["reason"].get<std::string>().find("exit status: 3"), std::string::npos);
  auto argvs = starts();
  ASSERT_EQ(argvs.size(), 2u);
  EXPECT_TRUE(has_pair(argvs[1], "-fit", "on"));
}

TEST_F(LlamaServer, NeverHealthyIsStoppedAtTheDeadline) {
  install_stand_in(false, {{"routes", {{"/health", {{{"status", 503}}}}}}});
  ls::set_health_wait_for_tests(1s);
  testing::EventRecorder events("gpuFallback");
  try {
    ls::launch_role(dir.path(), "chat", model(), std::nullopt, {});
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "llama-server (chat) failed to start: did not become healthy within 1 s");
  }
  EXPECT_FALSE(fs::exists(pid_file()));
  // No GPU back end: no step down and no retry. (A loaded machine may not
  // even have let the stand-in log its start within the second.)
  EXPECT_TRUE(events.payloads().empty());
  EXPECT_LE(starts().size(), 1u);
}

// Another process holding the port the engine chose for its child, in the
// moment before the child binds it: the child fails to bind, and the engine
// neither takes the other server for its own nor blames the GPU; it starts the
// child again, at the same level, on another port.
TEST_F(LlamaServer, APortTakenByAnotherProcessIsLeftForAnother) {
  struct Case {
    std::string name;
    bool foreign_server;  // a stand-in of another engine answering "/health"; else a bare listening socket
  };
  for (const Case& c : {Case{"another server answers on it", true}, Case{"a socket listens without answering", false}}) {
    SCOPED_TRACE(c.name);
    ls::stop_all(dir.path());
    ls::reset_offload_for_tests();
    fs::remove(argv_log());
    const std::string exe = install_stand_in(true, json::object());
    util::UniqueFd listener;
    std::optional<process::Child> foreign;
    std::uint16_t taken = 0;
    if (c.foreign_server) {
      taken = free_port();
      testing::write_text(dir.file("foreign-script.json"), "{}");
      process::Command command(exe);
      command.args = {"--host", "127.0.0.1", "--port", std::to_string(taken)};
      command.set_env("FAKE_LLAMA_SCRIPT", dir.file("foreign-script.json"));
      command.set_env("FAKE_LLAMA_LOG", dir.file("foreign-requests.jsonl"));
      foreign = process::Child::spawn(command);
      // It must be answering before the launch, or the child could bind the port first.
      ASSERT_TRUE(wait_until(
          [&] {
            try {
              return ls::http_request(taken, "GET", "/health", std::nullopt, ls::kHealthTimeout).status == 200;
            } catch (const std::exception&) {
              return false;
            }
          },
          60s));
    } else {
      // Connections to it are accepted by the system but get no answer, unlike with the other
      // server.
      listener = loopback_socket(true);
      taken = port_of(listener);
    }
    int choices = 0;
    // The first choice is the occupied port and later ones are free, which forces one clash and
    // lets the second start succeed.
    ls::set_port_choice_for_tests([&] { return ++choices == 1 ? taken : free_port(); });
    testing::EventRecorder events("gpuFallback");

    const auto port = ls::launch_role(dir.path(), "chat", model(), std::nullopt, {});
    EXPECT_NE(port, taken);
    EXPECT_TRUE(events.payloads().empty());
    auto argvs = starts();
    ASSERT_EQ(argvs.size(), 2u);
    EXPECT_TRUE(has_pair(argvs[0], "--port", std::to_string(taken))) << join(argvs[0]);
    EXPECT_TRUE(has_pair(argvs[1], "--port", std::to_string(port))) << join(argvs[1]);
    // A port clash costs no GPU level.
    for (const auto& argv : argvs) EXPECT_TRUE(has_pair(argv, "-ngl", "99")) << join(argv);
    // Requests on the port answered reach the engine's own child.
    EXPECT_EQ(ls::http_request(port, "GET", "/v1/models", std::nullopt, ls::kHealthTimeout).status, 200);
    // The path serves as a marker: it must be in this engine's log and absent from the foreign
    // one.
    EXPECT_NE(util::read_file(argv_log()).value_or("").find("\"/v1/models\""), std::string::npos);
    if (foreign) {
      EXPECT_EQ(util::read_file(dir.file("foreign-requests.jsonl")).value_or("").find("\"/v1/models\""),
                std::string::npos);
      foreign->kill();
      foreign->wait();
    }
  }
}

TEST_F(LlamaServer, CommandLineAndEnvironment) {
  install_stand_in(false, json::object());
  struct Case {
    std::string name, role;
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, std::string>> pairs;  // expected adjacent arguments
    std::vector<std::string> absent;
    std::string cache_ram;
  };
  // Values that cannot be read, "big" and "lots" here, fall back to 8192 and 1024, while " -5 " is
  // trimmed and its sign kept. An extra "-c" takes the place of the default instead of following
  // it. The role name has a hyphen, which a shell does not allow in a variable name, so the
  // underscore form is accepted as well.
  const std::vector<Case> cases = {
      {"unusable context setting", "chat", {{"ORVIX_LLAMA_CTX", "big"}}, {}, {{"-c", "8192"}}, {}, "1024"},
      {"context setting", "chat", {{"ORVIX_LLAMA_CTX", "16384"}, {"ORVIX_LLAMA_CACHE_RAM", " -5 "}}, {},
       {{"-c", "16384"}, {"--host", "127.0.0.1"}}, {}, "-5"},
      {"extra -c wins", "rerank", {{"ORVIX_LLAMA_CACHE_RAM", "lots"}}, {"-c", "4096", "-np", "2"},
       {{"-c", "4096"}, {"-np", "2"}}, {"8192"}, "1024"},
      {"thread setting", "chat", {{"ORVIX_LLAMA_THREADS_CHAT", "3"}}, {}, {{"-t", "3"}}, {}, "1024"},
      {"embed-pic threads, shell-friendly name", "embed-pic", {{"ORVIX_LLAMA_THREADS_EMBED_PIC", "5"}}, {},
       {{"-t", "5"}, {"-ngl", "0"}}, {}, "1024"},
      {"embed-pic threads, hyphen name", "embed-pic", {{"ORVIX_LLAMA_THREADS_EMBED-PIC", "6"}}, {}, {{"-t", "6"}}, {},
       "1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.settings) config::set_setting_override(name, value);
    // The log grows across the rows, so starts are counted from here.
    const auto before = starts().size();
    ls::launch_role(dir.path(), c.role, model(), std::nullopt, c.extra);
    const pid_t pid = *ls::role_pid(c.role);
    auto argvs = starts();
    ASSERT_EQ(argvs.size(), before + 1);
    const auto& args = argvs.back();
    // The path is passed with its links resolved, so the expected one is made canonical too.
    EXPECT_TRUE(has_pair(args, "-m", fs::canonical(model()).string()));
    for (const auto& [a, b] : c.pairs) EXPECT_TRUE(has_pair(args, a, b)) << a << " " << b << ": " << join(args);
    for (const auto& word : c.absent) EXPECT_EQ(std::find(args.begin(), args.end(), word), args.end()) << word;
    EXPECT_EQ(std::count(args.begin(), args.end(), "-c"), 1);
    // The cache size goes through the environment rather than the arguments. It is read while the
    // child still runs, since its /proc entry goes with it.
    auto env = nul_separated("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_NE(std::find(env.begin(), env.end(), "LLAMA_ARG_CACHE_RAM=" + c.cache_ram), env.end());
    // Stopping the child also makes room for the next row: an unchanged role and model would be
    // reused with the old settings.
    ls::evict_role(c.role);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(fs::exists(pid_file(c.role)));
    for (const auto& [name, value] : c.settings) config::unset_setting_override(name);
  }
}

TEST_F(LlamaServer, LeftOverPidFiles) {
  const std::string exe = install_stand_in(false, json::object());
  {
    // Not a llama-server: the file goes, the process lives.
    process::Command sleep_cmd("sleep");
    sleep_cmd.args = {"600"};
    auto sleeper = process::Child::spawn(sleep_cmd);
    // A pid can be given to an unrelated process after its owner ends, so the file alone is no
    // ground for killing.
    testing::write_text(pid_file(), std::to_string(sleeper.pid()));
    ls::launch_role(dir.path(), "chat", model(), std::nullopt, {});
    EXPECT_FALSE(sleeper.try_wait());
    EXPECT_EQ(pid_in_file(pid_file()), *ls::role_pid("chat"));
    // Otherwise the next launch would reuse this child and have no need to look at the pid file.
    ls::stop_all(dir.path());
  }
  {
    // A running llama-server of an earlier engine is killed.
    process::Command old_cmd(exe);
    old_cmd.args = {"--port", "0"};
    old_cmd.stdout_mode = old_cmd.stderr_mode = process::Stream::null;
    auto old = process::Child::spawn(old_cmd);
    testing::write_text(pid_file(), std::to_string(old.pid()));
    ls::launch_role(dir.path(), "chat", model(), std::nullopt, {});
    // Blocks until the old server ends, then gives the raw wait status: ended by SIGTERM, not by
    // an exit of its own.
    int status = old.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(pid_in_file(pid_file()), *ls::role_pid("chat"));
  }
  // A pid file that holds no number is removed too.
  ls::stop_all(dir.path());
  testing::write_text(pid_file("rerank"), "not a pid");
  ls::launch_role(dir.path(), "rerank", model(), std::nullopt, {});
  // pid_in_file would throw on the old text, so a match means that the file was written anew.
  EXPECT_EQ(pid_in_file(pid_file("rerank")), *ls::role_pid("rerank"));
}

TEST_F(LlamaServer, ChatEntryPoints) {
  install_stand_in(false, json::object());
  try {
    ls::chat_port(dir.path());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no LLM gguf in models/llm");
  }
  // The same lack of a model is an error for chat_port but an empty result here.
  EXPECT_EQ(ls::ensure_chat_server(dir.path()), std::nullopt);
  fs::create_directories(dir.file("models/llm"));
  // 3 * 1048576 bytes count as 3 MB, and the budget adds 900 to it: 903 MB below.
  testing::write_text(dir.file("models/llm/qwen3.5-2b-q4_k_m.gguf"), std::string(3 * 1048576, 'g'));
  {
    auto guard = ls::ensure_chat_server(dir.path());
    ASSERT_TRUE(guard);
    EXPECT_EQ(guard->key(), "llama-chat");
    auto status = model_budget::status_json();
    ASSERT_EQ(status["residents"].size(), 1u);
    EXPECT_EQ(status["residents"][0]["mb"], 3 + 900);  // CPU build: RAM account
    EXPECT_EQ(status["residents"][0]["vram"], false);
    const auto port = ls::chat_port(dir.path());
    EXPECT_EQ(ls::http_request(port, "GET", "/health", std::nullopt, ls::kHealthTimeout).status, 200);
  }
  // The budget's eviction of the chat model stops its child.
  const pid_t pid = *ls::role_pid("chat");
  ls::evict_chat();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(ls::role_pid("chat"), std::nullopt);
  ls::evict_chat();  // nothing left: nothing happens

  // Without any executable.
  config::set_setting_override("ORVIX_LLAMA_SERVER_BIN", dir.file("none"));
  config::set_setting_override("ORVIX_LLAMA_BIN", dir.file("none"));
  // All three places are emptied: the two settings and the search path. The model is still there,
  // so the error is about the executable.
  testing::EnvGuard path("PATH", "/nonexistent");
  try {
    ls::chat_port(dir.path());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "llama-server not found");
  }
}

}  // namespace llama_server_test
}  // namespace orvix
