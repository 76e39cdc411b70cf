// A client that sends and never reads: the engine stops reading from it
// instead of growing, and serves everyone else meanwhile.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "gtest/gtest.h"
#include "support.hpp"

using json = nlohmann::json;

namespace serve_backpressure_test {
using namespace orvix;
using namespace orvix::testing;
using namespace std::chrono_literals;

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

void send_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

std::string token_of(const std::string& data_dir, const std::string& name) {
  json clients = json::parse(read_text(data_dir + "/clients.json"));
  for (const auto& client : clients["clients"]) {
    if (client["name"] == name) return client["token"];
  }
  return {};
}

std::string hello_line(const std::string& token) {
  return json{{"id", 0}, {"method", "engine.hello"}, {"params", {{"token", token}}}}.dump() + "\n";
}

// Resident memory of a process in KiB.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Sends pings without reading until `count` are sent, or the engine takes no
// more and `paused()` says it has stopped reading, or it has not taken a byte
// for `stall`; the number sent.
int flood(int fd, int count, std::chrono::milliseconds stall, const std::function<bool()>& paused) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string pending;
  int sent = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (sent < count || !pending.empty()) {
    if (pending.empty()) {
      for (int i = 0; i < 256 && sent < count; ++i, ++sent) {
        pending += R"({"jsonrpc":"2.0","id":)" + std::to_string(sent) + R"(,"method":"ping"})" "\n";
      }
    }
    ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      pending.erase(0, static_cast<std::size_t>(n));
      last_progress = std::chrono::steady_clock::now();
      continue;
    }
    if (paused() || std::chrono::steady_clock::now() - last_progress > stall) break;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  return sent;
}

TEST(ServeBackPressure, ClientThatNeverReadsCannotGrowTheEngine) {
  for (std::string name : {"desktop", "mcp"}) {
    TempDir dir;
    auto command = engine_command({"serve", "--data-dir", dir.path(), "--idle-exit", "0"});
    command.stdin_mode = process::Stream::null;
    // The log says when the engine stops reading from a connection.
    command.stderr_mode = process::Stream::pipe;
    command.set_env("RUST_LOG", "orvix_engine::serve=debug");
    // Under the address sanitizer freed memory is held back for a while;
    // without that the resident size shows what the engine keeps.
    const char* asan = std::getenv("ASAN_OPTIONS");
    command.set_env("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
    auto child = process::Child::spawn(command);
    std::string out;
    ASSERT_TRUE(read_line(child.stdout_fd(), out, 30s));
    std::string sock = dir.file("engine.sock");

    int greedy = connect_unix(sock);
    send_all(greedy, hello_line(token_of(dir.path(), name)));
    {
      // Warm up so the idle figure includes the threads and caches a call needs.
      int warm = connect_unix(sock);
      send_all(warm, hello_line(token_of(dir.path(), "desktop")) + R"({"id":1,"method":"ping"})" "\n");
      std::string pending;
      EXPECT_TRUE(read_line(warm, pending, 10s));
      EXPECT_TRUE(read_line(warm, pending, 10s));
      ::close(warm);
    }
    long idle = rss_kib(child.pid());
    std::string log_pending;
    bool said_paused = false;
    const auto paused = [&] {
      while (!said_paused) {
        auto line = read_line(child.stderr_fd(), log_pending, 10ms);
        if (!line) break;
        said_paused = line->find("reading from " + name + " paused") != std::string::npos;
      }
      return said_paused;
    };
    int sent = flood(greedy, 200'000, 3s, paused);
    long flooded = rss_kib(child.pid());
    EXPECT_LT(flooded - idle, 64 * 1024) << name << ": " << sent << " sent; idle " << idle << " KiB, then "
                                         << flooded << " KiB";

    // Everyone else is served meanwhile.
    int other = connect_unix(sock);
    send_all(other, hello_line(token_of(dir.path(), "desktop")) + R"({"id":"x","method":"ping"})" "\n");
    std::string pending;
    auto hello = read_line(other, pending, 10s);
    auto reply = read_line(other, pending, 10s);
    ASSERT_TRUE(hello && reply) << name;
    EXPECT_EQ(json::parse(*reply)["id"], "x");
    EXPECT_EQ(json::parse(*reply)["result"]["ok"], true);

    ::close(greedy);
    send_all(other, R"({"id":"stop","method":"engine.shutdown"})" "\n");
    EXPECT_TRUE(read_line(other, pending, 20s));
    ::close(other);
    int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
  }
}

}  // namespace serve_backpressure_test
