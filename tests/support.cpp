#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvix::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvix-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

EnvGuard::~EnvGuard() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

CaptureStderr::CaptureStderr() {
  std::fflush(stderr);
  saved_ = ::dup(2);
  int fd = ::open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
}

CaptureStderr::~CaptureStderr() {
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
}

std::string CaptureStderr::text() const {
  std::fflush(stderr);
  return read_text(dir_.file("stderr"));
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string engine_bin() { return ORVIX_ENGINE_BIN; }

process::Command engine_command(const std::vector<std::string>& args) {
  process::Command command(engine_bin());
  command.args = args;
  command.stdin_mode = process::Stream::pipe;
  return command;
}

process::Output run_engine(const std::vector<std::string>& args, const std::string& input,
                           const std::vector<std::pair<std::string, std::string>>& env) {
  auto command = engine_command(args);
  for (const auto& [name, value] : env) command.set_env(name, value);
  return process::run(command, input, std::chrono::seconds(60));
}

std::string runtime_path(const std::string& name) {
  process::Command script("bash");
  script.arg(std::string(ORVIX_SOURCE_DIR) + "/scripts/fetch-runtimes.sh").arg("--print").arg(name);
  auto out = process::run(script, {}, std::chrono::seconds(60));
  if (!out.success()) throw std::runtime_error(out.err.empty() ? "fetch-runtimes.sh --print " + name + " failed" : out.err);
  while (!out.out.empty() && (out.out.back() == '\n' || out.out.back() == '\r')) out.out.pop_back();
  return out.out;
}

std::optional<std::string> read_line(int fd, std::string& pending, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace orvix::testing
