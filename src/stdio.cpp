#include "stdio.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "db.hpp"
#include "log.hpp"
#include "providers/llama_server.hpp"
#include "proxy.hpp"
#include "rpc.hpp"
#include "util.hpp"

namespace orvix::stdio {
namespace {

constexpr std::string_view kTarget = "orvix_engine::stdio";
constexpr std::size_t kReadChunk = 64 * 1024;

// One heavy request's thread and whether its body has finished.
struct RequestThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Whichever way the loop ends, the proxy transcodes and the model servers it
// may have started are stopped.
class StopBackgroundWork {
 public:
  explicit StopBackgroundWork(const std::string& data_dir) : data_dir_(data_dir) {}
  ~StopBackgroundWork() {
    try {
      proxy::stop_all();
    } catch (...) {
      log::warn(kTarget, "stopping the proxy transcodes failed: {}", current_error().chained());
    }
    try {
      providers::llama_server::stop_role(data_dir_);
    } catch (...) {
      log::warn(kTarget, "stopping the model servers failed: {}", current_error().chained());
    }
  }
  StopBackgroundWork(const StopBackgroundWork&) = delete;
  StopBackgroundWork& operator=(const StopBackgroundWork&) = delete;

 private:
  const std::string& data_dir_;
};

// Waits for every request thread still running, so that no thread outlives
// the loop and every reply is written before the process ends.
class RequestThreads {
 public:
  RequestThreads() = default;
  ~RequestThreads() { join_all(); }
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  void reap_finished() {
    std::erase_if(threads_, [](RequestThread& t) {
      if (!t.done->load(std::memory_order_acquire)) return false;
      t.thread.join();
      return true;
    });
  }
  void start(const BootState& state, std::string line) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([data_dir = state.data_dir, db_path = state.db_path, line = std::move(line), done] {
      run_stdio_request_thread(data_dir, db_path, line);
      done->store(true, std::memory_order_release);
    });
    threads_.push_back({std::move(thread), std::move(done)});
  }
  void join_all() {
    for (auto& t : threads_) {
      if (t.thread.joinable()) t.thread.join();
    }
    threads_.clear();
  }

 private:
  std::vector<RequestThread> threads_;
};

bool is_blank(std::string_view line) { return util::trim(line).empty(); }

void run_on_main_thread(const BootState& state, std::string_view line) {
  rpc::JsonRpcReply reply;
  {
    auto started = std::chrono::steady_clock::now();
    auto conn = state.write->lock();
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (waited.count() >= 500) log::info(kTarget, "rpc: waited for the db connection waited_ms={}", waited.count());
    reply = rpc::handle_line(conn.conn(), state.data_dir, line);
  }
  rpc::write_reply_line(reply);
}

}  // namespace

std::optional<std::string> LineReader::read_line() {
  for (;;) {
    auto newline = buffer_.find('\n', start_);
    if (newline != std::string::npos || (eof_ && start_ < buffer_.size())) {
      std::size_t end = newline != std::string::npos ? newline : buffer_.size();
      std::string line = buffer_.substr(start_, end - start_);
      start_ = newline != std::string::npos ? newline + 1 : buffer_.size();
      if (newline != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (eof_) return std::nullopt;
    buffer_.erase(0, start_);
    start_ = 0;
    std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    ssize_t n = ::read(fd_, buffer_.data() + old, kReadChunk);
    if (n < 0) {
      int err = errno;
      buffer_.resize(old);
      if (err == EINTR) continue;
      throw os_error("read standard input", err);
    }
    buffer_.resize(old + static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
  }
}

void run_stdio_request_thread(const std::string& data_dir, const std::string& db_path, const std::string& line) {
  try {
    std::optional<db::Connection> conn;
    rpc::JsonRpcReply reply;
    try {
      conn.emplace(db::open(db_path));
    } catch (const Error& error) {
      reply = rpc::error_reply_for(line, "open db: " + error.chained());
    }
    if (conn) reply = rpc::handle_line(*conn, data_dir, line);
    rpc::write_reply_line(reply);
  } catch (...) {
    // A reply that cannot be written has nowhere else to go.
  }
}

void run_stdio_on(const BootState& state, int in_fd) {
  StopBackgroundWork stop_background_work(state.data_dir);
  RequestThreads threads;
  LineReader input(in_fd);
  while (auto line = input.read_line()) {
    if (is_blank(*line)) continue;
    if (!util::is_valid_utf8(*line)) {
      rpc::write_reply_line(
          rpc::error_reply(nullptr, rpc::kParseError, "Parse error: stream did not contain valid UTF-8"));
      continue;
    }
    if (rpc::peek_method(*line)) {
      threads.reap_finished();
      try {
        threads.start(state, *line);
      } catch (const std::system_error& e) {
        rpc::write_reply_line(rpc::error_reply_for(*line, std::string("start request thread: ") + e.what()));
      }
      continue;
    }
    run_on_main_thread(state, *line);
  }
  threads.join_all();
}

void run_stdio(const BootState& state) { run_stdio_on(state, STDIN_FILENO); }

}  // namespace orvix::stdio
