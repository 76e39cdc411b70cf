#include "util/system_env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "error.hpp"
#include "util/lasting.hpp"
#include "util/unique_fd.hpp"

namespace orvix::util {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<SystemEnv> env;  // none: the process's own
  std::shared_ptr<SystemEnv> own = std::make_shared<PosixEnv>();
};

// Never destroyed: detached threads may still start children while the
// process ends.
Installed& installed() {
  static Lasting<Installed> state;
  return state.value;
}

// Makes `env` the one in use and returns the one it replaces.
std::shared_ptr<SystemEnv> exchange_installed(std::shared_ptr<SystemEnv> env) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  return std::exchange(state.env, std::move(env));
}

}  // namespace

std::chrono::steady_clock::time_point PosixEnv::steady_now() { return std::chrono::steady_clock::now(); }

int PosixEnv::spawn(pid_t& pid, const SpawnRequest& request) {
  return request.search_path
             ? posix_spawnp(&pid, request.program, request.actions, request.attributes, request.argv, request.envp)
             : posix_spawn(&pid, request.program, request.actions, request.attributes, request.argv, request.envp);
}

void PosixEnv::replace_file(const std::string& path, std::string_view content, const std::string& tmp_path,
                            unsigned mode) {
  // Always a new file: what a killed writer (or anyone) left at the temporary
  // name is unlinked, never written through or re-moded.
  ::unlink(tmp_path.c_str());
  UniqueFd fd(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) throw os_error("create " + tmp_path, errno);
  ::fchmod(fd.get(), mode);
  // Each step's errno is taken before the message is built.
  auto fail = [&](int err, std::string_view step) {
    fd.reset();
    ::unlink(tmp_path.c_str());
    throw os_error(step, err);
  };
  if (int err = write_all(fd.get(), content)) fail(err, "write " + tmp_path);
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    fail(err, "sync " + tmp_path);
  }
  fd.reset();
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    int err = errno;
    fail(err, "rename " + tmp_path + " to " + path);
  }
}

std::shared_ptr<SystemEnv> system_env() {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  return state.env ? state.env : state.own;
}

SystemEnvScope::SystemEnvScope(std::shared_ptr<SystemEnv> env)
    : active_(true), previous_(exchange_installed(std::move(env))) {}

SystemEnvScope::SystemEnvScope(SystemEnvScope&& other) noexcept
    : active_(std::exchange(other.active_, false)), previous_(std::move(other.previous_)) {}

SystemEnvScope& SystemEnvScope::operator=(SystemEnvScope&& other) noexcept {
  if (this != &other) {
    end();
    active_ = std::exchange(other.active_, false);
    previous_ = std::move(other.previous_);
  }
  return *this;
}

SystemEnvScope::~SystemEnvScope() { end(); }

void SystemEnvScope::end() noexcept {
  if (std::exchange(active_, false)) exchange_installed(std::move(previous_));
}

int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace orvix::util
