#include "stdio.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "log.hpp"
#include "process.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/lanes.hpp"
#include "runtime/worker.hpp"
#include "util.hpp"
#include "util/background.hpp"

namespace orvix::stdio {
namespace {

constexpr std::string_view kTarget = "orvix_engine::stdio";

std::atomic<int> reply_fd{STDOUT_FILENO};

std::mutex& stdout_mutex() {
  static std::mutex mutex;
  return mutex;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("write reply", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Threads for heavy requests: as many as the machine has cores (at least
// two, at most eight), started as they are needed; further requests wait in
// line. The end of the loop waits for every request taken, so every reply
// is written before the process ends.
class HeavyPool {
 public:
  explicit HeavyPool(const BootState& state)
      : data_dir_(state.data_dir), db_path_(state.db_path), max_threads_(std::clamp(util::cpu_count(), 2u, 8u)) {}
  ~HeavyPool() { join_all(); }
  HeavyPool(const HeavyPool&) = delete;
  HeavyPool& operator=(const HeavyPool&) = delete;

  // Throws std::system_error when no thread can be started at all.
  void submit(std::string line) {
    std::unique_lock lock(mutex_);
    lines_.push_back(std::move(line));
    if (idle_ < lines_.size() && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          lines_.pop_back();
          throw;
        }
      }
    }
    lock.unlock();
    wake_.notify_one();
  }

  void join_all() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return closing_ || !lines_.empty(); });
      --idle_;
      if (lines_.empty()) return;
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      lock.unlock();
      run_stdio_request_thread(data_dir_, db_path_, line);
      lock.lock();
    }
  }

  std::string data_dir_;
  std::string db_path_;
  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

bool is_blank(std::string_view line) { return util::trim(line).empty(); }

rpc::JsonRpcReply run_on_main_thread(const BootState& state, const rpc::JsonRpcRequest& request) {
  auto started = std::chrono::steady_clock::now();
  auto conn = state.write->lock();
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (waited.count() >= 500) log::info(kTarget, "rpc: waited for the db connection waited_ms={}", waited.count());
  return rpc::handle_line_request(conn.conn(), state.data_dir, request);
}

}  // namespace

HeldReplies::HeldReplies() {
  try {
    watcher_ = std::thread([this] { watch(); });
  } catch (const std::system_error& e) {
    // Held replies then wait for the loop, as they would for a quick call.
    log::warn(kTarget, "start the reply flusher: {}", e.what());
  }
}

HeldReplies::~HeldReplies() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  if (watcher_.joinable()) watcher_.join();
}

void HeldReplies::add(const rpc::JsonRpcReply& reply) {
  std::lock_guard lock(mutex_);
  const bool first = text_.empty();
  if (first) since_ = std::chrono::steady_clock::now();
  rpc::append_reply_line(text_, reply);
  added_line(first);
}

void HeldReplies::add_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  const bool first = text_.empty();
  if (first) since_ = std::chrono::steady_clock::now();
  text_ += line;
  text_ += '\n';
  added_line(first);
}

void HeldReplies::added_line(bool first) {
  ++added_;
  // A watcher that is awake finds these lines by itself: it is woken only
  // from its sleep, after a whole hold passed with no line added.
  if (first && watcher_idle_) wake_.notify_one();
}

bool HeldReplies::due(bool more_ready) {
  std::lock_guard lock(mutex_);
  if (text_.empty()) return false;
  return !more_ready || text_.size() >= kMaxBytes || std::chrono::steady_clock::now() - since_ >= kMaxHold;
}

void HeldReplies::flush() {
  std::lock_guard lock(mutex_);
  write_held();
}

void HeldReplies::write_held() {
  if (text_.empty()) return;
  {
    std::lock_guard lock(stdout_mutex());
    write_all(reply_fd.load(), text_);
  }
  text_.clear();
}

// While lines keep coming the watcher stays awake, looking at least once
// every kMaxHold (and exactly when the lines held now are kMaxHold old), so
// that holding a line costs the loop no wake-up of this thread; it sleeps
// until woken once a whole kMaxHold passed with no line added.
void HeldReplies::watch() {
  std::unique_lock lock(mutex_);
  std::uint64_t seen = added_;
  while (!closing_) {
    if (text_.empty() && added_ == seen) {
      watcher_idle_ = true;
      wake_.wait(lock, [&] { return closing_ || !text_.empty(); });
      watcher_idle_ = false;
      continue;
    }
    seen = added_;
    const auto now = std::chrono::steady_clock::now();
    wake_.wait_until(lock, text_.empty() ? now + kMaxHold : since_ + kMaxHold);
    if (closing_ || text_.empty() || std::chrono::steady_clock::now() < since_ + kMaxHold) continue;
    try {
      write_held();
    } catch (const std::exception&) {
      return;
    }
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
    write_reply_line(reply);
  } catch (...) {
    // A reply that cannot be written has nowhere else to go.
  }
}

void run_stdio_on(const BootState& state, int in_fd) {
  StopChildProcesses stop_children(state.data_dir);
  HeavyPool heavy(state);
  process::LineReader input(in_fd, "standard input");
  HeldReplies held;
  while (auto line = input.read_line()) {
    if (!is_blank(*line)) {
      if (!util::is_valid_utf8(*line)) {
        held.add(rpc::error_reply(nullptr, rpc::kParseError, "Parse error: stream did not contain valid UTF-8"));
      } else if (auto read = rpc::read_line_request(*line); !read.request) {
        held.add(read.fault);
      } else if (rpc::lane(read.request->method, read.request->params) == rpc::Lane::heavy) {
        // The heavy thread reads its line again; every other line is read once.
        try {
          heavy.submit(*line);
        } catch (const std::system_error& e) {
          held.add(rpc::error_reply_for(*line, std::string("start request thread: ") + e.what()));
        }
      } else {
        // A call that would wait for the library (an import's write batch,
        // say) does not hold back the replies already made.
        if (state.write->busy()) held.flush();
        held.add(run_on_main_thread(state, *read.request));
      }
    }
    if (held.due(input.has_line())) held.flush();
  }
  held.flush();
  heavy.join_all();
  // Before the model servers stop, so that no worker or background thread
  // (the embedding upgrade, say) starts one again.
  runtime::worker::stop_workers();
  util::background::stop_all();
}

void run_stdio(const BootState& state) { run_stdio_on(state, STDIN_FILENO); }

void set_reply_fd(int fd) { reply_fd.store(fd); }

void write_reply_line(const rpc::JsonRpcReply& reply) {
  std::string line = rpc::reply_text(reply);
  line += '\n';
  std::lock_guard lock(stdout_mutex());
  write_all(reply_fd.load(), line);
}

}  // namespace orvix::stdio
