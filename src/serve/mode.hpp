// Server mode: the one engine of a data directory (engine.lock and
// engine.json), the ready and alreadyRunning lines, the socket path, and the
// start-up that leads to the server loop.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "util/unique_fd.hpp"

namespace orvix::serve {

void run_serve(const std::string& data_dir, const std::optional<std::string>& http, std::uint64_t idle_exit_secs);

// Proof that this process owns the data directory: the exclusive lock on
// "engine.lock". Going away removes "engine.json" and releases the lock.
class EngineLock {
 public:
  EngineLock(std::string engine_json_path, util::UniqueFd fd)
      : engine_json_path_(std::move(engine_json_path)), fd_(std::move(fd)) {}
  EngineLock(EngineLock&& other) noexcept;
  EngineLock& operator=(EngineLock&&) = delete;
  EngineLock(const EngineLock&) = delete;
  ~EngineLock();
  const std::string& engine_json_path() const { return engine_json_path_; }

 private:
  std::string engine_json_path_;
  util::UniqueFd fd_;
};

// Another engine holds the directory; its "engine.json" when readable.
struct AlreadyRunning {
  std::optional<nlohmann::json> engine;
};

std::variant<EngineLock, AlreadyRunning> acquire_engine_lock(const std::string& data_dir);

// "engine.sock" in the data directory while that fits a socket address
// (100 bytes); otherwise "orvix-engine-<16 hex digits>.sock" in
// XDG_RUNTIME_DIR, or in a folder of this user alone in the temporary folder.
std::string engine_socket_path(const std::string& data_dir);

// A loopback address "127.x.x.x:port" or "[::1]:port"; throws otherwise.
struct HttpListen {
  std::string address;
  std::uint16_t port = 0;
};
HttpListen parse_http_listen(const std::string& text);

void write_engine_json(const EngineLock& lock, const std::string& socket_path, const std::optional<std::string>& http);

// A setting read as a positive decimal number (one leading "+" allowed);
// absent, malformed or 0 give none.
std::optional<std::uint64_t> setting_usize(std::string_view name);

struct SettingsFileOutcome {
  std::vector<std::string> applied;
  std::vector<std::string> watch_folders;
};
// Applies config.toml's [settings] with the start-up's messages. A data
// directory named there never replaces the one being served: children and
// lookups keep pointing at `data_dir`.
SettingsFileOutcome apply_settings_file(const std::string& data_dir);

}  // namespace orvix::serve
