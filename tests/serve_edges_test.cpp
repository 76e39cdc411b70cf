// Edges a real client meets: requests without "id", and lines or WebSocket
// messages past their limits, over the engine's Unix socket and WebSocket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "gtest/gtest.h"
#include "http_client.hpp"
#include "support.hpp"

using json = nlohmann::json;

namespace serve_edges_test {
using namespace orvix;
using namespace orvix::testing;
using namespace std::chrono_literals;

// Drives a real engine process over its Unix socket and its WebSocket and checks how it answers
// requests without an id and input past the size limits. An Engine starts the process and learns
// its port, a Conversation hides which transport is in use, and transports() lets a test run the
// same steps over either. The hello line carries a token read from the clients.json in the
// engine's data directory, so the engine has to be up before a client can be admitted. The log is
// complete only after stop(), which is why log checks come last.
constexpr std::size_t kBeforeHello = 1024 * 1024;
constexpr std::size_t kAfterHello = 64 * 1024 * 1024;

// A `serve` engine with HTTP, its log kept.
class Engine {
 public:
  explicit Engine(const TempDir& dir) : dir_(dir) {
    // Port 0 lets the system pick a free port, so the real one has to be read back below.
    auto command = engine_command({"serve", "--data-dir", dir.path(), "--idle-exit", "0", "--http", "127.0.0.1:0"});
    command.stdin_mode = process::Stream::null;
    command.stderr_mode = process::Stream::pipe;
    child_.emplace(process::Child::spawn(command));
    // The ready line comes first: engine.json is read only after it, when the address is there to
    // be found.
    EXPECT_TRUE(read_line(child_->stdout_fd(), out_, 30s));
    std::string base = json::parse(read_text(dir.file("engine.json")))["http"];
    port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  }
  // Stops the engine and gives its whole log.
  std::string stop() {
    ::kill(child_->pid(), SIGTERM);
    // The pipe is drained before waiting for the exit; an engine blocked on a full pipe could not
    // end.
    std::string log;
    while (auto line = read_line(child_->stderr_fd(), err_, 20s)) log += *line + "\n";
    int status = child_->wait();
    // SIGTERM has to lead to an ordinary exit with status 0, not to death by the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return log;
  }
  // Reads the file anew on each call and gives an empty string for an unknown name.
  std::string token(const std::string& name) const {
    json clients = json::parse(read_text(dir_.file("clients.json")));
    for (const auto& client : clients["clients"]) {
      if (client["name"] == name) return client["token"];
    }
    return {};
  }
  // The text has no line end: callers add one for the Unix socket.
  std::string hello_line(const std::string& name) const {
    return json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "engine.hello"}, {"params", {{"token", token(name)}}}}
        .dump();
  }

  std::uint16_t port = 0;

 private:
  // Only a reference is kept, so the directory has to outlive the engine; the tests declare it
  // first.
  const TempDir& dir_;
  std::optional<process::Child> child_;
  std::string out_;
  std::string err_;
};

// One line-based conversation, over the Unix socket or a WebSocket.
class Conversation {
 public:
  // Tests delete conversations through this base, and the derived destructor is what closes the
  // socket.
  virtual ~Conversation() = default;
  virtual void send(const std::string& text) = 0;
  // The next message, none when the engine closed the conversation.
  virtual std::optional<json> next() = 0;
};

class UnixConversation : public Conversation {
 public:
  explicit UnixConversation(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~UnixConversation() override { ::close(fd_); }
  // Sends what goes; an engine that stopped reading ends the sending.
  void send(const std::string& text) override {
    std::size_t done = 0;
    while (done < text.size()) {
      // MSG_NOSIGNAL turns writing to a closed connection into an error; SIGPIPE would end the
      // test process.
      ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      // Not a failure: the engine may stop reading in the middle of an overlong line, and its
      // reply is still there for next().
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  std::optional<json> next() override {
    auto line = read_line(fd_, pending_, 20s);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }

 private:
  int fd_;
  std::string pending_;
};

class WsConversation : public Conversation {
 public:
  explicit WsConversation(std::uint16_t port) : ws_(port) {}
  void send(const std::string& text) override {
    // A line of the Unix socket is one text frame here.
    std::string frame = text;
    // Callers can pass the same text to either transport; only one line end is taken off.
    if (!frame.empty() && frame.back() == '\n') frame.pop_back();
    ws_.send_text(frame);
  }
  std::optional<json> next() override {
    try {
      // Only a connection error becomes "none"; a message that is not JSON still throws and fails
      // the test.
      return json::parse(ws_.read_text());
    } catch (const boost::system::system_error&) {
      return std::nullopt;
    }
  }
  WsClient& ws() { return ws_; }

 private:
  WsClient ws_;
};

using Opener = std::function<std::unique_ptr<Conversation>(const TempDir&, const Engine&)>;

std::vector<std::pair<std::string, Opener>> transports() {
  return {
      {"unix", [](const TempDir& dir, const Engine&) { return std::make_unique<UnixConversation>(dir.file("engine.sock")); }},
      {"websocket", [](const TempDir&, const Engine& engine) { return std::make_unique<WsConversation>(engine.port); }},
  };
}

TEST(ServeEdges, RequestsWithoutIdAreRefusedAlikeAndNotCarriedOut) {
  TempDir dir;
  Engine engine(dir);
  for (const auto& [transport, open] : transports()) {
    auto client = open(dir, engine);
    client->send(engine.hello_line("desktop") + "\n");
    ASSERT_TRUE(client->next()) << transport;
    // Shutdown and subscribe would leave visible effects if carried out, and those are looked for
    // after the loop.
    for (std::string method : {"engine.queues", "engine.shutdown", "events.subscribe", "events.unsubscribe", "ping"}) {
      client->send(json{{"jsonrpc", "2.0"}, {"method", method}}.dump() + "\n");
      auto reply = client->next();
      ASSERT_TRUE(reply) << transport << " " << method;
      EXPECT_TRUE((*reply)["id"].is_null()) << transport << " " << method;
      // -32700 is the JSON-RPC code for a parse error; with no id to repeat, the reply carries
      // null.
      EXPECT_EQ((*reply)["error"]["code"], -32700) << transport << " " << method;
      EXPECT_TRUE((*reply)["error"]["message"].get<std::string>().starts_with("Parse error: missing field `id`"))
          << transport << " " << reply->dump();
    }
    // Not subscribed: an event published now does not come before the next
    // reply. Not shut down: that reply comes.
    UnixConversation other(dir.file("engine.sock"));
    other.send(engine.hello_line("desktop") + "\n");
    ASSERT_TRUE(other.next());
    other.send(R"({"id":1,"method":"library.removeAssets","params":{}})" "\n");
    // Waiting for this reply puts the change before the ping, so an event it caused could show up
    // ahead of the ping's answer.
    ASSERT_TRUE(other.next());
    client->send(R"({"id":9,"method":"ping"})" "\n");
    auto after = client->next();
    ASSERT_TRUE(after) << transport;
    EXPECT_EQ((*after)["id"], 9) << transport << " " << after->dump();
  }
  engine.stop();
}

TEST(ServeEdges, LinesPastTheirLimitAreAnsweredBeforeTheConnectionCloses) {
  TempDir dir;
  Engine engine(dir);
  struct Case {
    std::string transport;
    // Whether hello is sent first, which raises the line limit from 1 MiB to 64 MiB.
    bool admitted;
    std::size_t limit;
  };
  // An admitted WebSocket is not in the table: its own 16 MiB message limit applies well before 64
  // MiB and is checked after the loop.
  const std::vector<Case> cases = {
      {"unix", false, kBeforeHello},
      {"unix", true, kAfterHello},
      {"websocket", false, kBeforeHello},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Conversation> client;
    for (const auto& [name, open] : transports()) {
      if (name == c.transport) client = open(dir, engine);
    }
    if (c.admitted) {
      client->send(engine.hello_line("desktop") + "\n");
      ASSERT_TRUE(client->next());
    }
    // A line as long as the limit, then its line end.
    client->send(std::string(c.limit, 'x') + "\n");
    auto reply = client->next();
    ASSERT_TRUE(reply) << c.transport << " " << c.limit;
    // The limit itself is already too long: the WebSocket frame, its line end removed, holds
    // exactly 1048576 bytes and is refused.
    EXPECT_EQ(reply->dump(), json({{"error",
                                    {{"code", -32700},
                                     {"message", "parse error: line too long (the limit is " +
                                                     std::to_string(c.limit) + " bytes)"}}},
                                   {"id", nullptr},
                                   {"jsonrpc", "2.0"}})
                                 .dump());
    EXPECT_FALSE(client->next()) << "closed after the reply: " << c.transport;
  }

  // A WebSocket message past the WebSocket limit is closed with a reason.
  WsConversation ws(engine.port);
  ws.send(engine.hello_line("desktop"));
  ASSERT_TRUE(ws.next());
  // One byte over: 16 * 1024 * 1024 + 1 is 16777217.
  ws.ws().send_text(std::string(16 * 1024 * 1024 + 1, ' '));
  // Unlike an overlong line, this gets no JSON reply; the explanation travels in the close frame.
  EXPECT_FALSE(ws.next());
  EXPECT_EQ(ws.ws().stream().reason().code, boost::beast::websocket::close_code::too_big);
  const auto& reason = ws.ws().stream().reason().reason;
  EXPECT_EQ(std::string(reason.data(), reason.size()), "message longer than 16777216 bytes");

  std::string log = engine.stop();
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  // Two, one for each transport's case before hello; the admitted Unix client accounts for the
  // single line after it.
  EXPECT_EQ(count("closing the connection of a client before engine.hello: line too long (the limit is 1048576 bytes)"),
            2u)
      << log;
  EXPECT_EQ(count("closing the connection of desktop: line too long (the limit is 67108864 bytes)"), 1u) << log;
  EXPECT_EQ(count("closing the WebSocket session of desktop: message longer than 16777216 bytes"), 1u) << log;
  // The token must not reach the log. Had the look-up given an empty string, find would return 0
  // and the check would fail instead of passing for nothing.
  EXPECT_EQ(log.find(engine.token("desktop")), std::string::npos);
}

}  // namespace serve_edges_test
