/*
 * Starts child processes, moves data through their pipes and collects their exit status. Spawning
 * turns a command into stream steps, signal settings and argument and environment arrays, then
 * uses a spawn call or, for a child tied to its parent, fork and exec. The resulting handle owns
 * the parent's pipe ends and the pid; once the child is reaped, the stored status answers later
 * calls. One poll loop serves all the pipes together, so that neither side stalls on a full one.
 * Separate helpers find programs on PATH and split a descriptor into lines.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

#include "error.hpp"
#include "process_fork.hpp"
#include "util/system_env.hpp"

extern char** environ;

namespace orvix::process {
namespace {

struct Pipe {
  util::UniqueFd read, write;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps these ends out of other children. One that inherited a write end would
    // hold the pipe open, and its reader would never see the end of the data.
    if (pipe2(fds, O_CLOEXEC) != 0) throw os_error("pipe", errno);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

std::vector<std::string> build_environment(const Command& command) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // The first of a repeated name wins, as emplace does not overwrite. The command's own changes
    // come afterwards and do replace or remove.
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : command.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the strings of `items`, which must stay alive and unchanged until the
// child has been started. The closing null marks the end of the array for exec.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The file actions of posix_spawn; the stream steps are also kept, for a
// child that is forked instead.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

  void open_null(int target, int flags) {
    posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
    // There is no descriptor to copy for /dev/null, so -1 takes its place in the recorded step.
    record({target, -1, flags});
  }
  void dup2(int fd, int target) {
    posix_spawn_file_actions_adddup2(&actions_, fd, target);
    record({target, fd, 0});
  }
  std::span<const fork_start::StreamStep> steps() const { return std::span(steps_).first(count_); }

 private:
  void record(const fork_start::StreamStep& step) {
    // Three slots are enough because a spawn plans each of the streams 0, 1 and 2 once, and an
    // inherited stream records no step.
    if (count_ < steps_.size()) steps_[count_++] = step;
  }

  posix_spawn_file_actions_t actions_;
  std::array<fork_start::StreamStep, 3> steps_{};
  std::size_t count_ = 0;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Points `target` (0, 1 or 2) of the child at /dev/null, a pipe end, or leaves it.
void plan_stream(SpawnActions& actions, Stream mode, int target, int pipe_end, bool for_reading) {
  if (mode == Stream::null) {
    actions.open_null(target, for_reading ? O_RDONLY : O_WRONLY);
  } else if (mode == Stream::pipe) {
    // Pipe mode stands for any open descriptor here: files and a descriptor given by the caller
    // come this way too. Inherit adds no action, which leaves the child the parent's stream.
    actions.dup2(pipe_end, target);
  }
}

}  // namespace

std::string Output::status_text() const {
  std::string text = term_signal != 0 ? "killed by signal " + std::to_string(term_signal)
                                      : "exit status " + std::to_string(exit_code);
  if (timed_out) text += " (timed out)";
  return text;
}

Child Child::spawn(const Command& command) {
  static std::once_flag sigpipe_once;
  std::call_once(sigpipe_once, ignore_sigpipe);
  std::optional<Pipe> in, out, err;
  if (command.stdin_mode == Stream::pipe && command.stdin_from < 0) in.emplace();
  util::UniqueFd out_file;
  if (command.stdout_append_file) {
    // Opened in the parent, so a relative path counts from the parent's folder and not from `cwd`,
    // and a failure is thrown before any child exists.
    out_file.reset(::open(command.stdout_append_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!out_file.valid()) throw os_error("open " + *command.stdout_append_file, errno);
  } else if (command.stdout_mode == Stream::pipe) {
    out.emplace();
  }
  util::UniqueFd err_file;
  if (command.stderr_file) {
    err_file.reset(::open(command.stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  } else if (command.stderr_mode == Stream::pipe) {
    err.emplace();
  }

  SpawnActions actions;
  if (command.stdin_from >= 0) {
    plan_stream(actions, Stream::pipe, 0, command.stdin_from, true);
  } else {
    plan_stream(actions, command.stdin_mode, 0, in ? in->read.get() : -1, true);
  }
  if (command.stdout_append_file) {
    plan_stream(actions, Stream::pipe, 1, out_file.get(), false);
  } else {
    plan_stream(actions, command.stdout_mode, 1, out ? out->write.get() : -1, false);
  }
  if (command.stderr_file) {
    plan_stream(actions, err_file.valid() ? Stream::pipe : Stream::null, 2, err_file.get(), false);
  } else {
    plan_stream(actions, command.stderr_mode, 2, err ? err->write.get() : -1, false);
  }
  if (command.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str());

  SpawnAttr attr;
  // Ignored signals and the signal mask survive exec. This process ignores SIGPIPE, so without the
  // reset its children would ignore it too.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered like the child's own pid, which is what lets `kill`
    // address the group as -pid.
    posix_spawnattr_setpgroup(attr.get(), 0);
  }
  posix_spawnattr_setflags(attr.get(), flags);

  std::vector<std::string> argv_items;
  argv_items.push_back(command.program);
  argv_items.insert(argv_items.end(), command.args.begin(), command.args.end());
  auto argv = c_strings(argv_items);
  auto env_items = build_environment(command);
  auto envp = c_strings(env_items);

  pid_t pid = -1;
  bool has_slash = command.program.find('/') != std::string::npos;
  int rc = 0;
  if (command.die_with_parent) {
    // posix_spawn cannot ask for the parent-death signal: fork and exec, with
    // the program looked up beforehand.
    const auto path = has_slash ? std::optional(command.program) : which(command.program);
    if (!path) throw os_error("start " + command.program, ENOENT);
    rc = fork_start::fork_exec(pid, {path->c_str(), argv.data(), envp.data(),
                                     command.cwd ? command.cwd->c_str() : nullptr, command.own_process_group,
                                     actions.steps()});
  } else {
    rc = util::system_env()->spawn(
        pid, {command.program.c_str(), !has_slash, actions.get(), attr.get(), argv.data(), envp.data()});
  }
  // The result is itself the error number, so errno is not consulted.
  if (rc != 0) throw os_error("start " + command.program, rc);

  Child child;
  child.pid_ = pid;
  child.process_group_ = command.own_process_group;
  // Only the parent's ends move into the handle; the child's ends close here on return. Were the
  // write end of the output kept, reading it would never reach the end.
  if (in) child.in_ = std::move(in->write);
  if (out) child.out_ = std::move(out->read);
  if (err) child.err_ = std::move(err->read);
  return child;
}

// The members start from their defaults, so the assignment finds no earlier child to release.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // A child already held is killed and reaped first; overwriting its pid would leave it running
    // with no owner.
    release();
    pid_ = std::exchange(other.pid_, -1);
    process_group_ = other.process_group_;
    reaped_ = other.reaped_;
    wait_status_ = other.wait_status_;
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_fds();
  if (pid_ > 0 && !reaped_) {
    // The kill must come before the wait, which would otherwise last as long as the child chose to
    // run.
    kill(SIGKILL);
    wait();
  }
  pid_ = -1;
}

void Child::close_fds() {
  in_.reset();
  out_.reset();
  err_.reset();
}

void Child::write_stdin(std::string_view data) {
  if (!in_.valid()) throw Error("child's standard input is closed");
  while (!data.empty()) {
    ssize_t n = ::write(in_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("write to child", errno);
    }
    // A pipe may take only part of the data: if 4 of 10 bytes were written, the next round offers
    // the other 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Child::close_stdin() { in_.reset(); }

void Child::close_stdout() { out_.reset(); }

void Child::wait_exited() {
  if (pid_ <= 0 || reaped_) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
}

std::string wait_status_text(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

void Child::kill(int signal) {
  // Once reaped, the pid may belong to another process. A pid of -1 must not get through either,
  // since the system call takes it as every process it may signal.
  if (pid_ <= 0 || reaped_) return;
  if (process_group_) ::kill(-pid_, signal);
  ::kill(pid_, signal);
}

int Child::wait() {
  if (pid_ <= 0) return 0;
  // The kernel hands out an exit status once, so later calls get the stored one.
  if (reaped_) return wait_status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  reaped_ = true;
  wait_status_ = status;
  return status;
}

bool Child::try_wait(int* status) {
  // A handle without a child counts as exited and leaves `status` untouched.
  if (pid_ <= 0) return true;
  if (!reaped_) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    // A result of 0 means that the child is still running.
    if (r == pid_) {
      reaped_ = true;
      wait_status_ = st;
    }
  }
  if (reaped_ && status != nullptr) *status = wait_status_;
  return reaped_;
}

Output Child::communicate(std::string_view input, std::optional<std::chrono::milliseconds> deadline,
                          const OutputSink& on_stdout) {
  auto env = util::system_env();
  Output result;
  // A plain time point and a flag: an optional time point here trips a false
  // "may be used uninitialized" warning in optimised builds.
  const bool timed = deadline.has_value();
  const auto until = timed ? env->steady_now() + *deadline : std::chrono::steady_clock::time_point{};
  if (in_.valid()) {
    // With no input the pipe is closed at once, so the child reads an end of file. Otherwise it is
    // made non-blocking: a large blocking write could stall while the child itself waits for its
    // full output pipe to be read.
    if (input.empty()) close_stdin();
    else fcntl(in_.get(), F_SETFL, fcntl(in_.get(), F_GETFL) | O_NONBLOCK);
  }
  char buffer[65536];
  while (in_.valid() || out_.valid() || err_.valid()) {
    // Built anew each round, because streams drop out as they close.
    std::vector<pollfd> fds;
    if (in_.valid()) fds.push_back({in_.get(), POLLOUT, 0});
    if (out_.valid()) fds.push_back({out_.get(), POLLIN, 0});
    if (err_.valid()) fds.push_back({err_.get(), POLLIN, 0});
    int timeout = -1;
    if (timed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - env->steady_now()).count();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      // The cap of one hour keeps the value within an int. It does not shorten the deadline: with
      // 90 minutes left, poll waits at most 60, then the time left is worked out again.
      timeout = static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("poll child pipes", errno);
    }
    for (auto& p : fds) {
      // After a poll timeout no entry has events, so the loop goes round and checks the deadline
      // again.
      if (p.revents == 0) continue;
      if (p.fd == in_.get()) {
        ssize_t w = ::write(in_.get(), input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
        if (w < 0 && errno != EAGAIN && errno != EINTR) input = {};  // child closed its stdin
        if (input.empty()) close_stdin();
        continue;
      }
      ssize_t r = ::read(p.fd, buffer, sizeof buffer);
      if (r > 0) {
        (p.fd == out_.get() ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
        if (on_stdout && p.fd == out_.get()) on_stdout(std::string_view(buffer, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The end of the data or a lasting read error closes just this stream; the other one is
        // still drained.
        if (p.fd == out_.get()) out_.reset();
        else err_.reset();
      }
    }
  }
  if (result.timed_out) {
    // Killed before the wait below, which has no time limit of its own.
    kill(SIGKILL);
    close_fds();
  }
  int status = wait();
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

Output run(const Command& command, std::string_view input, std::optional<std::chrono::milliseconds> deadline,
           const OutputSink& on_stdout) {
  auto child = Child::spawn(command);
  // If this throws, the child's destructor still kills and reaps it.
  return child.communicate(input, deadline, on_stdout);
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

std::optional<std::string> which(std::string_view name) {
  auto is_exec = [](const std::string& p) {
    struct stat st{};
    // The check for a regular file is needed because folders usually carry execute permission too.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return is_exec(p) ? std::optional(p) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The equal case matters for a trailing colon: with "/a:" the second round starts at 3, the
  // length, and yields the empty last entry.
  while (start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string dir(dirs.substr(start, colon - start));
    // An empty PATH entry means the current folder.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (is_exec(candidate)) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

constexpr std::size_t kLineReadChunk = 64 * 1024;

bool LineReader::has_line() const { return eof_ || buffer_.find('\n', start_) != std::string::npos; }

std::optional<std::string> LineReader::read_line() {
  for (;;) {
    auto newline = buffer_.find('\n', start_);
    // At the end of input the rest counts as a line even without a line feed: "a\r\nb" gives "a",
    // then "b", then none.
    if (newline != std::string::npos || (eof_ && start_ < buffer_.size())) {
      std::size_t end = newline != std::string::npos ? newline : buffer_.size();
      std::string line = buffer_.substr(start_, end - start_);
      start_ = newline != std::string::npos ? newline + 1 : buffer_.size();
      // A carriage return is dropped only before a line feed; one that ends an unfinished last
      // line is kept.
      if (newline != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (eof_) return std::nullopt;
    // Consumed bytes are removed only when more input is needed, so taking many lines from one
    // chunk does not shift the buffer each time.
    buffer_.erase(0, start_);
    start_ = 0;
    // Read into a chunk of its own: growing the line buffer by a whole chunk
    // would clear 64 KiB for each read, however little it brings.
    if (chunk_.empty()) chunk_.resize(kLineReadChunk);
    ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      throw os_error("read " + what_, err);
    }
    buffer_.append(chunk_.data(), static_cast<std::size_t>(n));
    // Does not return yet: the next round hands out an unfinished last line if there is one.
    if (n == 0) eof_ = true;
  }
}

}  // namespace orvix::process
