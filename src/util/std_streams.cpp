/*
 * Redirects the process's standard output to /dev/null at descriptor level.
 */
#include "util/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "error.hpp"
#include "util/unique_fd.hpp"

namespace orvix::util {

void detach_stdout() {
  // Both buffers are emptied before the descriptor moves, or pending text would go to /dev/null.
  if (std::fflush(stdout) != 0) throw os_error("flush stdout", errno);
  std::cout.flush();
  const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null.valid()) throw os_error("open /dev/null", errno);
  if (::dup2(null.get(), STDOUT_FILENO) < 0) throw os_error("dup2 /dev/null", errno);
}

}  // namespace orvix::util
