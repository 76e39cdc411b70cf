// The few system calls whose form differs between Linux and macOS, each
// behind one function of ours. Linux's form is built here; the macOS form is
// named beside each, for the port.
#pragma once

#include <cstdint>
#include <string>

namespace orvix::util::platform {

// Swaps the entries `a` (in folder `dir_a`) and `b` (in `dir_b`) in one step:
// 0, or the errno. Linux: renameat2 with RENAME_EXCHANGE; macOS: renameatx_np
// with RENAME_SWAP. EINVAL or ENOSYS where the file system cannot swap.
int exchange_entries(int dir_a, const char* a, int dir_b, const char* b);

// Renames `from` to `to`, failing with EEXIST rather than replace anything:
// 0, or the errno. Linux: renameat2 with RENAME_NOREPLACE; macOS:
// renameatx_np with RENAME_EXCL. EINVAL or ENOSYS where unsupported.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// Opens the folder `relative` below the folder `dir` in one step, with no
// link anywhere on the way and never leaving `dir`: the descriptor, or -1
// with errno. Linux: openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
// macOS has no such call (openat with O_NOFOLLOW_ANY comes closest, but it
// does not keep the walk below `dir`): there it fails with ENOSYS and the
// caller takes the steps one at a time.
int open_folder_beneath(int dir, const char* relative);

// A path that opens what this process's descriptor `fd` is open on, for a
// child handed a name: Linux "/proc/<pid>/fd/<n>", which reaches this
// process's descriptor from the child; macOS "/dev/fd/<n>", which names the
// opening process's own descriptor, so there the child must be given it
// (kept open across exec).
std::string descriptor_path(int fd);

// In a forked child before exec: asks for `signal` when the parent ends.
// 0, or the errno. Linux: prctl(PR_SET_PDEATHSIG). macOS has no such request;
// there the parent's end is seen by a kqueue watch on the parent's pid
// (EVFILT_PROC with NOTE_EXIT) kept beside the child.
int ask_signal_on_parent_exit(int signal);

// The soft descriptor limit before and after `raise_descriptor_limit`, and
// the hard limit (0 for each when they cannot be read; the largest value
// for "unlimited").
struct DescriptorLimits {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  std::uint64_t hard = 0;
};

// Raises this process's soft RLIMIT_NOFILE to its hard limit, kept at most
// `ceiling`; a soft limit already higher is left alone. Linux: setrlimit up
// to the hard limit. macOS: the same, and kept at most OPEN_MAX as well,
// where the hard limit is usually "unlimited" and setrlimit refuses more.
DescriptorLimits raise_descriptor_limit(std::uint64_t ceiling);

}  // namespace orvix::util::platform
