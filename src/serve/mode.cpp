/*
 * Brings up the one engine of a data directory and takes it down again. run_serve drives the rest:
 * it takes the lock, applies the settings file, boots the library, binds HTTP if asked, writes
 * engine.json, then hands executor, clients and limits to the server loop. The order matters,
 * because later steps read settings that the file may have changed, and engine.json may be written
 * or removed only under the lock. A failure in an optional part (HTTP, watcher, settings file) is
 * logged and start-up goes on; failing to lock or to write engine.json ends it by exception.
 */
#include "serve/mode.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "boot.hpp"
#include "config.hpp"
#include "db_pool.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "rpc/dispatch.hpp"
#include "rpc/lanes.hpp"
#include "runtime/notify.hpp"
#include "runtime/worker.hpp"
#include "serve/audit.hpp"
#include "serve/clients.hpp"
#include "serve/executor.hpp"
#include "serve/server.hpp"
#include "util.hpp"
#include "util/platform.hpp"
#include "util/std_streams.hpp"
#include "version.hpp"
#include "watcher.hpp"

namespace orvix::serve {

using json = nlohmann::json;
using util::cpu_count;
using util::hex_lower;
using util::join_path;
using util::lossy_utf8;
using util::read_file;
using util::sha256;
using util::trim;

namespace {

constexpr std::string_view kRoot = "orvix_engine";
// Socket addresses hold 108 bytes on Linux and 104 on macOS, the closing NUL included, so 100 fits
// both.
constexpr std::size_t kSocketPathMax = 100;

// No indent keeps the value on one line, which the line-by-line events on standard output rely on.
// Bytes that are not UTF-8 are replaced, where the default handler would throw.
std::string dump_compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Writes all of `text` to standard output; failures (a closed pipe) are
// ignored.
void write_stdout(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so `done` moves on by what was written and the loop
    // sends the rest.
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Absent, unreadable and malformed all give none. Malformed can happen in normal use:
// write_engine_json truncates and rewrites the file in place, so a second process may read it half
// written.
std::optional<json> read_engine_json(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The descriptor has to leave `other` invalid, since the destructor takes a valid one as the sign
// that this object still owns engine.json.
EngineLock::EngineLock(EngineLock&& other) noexcept
    : engine_json_path_(std::move(other.engine_json_path_)), fd_(std::move(other.fd_)) {}

// The body runs before the members are destroyed, which is what puts the unlink ahead of closing
// `fd_`. A moved-from lock has no valid descriptor and deletes nothing.
EngineLock::~EngineLock() {
  // The file goes while the lock is still held, so no new engine sees a stale one.
  if (fd_.valid()) ::unlink(engine_json_path_.c_str());
}

std::variant<EngineLock, AlreadyRunning> acquire_engine_lock(const std::string& data_dir) {
  std::string lock_path = join_path(data_dir, "engine.lock");
  std::string json_path = join_path(data_dir, "engine.json");
  // Close-on-exec matters here: a flock belongs to the open file, so a child program that
  // inherited the descriptor would keep the directory locked after this engine is gone.
  util::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) throw os_error("open " + lock_path, errno);
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
  // engine to end.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return EngineLock(json_path, std::move(fd));
  // Saved before the reset, since closing the descriptor may overwrite errno.
  int err = errno;
  fd.reset();
  // The other engine takes the lock well before it writes engine.json, so the answer may carry
  // none even though an engine is running.
  if (err == EWOULDBLOCK) return AlreadyRunning{read_engine_json(json_path)};
  throw os_error("lock " + lock_path, err);
}

std::string engine_socket_path(const std::string& data_dir) {
  std::string direct = lossy_utf8(join_path(data_dir, "engine.sock"));
  if (direct.size() <= kSocketPathMax) return direct;
  std::string dir;
  if (auto runtime_dir = config::setting_or_env("XDG_RUNTIME_DIR")) {
    dir = *runtime_dir;
  } else {
    // The shared temporary folder is open to every user: the socket goes
    // into a folder of this user alone, made when the server binds.
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    dir = join_path(tmp.string(), "orvix-" + std::to_string(::geteuid()));
  }
  std::error_code ec;
  // Resolving links first gives one directory the same socket name whichever path led to it. When
  // that fails the path is hashed as given.
  auto canonical = std::filesystem::canonical(data_dir, ec);
  std::string source = lossy_utf8(ec ? data_dir : canonical.string());
  auto digest = sha256(source);
  std::string hex;
  // Eight bytes of the digest make the 16 hex digits of the name.
  hex_lower(std::span<const std::uint8_t>(digest.data(), 8), hex);
  return join_path(dir, "orvix-engine-" + hex + ".sock");
}

HttpListen parse_http_listen(const std::string& text) {
  std::string_view trimmed = trim(text);
  auto refuse = [&](const std::string& why) {
    return Error({"http listen address " + text + " (want 127.0.0.1:PORT)", why});
  };
  std::string_view host;
  std::string_view port_text;
  if (!trimmed.empty() && trimmed.front() == '[') {
    // For "[::1]:8080" the bracket closes at 4, so the host is the 3 characters from 1, "::1", and
    // the port starts at 6. "[::1]" alone is refused for want of a colon after the bracket.
    auto close = trimmed.find(']');
    if (close == std::string_view::npos || close + 1 >= trimmed.size() || trimmed[close + 1] != ':') {
      throw refuse("invalid socket address syntax");
    }
    host = trimmed.substr(1, close - 1);
    port_text = trimmed.substr(close + 2);
  } else {
    // The last colon splits the text, so an unbracketed "::1:8080" gets as far as host "::1" and
    // is refused below, where IPv6 must have brackets.
    auto colon = trimmed.rfind(':');
    if (colon == std::string_view::npos) throw refuse("invalid socket address syntax");
    host = trimmed.substr(0, colon);
    port_text = trimmed.substr(colon + 1);
  }
  unsigned port = 0;
  // The whole text must be digits: "80x" stops early, "-1" does not parse as unsigned, and 70000
  // parses but is past the range. Port 0 is let through.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    throw refuse("invalid socket address syntax");
  }
  boost::system::error_code parse_error;
  auto address = boost::asio::ip::make_address(std::string(host), parse_error);
  // Empty text has already been refused for having no colon, so there is a first character to look
  // at.
  bool bracketed = trimmed.front() == '[';
  if (parse_error || address.is_v6() != bracketed) throw refuse("invalid socket address syntax");
  bool loopback = address.is_v4() ? (address.to_v4().to_uint() >> 24) == 127
                                  : address.to_v6() == boost::asio::ip::address_v6::loopback();
  std::string shown = bracketed ? "[" + address.to_string() + "]:" + std::to_string(port)
                                : address.to_string() + ":" + std::to_string(port);
  if (!loopback) throw Error("http listen address " + shown + " is not loopback; LAN access is not supported yet");
  return HttpListen{address.to_string(), static_cast<std::uint16_t>(port)};
}

// Asking for the lock object ties the write to owning the directory. A failed write throws, unlike
// in write_stdout, because clients find the engine through this file.
void write_engine_json(const EngineLock& lock, const std::string& socket_path, const std::optional<std::string>& http) {
  json value = {{"pid", ::getpid()},
                {"apiVersion", "1.0"},
                {"engineVersion", kEngineVersion},
                {"transport", "unix"},
                {"endpoint", socket_path},
                {"startedAt", utc_timestamp(std::chrono::system_clock::now())}};
  // The key is left out, not set to null, when HTTP is off.
  if (http) value["http"] = *http;
  std::string text = value.dump(2, ' ', false, json::error_handler_t::replace);
  util::UniqueFd fd(::open(lock.engine_json_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) throw os_error("write " + lock.engine_json_path(), errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error("write " + lock.engine_json_path(), errno);
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::uint64_t> setting_usize(std::string_view name) {
  auto value = config::setting_or_env(name);
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // "+8" gives 8, while "++8", " 8" and "8x" give none, as does a number too large for 64 bits.
  // Callers then fall back to their own default.
  if (ec != std::errc() || end != text.data() + text.size() || number == 0) return std::nullopt;
  return number;
}

SettingsFileOutcome apply_settings_file(const std::string& data_dir) {
  SettingsFileOutcome outcome;
  try {
    auto loaded = config::load_settings_file(data_dir);
    outcome.applied = std::move(loaded.applied);
    outcome.watch_folders = std::move(loaded.watch_folders);
  } catch (...) {
    // The outcome is still empty here, so start-up goes on as if the file named no settings or
    // folders.
    log::warn(kRoot, "config.toml ignored: {}", current_error().chained());
    return outcome;
  }
  // Children get the override map in their environment: a data directory
  // named in the file would point them at another library than this one.
  if (std::erase(outcome.applied, "ORVIX_DATA_DIR") > 0) {
    config::set_setting_override("ORVIX_DATA_DIR", data_dir);
    log::warn(kRoot, "config.toml: ORVIX_DATA_DIR ignored; serving {}", data_dir);
  }
  if (!outcome.applied.empty()) {
    std::string names;
    for (const auto& name : outcome.applied) names += (names.empty() ? "" : ", ") + name;
    log::info(kRoot, "config.toml: {}", names);
  }
  return outcome;
}

namespace {

void apply_configured_concurrency(const std::vector<std::string>& applied) {
  for (const auto& name : applied) {
    // Either name is enough, and the return at the end of the body applies the pair once even when
    // the file sets both.
    if (name != "ORVIX_WORKERS" && name != "ORVIX_POWER_SAVE") continue;
    // Stays 1 when the setting is absent or malformed, for instance when the file sets only power
    // saving. Unlike setting_usize, a 0 is passed on.
    std::uint64_t workers = 1;
    if (auto text = config::setting_or_env("ORVIX_WORKERS")) {
      std::string_view digits = *text;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      std::uint64_t parsed = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) workers = parsed;
    }
    auto power = config::setting_or_env("ORVIX_POWER_SAVE");
    bool power_save = power && (*power == "true" || *power == "1");
    json result = runtime::worker::apply_concurrency(workers, power_save);
    log::info(kRoot, "config.toml concurrency: {}", dump_compact(result));
    return;
  }
}

void add_watch_folders(BootState& state, const std::vector<std::string>& folders) {
  // The write connection stays locked for the whole loop and is released on return, before the
  // watcher starts.
  auto conn = state.write->lock();
  for (const auto& folder : folders) {
    // Caught per folder, so one bad path does not keep the others from being added.
    try {
      rpc::dispatch(*conn, state.data_dir, "watch.add", json{{"path", folder}});
    } catch (...) {
      log::warn(kRoot, "config.toml watch folder {}: {}", folder, current_error().chained());
    }
  }
}

// Starts the folder watcher over the library's write connection and read
// pool; none when it cannot run.
std::unique_ptr<watcher::Watcher> start_watcher(const std::shared_ptr<LaneExecutor>& library) {
  try {
    // Both callbacks hold the executor by shared pointer, so it lives as long as the watcher keeps
    // them.
    auto running = watcher::spawn(
        [library](std::string_view method, const json& params) {
          return library->dispatch_on_write_connection(method, params);
        },
        [library] { return library->enabled_watch_roots(); }, watcher::startup_catch_up());
    // Reached only when spawn did not throw, so a failed start is not marked as started.
    mark_watcher_started();
    return running;
  } catch (...) {
    log::warn(kRoot, "folder watcher unavailable: {}", current_error().chained());
    return nullptr;
  }
}

}  // namespace

void run_serve(const std::string& data_dir, const std::optional<std::string>& http, std::uint64_t idle_exit_secs) {
  // Connections are capped below the descriptor limit, so a soft limit left
  // low (1,024 on most Linux desktops, 256 on macOS) would cap them far below
  // what the system allows. The ceiling keeps an unlimited hard limit sane.
  constexpr std::uint64_t kDescriptorCeiling = 65536;
  const util::platform::DescriptorLimits descriptors = util::platform::raise_descriptor_limit(kDescriptorCeiling);
  auto locked = acquire_engine_lock(data_dir);
  if (auto* other = std::get_if<AlreadyRunning>(&locked)) {
    json line = {{"engine", other->engine ? *other->engine : json(nullptr)}, {"event", "alreadyRunning"}};
    // Written straight to the descriptor, so the line is out before _exit, which runs no
    // destructors and flushes no stdio buffers.
    write_stdout(dump_compact(line) + "\n");
    ::_exit(3);
  }
  // Declared ahead of the library state, the pools and the child-process guard, so it is destroyed
  // after them: the directory stays locked until they are gone.
  EngineLock lock = std::move(std::get<EngineLock>(locked));
  runtime::notify::stderr_events.store(false, std::memory_order_release);

  Clients clients = load_clients(data_dir);
  // Has to come before the socket path, HTTP address, connection counts and limits are worked out,
  // as those look settings up and the file may set them.
  SettingsFileOutcome settings = apply_settings_file(data_dir);
  std::string socket_path = engine_socket_path(data_dir);
  // From here on every way out, a failed start included, stops the model
  // servers and transcodes before the lock is released.
  StopChildProcesses stop_children(data_dir);
  BootState state = boot(data_dir);

  // A refused or non-loopback address only disables HTTP.
  std::optional<http::BoundListener> http_listener;
  std::optional<std::string> http_base;
  // The argument wins even when blank: an empty one turns HTTP off although ORVIX_HTTP_LISTEN is
  // set.
  std::optional<std::string> http_text = http ? http : config::setting_or_env("ORVIX_HTTP_LISTEN");
  if (http_text && !trim(*http_text).empty()) {
    try {
      HttpListen listen = parse_http_listen(*http_text);
      http_listener = http::bind_listener(listen.address, listen.port);
      http_base = http_listener->base_address();
      if (http_base) log::info(kRoot, "http: {} (POST /rpc, GET /ws)", *http_base);
    } catch (...) {
      log::warn(kRoot, "http disabled: {}", current_error().chained());
    }
  }

  // Comes after the HTTP bind so that the file names the address actually bound, or none if
  // binding failed.
  write_engine_json(lock, socket_path, http_base);

  // Without a setting, one processor gives 2 connections and sixteen give 4; a configured number
  // is not clamped.
  std::uint64_t read_conns = setting_usize("ORVIX_READ_CONNS").value_or(std::clamp(cpu_count(), 2u, 4u));
  auto read_pool = std::make_shared<db_pool::ReadPool>(state.db_path, read_conns);
  // Half the read connections by default, so 4 give 2 slots; the floor of 1 covers a single
  // connection, where half rounds down to 0.
  std::uint64_t slots = setting_usize("ORVIX_BACKGROUND_SLOTS").value_or(std::max<std::uint64_t>(1, read_conns / 2));
  log::info(kRoot, "serve: {} read connection(s), {} background slot(s)", read_conns, slots);

  apply_configured_concurrency(settings.applied);
  std::unique_ptr<watcher::Watcher> folder_watcher;
  WatcherNotify resync_watcher;
  // With watching off, the folders named in config.toml are not added to the library either.
  if (!env_paths::setting_is_off("ORVIX_ENGINE_WATCH")) {
    add_watch_folders(state, settings.watch_folders);
    // The watcher gets an executor of its own, without a resync callback, because that callback
    // needs the sender of a watcher already running. Both executors share the write connection and
    // the read pool.
    folder_watcher =
        start_watcher(std::make_shared<LaneExecutor>(state.data_dir, state.db_path, state.write, read_pool));
    if (folder_watcher) resync_watcher = [sender = folder_watcher->sender()] { sender.resync(); };
  }

  auto executor =
      std::make_shared<LaneExecutor>(state.data_dir, state.db_path, state.write, read_pool, std::move(resync_watcher));

  json ready_value = {{"apiVersion", "1.0"}, {"endpoint", socket_path}, {"event", "ready"}, {"pid", ::getpid()}};
  ServeInputs inputs;
  inputs.socket_path = socket_path;
  inputs.data_dir = state.data_dir;
  inputs.clients = std::move(clients);
  // An idle time of 0 means no idle exit: the field stays unset and the engine is marked resident.
  if (idle_exit_secs > 0) inputs.idle_exit_secs = idle_exit_secs;
  inputs.resident = idle_exit_secs == 0;
  inputs.executor = [executor](const rpc::JsonRpcRequest& request, const std::optional<std::string>& agent,
                               rpc::Lane lane) { return executor->run(request, agent, lane); };
  inputs.ping_inline = true;
  inputs.has_queued_work = [executor] { return executor->has_queued_work(); };
  inputs.slot_count = slots;
  inputs.limits = conn_limits_from_settings();
  log::info(kRoot, "serve: descriptor limit {} (was {}, hard limit {}); at most {} connections, {} over http",
            descriptors.after, descriptors.before, descriptors.hard, inputs.limits.caps.engine,
            inputs.limits.caps.http);
  inputs.http = std::move(http_listener);
  // The ready line goes out before standard output is detached, while it still leads to whoever
  // started the engine. A failed detach is only logged.
  inputs.ready = [line = dump_compact(ready_value) + "\n"] {
    write_stdout(line);
    try {
      util::detach_stdout();
    } catch (const Error& error) {
      log::warn(kRoot, "stdout not detached: {}", error.what());
    }
  };

  build_serve_runtime(std::move(inputs));
  // Shutdown starts here, once the server loop has returned. Workers stop first, then the watcher,
  // while the executor and library state it uses still exist.
  runtime::worker::stop_workers();
  // The watcher finishes the library call it is in before the engine stops.
  folder_watcher.reset();
}

}  // namespace orvix::serve
