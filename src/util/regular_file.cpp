/*
 * Opens a path first and judges the file type on the descriptor, then reads in chunks up to a
 * limit, with failures thrown under the caller's `what`.
 */
#include "util/regular_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "error.hpp"

namespace orvix::util {

UniqueFd open_regular_file(const std::string& path, std::string_view what) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) throw os_error(what, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw os_error(what, errno);
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("{}: not a regular file", what));
  // Readers get an ordinary blocking descriptor.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throw os_error(what, errno);
  return fd;
}

std::string read_regular_file(const std::string& path, std::uint64_t limit, std::string_view what) {
  UniqueFd fd = open_regular_file(path, what);
  return read_all(fd.get(), limit, what);
}

std::string read_all(int fd, std::uint64_t limit, std::string_view what) {
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error(what, errno);
    if (n == 0) return text;
    // The text never exceeds the limit, so the subtraction cannot wrap: with a limit of 10 and 8
    // bytes held, 2 more fit and 3 throw.
    if (static_cast<std::uint64_t>(n) > limit - text.size()) {
      throw Error(fmt::format("{}: larger than {} bytes", what, limit));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace orvix::util
