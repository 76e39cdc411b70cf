#include "process_fork.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/platform.hpp"
#include "util/unique_fd.hpp"

namespace orvix::process::fork_start {
namespace {

[[noreturn]] void fail_in_child(int error_fd, int err) {
  while (::write(error_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The forked child's side. Any failure goes to `error_fd` as an errno.
[[noreturn]] void exec_forked(const Plan& plan, pid_t parent, int error_fd) {
  if (const int err = util::platform::ask_signal_on_parent_exit(SIGKILL); err != 0) fail_in_child(error_fd, err);
  // A parent that ended before the signal was asked for never sends it: the
  // child then has another parent already.
  if (::getppid() != parent) fail_in_child(error_fd, ESRCH);
  if (plan.own_process_group && ::setpgid(0, 0) != 0) fail_in_child(error_fd, errno);
  for (const StreamStep& step : plan.streams) {
    int fd = step.fd;
    if (fd < 0) {
      fd = ::open("/dev/null", step.open_flags | O_CLOEXEC);
      if (fd < 0) fail_in_child(error_fd, errno);
    }
    // dup2 onto itself would keep the close-on-exec flag.
    const int rc = fd == step.target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, step.target);
    if (rc < 0) fail_in_child(error_fd, errno);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail_in_child(error_fd, errno);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  fail_in_child(error_fd, errno);
}

}  // namespace

int fork_exec(pid_t& pid, const Plan& plan) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  util::UniqueFd read_end(fds[0]);
  util::UniqueFd write_end(fds[1]);
  const pid_t parent = ::getpid();
  pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) exec_forked(plan, parent, write_end.get());
  write_end.reset();
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(read_end.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;  // the exec closed the pipe
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
  return err != 0 ? err : ECHILD;
}

}  // namespace orvix::process::fork_start
