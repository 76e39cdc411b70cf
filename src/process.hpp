// Child processes: an argument vector, never a shell string.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

namespace orvix::process {

// What becomes of one of the child's standard streams.
enum class Stream { null, pipe, inherit };

struct Command {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  // Changes to the inherited environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> cwd;
  Stream stdin_mode = Stream::null;
  // When 0 or above, the child reads this descriptor as its standard input
  // in place of `stdin_mode` (the caller keeps it open until the spawn).
  int stdin_from = -1;
  Stream stdout_mode = Stream::pipe;
  Stream stderr_mode = Stream::pipe;
  // When set, standard error goes to this file (created with mode 0666 less
  // the umask, truncated) in place of `stderr_mode`; discarded when the file
  // cannot be opened.
  std::optional<std::string> stderr_file;
  // When set, standard output is appended to this file (created with mode
  // 0666 less the umask) in place of `stdout_mode`; the spawn fails when the
  // file cannot be opened.
  std::optional<std::string> stdout_append_file;
  // The child leads its own process group, so a kill reaches its children too.
  bool own_process_group = true;
  // The child is sent SIGKILL when the thread that started it ends, so that
  // it does not outlive an engine that was killed. The kernel ties this to
  // the starting thread, not the process: only for children that thread
  // waits for (the handle's destructor does) before it ends.
  bool die_with_parent = false;

  explicit Command(std::string program_) : program(std::move(program_)) {}
  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env[std::move(name)] = std::move(value);
    return *this;
  }
  Command& unset_env(std::string name) {
    env[std::move(name)] = std::nullopt;
    return *this;
  }
};

struct Output {
  int exit_code = -1;    // -1 when the child was ended by a signal
  int term_signal = 0;   // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;
  std::string err;
  bool success() const { return exit_code == 0; }
  // "exit status N" or "killed by signal N" (and "timed out" when the deadline hit).
  std::string status_text() const;
};

// Takes pieces of a child's output as they are read.
using OutputSink = std::function<void(std::string_view piece)>;

// A running child. Its destructor kills it (if still running) and reaps it,
// so no child outlives the handle that started it.
class Child {
 public:
  static Child spawn(const Command& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }

  // Writes all of `data` to the child's standard input; throws when the child
  // has closed it (it exited, for example). SIGPIPE is ignored process-wide.
  void write_stdin(std::string_view data);
  void close_stdin();
  // Closes the read end of standard output, so a child still writing to it
  // gets a broken pipe instead of blocking.
  void close_stdout();

  // Feeds `input` (then closes stdin), drains stdout and stderr until both
  // close, and waits. When `deadline` passes first, the child's process group
  // is killed and the output so far is returned with `timed_out` set.
  // `on_stdout`, when set, is also given each piece of standard output as it
  // is read (on this thread), for a caller that follows the child's progress.
  Output communicate(std::string_view input = {},
                     std::optional<std::chrono::milliseconds> deadline = std::nullopt,
                     const OutputSink& on_stdout = {});

  // Waits for the exit; returns the raw wait status.
  int wait();
  // Waits for the exit but leaves the child to be reaped, so its pid stays
  // valid (for a kill from another thread) until `wait` or `try_wait`.
  void wait_exited();
  // Non-blocking: true when the child has exited (and has been reaped).
  bool try_wait(int* status = nullptr);
  void kill(int signal = 9);

 private:
  Child() = default;
  void close_fds();
  void release();
  pid_t pid_ = -1;
  bool process_group_ = false;
  bool reaped_ = false;
  int wait_status_ = 0;
  util::UniqueFd in_, out_, err_;
};

// "exit status N" or "killed by signal N" for a raw wait status.
std::string wait_status_text(int status);

// Runs `command` to its end: stdin gets `input` when piped, stdout and stderr
// are collected. Throws only when the program cannot be started.
Output run(const Command& command, std::string_view input = {},
           std::optional<std::chrono::milliseconds> deadline = std::nullopt, const OutputSink& on_stdout = {});

// Makes writes to closed pipes fail with EPIPE instead of ending the process.
void ignore_sigpipe();

// Lines of an input descriptor, without their line end ("\n", or "\r\n").
class LineReader {
 public:
  // `what` names the input in read errors ("read {what}: ...").
  LineReader(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}
  // The next line; none at the end of input. Throws the read error.
  std::optional<std::string> read_line();
  // Whether `read_line` would return without reading: a whole line (or the
  // last one, at the end of input) is already buffered, or the input ended.
  bool has_line() const;

 private:
  int fd_;
  std::string what_;
  std::string buffer_;
  std::vector<char> chunk_;  // what one read brings
  std::size_t start_ = 0;
  bool eof_ = false;
};

// Finds an executable on PATH (or checks a name holding '/').
std::optional<std::string> which(std::string_view name);

}  // namespace orvix::process
