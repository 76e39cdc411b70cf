// How a server-mode engine stops: signals that come right after "ready" and
// again while it stops, and the answer to "engine.shutdown" over HTTP.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "gtest/gtest.h"
#include "http_client.hpp"
#include "support.hpp"

using json = nlohmann::json;

namespace serve_shutdown_test {
using namespace orvix;
using namespace orvix::testing;
using namespace std::chrono_literals;

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A `serve` engine with HTTP on a free port, started and past its ready line.
struct StartedEngine {
  explicit StartedEngine(const TempDir& dir) : child(start(dir.path())) {
    ready = read_line(child.stdout_fd(), pending, 30s).has_value();
  }
  static process::Child start(const std::string& data_dir) {
    auto command =
        engine_command({"serve", "--data-dir", data_dir, "--idle-exit", "0", "--http", "127.0.0.1:0"});
    command.stdin_mode = process::Stream::null;
    command.stderr_mode = process::Stream::null;
    return process::Child::spawn(command);
  }
  // The exit status, -signal when a signal ended it, -1000 when still running
  // after `limit`. `poke` runs while waiting.
  template <typename Poke>
  int wait_exit(std::chrono::milliseconds limit, Poke poke) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (!child.try_wait(&status)) {
      if (std::chrono::steady_clock::now() > deadline) return -1000;
      poke();
      std::this_thread::sleep_for(1ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  process::Child child;
  std::string pending;
  bool ready = false;
};

std::string desktop_token(const TempDir& dir) {
  json clients = json::parse(read_text(dir.file("clients.json")));
  for (const auto& client : clients["clients"]) {
    if (client["name"] == "desktop") return client["token"];
  }
  return {};
}

TEST(ServeShutdown, SignalsRightAfterReadyAndDuringTheStopEndCleanly) {
  for (int run = 0; run < 20; ++run) {
    TempDir dir;
    StartedEngine engine(dir);
    ASSERT_TRUE(engine.ready) << "run " << run;
    ::kill(engine.child.pid(), SIGTERM);
    // More signals while it stops must change nothing.
    int sent = 0;
    int status = engine.wait_exit(30s, [&] { ::kill(engine.child.pid(), ++sent % 2 ? SIGTERM : SIGINT); });
    EXPECT_EQ(status, 0) << "run " << run << " after " << sent << " more signals";
    EXPECT_FALSE(exists(dir.file("engine.json"))) << "run " << run;
    EXPECT_FALSE(exists(dir.file("engine.sock"))) << "run " << run;
  }
}

TEST(ServeShutdown, HttpPostOfShutdownAlwaysGetsItsAnswer) {
  for (int run = 0; run < 10; ++run) {
    TempDir dir;
    StartedEngine engine(dir);
    ASSERT_TRUE(engine.ready) << "run " << run;
    std::string base = json::parse(read_text(dir.file("engine.json")))["http"];
    auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"engine.shutdown"})";
    std::string request = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nAuthorization: Bearer " + desktop_token(dir) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto reply = http_exchange(port, request);
    EXPECT_EQ(reply.status, 200) << "run " << run;
    EXPECT_EQ(reply.body, R"({"id":1,"jsonrpc":"2.0","result":{"stopping":true}})") << "run " << run;
    EXPECT_EQ(engine.wait_exit(30s, [] {}), 0) << "run " << run;
  }
}

}  // namespace serve_shutdown_test
