// The GPU self test: the CUDA llama-server lists its devices, and the probe
// trusts the GPU only when the first CUDA device shows up.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "config.hpp"
#include "error.hpp"
#include "gpu_probe_internal.hpp"
#include "log.hpp"
#include "process.hpp"
#include "util.hpp"
#include "util/unicode.hpp"

namespace orvix::gpu_probe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSelfTestLogTarget = "orvix_engine::gpu_probe";
constexpr std::size_t kDetailChars = 300;
constexpr auto kPollEvery = 50ms;

// The self-test children that run and the background test's thread. A child
// is listed from its start until it has been reaped, so the engine's end can
// kill its process group without hitting a reused id.
struct SelfTestRuns {
  // Guards every field here; starting a child and stopping the engine both take it, so neither can
  // miss the other.
  std::mutex lock;
  std::condition_variable wake;  // the engine ends
  // Each child leads its own process group, so its pid is also the group id that gets killed.
  std::set<pid_t> groups;
  bool stopping = false;
  std::thread background;
};

SelfTestRuns& runs() {
  static detail::Lasting<SelfTestRuns> storage;
  return storage.value;
}

// A negative value means that no test override is set and kSelfTestLimit applies.
std::atomic<long long> limit_for_tests_ms{-1};

Clock::duration time_limit() {
  long long ms = limit_for_tests_ms.load(std::memory_order_relaxed);
  if (ms >= 0) return std::chrono::milliseconds(ms);
  return kSelfTestLimit;
}

SelfTestState failed(std::string detail) {
  return {SelfTestState::Status::failed, 0, std::move(detail)};
}

// Reads until the write ends close or a read fails for a reason other than an interrupting signal.
// Output that is not valid UTF-8 is dropped whole, so the caller then sees an empty string.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return util::is_valid_utf8(text) ? text : std::string();
}

// True once the child has ended, without reaping it: its process group can
// still be killed safely.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  // While the child still runs, WNOHANG makes the call succeed and leaves si_pid at 0, hence the
  // zeroed struct. An error other than EINTR counts as ended, so the polling loop cannot go on
  // forever over a child that can no longer be waited for.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

struct Ended {
  int wait_status = 0;
  bool killed = false;
};

// Polls the child until it ends or the limit passes (then kills it). Whatever
// else is left in its process group is killed too, so both pipes close.
Ended wait_with_limit(process::Child& child, Clock::time_point began) {
  // The lock is held from here to the end except while wait_for sleeps. Reaping the child and
  // removing its id from the set are therefore one step for stop_self_tests, which can never
  // signal an id that has already been reaped.
  auto& r = runs();
  Ended ended;
  std::unique_lock lock(r.lock);
  for (;;) {
    if (has_ended(child.pid())) break;
    if (r.stopping || Clock::now() - began >= time_limit()) {
      ended.killed = true;
      break;
    }
    // Gives up the lock for at most 50 ms; stop_self_tests cuts the sleep short by notifying.
    r.wake.wait_for(lock, kPollEvery);
  }
  ::kill(-child.pid(), SIGKILL);
  // Reaping comes after the group kill, because until then the unreaped child keeps its id from
  // being reused.
  ended.wait_status = child.wait();
  r.groups.erase(child.pid());
  return ended;
}

// Matches against a lower-case copy of each trimmed line but returns the line in its original
// case; blank lines are skipped.
std::optional<std::string> first_line_where(std::string_view output, bool (*matches)(const std::string&)) {
  while (!output.empty()) {
    auto end = output.find('\n');
    auto line = util::trim(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (!line.empty() && matches(util::to_lower_ascii(line))) return std::string(line);
  }
  return std::nullopt;
}

bool cuda_failure_line(const std::string& lower) {
  bool failure = lower.find("error") != std::string::npos || lower.find("fail") != std::string::npos ||
                 lower.find("insufficient") != std::string::npos;
  return failure && lower.find("cuda") != std::string::npos;
}

bool error_line(const std::string& lower) { return lower.find("error") != std::string::npos; }

// Picks the most telling line: first a CUDA failure, then any line with "error", and otherwise the
// exit code. A child that exits with 1 and prints neither gives "no CUDA device listed (exit 1)";
// one ended by a signal has no exit code and shows "?".
std::string failure_detail(std::string_view output, int wait_status) {
  auto line = first_line_where(output, cuda_failure_line);
  if (!line) line = first_line_where(output, error_line);
  if (!line) {
    std::string code = WIFEXITED(wait_status) ? std::to_string(WEXITSTATUS(wait_status)) : "?";
    line = fmt::format("no CUDA device listed (exit {})", code);
  }
  return std::string(util::first_chars(*line, kDetailChars));
}

// Spawning and listing happen under one lock, so stop_self_tests either finds the new child in the
// set or has set `stopping` first and no child starts. A failure is handed back as text in
// `error`.
std::optional<process::Child> spawn_listed(const process::Command& command, std::string& error) {
  auto& r = runs();
  std::lock_guard lock(r.lock);
  if (r.stopping) {
    error = "the engine is stopping";
    return std::nullopt;
  }
  try {
    auto child = process::Child::spawn(command);
    r.groups.insert(child.pid());
    return child;
  } catch (const Error& e) {
    error = os_text_or_what(e);
  } catch (...) {
    error = current_error().chained();
  }
  return std::nullopt;
}

bool stopping() {
  auto& r = runs();
  std::lock_guard lock(r.lock);
  return r.stopping;
}

void background_self_test(std::string data_dir) {
  util::set_thread_name("gpu-self-test");
  try {
    auto path = cuda_llama_server(data_dir);
    auto outcome = path ? self_test(*path) : failed("CUDA build disappeared");
    // A stopping engine kills the child, which would look like a failed GPU; that outcome must not
    // reach the record.
    if (stopping()) return;
    auto& record = detail::probe_record();
    {
      // Taken only after the test is over, so status requests are not held up meanwhile. The
      // compute mode may have changed during the test, and apply_gpu_settings decides from the
      // record as it stands now.
      std::lock_guard lock(record.lock);
      if (record.state) {
        record.state->self_test = std::move(outcome);
        detail::apply_gpu_settings(*record.state);
      }
    }
    log_compute_backend();
  } catch (...) {
    log::warn(kSelfTestLogTarget, "GPU self test: {}", current_error().chained());
  }
}

// Stops the self tests when the process ends without the entry having done so.
struct StopAtExit {
  StopAtExit() = default;
  StopAtExit(const StopAtExit&) = delete;
  StopAtExit& operator=(const StopAtExit&) = delete;
  ~StopAtExit() { stop_self_tests(); }
};

}  // namespace

SelfTestState self_test(const std::string& llama_server) {
  auto began = Clock::now();
  auto command = config::command_with_settings(llama_server);
  command.arg("--list-devices");
  command.stdin_mode = process::Stream::null;
  command.stdout_mode = process::Stream::pipe;
  command.stderr_mode = process::Stream::pipe;
  command.own_process_group = true;
  auto folder = std::filesystem::path(llama_server).parent_path();
  // A bare file name has an empty parent path, which is not a usable working directory.
  command.cwd = folder.empty() ? std::string(".") : folder.string();

  std::string start_error;
  auto child = spawn_listed(command, start_error);
  if (!child) return failed("start failed: " + start_error);

  std::string out, err;
  // Each pipe gets its own reader, since a child that fills one pipe while only the other is
  // drained would block until the limit. The readers write to locals of this function, so both
  // must be joined before `out` and `err` are used.
  std::thread out_reader([&] { out = read_to_end(child->stdout_fd()); });
  std::thread err_reader([&] { err = read_to_end(child->stderr_fd()); });
  auto ended = wait_with_limit(*child, began);
  out_reader.join();
  err_reader.join();

  if (ended.killed) return failed(fmt::format("no answer within {} s", kSelfTestLimit.count()));
  std::string output = out + err;
  // The device name alone decides; the exit status only serves the failure text.
  if (output.find("CUDA0") != std::string::npos) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    return {SelfTestState::Status::passed, static_cast<std::uint64_t>(ms), {}};
  }
  return failed(failure_detail(output, ended.wait_status));
}

void set_self_test_limit_for_tests(std::optional<std::chrono::milliseconds> limit) {
  limit_for_tests_ms.store(limit ? limit->count() : -1, std::memory_order_relaxed);
}

// Sets `stopping` for good, so later self tests fail to start. The thread is moved out under the
// lock but joined after it is released, because the background test needs the same lock to finish.
// A second call finds no thread left and returns.
void stop_self_tests() {
  auto& r = runs();
  std::thread background;
  {
    std::lock_guard lock(r.lock);
    r.stopping = true;
    for (pid_t group : r.groups) ::kill(-group, SIGKILL);
    background = std::move(r.background);
  }
  r.wake.notify_all();
  if (!background.joinable()) return;
  // A thread cannot join itself, which would come up if the process exit runs on the background
  // thread.
  if (background.get_id() == std::this_thread::get_id()) {
    background.detach();
  } else {
    background.join();
  }
}

namespace detail {

void start_background_self_test(const std::string& data_dir) {
  // Built on the first call, so its destructor runs at normal process exit only if a background
  // test was ever asked for.
  static const StopAtExit stop_at_exit;
  auto& r = runs();
  std::lock_guard lock(r.lock);
  // A thread that has finished stays joinable until it is joined or moved away, so this also bars
  // a second test after the first one is done.
  if (r.stopping || r.background.joinable()) return;
  try {
    r.background = std::thread(background_self_test, data_dir);
  } catch (...) {
    log::warn(kSelfTestLogTarget, "GPU self test not started: {}", current_error().chained());
  }
}

}  // namespace detail
}  // namespace orvix::gpu_probe
