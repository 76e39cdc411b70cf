/*
 * Picks the Linux or macOS form of a few system calls at compile time and gives callers one way to
 * see failure. The renaming and signal calls hand back the errno as their result, whereas opening
 * a folder returns -1 and leaves the reason in errno. Raising the descriptor limit reports no
 * error: the caller compares the limits it gets back.
 */
#include "util/platform.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/syslimits.h>
#endif

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <limits>

namespace orvix::util::platform {

int exchange_entries(int dir_a, const char* a, int dir_b, const char* b) {
#if defined(__APPLE__)
  return ::renameatx_np(dir_a, a, dir_b, b, RENAME_SWAP) == 0 ? 0 : errno;
#else
  return ::renameat2(dir_a, a, dir_b, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
#endif
}

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
#if defined(__APPLE__)
  return ::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL) == 0 ? 0 : errno;
#else
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
#endif
}

int open_folder_beneath(int dir, const char* relative) {
#if defined(__linux__) && defined(SYS_openat2)
  // Zeroed because openat2 fails with EINVAL when mode is set and no file is being created.
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  return static_cast<int>(::syscall(SYS_openat2, dir, relative, &how, sizeof how));
#else
  (void)dir;
  (void)relative;
  errno = ENOSYS;
  return -1;
#endif
}

std::string descriptor_path(int fd) {
#if defined(__APPLE__)
  return "/dev/fd/" + std::to_string(fd);
#else
  // The pid is written out because "/proc/self" would lead a child to its own descriptors.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
#endif
}

int ask_signal_on_parent_exit(int signal) {
#if defined(__linux__)
  return ::prctl(PR_SET_PDEATHSIG, signal) == 0 ? 0 : errno;
#else
  (void)signal;
  return 0;
#endif
}

DescriptorLimits raise_descriptor_limit(std::uint64_t ceiling) {
  DescriptorLimits limits;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return limits;
  auto value = [](rlim_t v) {
    return v == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(v);
  };
  limits.before = limits.after = value(limit.rlim_cur);
  limits.hard = value(limit.rlim_max);
  std::uint64_t target = std::min(limits.hard, ceiling);
#if defined(__APPLE__)
  target = std::min<std::uint64_t>(target, OPEN_MAX);
#endif
  // With a soft limit of 1024, a hard one of 4096 and a ceiling of 65536 the target is 4096; a
  // soft limit of 8192 under a ceiling of 4096 returns here unchanged.
  if (target <= limits.before) return limits;
  rlimit raised = limit;
  raised.rlim_cur = static_cast<rlim_t>(target);
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limits.after = target;
  return limits;
}

}  // namespace orvix::util::platform
