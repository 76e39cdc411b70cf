// Owned file descriptors and the streams over them: each closed exactly once,
// when its owner goes.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

namespace orvix::util {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

  // Hands the descriptor over; this owner holds none afterwards.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }
  // Closes now and reports close's own failure, which for a written file can
  // be the first sign of a lost write: 0, or the errno.
  int close() noexcept {
    int old = release();
    if (old < 0 || ::close(old) == 0) return 0;
    return errno;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
// An open directory listing; empty when opendir failed (errno says why).
using UniqueDir = std::unique_ptr<DIR, DirCloser>;
inline UniqueDir open_dir(const char* path) { return UniqueDir(::opendir(path)); }

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
// A stdio stream opened for reading; empty when fopen failed.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace orvix::util
