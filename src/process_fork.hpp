// Starting a child by fork and exec, for what posix_spawn cannot ask for:
// the parent-death signal. Everything the child needs is made before the
// fork, since between fork and exec in a threaded process only system calls
// are safe (no allocation, no lock).
#pragma once

#include <sys/types.h>

#include <span>

namespace orvix::process::fork_start {

// One planned step for the child's descriptor `target` (0, 1 or 2): a copy
// of `fd`, or /dev/null opened with `open_flags` when `fd` is below 0.
struct StreamStep {
  int target = -1;
  int fd = -1;
  int open_flags = 0;
};

struct Plan {
  const char* path;  // the program, already looked up
  char* const* argv;
  char* const* envp;
  const char* cwd;  // none: the parent's
  bool own_process_group;
  std::span<const StreamStep> streams;
};

// Forks and execs as `plan` says, the child asking for SIGKILL when the
// calling thread ends, then doing what posix_spawn would (process group,
// streams in order, folder, default signals, empty mask). 0 with `pid` set,
// or the errno of the failed start (the child already reaped).
int fork_exec(pid_t& pid, const Plan& plan);

}  // namespace orvix::process::fork_start
