// One `serve` engine as a parent process holds it: the ready line on
// standard output, the log lines on standard error, and its exit status.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support.hpp"

namespace orvix::testing {

class ServeProcess {
 public:
  // `serve --data-dir data_dir` with `extra` arguments, started from `binary`
  // (the engine binary of this build when empty).
  ServeProcess(const std::string& data_dir, const std::vector<std::string>& extra,
              const std::vector<std::pair<std::string, std::string>>& env = {}, const std::string& binary = "")
      : child_(spawn(data_dir, extra, env, binary)) {}

  // The ready line, parsed; none when the engine ends or stays silent for 30 s.
  std::optional<nlohmann::json> ready() {
    auto line = read_line(child_.stdout_fd(), out_, std::chrono::seconds(30));
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line);
  }
  // Everything read from standard error so far, after reading for up to `limit`.
  const std::string& stderr_text(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    while (auto line = read_line(child_.stderr_fd(), err_pending_, limit)) err_ += *line + "\n";
    return err_;
  }
  // The exit status (or minus the signal), -1000 when still running after `limit`.
  int wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (!child_.try_wait(&status)) {
      stderr_text();
      if (std::chrono::steady_clock::now() > deadline) return -1000;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stderr_text(std::chrono::milliseconds(100));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  // SIGTERM, then the exit status.
  int stop() {
    ::kill(child_.pid(), SIGTERM);
    return wait_exit(std::chrono::seconds(20));
  }
  pid_t pid() const { return child_.pid(); }

 private:
  static process::Child spawn(const std::string& data_dir, const std::vector<std::string>& extra,
                              const std::vector<std::pair<std::string, std::string>>& env,
                              const std::string& binary) {
    std::vector<std::string> args = {"serve", "--data-dir", data_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    process::Command command = engine_command(args);
    if (!binary.empty()) command.program = binary;
    command.stdin_mode = process::Stream::null;
    command.stderr_mode = process::Stream::pipe;
    for (const auto& [name, value] : env) command.set_env(name, value);
    return process::Child::spawn(command);
  }

  process::Child child_;
  std::string out_;
  std::string err_pending_;
  std::string err_;
};

}  // namespace orvix::testing
