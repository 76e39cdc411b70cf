// The loopback file server of the download tests (tests/doubles/range_server.py).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "process.hpp"
#include "support.hpp"

namespace orvix::testing {

// Serves the files below `root`; `url(mode, name)` addresses one of them with
// the server's fault mode (see the script).
class RangeServer {
 public:
  explicit RangeServer(const std::string& root) : child_(start(root)) {
    std::string pending;
    auto line = read_line(child_.stdout_fd(), pending, std::chrono::seconds(30));
    if (!line) throw std::runtime_error("range server did not start");
    port_ = std::stoi(*line);
  }
  RangeServer(const RangeServer&) = delete;
  RangeServer& operator=(const RangeServer&) = delete;
  ~RangeServer() {
    child_.close_stdin();
    child_.kill();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& mode, const std::string& name) const { return base() + "/" + mode + "/" + name; }

 private:
  static process::Child start(const std::string& root) {
    process::Command command("/usr/bin/python3");
    command.args = {std::string(source_dir()) + "/tests/doubles/range_server.py", root};
    command.stdin_mode = process::Stream::pipe;
    command.stdout_mode = process::Stream::pipe;
    command.stderr_mode = process::Stream::inherit;
    return process::Child::spawn(command);
  }

  process::Child child_;
  int port_ = 0;
};

// A loopback port nothing listens on.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A file of `size` bytes whose every byte depends on its offset and `seed`.
inline void write_pattern(const std::string& path, std::uint64_t size, unsigned seed = 1) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u + seed * 97u) >> 7);
  // Each MiB starts with its own number, so no two blocks are alike.
  for (std::uint64_t done = 0, mib = 0; done < size; ++mib) {
    const std::uint64_t n = std::min<std::uint64_t>(block.size(), size - done);
    std::memcpy(block.data(), &mib, sizeof mib);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

// A file of `size` bytes that takes no room on disk.
inline void write_sparse(const std::string& path, std::uint64_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).close();
  std::filesystem::resize_file(path, size);
}

}  // namespace orvix::testing
