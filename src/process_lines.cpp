/*
 * Runs one poll loop over a child's two output pipes: standard output goes through a splitter that
 * calls back once per line, standard error into a tail of limited size. When both pipes have
 * closed, the splitter hands over its remainder, the stop callback is removed, and only then is
 * the child waited for and its exit code or signal stored.
 */
#include "process_lines.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace orvix::process {
namespace {

// Splits the chunks of one stream into lines for `on_line`.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& on_line) : on_line_(on_line) {}
  // A line cut by a chunk border stays in `pending_`: "ab\ncd" calls back with "ab", and a
  // following "e\n" with "cde". The view handed over points into `pending_`, so it is good only
  // during the call.
  void add(std::string_view chunk) {
    pending_.append(chunk);
    std::size_t start = 0;
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
      std::string_view line(pending_.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      on_line_(line);
      start = end + 1;
    }
    pending_.erase(0, start);
  }
  void finish() {
    if (!pending_.empty()) on_line_(pending_);
    pending_.clear();
  }

 private:
  const std::function<void(std::string_view)>& on_line_;
  std::string pending_;
};

}  // namespace

Output follow_lines(Child& child, const std::function<void(std::string_view line)>& on_line, std::size_t err_keep,
                    const std::stop_token& stop) {
  Output result;
  LineSplitter lines(on_line);
  bool out_open = child.stdout_fd() >= 0, err_open = child.stderr_fd() >= 0;
  char buffer[8192];
  // The kill may come from another thread only while the child is unreaped,
  // so its pid cannot name another process: the callback is gone before the
  // wait below.
  std::optional<std::stop_callback<std::function<void()>>> kill_on_stop;
  // With a stop already requested the callback runs right here, and the loop below then drains
  // what is left.
  kill_on_stop.emplace(stop, [&child] { child.kill(); });
  while (out_open || err_open) {
    // Built anew each round, since a closed pipe left in the list would make poll return at once,
    // again and again.
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({child.stdout_fd(), POLLIN, 0});
    if (err_open) fds.push_back({child.stderr_fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw os_error("poll child pipes", errno);
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      const bool is_out = p.fd == child.stdout_fd();
      ssize_t r = ::read(p.fd, buffer, sizeof buffer);
      if (r > 0) {
        std::string_view chunk(buffer, static_cast<std::size_t>(r));
        if (is_out) {
          lines.add(chunk);
        } else {
          result.err.append(chunk);
          // Cuts from the front: with `err_keep` 4, "abcdef" becomes "cdef".
          if (result.err.size() > err_keep) result.err.erase(0, result.err.size() - err_keep);
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        (is_out ? out_open : err_open) = false;
      }
    }
  }
  lines.finish();
  kill_on_stop.reset();
  int status = child.wait();
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace orvix::process
