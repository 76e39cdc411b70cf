// Stdio mode: one JSON-RPC request a line on standard input, one reply a line
// on standard output, events on standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "boot.hpp"
#include "rpc/reply.hpp"

namespace orvix::stdio {

// Runs until the end of standard input, then waits for the requests still
// running and stops the model servers. Throws the error that ended it.
void run_stdio(const BootState& state);
// The same loop over another input descriptor (replies still go where
// `write_reply_line` writes).
void run_stdio_on(const BootState& state, int in_fd);

// Body of a heavy request's thread: its own library connection, the request,
// the reply line. Never throws.
void run_stdio_request_thread(const std::string& data_dir, const std::string& db_path, const std::string& line);

// The main loop's reply lines, held while further request lines are
// already read: the replies to lines that came in together go out in one
// write, so a client that sends many lines at once is woken once for them
// rather than once a line. A reply is held no longer than a couple of
// milliseconds, and never while the loop waits for input: when a call of a
// later line runs longer than that (an import, say), a thread of its own
// writes the replies held so far without waiting for the call to end. The
// lines go where `write_reply_line` writes.
class HeldReplies {
 public:
  HeldReplies();
  ~HeldReplies();
  HeldReplies(const HeldReplies&) = delete;
  HeldReplies& operator=(const HeldReplies&) = delete;

  void add(const rpc::JsonRpcReply& reply);
  // A reply line already written out (without its "\n").
  void add_line(std::string_view line);
  // Whether the held lines go out now, with no further line ready to run.
  bool due(bool more_ready);
  // Throws the write error.
  void flush();

 private:
  static constexpr std::size_t kMaxBytes = 64 * 1024;
  static constexpr auto kMaxHold = std::chrono::milliseconds(2);

  void added_line(bool first);
  void write_held();
  // Writes the lines held longer than kMaxHold while the loop is still busy
  // with a call. A write error leaves them for the loop, which reports it.
  void watch();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string text_;
  std::chrono::steady_clock::time_point since_;
  std::uint64_t added_ = 0;  // lines held so far, for the watcher to see that lines still come
  bool closing_ = false;
  bool watcher_idle_ = false;
  std::thread watcher_;
};

// The writer of whole reply lines: the line and its "\n" under one lock,
// then a flush. Throws the write error.
void write_reply_line(const rpc::JsonRpcReply& reply);
// Where reply lines go (standard output unless a test points it elsewhere).
void set_reply_fd(int fd);

}  // namespace orvix::stdio
