// The llama-server children: one per role on its own loopback port, started
// and health-checked under the server lock, reused while they run the same
// model, replaced when the model changes or they died, stepped down from the
// GPU and retried when they fail, and stopped on eviction and at shutdown.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "gpu_probe.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "process.hpp"
#include "providers/llama_server.hpp"
#include "util.hpp"
#include "util/port_owner.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace orvix::providers::llama_server {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSpawnLogTarget = "orvix_engine::providers::llama_server";
constexpr std::chrono::seconds kDefaultHealthWait{180};
constexpr auto kHealthPoll = std::chrono::milliseconds(50);
constexpr std::uint64_t kVramWindowSecs = 120;
constexpr std::size_t kReasonChars = 240;
// Starts of one attempt on fresh ports while another process takes the port chosen.
constexpr int kPortTries = 4;

std::atomic<std::int64_t> HEALTH_WAIT_MS{std::chrono::milliseconds(kDefaultHealthWait).count()};

// One running child of a role. The reaper is ours too: stopping a child
// stops its reaper first, so the reaper never signals a process id that has
// been reaped (and might be reused).
struct Server {
  std::string role;
  std::string model;     // as the caller asked for it
  std::string pid_file;  // "llama-server.<role>.pid" in the data directory
  process::Child child;
  std::uint16_t port = 0;
  std::optional<process::Child> reaper;
};

struct ServerTable {
  std::mutex mutex;  // the server lock
  std::vector<Server> servers;
  std::function<std::uint16_t()> choose_port_for_tests;  // under the lock
} SERVERS;

// The chosen port was bound or served by another process before the child
// could bind it: the start is tried again on another port.
class PortTaken : public Error {
 public:
  using Error::Error;
};

std::string role_file(const std::string& data_dir, const std::string& role, std::string_view ext) {
  return util::join_path(data_dir, "llama-server." + role + std::string(ext));
}

void remove_file(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// "exit status: 3" or "signal: 9", as a wait status reads.
std::string wait_status_text(int status) {
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  return "wait status " + std::to_string(status);
}

// Kills the reaper, then the child, reaps both and deletes the pid file.
void stop_server(Server& server) {
  server.reaper.reset();
  server.child.kill();
  server.child.wait();
  remove_file(server.pid_file);
}

std::string read_log(const std::string& path) { return util::read_file(path).value_or(std::string{}); }

// A left-over child of an earlier engine, named by the role's pid file: it is
// killed only when its command name shows it is a llama-server.
void kill_leftover(const std::string& pid_file) {
  auto text = util::read_file(pid_file);
  if (!text) return;
  auto pid = util::parse_unsigned(util::trim(*text));
  if (pid && *pid <= UINT32_MAX && *pid > 0) {
    try {
      auto ps = config::command_with_settings("ps");
      ps.args = {"-p", std::to_string(*pid), "-o", "comm="};
      ps.stdin_mode = process::Stream::null;
      auto out = process::run(ps);
      if (util::trim(out.out).ends_with("llama-server")) {
        auto kill = config::command_with_settings("kill");
        kill.args = {std::to_string(*pid)};
        kill.stdin_mode = process::Stream::null;
        process::run(kill);
      }
    } catch (const std::exception&) {
      // ps or kill missing: the pid file goes all the same.
    }
  }
  remove_file(pid_file);
}

std::uint16_t free_loopback_port() {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw os_error("bind 127.0.0.1:0", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) rc = ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  int err = errno;
  if (rc != 0) throw os_error("bind 127.0.0.1:0", err);
  return ntohs(addr.sin_port);
}

std::optional<std::uint64_t> thread_setting(const std::string& role) {
  std::string upper = role;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // A shell cannot export a name with "-": "embed-pic" is read with "_" first.
  std::string underscored = upper;
  std::replace(underscored.begin(), underscored.end(), '-', '_');
  for (const auto& name : {underscored, upper}) {
    if (auto value = config::setting_or_env("ORVIX_LLAMA_THREADS_" + name)) {
      if (auto n = util::parse_unsigned(*value)) return n;
    }
  }
  return std::nullopt;
}

std::string cache_ram_value() {
  if (auto value = config::setting_or_env("ORVIX_LLAMA_CACHE_RAM")) {
    std::string trimmed(util::trim(*value));
    std::string_view digits(trimmed);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (numeric) {
      errno = 0;
      char* end = nullptr;
      std::strtoll(trimmed.c_str(), &end, 10);
      if (errno == 0 && end != nullptr && *end == '\0') return trimmed;
    }
  }
  return lite_blocks_llama() ? "256" : "1024";
}

process::Command server_command(const std::string& executable, const std::string& model,
                                const std::optional<std::string>& projector, std::uint16_t port, unsigned threads,
                                const std::vector<std::string>& gpu_arguments, const std::vector<std::string>& extra) {
  process::Command command(executable);
  config::apply_setting_overrides(command);
  auto& a = command.args;
  a = {"-m", model};
  if (projector) a.insert(a.end(), {"--mmproj", *projector});
  a.insert(a.end(), {"--host", "127.0.0.1", "--port", std::to_string(port), "--jinja"});
  // The context actually in force: an unusable ORVIX_LLAMA_CTX would make
  // every start fail (and be blamed on the GPU).
  if (std::find(extra.begin(), extra.end(), "-c") == extra.end()) a.insert(a.end(), {"-c", std::to_string(ctx_size())});
  a.insert(a.end(), {"-t", std::to_string(threads)});
  a.insert(a.end(), gpu_arguments.begin(), gpu_arguments.end());
  a.insert(a.end(), extra.begin(), extra.end());
  gpu_probe::cuda_child_env(command);
  command.set_env("LLAMA_ARG_CACHE_RAM", cache_ram_value());
  auto folder = fs::path(executable).parent_path();
  if (!folder.empty()) command.cwd = folder.string();
  command.stdin_mode = process::Stream::null;
  command.stdout_mode = process::Stream::null;
  command.stderr_mode = process::Stream::null;
  return command;
}

process::Child spawn_child(const process::Command& command) {
  try {
    return process::Child::spawn(command);
  } catch (const Error& e) {
    throw Error("spawn " + command.program + ": " + os_text_or_what(e));
  }
}

// The watcher that kills the child within about 2 s after the engine is gone.
std::optional<process::Child> start_reaper(pid_t child) {
  const auto engine = std::to_string(::getpid());
  const auto pid = std::to_string(child);
  process::Command sh("sh");
  sh.args = {"-c", "while kill -0 " + engine + " 2>/dev/null && kill -0 " + pid +
                       " 2>/dev/null; do sleep 2; done; kill " + pid + " 2>/dev/null"};
  sh.stdin_mode = sh.stdout_mode = sh.stderr_mode = process::Stream::null;
  try {
    return process::Child::spawn(sh);
  } catch (const Error& e) {
    log::warn(kSpawnLogTarget, "llama-server reaper not started: {}", os_text_or_what(e));
    return std::nullopt;
  }
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Waits for the child's own "/health" to answer 200; fails with why the child
// did not get there. The answer is asked for only while the child holds the
// port's listening socket, so no other process's server can give it (a child
// may also exit right after answering). When another process holds the port,
// the child fails to bind, and that is a PortTaken.
void wait_healthy(Server& server, const std::string& log_file) {
  const std::chrono::milliseconds limit(HEALTH_WAIT_MS.load());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      stop_server(server);
      throw Error("did not become healthy within " + limit_text(limit));
    }
    int status = 0;
    if (server.child.try_wait(&status)) {
      server.reaper.reset();
      remove_file(server.pid_file);
      if (util::loopback_port_taken(server.port))
        throw PortTaken("port " + std::to_string(server.port) + " is held by another process");
      throw Error(failure_reason(read_log(log_file)) + " (" + wait_status_text(status) + ")");
    }
    try {
      if (util::process_tree_listens_on(server.child.pid(), server.port) &&
          http_request(server.port, "GET", "/health", std::nullopt, kHealthTimeout).status == 200)
        return;
    } catch (const std::exception&) {
      // Not listening yet.
    }
    std::this_thread::sleep_for(kHealthPoll);
  }
}

std::uint16_t choose_port() {
  return SERVERS.choose_port_for_tests ? SERVERS.choose_port_for_tests() : free_loopback_port();
}

// One start on `port`: the command line, the child with its pid file, reaper
// and VRAM measurement, and the health wait. Throws the start's error.
Server start_on_port(const std::string& data_dir, const std::string& role, const std::string& executable,
                     bool gpu_allowed, const std::string& model, const std::string& canonical_model,
                     const std::optional<std::string>& projector, const std::vector<std::string>& extra,
                     std::uint16_t port) {
  const auto gpu_arguments = gpu_args(role, gpu_allowed);
  const auto configured_threads = thread_setting(role);
  const unsigned threads = configured_threads
                               ? static_cast<unsigned>(std::min<std::uint64_t>(*configured_threads, UINT32_MAX))
                               : server_threads(role, gpu_arguments, util::cpu_count());
  auto command = server_command(executable, canonical_model, projector, port, threads, gpu_arguments, extra);
  const std::string log_file = role_file(data_dir, role, ".log");
  command.stderr_file = log_file;

  Server server{role, model, role_file(data_dir, role, ".pid"), spawn_child(command), port, {}};
  try {
    util::write_file_in_place(server.pid_file, std::to_string(server.child.pid()));
  } catch (const std::exception&) {
    // Without the pid file only the reaper guards against a left-over child.
  }
  server.reaper = start_reaper(server.child.pid());
  model_budget::track_vram_pid(budget_label(role), static_cast<std::uint32_t>(server.child.pid()), kVramWindowSecs);
  wait_healthy(server, log_file);
  return server;
}

// One attempt at the role's current offload level: a start on a free port,
// repeated on another port while another process takes the one chosen.
Server start_attempt(const std::string& data_dir, const std::string& role, const std::string& executable,
                     bool gpu_allowed, const std::string& model, const std::string& canonical_model,
                     const std::optional<std::string>& projector, const std::vector<std::string>& extra) {
  for (int tries = 1;; ++tries) {
    const std::uint16_t port = choose_port();
    try {
      return start_on_port(data_dir, role, executable, gpu_allowed, model, canonical_model, projector, extra, port);
    } catch (const PortTaken& e) {
      if (tries == kPortTries) throw;
      log::warn(kSpawnLogTarget, "llama-server ({}) start again on another port: {}", role, e.what());
    }
  }
}

// The next level down after a failure; none at the bottom.
std::optional<Offload> level_below(Offload level) {
  if (level == Offload::gpu) return Offload::gpu_partial;
  if (level == Offload::gpu_partial) return Offload::cpu;
  return std::nullopt;
}

std::vector<Server>::iterator find_server(const std::string& role) {
  return std::find_if(SERVERS.servers.begin(), SERVERS.servers.end(), [&](const Server& s) { return s.role == role; });
}

// The port of the role's child when it still runs the requested model.
std::optional<std::uint16_t> running_port(const std::string& role, const std::string& model) {
  std::lock_guard lock(SERVERS.mutex);
  auto it = find_server(role);
  if (it == SERVERS.servers.end() || it->child.try_wait() || fs::path(it->model) != fs::path(model)) return std::nullopt;
  return it->port;
}

// Looks at the role's child in the table: answers its port when it runs the
// requested model; otherwise removes it (stepping the role down when it died).
std::optional<std::uint16_t> reuse_or_clear(const std::string& data_dir, const std::string& role, bool gpu_allowed,
                                            const std::string& model) {
  auto it = find_server(role);
  if (it == SERVERS.servers.end()) return std::nullopt;
  int status = 0;
  const bool exited = it->child.try_wait(&status);
  if (!exited && fs::path(it->model) == fs::path(model)) return it->port;
  Server old = std::move(*it);
  SERVERS.servers.erase(it);
  stop_server(old);
  if (!exited || !gpu_allowed) return std::nullopt;
  const Offload level = role_offload(role);
  if (auto next = level_below(level)) {
    const std::string reason = "exited while serving: " + failure_reason(read_log(role_file(data_dir, role, ".log"))) +
                               " (" + wait_status_text(status) + ")";
    step_down_offload(role, level, *next, reason);
  }
  return std::nullopt;
}

bool ends_with_components(const std::string& path, std::string_view folder, std::string_view file) {
  fs::path p(path);
  return p.filename() == file && p.parent_path().filename() == folder;
}

}  // namespace

std::string budget_label(std::string_view role) { return "llama-" + std::string(role); }

unsigned server_threads(std::string_view role, const std::vector<std::string>& gpu_arguments, unsigned cores) {
  unsigned t = std::clamp(cores == 0 ? 4u : cores, 2u, 16u);
  bool cpu_only = false;
  for (std::size_t i = 0; i + 1 < gpu_arguments.size(); ++i) {
    if (gpu_arguments[i] == "-ngl" && gpu_arguments[i + 1] == "0") cpu_only = true;
  }
  if (!cpu_only) return t;
  return role == "embed" ? std::max(t / 2, 2u) : std::max((3 * t - 1) / 4, 2u);
}

std::uint16_t spawn_server(const std::string& data_dir, const std::string& role, const std::string& executable,
                           bool gpu_allowed, const std::string& model, const std::optional<std::string>& projector,
                           const std::vector<std::string>& extra_args) {
  std::lock_guard lock(SERVERS.mutex);
  if (auto port = reuse_or_clear(data_dir, role, gpu_allowed, model)) return *port;
  kill_leftover(role_file(data_dir, role, ".pid"));
  const std::string canonical_model = util::canonical_or_same(model);
  for (;;) {
    std::string failure;
    try {
      Server server = start_attempt(data_dir, role, executable, gpu_allowed, model, canonical_model, projector, extra_args);
      const std::uint16_t port = server.port;
      SERVERS.servers.push_back(std::move(server));
      return port;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const Offload level = role_offload(role);
    const auto next = gpu_allowed ? level_below(level) : std::nullopt;
    if (!next) throw Error("llama-server (" + role + ") failed to start: " + failure);
    step_down_offload(role, level, *next, failure);
  }
}

std::uint16_t launch_role(const std::string& data_dir, const std::string& role, const std::string& model,
                          const std::optional<std::string>& projector, const std::vector<std::string>& extra_args) {
  bool gpu_allowed = true;
  if (role == "embed") {
    if (ends_with_components(model, "qwen3-embedding-0.6b", "q8_0.gguf")) {
      gpu_allowed = config::setting_or_env("ORVIX_EMBED_SMALL_GPU") == "1";
      SMALL_EMBED_ON_CPU.store(!gpu_allowed);
    } else {
      SMALL_EMBED_ON_CPU.store(false);
    }
  }
  // A running child of the role with this model is reused at once: the
  // executable search and the path work below are for a start.
  if (auto port = running_port(role, model)) return *port;
  auto found = find_llama_server(data_dir);
  if (!found) throw Error("llama-server not found");
  const std::string executable = util::canonical_or_same(*found);
  gpu_allowed = gpu_allowed && gpu_build(executable);
  std::optional<std::string> canonical_projector;
  if (projector) canonical_projector = util::canonical_or_same(*projector);
  return spawn_server(data_dir, role, executable, gpu_allowed, model, canonical_projector, extra_args);
}

std::uint16_t chat_port(const std::string& data_dir) {
  auto model = llm_gguf_path(data_dir);
  if (!model) throw Error("no LLM gguf in models/llm");
  if (lite_blocks_llama()) return launch_role(data_dir, "chat", *model, std::nullopt, {"-c", "4096", "-ub", "256", "-b", "512"});
  return launch_role(data_dir, "chat", *model, find_mmproj(*model), {});
}

std::optional<model_budget::UseGuard> ensure_chat_server(const std::string& data_dir) {
  auto model = llm_gguf_path(data_dir);
  if (!model) return std::nullopt;
  const bool lite = lite_blocks_llama();
  std::optional<std::string> projector = lite ? std::nullopt : find_mmproj(*model);
  auto size_of = [](const std::optional<std::string>& path) -> std::uint64_t {
    if (!path) return 0;
    std::error_code ec;
    auto size = fs::file_size(*path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
  };
  const std::uint64_t m = (size_of(model) + size_of(projector)) / 1048576;
  const std::uint64_t need = model_budget::measured_vram_mb("llama-chat", m + 1100);
  const auto idle = model_budget::idle_timeout_secs("llm");
  if (choose_offload(data_dir, "chat", need)) return model_budget::acquire(true, "llama-chat", need, idle, evict_chat, false);
  return model_budget::acquire(false, "llama-chat", m + (lite ? 400 : 900), idle, evict_chat, false);
}

void stop_all(const std::string& data_dir) {
  std::lock_guard lock(SERVERS.mutex);
  std::vector<Server> servers = std::exchange(SERVERS.servers, {});
  for (auto& server : servers) {
    model_budget::unregister(budget_label(server.role));
    stop_server(server);
    remove_file(role_file(data_dir, server.role, ".pid"));
  }
}

void evict_role(const std::string& role) {
  std::lock_guard lock(SERVERS.mutex);
  auto it = find_server(role);
  if (it == SERVERS.servers.end()) return;
  Server server = std::move(*it);
  SERVERS.servers.erase(it);
  stop_server(server);
  log::info(kSpawnLogTarget, "llama-server stopped role={}", role);
}

void evict_chat() { evict_role("chat"); }
void evict_embed() { evict_role("embed"); }
void evict_rerank() { evict_role("rerank"); }
void evict_embed_pic() { evict_role("embed-pic"); }

std::optional<pid_t> role_pid(const std::string& role) {
  std::lock_guard lock(SERVERS.mutex);
  for (const auto& server : SERVERS.servers) {
    if (server.role == role) return server.child.pid();
  }
  return std::nullopt;
}

std::string failure_reason(std::string_view log_text) {
  std::vector<std::string_view> lines;
  while (!log_text.empty()) {
    auto end = log_text.find('\n');
    auto line = log_text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    log_text = end == std::string_view::npos ? std::string_view{} : log_text.substr(end + 1);
  }
  if (lines.empty()) return "llama-server exited";
  auto last_with = [&](std::initializer_list<std::string_view> markers) -> std::optional<std::string_view> {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      const std::string lower = util::to_lower_ascii(*it);
      for (auto marker : markers) {
        if (lower.find(marker) != std::string::npos) return *it;
      }
    }
    return std::nullopt;
  };
  std::string_view line = last_with({"out of memory", "failed to allocate", "cudamalloc", "unable to allocate"})
                              .value_or(last_with({"error", "failed"}).value_or(lines.back()));
  while (!line.empty() && ((line.front() >= '0' && line.front() <= '9') || line.front() == '.')) line.remove_prefix(1);
  const auto trimmed = util::trim(line);
  line = trimmed.empty() ? std::string_view{} : line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
  if (line.starts_with("E ") || line.starts_with("W ")) line.remove_prefix(2);
  return take_chars(line, kReasonChars);
}

std::string take_chars(std::string_view text, std::size_t n) { return std::string(util::first_chars(text, n)); }

void set_health_wait_for_tests(std::chrono::milliseconds limit) { HEALTH_WAIT_MS.store(limit.count()); }

void set_port_choice_for_tests(std::function<std::uint16_t()> choose) {
  std::lock_guard lock(SERVERS.mutex);
  SERVERS.choose_port_for_tests = std::move(choose);
}

}  // namespace orvix::providers::llama_server
