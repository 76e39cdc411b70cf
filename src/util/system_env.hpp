// The operating system where tests need to step in: the clock deadlines are
// measured on, the start of a child process and the replacement of a whole
// file. Code reaches the environment in use through `system_env()`; start-up
// installs one for as long as the engine runs, and a test installs a stand-in
// (usually a PosixEnv with one method overridden) for the length of a scope.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace orvix::util {

// What posix_spawn gets for one child.
struct SpawnRequest {
  const char* program;
  bool search_path;  // a name without '/', looked up on PATH
  const posix_spawn_file_actions_t* actions;
  const posix_spawnattr_t* attributes;
  char* const* argv;  // argv[0] is the program; a null pointer ends it
  char* const* envp;
};

class SystemEnv {
 public:
  SystemEnv() = default;
  SystemEnv(const SystemEnv&) = delete;
  SystemEnv& operator=(const SystemEnv&) = delete;
  virtual ~SystemEnv() = default;

  // The monotonic clock that watchdog deadlines are measured on.
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Starts a child as posix_spawn does: 0 with `pid` set, or the errno.
  virtual int spawn(pid_t& pid, const SpawnRequest& request) = 0;
  // Writes `content` to `tmp_path` (created with `mode`), syncs it and
  // renames it over `path`. On failure the temporary file is removed, `path`
  // is left as it was, and the error names the failing step.
  virtual void replace_file(const std::string& path, std::string_view content, const std::string& tmp_path,
                            unsigned mode) = 0;
};

// The real operating system.
class PosixEnv : public SystemEnv {
 public:
  std::chrono::steady_clock::time_point steady_now() override;
  int spawn(pid_t& pid, const SpawnRequest& request) override;
  void replace_file(const std::string& path, std::string_view content, const std::string& tmp_path,
                    unsigned mode) override;
};

// The environment installed last, else the process's own PosixEnv.
std::shared_ptr<SystemEnv> system_env();

// Installs an environment while alive and puts back the one before it when
// it goes; scopes end in the reverse order of their start. A moved-from or
// default-built scope installs nothing.
class SystemEnvScope {
 public:
  SystemEnvScope() = default;
  explicit SystemEnvScope(std::shared_ptr<SystemEnv> env);
  SystemEnvScope(SystemEnvScope&& other) noexcept;
  SystemEnvScope& operator=(SystemEnvScope&& other) noexcept;
  SystemEnvScope(const SystemEnvScope&) = delete;
  SystemEnvScope& operator=(const SystemEnvScope&) = delete;
  ~SystemEnvScope();

 private:
  void end() noexcept;
  bool active_ = false;
  std::shared_ptr<SystemEnv> previous_;
};

// Writes all of `content` to `fd`: 0, or the errno of the failing write.
int write_all(int fd, std::string_view content);

}  // namespace orvix::util
