// The real engine as a client holds it, for tests that watch it work: its
// standard error read on a thread of its own (so the engine never blocks on a
// full pipe) into lines that can be waited on, a stdio engine taking one
// request at a time, and a `serve` engine with a desktop client on its socket.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace orvix::testing {

// The lines one descriptor gives, gathered as they come.
class LineCollector {
 public:
  explicit LineCollector(int fd) : thread_([this, fd] { read_all(fd); }) {}
  ~LineCollector() {
    stop_.store(true);
    thread_.join();
  }
  LineCollector(const LineCollector&) = delete;
  LineCollector& operator=(const LineCollector&) = delete;

  // Waits until a line from index `from` on holds `text`; that line's index,
  // none after `limit` or when the descriptor ends first.
  std::optional<std::size_t> wait_for(const std::string& text, std::chrono::milliseconds limit = kEngineLimit,
                                      std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<std::size_t> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) {
          found = i;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  // Waits until the descriptor has ended (the engine closed it by exiting).
  bool wait_end(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }

  bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string text() {
    std::string all;
    for (const auto& line : lines()) all += line + "\n";
    return all;
  }
  std::size_t count(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  void read_all(int fd) {
    std::string pending;
    char buf[65536];
    while (!stop_.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_.push_back(pending);
    ended_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The payload of a stdio event line ("ORVIX_NOTIFY " and {"event", "payload"})
// when it is the named event.
inline std::optional<nlohmann::json> event_payload(const std::string& line, const std::string& name) {
  constexpr std::string_view prefix = "ORVIX_NOTIFY ";
  if (!line.starts_with(prefix)) return std::nullopt;
  auto event = nlohmann::json::parse(line.substr(prefix.size()), nullptr, false);
  if (event.is_discarded() || event.value("event", "") != name) return std::nullopt;
  return event["payload"];
}

// The exit status of a child that has exited, -signal when a signal ended it,
// -1000 when it still runs after `limit`.
inline int wait_exit(process::Child& child, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (!child.try_wait(&status)) {
    if (std::chrono::steady_clock::now() > deadline) return -1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The engine in stdio mode; its standard error holds both its log and its
// events, in the order they were written.
class StdioEngine {
 public:
  StdioEngine(const std::string& data_dir, const EnvList& env, std::vector<std::string> wrapper = {})
      : child_(spawn(data_dir, env, std::move(wrapper))), err_(child_.stderr_fd()) {}
  StdioEngine(const StdioEngine&) = delete;
  StdioEngine& operator=(const StdioEngine&) = delete;

  // The result of one request, or {"error": its message}.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    auto reply = nlohmann::json::parse(reply_line(method, params));
    if (reply.contains("error")) return nlohmann::json{{"error", reply["error"]["message"]}};
    return reply["result"];
  }

  // The whole reply line of one request, as the engine wrote it.
  std::string reply_line(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", ++last_id_}, {"method", method}, {"params", params}};
    child_.write_stdin(request.dump() + "\n");
    auto line = read_line(child_.stdout_fd(), pending_, kEngineLimit);
    if (!line) throw std::runtime_error("no reply to " + method + "; log:\n" + err_.text());
    return *line;
  }

  // The reply line to a line written as it is, which need not be a request.
  std::string reply_to_line(const std::string& line) {
    child_.write_stdin(line + "\n");
    auto reply = read_line(child_.stdout_fd(), pending_, kEngineLimit);
    if (!reply) throw std::runtime_error("no reply to the line " + line + "; log:\n" + err_.text());
    return *reply;
  }

  LineCollector& log() { return err_; }
  pid_t pid() const { return child_.pid(); }

  // The payloads of the named event so far, in order.
  std::vector<nlohmann::json> events(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& line : err_.lines()) {
      if (auto payload = event_payload(line, name)) out.push_back(*payload);
    }
    return out;
  }

  // Closes standard input: the engine's cue to end.
  void close_input() { child_.close_stdin(); }
  // Waits for the exit (see `wait_exit`).
  int wait(std::chrono::milliseconds limit = kEngineLimit) {
    int status = wait_exit(child_, limit);
    err_.wait_end(std::chrono::seconds(10));
    return status;
  }
  // Both: ends the engine the way a client does.
  int finish(std::chrono::milliseconds limit = kEngineLimit) {
    close_input();
    return wait(limit);
  }

 private:
  static process::Child spawn(const std::string& data_dir, const EnvList& env, std::vector<std::string> wrapper) {
    process::Command command(engine_bin());
    if (!wrapper.empty()) {
      command = process::Command(wrapper.front());
      command.args.assign(wrapper.begin() + 1, wrapper.end());
      command.args.push_back(engine_bin());
    }
    command.stdin_mode = process::Stream::pipe;
    command.stdout_mode = process::Stream::pipe;
    command.stderr_mode = process::Stream::pipe;
    command.set_env("ORVIX_DATA_DIR", data_dir);
    for (const auto& [name, value] : env) command.set_env(name, value);
    return process::Child::spawn(command);
  }

  process::Child child_;
  LineCollector err_;
  std::string pending_;
  int last_id_ = 0;
};

// The engine in `serve` mode, past its ready line; its standard error is its log.
class ServeEngine {
 public:
  ServeEngine(const std::string& data_dir, const EnvList& env)
      : child_(spawn(data_dir, env)), err_(child_.stderr_fd()) {
    std::string pending;
    auto line = read_line(child_.stdout_fd(), pending, kEngineLimit);
    if (!line) throw std::runtime_error("no ready line; log:\n" + err_.text());
    endpoint_ = nlohmann::json::parse(*line).at("endpoint").get<std::string>();
  }
  ServeEngine(const ServeEngine&) = delete;
  ServeEngine& operator=(const ServeEngine&) = delete;

  LineCollector& log() { return err_; }
  pid_t pid() const { return child_.pid(); }
  const std::string& endpoint() const { return endpoint_; }

  void signal(int number) { ::kill(child_.pid(), number); }
  // Waits for the exit (see `wait_exit`).
  int wait(std::chrono::milliseconds limit = kEngineLimit) {
    int status = wait_exit(child_, limit);
    err_.wait_end(std::chrono::seconds(10));
    return status;
  }
  // Sends SIGTERM and waits for the exit.
  int stop(std::chrono::milliseconds limit = kEngineLimit) {
    signal(SIGTERM);
    return wait(limit);
  }

 private:
  static process::Child spawn(const std::string& data_dir, const EnvList& env) {
    process::Command command(engine_bin());
    command.args = {"serve", "--data-dir", data_dir, "--idle-exit", "0"};
    command.stdin_mode = process::Stream::null;
    command.stdout_mode = process::Stream::pipe;
    command.stderr_mode = process::Stream::pipe;
    for (const auto& [name, value] : env) command.set_env(name, value);
    return process::Child::spawn(command);
  }

  process::Child child_;
  LineCollector err_;
  std::string endpoint_;
};

// The "desktop" client of a `serve` engine on its socket, subscribed to every
// event.
class DesktopClient {
 public:
  DesktopClient(const std::string& data_dir, const std::string& endpoint) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", endpoint.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect " + endpoint);
    }
    auto clients = nlohmann::json::parse(read_text(data_dir + "/clients.json"));
    std::string token;
    for (const auto& client : clients["clients"]) {
      if (client["name"] == "desktop") token = client["token"];
    }
    call("engine.hello", {{"token", token}});
    call("events.subscribe", nlohmann::json::object());
  }
  ~DesktopClient() { ::close(fd_); }
  DesktopClient(const DesktopClient&) = delete;
  DesktopClient& operator=(const DesktopClient&) = delete;

  // The result of one request, or {"error": its message}; events that come
  // first are kept.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    int id = ++last_id_;
    std::string line =
        nlohmann::json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("send " + method);
    }
    auto deadline = std::chrono::steady_clock::now() + kEngineLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = read_message(std::chrono::seconds(1));
      if (!message) continue;
      if (message->contains("id") && (*message)["id"] == id) {
        if (message->contains("error")) return nlohmann::json{{"error", (*message)["error"]["message"]}};
        return (*message)["result"];
      }
      keep_event(*message);
    }
    throw std::runtime_error("no reply to " + method);
  }

  // The reply to a line sent as it is, which names no request: the first
  // message whose id is null; events that come first are kept.
  nlohmann::json reply_to_line(const std::string& line) {
    const std::string text = line + "\n";
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("send the line " + line);
    }
    auto deadline = std::chrono::steady_clock::now() + kEngineLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = read_message(std::chrono::seconds(1));
      if (!message) continue;
      if (message->contains("id") && (*message)["id"].is_null()) return *message;
      keep_event(*message);
    }
    throw std::runtime_error("no reply to the line " + line);
  }

  // Waits for an event of that name whose payload `match` accepts; its index
  // among `events()`.
  std::optional<std::size_t> wait_event(const std::string& name, const std::function<bool(const nlohmann::json&)>& match,
                                        std::chrono::milliseconds limit = kEngineLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t checked = 0;
    for (;;) {
      for (; checked < events_.size(); ++checked) {
        if (events_[checked].first == name && match(events_[checked].second)) return checked;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      if (auto message = read_message(left)) keep_event(*message);
    }
  }

  // Every event received so far as (name, payload), in order.
  const std::vector<std::pair<std::string, nlohmann::json>>& events() const { return events_; }

 private:
  std::optional<nlohmann::json> read_message(std::chrono::milliseconds limit) {
    auto line = read_line(fd_, pending_, limit);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line);
  }
  void keep_event(const nlohmann::json& message) {
    if (message.value("method", "") != "event") return;
    events_.emplace_back(message["params"].value("topic", ""), message["params"]["payload"]);
  }

  int fd_ = -1;
  int last_id_ = 0;
  std::string pending_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Whether an engine's standard error holds a report of the sanitizers of the
// test build.
inline bool has_sanitizer_report(const std::string& log) {
  return log.find("Sanitizer") != std::string::npos || log.find("runtime error:") != std::string::npos;
}

// The names the platform keeps for the threads of process `pid`.
inline std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(entry.path() / "comm");
    if (std::string name; std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// Lets one write that waits at the engine's write gate (ORVIX_WRITE_GATE, a
// FIFO) go on, once `between` has run while it waits there; false when no
// write came to the gate within two minutes.
inline bool through_write_gate(const std::string& gate, const std::function<void()>& between) {
  int fd = -1;
  const bool waiting = eventually(
      [&] {
        fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
      },
      std::chrono::minutes(2));
  if (!waiting) return false;
  between();
  ::close(fd);
  return true;
}

// Polls a job with `status_method` until it no longer runs (two minutes at
// most); its last status.
inline nlohmann::json job_end(StdioEngine& engine, const std::string& status_method, const nlohmann::json& job_id) {
  nlohmann::json status;
  eventually(
      [&] {
        status = engine.call(status_method, {{"jobId", job_id}});
        return status.value("state", "") != "running";
      },
      std::chrono::minutes(2));
  return status;
}

}  // namespace orvix::testing
