/*
 * Turns embedding and reranking calls into line-by-line JSON exchanges with one child process.
 * embed and rerank build a request and hand it to use_slot, which holds the slot's lock for the
 * whole exchange, starts or replaces the child, and calls request to write one line and read one
 * back. start sends its own ping through request, so a child enters the slot only after it has
 * answered. Unread output stays in the Sidecar between reads, and a failed exchange discards it
 * together with the child.
 */
#include "ml_sidecar.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "util.hpp"

namespace orvix::ml_sidecar {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReadChunk = 8192;

// Shared by all exchanges, pings included. The reply's id is not compared with it: matching a
// reply to its request rests on one exchange at a time and on dropping the child after a failure.
std::atomic<std::uint64_t> next_id{0};

// The mutex guards both the optional and the child inside it; an empty optional means the next
// exchange must start one.
struct Slot {
  std::mutex mutex;
  std::optional<Sidecar> sidecar;
};

Slot& slot() {
  static Slot instance;
  return instance;
}

[[noreturn]] void fail_with_cause(std::string what, std::string cause) {
  throw Error({std::move(what), std::move(cause)});
}

[[noreturn]] void fail_timeout() { throw Error("sidecar timeout"); }

// Milliseconds left before `deadline`, for poll; fails once it has passed.
int remaining_ms(Clock::time_point deadline) {
  // The cast drops fractions, so with 0.4 ms left the result is 0 and the call times out. A
  // negative number must not reach poll, which would then wait without end.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) fail_timeout();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Without this, a write to a full pipe would block inside the system call, where the deadline
// cannot be checked.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until `fd` is ready for `events` or the deadline passes.
void wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The remaining time is computed again on each round, so signals that interrupt poll do not
    // stretch the deadline. A closed pipe also counts as ready; the read or write that follows
    // reports it.
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return;
    if (n == 0) fail_timeout();
    if (errno != EINTR) throw os_error("poll", errno);
  }
}

// A pipe may take only part of a long line, so the rest is sent in further rounds. The deadline
// comes into play only when the pipe is full, as when the child has stopped reading.
void write_line(Sidecar& sidecar, std::string_view line, Clock::time_point deadline) {
  int fd = sidecar.child.stdin_fd();
  if (fd < 0) fail_with_cause("write sidecar", "standard input is closed");
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n >= 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd, POLLOUT, deadline);
    } else if (errno != EINTR) {
      fail_with_cause("write sidecar", os_error("write", errno).chain().back());
    }
  }
}

// One line, line feed included; the empty text at end of output.
std::string read_line(Sidecar& sidecar, Clock::time_point deadline) {
  int fd = sidecar.child.stdout_fd();
  if (fd < 0) fail_with_cause("read sidecar", "standard output is closed");
  for (;;) {
    // Looked at before waiting, because an earlier read may already have brought the line; poll
    // would then wait for bytes that need not come. If pending holds "a\nb", this returns "a\n"
    // and keeps "b".
    if (auto nl = sidecar.pending.find('\n'); nl != std::string::npos) {
      std::string line = sidecar.pending.substr(0, nl + 1);
      sidecar.pending.erase(0, nl + 1);
      return line;
    }
    wait_ready(fd, POLLIN, deadline);
    char buf[kReadChunk];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      fail_with_cause("read sidecar", os_error("read", errno).chain().back());
    }
    // At end of output an unterminated rest is returned as a last line and pending is emptied. The
    // result is empty only when nothing was left.
    if (n == 0) return std::exchange(sidecar.pending, {});
    sidecar.pending.append(buf, static_cast<std::size_t>(n));
  }
}

// Takes a sidecar out of service: asks it to stop, then kills and reaps it.
// Every failure is ignored.
void stop(Sidecar& sidecar) {
  // The kill follows at once, with no wait for a reply. The pipe was made non-blocking in start,
  // so a full one cannot hold up this write.
  if (int fd = sidecar.child.stdin_fd(); fd >= 0) {
    std::string line = nlohmann::json{{"id", 0}, {"op", "shutdown"}}.dump() + "\n";
    [[maybe_unused]] ssize_t ignored = ::write(fd, line.data(), line.size());
  }
  sidecar.child.kill();
  sidecar.child.wait();
}

bool switched_off() { return env_paths::setting_is_off("ORVIX_ML_SIDECAR"); }

// A configured value is used as it stands; only the fallback is placed under the data directory.
std::string model_setting(const char* name, const std::string& data_dir, std::string_view fallback) {
  if (auto value = config::setting_or_env(name)) return *value;
  return util::join_path(data_dir, fallback);
}

// Runs one exchange on the shared sidecar of `data_dir`, starting or replacing
// it as needed. A failed exchange kills the sidecar; the next call starts anew.
nlohmann::json use_slot(const std::string& data_dir, const nlohmann::json& req) {
  Slot& s = slot();
  // Held through start and the exchange, so other callers queue here. A caller's deadline is
  // computed only once it has the lock. Start-up has its own, so at 120 seconds a first call may
  // spend up to 240 waiting on the child.
  std::lock_guard lock(s.mutex);
  if (s.sidecar && (s.sidecar->data_dir != data_dir || s.sidecar->child.try_wait())) {
    stop(*s.sidecar);
    s.sidecar.reset();
  }
  // If start throws, the slot stays empty and the next call tries again.
  if (!s.sidecar) s.sidecar.emplace(start(data_dir));
  try {
    return request(*s.sidecar, req, Clock::now() + exchange_timeout());
  } catch (...) {
    // Also reached when the child answers with an error. After a time-out a late reply could still
    // arrive, and the next request would take it for its own.
    s.sidecar.reset();  // kills and reaps the child
    throw;
  }
}

}  // namespace

std::optional<std::string> script_path() { return env_paths::find_script("ORVIX_ML_SIDECAR_BIN", "ml_sidecar.py"); }

bool enabled() { return !switched_off() && script_path().has_value(); }

std::chrono::milliseconds exchange_timeout() {
  auto secs = env_paths::setting_u64("ORVIX_ML_SIDECAR_TIMEOUT_S", kDefaultTimeoutSecs);
  // Zero means the default, not an endless wait. The cap of one year, 31,536,000 seconds, keeps a
  // huge setting from overflowing the conversion to milliseconds or the addition to a clock time.
  if (secs == 0) secs = kDefaultTimeoutSecs;
  constexpr unsigned long long kMaxSecs = 365ULL * 24 * 3600;
  return std::chrono::seconds(std::min(secs, kMaxSecs));
}

Sidecar start(const std::string& data_dir) {
  auto script = script_path();
  if (!script) throw Error("ml_sidecar.py not found");
  // With SIGPIPE ignored, a write to a child that has died returns an error instead of ending this
  // process.
  process::ignore_sigpipe();
  process::Command command = config::command_with_settings(env_paths::python_bin());
  command.arg(*script);
  command.set_env("ORVIX_DATA_DIR", data_dir);
  command.set_env("ORVIX_EMBED_MODEL", model_setting("ORVIX_EMBED_MODEL", data_dir, "models/embed/minilm-multilingual"));
  command.set_env("ORVIX_RERANK_MODEL", model_setting("ORVIX_RERANK_MODEL", data_dir, "models/rerank/msmarco-minilm-l6"));
  command.stdin_mode = process::Stream::pipe;
  command.stdout_mode = process::Stream::pipe;
  // Standard error is not read here, and a pipe that nobody drains could fill up and block the
  // script.
  command.stderr_mode = process::Stream::inherit;

  std::optional<Sidecar> sidecar;
  try {
    sidecar.emplace(Sidecar{data_dir, process::Child::spawn(command), {}});
  } catch (...) {
    fail_with_cause("spawn python3 " + *script, current_error().chained());
  }
  if (sidecar->child.stdin_fd() < 0) throw Error("no stdin");
  if (sidecar->child.stdout_fd() < 0) throw Error("no stdout");
  set_nonblocking(sidecar->child.stdin_fd());
  // A failed ping leaves this function by the exception, and the child's
  // handle kills and reaps the new process on the way out.
  request(*sidecar, nlohmann::json{{"op", "ping"}}, Clock::now() + exchange_timeout());
  return std::move(*sidecar);
}

// A request that is not an object is replaced by an empty one, and an id set by the caller is
// overwritten.
nlohmann::json request(Sidecar& sidecar, const nlohmann::json& req, Clock::time_point deadline) {
  nlohmann::json message = req.is_object() ? req : nlohmann::json::object();
  message["id"] = next_id.fetch_add(1);
  // dump escapes line feeds inside strings, so the one added here is the only one and marks the
  // end of the message. Text that is not valid UTF-8 makes dump throw before anything is written.
  write_line(sidecar, message.dump() + "\n", deadline);

  std::string line = read_line(sidecar, deadline);
  if (line.empty()) throw Error("sidecar EOF");
  if (!util::is_valid_utf8(line)) fail_with_cause("read sidecar", "stream did not contain valid UTF-8");
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(util::trim(line));
  } catch (const std::exception& e) {
    fail_with_cause("parse sidecar response", e.what());
  }
  // A missing "ok" reads as null and fails the comparison; so does the number 1, since only the
  // JSON value true is accepted.
  if (reply.is_object() && reply.value("ok", nlohmann::json()) == true) return reply;
  if (reply.is_object() && reply.contains("error") && reply["error"].is_string())
    throw Error(reply["error"].get<std::string>());
  throw Error("sidecar error");
}

std::pair<std::string, std::vector<std::vector<float>>> embed(const std::string& data_dir,
                                                               const std::vector<std::string>& texts) {
  // Answered before the switch is looked at, so an empty list succeeds even when the sidecar is
  // off, and starts nothing.
  if (texts.empty()) return {std::string(kDefaultEmbedModelId), {}};
  if (switched_off()) throw Error("ORVIX_ML_SIDECAR disabled");
  nlohmann::json reply = use_slot(data_dir, {{"op", "embed"}, {"texts", texts}});
  std::string model_id = reply.contains("modelId") && reply["modelId"].is_string()
                             ? reply["modelId"].get<std::string>()
                             : std::string(kDefaultEmbedModelId);
  if (!reply.contains("vectors") || !reply["vectors"].is_array()) throw Error("sidecar embed missing vectors");
  const auto& rows = reply["vectors"];
  // Vectors belong to texts by position, so a different count cannot be matched. These checks run
  // after use_slot has returned: a badly shaped reply fails the call but leaves the child in the
  // slot.
  if (rows.size() != texts.size()) throw Error("sidecar embed size mismatch");
  std::vector<std::vector<float>> vectors;
  vectors.reserve(rows.size());
  for (const auto& row : rows) {
    if (!row.is_array()) throw Error("vector row not array");
    std::vector<float>& v = vectors.emplace_back();
    v.reserve(row.size());
    // An element that is not a number becomes 0 so that later ones keep their place: [0.5, null,
    // 1] gives 0.5, 0, 1.
    for (const auto& x : row) v.push_back(x.is_number() ? static_cast<float>(x.get<double>()) : 0.0f);
  }
  return {std::move(model_id), std::move(vectors)};
}

std::vector<double> rerank(const std::string& data_dir, const std::string& query,
                           const std::vector<std::string>& documents) {
  if (documents.empty()) return {};
  if (switched_off()) throw Error("ORVIX_ML_SIDECAR disabled");
  nlohmann::json reply = use_slot(data_dir, {{"op", "rerank"}, {"query", query}, {"documents", documents}});
  if (!reply.contains("scores") || !reply["scores"].is_array()) throw Error("sidecar rerank missing scores");
  const auto& scores = reply["scores"];
  if (scores.size() != documents.size()) throw Error("sidecar rerank size mismatch");
  std::vector<double> out;
  out.reserve(scores.size());
  // A score that is not a number counts as 0.0 rather than being dropped, which would shift later
  // scores to the wrong documents.
  for (const auto& x : scores) out.push_back(x.is_number() ? x.get<double>() : 0.0);
  return out;
}

// Waits for an exchange in progress, since that holds the lock. The child is not checked, so the
// pid may belong to one that has already exited.
std::optional<pid_t> running_pid() {
  Slot& s = slot();
  std::lock_guard lock(s.mutex);
  if (!s.sidecar) return std::nullopt;
  return s.sidecar->child.pid();
}

}  // namespace orvix::ml_sidecar
