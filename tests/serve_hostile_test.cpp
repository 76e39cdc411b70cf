// Server mode under hostile and heavy clients: a flood of connections that
// send nothing, with the engine's descriptor limit low; a subscriber that
// lets its output pile up; a client that sends huge request lines; and the
// ending of a WebSocket at the hello time limit and at shutdown.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "http_client.hpp"
#include "support.hpp"
#include "util/unique_fd.hpp"

using json = nlohmann::json;

namespace serve_hostile_test {
using namespace orvix;
using namespace orvix::testing;
using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;

util::UniqueFd connect_unix(const std::string& path) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

util::UniqueFd connect_tcp(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

void send_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// The engine's processor time so far (user and system).
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A `serve` engine with HTTP, started with `descriptors` as both its soft
// and its hard descriptor limit when given (the engine raises its soft limit
// to the hard one), its log kept.
class Engine {
 public:
  explicit Engine(const TempDir& dir, std::optional<rlim_t> descriptors = std::nullopt,
                  std::vector<std::pair<std::string, std::string>> env = {}, std::string idle_exit = "0")
      : dir_(dir) {
    auto command = engine_command({"serve", "--data-dir", dir.path(), "--idle-exit", idle_exit, "--http", "127.0.0.1:0"});
    if (descriptors) {
      // The limits are set in the child alone, which then runs the engine.
      std::vector<std::string> args = {"--nofile=" + std::to_string(*descriptors) + ":" + std::to_string(*descriptors),
                                       "--", command.program};
      args.insert(args.end(), command.args.begin(), command.args.end());
      command.program = "prlimit";
      command.args = std::move(args);
    }
    command.stdin_mode = process::Stream::null;
    command.stderr_mode = process::Stream::pipe;
    for (const auto& [name, value] : env) command.set_env(name, value);
    child_.emplace(process::Child::spawn(command));
    EXPECT_TRUE(read_line(child_->stdout_fd(), out_, 30s));
    std::string base = json::parse(read_text(dir.file("engine.json")))["http"];
    port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // An engine a failed check left running goes with the test.
  ~Engine() {
    int status = 0;
    if (child_ && !ended_ && !child_->try_wait(&status)) {
      ::kill(child_->pid(), SIGKILL);
      child_->wait();
    }
  }
  pid_t pid() const { return child_->pid(); }
  // Whether the engine has ended (with status 0), waited for up to `limit`.
  bool exits_within(std::chrono::milliseconds limit) {
    int status = 0;
    if (!eventually([&] { return child_->try_wait(&status); }, limit)) return false;
    ended_ = true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // How many descriptors the engine holds now.
  std::size_t descriptors_held() const {
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid()) + "/fd");
    return static_cast<std::size_t>(std::distance(fds, std::filesystem::directory_iterator()));
  }
  // The log so far, read for up to `limit`.
  const std::string& log(std::chrono::milliseconds limit = 10ms) {
    while (auto line = read_line(child_->stderr_fd(), err_pending_, limit)) err_ += *line + "\n";
    return err_;
  }
  // Waits until the log holds `text`.
  bool log_has(const std::string& text, std::chrono::milliseconds limit) {
    return eventually([&] { return log(20ms).find(text) != std::string::npos; }, limit);
  }
  // Stops the engine and gives its whole log.
  std::string stop() {
    ::kill(child_->pid(), SIGTERM);
    while (auto line = read_line(child_->stderr_fd(), err_pending_, 20s)) err_ += *line + "\n";
    int status = child_->wait();
    ended_ = true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return err_;
  }
  std::string token(const std::string& name) const {
    json clients = json::parse(read_text(dir_.file("clients.json")));
    for (const auto& client : clients["clients"]) {
      if (client["name"] == name) return client["token"];
    }
    return {};
  }
  std::string hello_line(const std::string& name = "desktop") const {
    return json{{"jsonrpc", "2.0"}, {"id", "hello"}, {"method", "engine.hello"}, {"params", {{"token", token(name)}}}}
        .dump();
  }
  std::string socket_path() const { return dir_.file("engine.sock"); }

  std::uint16_t port = 0;

 private:
  const TempDir& dir_;
  std::optional<process::Child> child_;
  bool ended_ = false;
  std::string out_;
  std::string err_pending_;
  std::string err_;
};

// A Unix-socket client of the owner: hello, then calls one at a time.
class OwnerClient {
 public:
  OwnerClient(Engine& engine) : fd_(connect_unix(engine.socket_path())) {
    send_all(fd_.get(), engine.hello_line() + "\n");
    auto line = read_line(fd_.get(), pending_, 30s);
    hello = line ? json::parse(*line) : json();
  }
  // The reply to one call, null when none came within `limit`.
  json call(const std::string& method, const json& params = json::object(), std::chrono::milliseconds limit = 30s) {
    std::string id = std::to_string(++next_);
    send_all(fd_.get(), json{{"id", id}, {"method", method}, {"params", params}}.dump() + "\n");
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = read_line(fd_.get(), pending_, std::max(left, 0ms));
      if (!line) return nullptr;
      json message = json::parse(*line);
      if (message.contains("id") && message["id"] == id) return message;
    }
  }
  int fd() const { return fd_.get(); }

  json hello;

 private:
  util::UniqueFd fd_;
  std::string pending_;
  int next_ = 0;
};

std::size_t lines_in(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Whether any of `fds` has been closed by the engine (reads its end).
bool any_closed(const std::vector<util::UniqueFd>& fds) {
  std::vector<pollfd> polls;
  for (const auto& fd : fds) polls.push_back({fd.get(), POLLIN, 0});
  if (::poll(polls.data(), polls.size(), 50) <= 0) return false;
  for (const auto& p : polls) {
    char byte = 0;
    if ((p.revents & (POLLIN | POLLHUP)) && ::recv(p.fd, &byte, 1, MSG_DONTWAIT) == 0) return true;
  }
  return false;
}

// The undefined-behaviour checker's runtime proves a vtable readable with a
// pipe; with every descriptor taken that fails, and it reports the engine's
// message of a failed accept as a call on an object of the wrong type. Only
// that check in the error code's header is left out, for an engine this
// starves.
std::vector<std::pair<std::string, std::string>> starved_engine_env(const TempDir& dir) {
  const std::string suppressions = dir.file("ubsan-suppressions.txt");
  write_text(suppressions, "vptr:boost/system/detail/error_code.hpp\n");
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  return {{"UBSAN_OPTIONS", std::string(ubsan ? ubsan : "") + ":suppressions=" + suppressions}};
}

TEST(ServeFlood, IdleConnectionsPastTheDescriptorLimitLeaveTheOwnerServed) {
  TempDir dir;
  TempDir sanitizer_dir;
  Engine engine(dir, 256, starved_engine_env(sanitizer_dir));
  auto cpu_before = cpu_time(engine.pid());
  auto wall_before = std::chrono::steady_clock::now();
  const std::size_t log_before = lines_in(engine.log(200ms));

  // Far more connections than the engine may hold, none of which sends a
  // byte: the kernel queues those not taken.
  std::vector<util::UniqueFd> flood;
  for (int i = 0; i < 400; ++i) flood.push_back(connect_tcp(engine.port));
  ASSERT_TRUE(engine.log_has("http connections at the limit", 30s)) << engine.log();

  // The owner is served while the flood lasts.
  {
    OwnerClient owner(engine);
    ASSERT_TRUE(owner.hello.contains("result")) << owner.hello.dump() << engine.log();
    auto queues = owner.call("engine.queues");
    ASSERT_TRUE(queues.contains("result")) << queues.dump();
  }
  // Those that sent nothing make room for the ones waiting.
  ASSERT_TRUE(eventually([&] { return any_closed(flood); }, 30s)) << engine.log();

  auto cpu = cpu_time(engine.pid()) - cpu_before;
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall_before);
  EXPECT_LT(cpu.count(), wall.count() / 2) << "processor " << cpu.count() << " ms in " << wall.count() << " ms";
  EXPECT_LT(lines_in(engine.log()) - log_before, 20u) << engine.log();

  // The engine's own descriptors run out now (its limit below what it holds,
  // the caps of its start-up far above): accepts fail, and pause.
  flood.clear();
  ASSERT_TRUE(eventually([&] { return OwnerClient(engine).hello.contains("result"); }, 30s));
  rlimit limit{};
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  rlimit starved = limit;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(engine.pid()) + "/fd");
  starved.rlim_cur = static_cast<rlim_t>(std::distance(fds, std::filesystem::directory_iterator())) + 4;
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, &starved, nullptr), 0);
  cpu_before = cpu_time(engine.pid());
  wall_before = std::chrono::steady_clock::now();
  const std::size_t starved_log = lines_in(engine.log());
  for (int i = 0; i < 50; ++i) flood.push_back(connect_tcp(engine.port));
  ASSERT_TRUE(engine.log_has("Too many open files", 30s)) << engine.log();
  // What the engine cannot take is refused, not left in the listen queue.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& fd : flood) {
          char start[16];
          ssize_t n = ::recv(fd.get(), start, sizeof start, MSG_DONTWAIT | MSG_PEEK);
          if (n > 0 && std::string_view(start, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 503")) return true;
        }
        return false;
      },
      30s))
      << engine.log();
  // A second past the grace: the spell has gone on for a while.
  ASSERT_TRUE(eventually([&] { return std::chrono::steady_clock::now() - wall_before > 3s; }, 10s));
  cpu = cpu_time(engine.pid()) - cpu_before;
  wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - wall_before);
  EXPECT_LT(cpu.count(), wall.count() / 2) << "processor " << cpu.count() << " ms in " << wall.count() << " ms";
  EXPECT_LT(lines_in(engine.log()) - starved_log, 20u) << engine.log();

  // Once descriptors are there again the owner is answered, and the spell's
  // end is logged with its count once accepts go on without failing.
  ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  flood.clear();
  ASSERT_TRUE(eventually([&] { return OwnerClient(engine).hello.contains("result"); }, 30s)) << engine.log();
  ASSERT_TRUE(eventually(
      [&] {
        EXPECT_TRUE(OwnerClient(engine).hello.contains("result"));
        return engine.log().find("accepts resumed after") != std::string::npos;
      },
      30s))
      << engine.log();
  engine.stop();
}

TEST(ServeSubscriber, PastTheBacklogTheClientIsToldAndMaySubscribeAgain) {
  TempDir dir;
  Engine engine(dir);
  // A WebSocket subscriber that asks for a reply of 16 MiB and does not read
  // it: the next event finds more output waiting than the bound.
  WsClient slow(engine.port, "", 4096);
  slow.stream().read_message_max(64 * 1024 * 1024);
  slow.send_text(engine.hello_line());
  ASSERT_NE(slow.read_text().find("\"result\""), std::string::npos);
  slow.send_text(R"({"jsonrpc":"2.0","id":"sub","method":"events.subscribe","params":{"topics":["libraryChanged"]}})");
  ASSERT_NE(slow.read_text().find("\"sub\""), std::string::npos);
  const std::string name(16 * 1024 * 1024 - 40, 'x');
  slow.send_text(R"({"jsonrpc":"2.0","id":"big","method":")" + name + R"("})");
  // The first bytes of the reply show it is being written; from then on it
  // is on its way and must arrive whole. A reply still waiting in the queue
  // when the backlog is passed is dropped with the rest.
  boost::beast::flat_buffer reply;
  boost::system::error_code ec;
  while (!ec && reply.size() == 0) slow.stream().read_some(reply, 1, ec);
  ASSERT_FALSE(ec) << ec.message();

  OwnerClient owner(engine);
  ASSERT_TRUE(eventually(
      [&] {
        owner.call("library.removeAssets", {{"assetIds", json::array()}});
        return engine.log().find("its subscription has ended") != std::string::npos;
      },
      60s))
      << engine.log();

  // The reply arrives whole, then a close frame saying why.
  bool got_reply = false;
  for (int i = 0; i < 100'000 && !ec; ++i) {
    boost::beast::flat_buffer buffer;
    if (i == 0) buffer = std::move(reply);
    slow.stream().read(buffer, ec);
    if (!ec && boost::beast::buffers_to_string(buffer.data()).find("\"big\"") != std::string::npos) got_reply = true;
  }
  EXPECT_TRUE(got_reply);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(slow.stream().reason().code, 1013);
  EXPECT_NE(std::string(slow.stream().reason().reason.c_str()).find("subscribe again"), std::string::npos);

  // Connected and subscribed again, it gets the next event.
  WsClient again(engine.port);
  again.send_text(engine.hello_line());
  again.read_text();
  again.send_text(R"({"jsonrpc":"2.0","id":"sub","method":"events.subscribe","params":{"topics":["libraryChanged"]}})");
  again.read_text();
  owner.call("library.removeAssets", {{"assetIds", json::array()}});
  EXPECT_NE(again.read_text().find("libraryChanged"), std::string::npos);

  // On the Unix socket, which has no close frame, the connection ends.
  auto unix_slow = connect_unix(engine.socket_path());
  int small = 4096;
  ::setsockopt(unix_slow.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  send_all(unix_slow.get(), engine.hello_line() + "\n" +
                                R"({"id":"sub","method":"events.subscribe","params":{"topics":["libraryChanged"]}})"
                                "\n" +
                                R"({"id":"big","method":")" + std::string(20 * 1024 * 1024, 'y') + "\"}\n");
  const std::size_t closings = [&] {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = engine.log().find("its subscription has ended", at)) != std::string::npos; ++at) ++n;
    return n;
  }();
  ASSERT_TRUE(eventually(
      [&] {
        owner.call("library.removeAssets", {{"assetIds", json::array()}});
        std::size_t n = 0;
        for (std::size_t at = 0; (at = engine.log().find("its subscription has ended", at)) != std::string::npos; ++at) ++n;
        return n > closings;
      },
      60s))
      << engine.log();
  std::string pending;
  while (read_line(unix_slow.get(), pending, 10s)) {
  }
  char byte = 0;
  EXPECT_EQ(::recv(unix_slow.get(), &byte, 1, 0), 0);
  engine.stop();
}

TEST(ServeHugeLines, OtherConnectionsAreAnsweredWhileOneSendsHugeLines) {
  TempDir dir;
  Engine engine(dir);
  OwnerClient pinger(engine);
  auto heavy = connect_unix(engine.socket_path());
  send_all(heavy.get(), engine.hello_line() + "\n");
  std::string heavy_pending;
  ASSERT_TRUE(read_line(heavy.get(), heavy_pending, 30s));

  std::atomic<int> answered{0};
  std::thread sender([&] {
    // Under the sanitizers an 8 MiB line takes over a second to read and
    // parse, several times the bound on the pings below.
    const std::string line = R"({"id":"heavy","method":"ping","params":{"pad":")" +
                             std::string((sanitized_build() ? 8 : 32) * 1024 * 1024, 'p') + "\"}}\n";
    for (int i = 0; i < 2; ++i) {
      send_all(heavy.get(), line);
      if (read_line(heavy.get(), heavy_pending, 120s)) ++answered;
    }
  });
  std::chrono::nanoseconds slowest{0};
  int pings = 0;
  while (answered.load() < 2 && pings < 100000) {
    auto start = std::chrono::steady_clock::now();
    auto reply = pinger.call("engine.queues", json::object(), 60s);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    ++pings;
  }
  sender.join();
  EXPECT_EQ(answered.load(), 2);
  EXPECT_LT(slowest, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms over "
                            << pings << " calls";
  engine.stop();
}

// Reads until the WebSocket ends; the error it ended with.
boost::system::error_code read_to_end(WsClient& client) {
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!ec) {
    buffer.clear();
    client.stream().read(buffer, ec);
  }
  return ec;
}

TEST(ServeWsEnding, TheEngineEndsAWebSocketWithACloseFrame) {
  TempDir dir;
  Engine engine(dir, std::nullopt, {{"ORVIX_SERVE_HELLO_TIMEOUT", "1"}});
  // No hello in time.
  WsClient silent(engine.port);
  EXPECT_EQ(read_to_end(silent), websocket::error::closed);

  // Shutdown, asked by another client and by the WebSocket client itself.
  WsClient other(engine.port);
  other.send_text(engine.hello_line());
  ASSERT_NE(other.read_text().find("\"result\""), std::string::npos);
  WsClient asking(engine.port);
  asking.send_text(engine.hello_line());
  ASSERT_NE(asking.read_text().find("\"result\""), std::string::npos);
  asking.send_text(R"({"jsonrpc":"2.0","id":"stop","method":"engine.shutdown"})");
  EXPECT_NE(asking.read_text().find("\"stopping\":true"), std::string::npos);
  EXPECT_EQ(read_to_end(asking), websocket::error::closed);
  EXPECT_EQ(read_to_end(other), websocket::error::closed);
  engine.stop();
}


// The engine's soft descriptor limit, from /proc.
std::uint64_t soft_descriptor_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      std::uint64_t soft = 0;
      fields >> soft;
      return soft;
    }
  }
  return 0;
}

TEST(ServeDescriptors, TheEngineRaisesItsSoftLimitToTheHardOne) {
  TempDir dir;
  // Soft 256 under a hard 2,048: the engine runs at 2,048.
  auto command = engine_command({"serve", "--data-dir", dir.path(), "--idle-exit", "0"});
  std::vector<std::string> args = {"--nofile=256:2048", "--", command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  command.program = "prlimit";
  command.args = std::move(args);
  command.stdin_mode = process::Stream::null;
  command.stderr_mode = process::Stream::pipe;
  auto child = process::Child::spawn(command);
  std::string out;
  ASSERT_TRUE(read_line(child.stdout_fd(), out, 30s));
  EXPECT_EQ(soft_descriptor_limit(child.pid()), 2048u);
  ::kill(child.pid(), SIGTERM);
  child.wait();
}

// A Unix-socket subscriber whose own reply (it echoes a 17 MiB topic) is
// still waiting when an event comes is let go: its connection ends, both for
// a client that reads only later and for one that reads at once and sends a
// call meanwhile (its reader then waits for room). With the descriptor
// limit low they leave nothing held, a client is admitted after them, and
// the engine still exits once idle.
TEST(ServeEnded, AConnectionTheEngineEndsIsClosed) {
  TempDir dir;
  Engine engine(dir, 64, {}, "2");
  OwnerClient owner(engine);
  ASSERT_TRUE(owner.hello.contains("result")) << owner.hello.dump();
  // What the engine opens for its first change is open before the count.
  owner.call("library.removeAssets", {{"assetIds", json::array()}});
  const std::size_t held_before = engine.descriptors_held();
  const std::string subscribe =
      json{{"id", "sub"}, {"method", "events.subscribe"}, {"params", {{"topics", {"libraryChanged", std::string(17 * 1024 * 1024, 't')}}}}}
          .dump() +
      "\n";
  auto closings = [&] {
    std::size_t n = 0;
    const std::string& log = engine.log();
    for (std::size_t at = 0; (at = log.find("its subscription has ended", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  constexpr std::size_t kReply = 17 * 1024 * 1024;
  // Each reply takes the engine a second or more to make under the
  // sanitizer: a few clients of each kind, all at once. Those that read at
  // once go last, so that their replies are still on their way when the
  // events begin.
  constexpr int kEach = 2;
  std::vector<util::UniqueFd> subscribers;
  for (int i = 0; i < 2 * kEach; ++i) {
    auto fd = connect_unix(engine.socket_path());
    int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send_all(fd.get(), engine.hello_line() + "\n" + subscribe);
    subscribers.push_back(std::move(fd));
  }
  std::vector<std::thread> readers;
  std::atomic<int> ended{0};
  std::atomic<int> served_late{0};
  std::atomic<int> served_at_once{0};
  // Sends a call, as a client that wonders would, and reads until the
  // connection ends or the whole reply has come.
  auto read_one = [&](int fd, std::atomic<int>* served) {
    // It may find the connection ended already.
    const std::string_view ping = R"({"id":"p","method":"ping"})" "\n";
    ssize_t sent = ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
    (void)sent;
    std::vector<char> sink(1 << 20);
    std::size_t total = 0;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, sink.data(), sink.size(), 0);
      if (n <= 0) {
        ++ended;
        return;
      }
      total += static_cast<std::size_t>(n);
      if (total > kReply) {
        ++*served;
        return;
      }
    }
  };
  for (int i = kEach; i < 2 * kEach; ++i) readers.emplace_back(read_one, subscribers[i].get(), &served_at_once);
  const std::size_t before = closings();
  bool settled = eventually(
      [&] {
        owner.call("library.removeAssets", {{"assetIds", json::array()}});
        return closings() - before + static_cast<std::size_t>(served_at_once.load()) >= 2 * kEach;
      },
      120s);
  EXPECT_TRUE(settled) << engine.log();
  for (int i = 0; i < kEach; ++i) readers.emplace_back(read_one, subscribers[i].get(), &served_late);
  for (auto& reader : readers) reader.join();
  // Every one let go is closed; one that read its whole reply before an
  // event came is not let go, and none that read late could.
  EXPECT_EQ(static_cast<std::size_t>(ended.load()), closings() - before) << engine.log();
  EXPECT_EQ(served_late.load(), 0);
  // Those served go away by themselves.
  subscribers.clear();
  // Nothing is held for them, and a new client gets in.
  EXPECT_TRUE(eventually([&] { return engine.descriptors_held() <= held_before; }, 30s))
      << engine.descriptors_held() << " held, " << held_before << " before";
  {
    OwnerClient later(engine);
    EXPECT_TRUE(later.hello.contains("result")) << later.hello.dump() << engine.log();
    auto queues = later.call("engine.queues");
    EXPECT_EQ(queues["result"]["interactive"]["running"], 0) << queues.dump();
  }
  // With every client gone the engine exits as idle.
  { OwnerClient gone = std::move(owner); }
  EXPECT_TRUE(engine.exits_within(60s)) << engine.log();
}


// The status of a token holder's POST ping on a connection of its own; 0
// when no answer came within `limit`.
int post_ping(std::uint16_t port, const std::string& token, std::chrono::milliseconds limit) {
  auto fd = connect_tcp(port);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string request = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  std::string pending;
  auto status_line = read_line(fd.get(), pending, limit);
  if (!status_line || !status_line->starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(status_line->substr(9, 3));
}

// A program without a token that keeps the HTTP listener full: each of its
// connections sends `opening` and then, when `drip` is set, one more header
// byte each round; whatever the engine closes is opened again at once.
class Flood {
 public:
  Flood(std::uint16_t port, std::size_t count, std::string opening, bool drip)
      : port_(port), opening_(std::move(opening)), drip_(drip) {
    for (std::size_t i = 0; i < count; ++i) fds_.push_back(open());
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  std::size_t reopened() const { return reopened_.load(); }

 private:
  util::UniqueFd open() {
    auto fd = connect_tcp(port_);
    ::send(fd.get(), opening_.data(), opening_.size(), MSG_NOSIGNAL);
    return fd;
  }
  void run() {
    std::vector<char> sink(64 * 1024);
    while (!stop_) {
      std::vector<pollfd> polls;
      for (const auto& fd : fds_) polls.push_back({fd.get(), POLLIN, 0});
      ::poll(polls.data(), polls.size(), 50);
      for (std::size_t i = 0; i < fds_.size() && !stop_; ++i) {
        bool gone = false;
        if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::recv(fds_[i].get(), sink.data(), sink.size(), MSG_DONTWAIT);
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (!gone && drip_) gone = ::send(fds_[i].get(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
        if (gone) {
          fds_[i] = open();
          ++reopened_;
        }
      }
    }
  }

  std::uint16_t port_;
  std::string opening_;
  bool drip_;
  std::vector<util::UniqueFd> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

// While a program without a token holds the HTTP listener full, of silent
// WebSocket upgrades or of header drippers it refills, a token holder's POSTs
// are answered: what has shown no token goes first to make room.
TEST(ServeFlood, ConnectionsWithoutATokenMakeRoomForATokenHolder) {
  struct Case {
    std::string name;
    bool upgrade;
  };
  for (const Case& c : {Case{"silent upgrades", true}, Case{"header drippers", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Engine engine(dir, 256);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(engine.port) + "\r\n";
    const std::string opening =
        c.upgrade ? "GET /ws HTTP/1.1\r\n" + host +
                        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"
                  : "POST /rpc HTTP/1.1\r\n" + host + "X-Pad: ";
    // More than the HTTP listener may hold (168 at this limit).
    Flood flood(engine.port, 220, opening, !c.upgrade);
    ASSERT_TRUE(engine.log_has("http connections at the limit", 60s)) << engine.log();
    const std::string token = engine.token("desktop");
    int answered = 0;
    for (int i = 0; i < 20; ++i) answered += post_ping(engine.port, token, 30s) == 200;
    EXPECT_EQ(answered, 20) << engine.log();
    EXPECT_GT(flood.reopened(), 0u);
  }
}


// A figure of /proc/<pid>/status ("VmHWM", "VmRSS"), in KiB.
std::uint64_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// Many clients sending huge lines at once: only a few are read at a time,
// so the engine's memory stays bounded and is given back after; every line
// is answered once and a small client is answered meanwhile.
TEST(ServeHugeLines, ManyClientsHugeLinesStayWithinTheMemoryBound) {
  TempDir dir;
  Engine engine(dir);
  OwnerClient pinger(engine);
  // Under the sanitizers lines just past the size read a few at a time, which
  // they take long enough to read, and six clients, three times the places,
  // keep most of them waiting for one.
  const std::string pad((sanitized_build() ? 2 : 60) * 1024 * 1024, 'p');
  const int client_count = sanitized_build() ? 6 : 16;
  constexpr int kLines = 3;
  std::atomic<int> done{0};
  std::vector<std::vector<std::string>> ids(client_count);
  std::vector<std::thread> senders;
  for (int c = 0; c < client_count; ++c) {
    senders.emplace_back([&, c] {
      auto fd = connect_unix(engine.socket_path());
      send_all(fd.get(), engine.hello_line() + "\n");
      std::string pending;
      read_line(fd.get(), pending, 60s);
      for (int i = 0; i < kLines; ++i) {
        const std::string id = std::to_string(c) + "-" + std::to_string(i);
        send_all(fd.get(), R"({"id":")" + id + R"(","method":"ping","params":{"pad":")");
        send_all(fd.get(), pad);
        send_all(fd.get(), "\"}}\n");
      }
      for (int i = 0; i < kLines; ++i) {
        auto line = read_line(fd.get(), pending, 600s);
        if (!line) break;
        ids[c].push_back(json::parse(*line).value("id", ""));
      }
      ++done;
    });
  }
  int pings = 0;
  while (done.load() < client_count) {
    auto reply = pinger.call("engine.queues", json::object(), 60s);
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    ++pings;
  }
  for (auto& sender : senders) sender.join();
  for (int c = 0; c < client_count; ++c) {
    std::vector<std::string> expected;
    for (int i = 0; i < kLines; ++i) expected.push_back(std::to_string(c) + "-" + std::to_string(i));
    EXPECT_EQ(ids[c], expected) << "client " << c;
  }
  EXPECT_GT(pings, 0);
  // The sanitizer's allocator keeps freed memory aside: the bound holds for
  // the engine's own allocator.
  if (!sanitized_build()) {
    EXPECT_LE(status_kib(engine.pid(), "VmHWM"), 1024u * 1024u);
    EXPECT_TRUE(eventually([&] { return status_kib(engine.pid(), "VmRSS") < 250u * 1024u; }, 30s))
        << status_kib(engine.pid(), "VmRSS") << " KiB resident";
  }
  engine.stop();
}

}  // namespace serve_hostile_test
