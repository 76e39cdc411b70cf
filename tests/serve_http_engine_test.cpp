// The HTTP and WebSocket endpoint of the real engine: the listen address
// rules at start-up, POST /rpc and /ws against the server's own connection
// loop, and a WebSocket session counted as a client for the idle exit.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

#include "error.hpp"
#include "gtest/gtest.h"
#include "http_client.hpp"
#include "runtime/notify.hpp"
#include "serve/http.hpp"
#include "serve/server.hpp"
#include "serve_support.hpp"
#include "support.hpp"

using json = nlohmann::json;
using asio_local = boost::asio::local::stream_protocol;

namespace serve_http_engine_test {
using namespace orvix;
using namespace orvix::testing;
using namespace std::chrono_literals;

// One `serve` engine with stdout and stderr piped.
class Engine {
 public:
  // Returns once the engine has printed a line on stdout, so callers can read engine.json and
  // clients.json straight afterwards. If no line comes within 30 seconds, the failure is recorded
  // but the constructor still completes.
  Engine(const std::string& data_dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {"serve", "--data-dir", data_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    auto command = engine_command(args);
    command.stderr_mode = process::Stream::pipe;
    child_.emplace(process::Child::spawn(command));
    auto line = read_line(child_->stdout_fd(), out_, 30s);
    EXPECT_TRUE(line) << "no ready line; stderr: " << stderr_text(200ms);
  }
  // The limit applies to each line, not to the whole call, so a steady stream of lines can keep
  // this going longer. It returns all stderr text gathered since start-up, which lets a later call
  // still find a line read by an earlier one.
  std::string stderr_text(std::chrono::milliseconds limit) {
    while (auto line = read_line(child_->stderr_fd(), err_pending_, limit)) err_ += *line + "\n";
    return err_;
  }
  // The exit status, or -1000 when the engine is still running after `limit`.
  int wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (!child_->try_wait(&status)) {
      // Drains stderr without waiting, so the engine can't block on a full pipe while this loop
      // waits for it to exit.
      stderr_text(0ms);
      if (std::chrono::steady_clock::now() > deadline) return -1000;
      std::this_thread::sleep_for(20ms);
    }
    // A normal exit gives 0 to 255 and death by a signal gives the negated signal number, for
    // example -9 for SIGKILL. Neither can be mistaken for -1000.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  void stop() {
    ::kill(child_->pid(), SIGTERM);
    // The engine has to handle SIGTERM and leave with status 0. Being killed by the signal would
    // give -15 and fail here.
    EXPECT_EQ(wait_exit(20s), 0);
  }

 private:
  std::optional<process::Child> child_;
  std::string out_;
  // Handed to every stderr read, so it has to live as long as the engine rather than for one call.
  std::string err_pending_;
  std::string err_;
};

std::uint16_t port_of(const std::string& base) {
  return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

// Reads the token from the clients.json in the engine's data directory, so an Engine must have
// been started on it first. With no client named "desktop" the result is an empty string.
std::string desktop_token(const TempDir& dir) {
  json clients = json::parse(read_text(dir.file("clients.json")));
  for (const auto& client : clients["clients"]) {
    if (client["name"] == "desktop") return client["token"];
  }
  return {};
}

// Each header in the argument must end in \r\n, since Content-Length is appended directly after
// it. Host and Authorization are left to the caller so that tests can omit, repeat or falsify
// them.
std::string post_text(const std::string& body, const std::string& headers) {
  return "POST /rpc HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(HttpStartup, OnlyLoopbackAddressesAreServed) {
  struct Case {
    std::string address;
    std::string warning;  // empty: served
  };
  // The served case asks for port 0 and lets the system pick a free one. The others can name a
  // fixed port because they are refused for their address. The name "localhost" is refused here as
  // a listen address, though requests may use it in their Host header.
  const std::vector<Case> cases = {
      {"127.0.0.1:0", ""},
      {"0.0.0.0:8080", "http disabled: http listen address 0.0.0.0:8080 is not loopback; LAN access is not supported yet"},
      {"192.168.1.5:8080",
       "http disabled: http listen address 192.168.1.5:8080 is not loopback; LAN access is not supported yet"},
      {"[::]:8080", "http disabled: http listen address [::]:8080 is not loopback; LAN access is not supported yet"},
      {"localhost:8080", "http disabled: http listen address localhost:8080 (want 127.0.0.1:PORT)"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps one engine's engine.json from being read as the next
    // one's.
    TempDir dir;
    Engine engine(dir.path(), {"--http", c.address, "--idle-exit", "0"});
    json engine_json = json::parse(read_text(dir.file("engine.json")));
    if (c.warning.empty()) {
      ASSERT_TRUE(engine_json.contains("http")) << engine_json.dump();
      std::string base = engine_json["http"];
      EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
      // engine.json must hold the port that was really bound, not the 0 that was asked for.
      EXPECT_NE(port_of(base), 0);
      EXPECT_NE(engine.stderr_text(300ms).find("http: " + base + " (POST /rpc, GET /ws)"), std::string::npos);
    } else {
      // A refused address turns off HTTP alone: the engine still prints its ready line, writes
      // engine.json and stops with status 0.
      EXPECT_FALSE(engine_json.contains("http")) << c.address;
      EXPECT_NE(engine.stderr_text(300ms).find(c.warning), std::string::npos) << engine.stderr_text(0ms);
    }
    engine.stop();
  }
}

TEST(HttpStartup, TheIpv6LoopbackIsServedEndToEnd) {
  TempDir dir;
  Engine engine(dir.path(), {"--http", "[::1]:0", "--idle-exit", "0"});
  json engine_json = json::parse(read_text(dir.file("engine.json")));
  ASSERT_TRUE(engine_json.contains("http")) << engine_json.dump() << engine.stderr_text(300ms);
  std::string base = engine_json["http"];
  EXPECT_TRUE(base.starts_with("http://[::1]:")) << base;
  EXPECT_NE(engine.stderr_text(300ms).find("http: " + base + " (POST /rpc, GET /ws)"), std::string::npos);
  const auto port = port_of(base);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string auth = "Authorization: Bearer " + desktop_token(dir) + "\r\n";
  // The Host check accepts each of these loopback names with the right port, even though the
  // connection itself arrives over IPv6.
  for (const std::string host : {"[::1]", "127.0.0.1", "localhost"}) {
    auto reply = http_exchange(port, post_text(ping, "Host: " + host + ":" + std::to_string(port) + "\r\n" + auth), "::1");
    EXPECT_EQ(reply.status, 200) << host << " -> " << reply.body;
    if (reply.status == 200) {
      EXPECT_EQ(json::parse(reply.body)["result"]["ok"], true) << reply.body;
    }
  }
  // The token and port are valid here, so the 403 can come only from the host name.
  auto stranger = http_exchange(port, post_text(ping, "Host: [::2]:" + std::to_string(port) + "\r\n" + auth), "::1");
  EXPECT_EQ(stranger.status, 403);
  engine.stop();
}

class HttpEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine must start first, because the port and token come from files in its data
    // directory, and the host line is then built from the port.
    engine.emplace(dir.path(), std::vector<std::string>{"--http", "127.0.0.1:0", "--idle-exit", "0"});
    port = port_of(json::parse(read_text(dir.file("engine.json")))["http"]);
    token = desktop_token(dir);
    host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
  // Every test in this fixture therefore also checks that the engine exits cleanly after the
  // traffic it was given.
  void TearDown() override { engine->stop(); }
  HttpReply post(const std::string& body, const std::string& headers) {
    return http_exchange(port, post_text(body, headers));
  }
  std::string auth() const { return "Authorization: Bearer " + token + "\r\n"; }

  // Declared before the engine so that it is destroyed after it, as members go in reverse order.
  TempDir dir;
  std::optional<Engine> engine;
  std::uint16_t port = 0;
  std::string token;
  std::string host;
};

TEST_F(HttpEngine, PostRpcAnswersAndRefuses) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto ok = post(ping, host + auth());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(json::parse(ok.body)["id"], 1);
  EXPECT_EQ(json::parse(ok.body)["result"]["ok"], true) << ok.body;
  // A failure of the method itself is still HTTP 200; the error is carried in the JSON-RPC body.
  auto unknown = post(R"({"jsonrpc":"2.0","id":2,"method":"no.such"})", host + auth());
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(json::parse(unknown.body)["error"]["code"], -32000) << unknown.body;

  const std::string port_text = std::to_string(port);
  struct Case {
    std::string headers;
    std::string body;
    int status;
    std::string body_start;
  };
  // Each refused case has one thing wrong, so the status points to one rule. Host ignores letter
  // case but must carry the bound port. Origin may be absent, but if present its scheme must be
  // http, and "null" is refused. The word Bearer is case-sensitive. A second Host or Origin is a
  // 400 even when the first is valid.
  const std::vector<Case> cases = {
      {"Host: LOCALHOST:" + port_text + "\r\n" + auth(), ping, 200, "{"},
      {"Host: localhost\r\n" + auth(), ping, 403, "host not allowed"},
      {"Host: 127.0.0.1:1\r\n" + auth(), ping, 403, "host not allowed"},
      {host + "Origin: null\r\n" + auth(), ping, 403, "origin not allowed"},
      {host + "Origin: https://localhost:" + port_text + "\r\n" + auth(), ping, 403, "origin not allowed"},
      {host + "Origin: http://localhost:" + port_text + "\r\n" + auth(), ping, 200, "{"},
      {host, ping, 401, R"({"error":"Authorization: Bearer <token> required"})"},
      {host + "Authorization: bearer " + token + "\r\n", ping, 401,
       R"({"error":"Authorization: Bearer <token> required"})"},
      {host + auth(), "[]", 400, R"({"error":"one JSON-RPC request object per POST"})"},
      {host + auth(), R"({"jsonrpc":"2.0","id":1,"method":"engine.hello","params":{"token":"x"}})", 400,
       R"({"error":"the token goes in the Authorization header"})"},
      {host + auth(), "not json", 400, R"({"error":"parse error: )"},
      {host + "Host: evil.com\r\n" + auth(), ping, 400, "bad request: more than one Host header"},
      {host + "Origin: http://127.0.0.1:" + port_text + "\r\nOrigin: http://evil.com\r\n" + auth(), ping, 400,
       "bad request: more than one Origin header"},
  };
  for (const auto& c : cases) {
    auto reply = post(c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.headers << c.body << " -> " << reply.body;
    // Only the start is compared, because the parse error goes on with details after its prefix.
    EXPECT_TRUE(reply.body.starts_with(c.body_start)) << c.headers << c.body << " -> " << reply.body;
  }

  // An unknown token, and "Bearer " followed by spaces only (an empty
  // token, whose spaces the HTTP parser drops), get the hello's refusal.
  for (std::string authorization : {"Authorization: Bearer not-a-token\r\n", "Authorization: Bearer    \r\n"}) {
    auto stranger = post(ping, host + authorization);
    EXPECT_EQ(stranger.status, 401) << authorization;
    json refused = json::parse(stranger.body);
    // The ping was sent with id 1, so this id shows that the reply answers the hello and that the
    // ping was not run.
    EXPECT_EQ(refused["id"], "http-hello") << authorization << stranger.body;
    EXPECT_EQ(refused["error"]["code"], -32001) << authorization << stranger.body;
  }

  // This is 2,097,153 bytes, one more than 2 MiB. The Host is wrong as well, so getting 413 rather
  // than 403 shows that the size is judged first.
  std::string big(2 * 1024 * 1024 + 1, ' ');
  EXPECT_EQ(post(big, "Host: elsewhere\r\n" + auth()).status, 413);
}

TEST_F(HttpEngine, CurlPostsLikeAnyClient) {
  auto command = process::Command("curl");
  // With -d, curl sends a POST labelled as form data, so this also shows that no JSON content type
  // is needed. The -w format adds a newline and the status code after the body.
  command.args = {"-s", "-w", "\n%{http_code}", "-H", "Authorization: Bearer " + token, "-d",
                  R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "http://127.0.0.1:" + std::to_string(port) + "/rpc"};
  auto out = process::run(command, {}, 20s);
  ASSERT_TRUE(out.success()) << out.status_text() << out.err;
  // The last newline is the one added by -w, so newlines within the body would do no harm.
  auto split = out.out.rfind('\n');
  EXPECT_EQ(out.out.substr(split + 1), "200");
  EXPECT_EQ(json::parse(out.out.substr(0, split))["result"]["ok"], true) << out.out;
}

TEST_F(HttpEngine, WebSocketSessionOnTheConnectionLoop) {
  {
    // A stranger is answered and then let go: the loop ends, and so does
    // the session.
    WsClient stranger(port);
    stranger.send_text(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(json::parse(stranger.read_text())["error"]["code"], -32001);
    // The second read has to fail, since the connection ends after the one error reply.
    EXPECT_THROW(stranger.read_text(), boost::system::system_error);
  }
  WsClient ws(port);
  // Over WebSocket the token travels in this first message, whereas POST /rpc answers the same
  // method with 400. The final literal closes the token string and both objects.
  ws.send_text(R"({"jsonrpc":"2.0","id":2,"method":"engine.hello","params":{"token":")" + token + "\"}}");
  EXPECT_TRUE(json::parse(ws.read_text()).contains("result"));
  // The newlines inside this frame must not split it: one text frame is one request, unlike the
  // Unix socket, where a newline ends each request.
  ws.send_text("{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 3,\n  \"method\": \"ping\"\n}");
  EXPECT_EQ(json::parse(ws.read_text())["id"], 3);
  // The payload is valid JSON, so the error is about the frame type. The subscribe that follows
  // shows that the session survives it.
  ws.send_binary("{}");
  auto binary = json::parse(ws.read_text());
  EXPECT_EQ(binary["error"]["code"], -32700);
  EXPECT_EQ(binary["error"]["message"], "text frames only");
  ws.send_text(R"({"jsonrpc":"2.0","id":4,"method":"events.subscribe"})");
  EXPECT_EQ(json::parse(ws.read_text())["result"]["topics"], "all");
  ws.close();
}

TEST(HttpIdle, OpenWebSocketKeepsTheEngineRunning) {
  TempDir dir;
  Engine engine(dir.path(), {"--http", "127.0.0.1:0", "--idle-exit", "2"});
  auto port = port_of(json::parse(read_text(dir.file("engine.json")))["http"]);
  {
    WsClient ws(port);
    ws.send_text(R"({"jsonrpc":"2.0","id":1,"method":"engine.hello","params":{"token":")" + desktop_token(dir) +
                 "\"}}");
    EXPECT_TRUE(json::parse(ws.read_text()).contains("result"));
    // 3.5 seconds is well past the 2-second idle limit, so -1000, still running, is the wanted
    // result here.
    EXPECT_EQ(engine.wait_exit(3500ms), -1000);
    ws.send_text(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    EXPECT_EQ(json::parse(ws.read_text())["id"], 2);
    ws.close();
  }
  // No signal is sent: once the socket is closed, the engine has to reach its idle limit and leave
  // by itself with status 0.
  EXPECT_EQ(engine.wait_exit(15s), 0);
}

// The server's own loop, in process, where a call can publish an event.
TEST(HttpEvents, SubscribedWebSocketGetsEachEventAsAFrame) {
  TempDir dir;
  auto bound = serve::http::bind_listener("127.0.0.1", 0);
  // The port must be read before the listener is moved into the inputs below.
  auto port = *bound.port();
  serve::ServeInputs inputs;
  inputs.socket_path = dir.file("engine.sock");
  inputs.data_dir = dir.path();
  inputs.clients = serve::Clients({{"desktop", "tok-desktop", serve::Scope::full}});
  inputs.resident = false;
  // Publishes two events from within the call, before the reply is returned, whatever the method
  // is.
  inputs.executor = orvix::testing::text_executor([](std::string_view request, rpc::Lane) -> std::string {
    json message = json::parse(request);
    runtime::notify::publish("libraryChanged", json{{"n", 1}});
    runtime::notify::publish("taskProgress", json{{"n", 2}});
    return json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", true}}.dump();
  });
  inputs.has_queued_work = [] { return false; };
  inputs.http = std::move(bound);
  std::promise<void> ready;
  auto ready_future = ready.get_future();
  inputs.ready = [&ready] { ready.set_value(); };
  std::string failure;
  // The lambda is mutable so that the inputs can be moved out of it. The failure text is shared by
  // reference and is read only after the join, so it needs no lock.
  std::thread server([&failure, inputs = std::move(inputs)]() mutable {
    try {
      // Runs the server until it is shut down. An exception leaving the thread function would end
      // the whole test program, so it is caught and kept as text.
      serve::build_serve_runtime(std::move(inputs));
    } catch (...) {
      failure = current_error().chained();
    }
  });
  ASSERT_EQ(ready_future.wait_for(10s), std::future_status::ready);
  boost::asio::io_context stopper_context;
  {
    WsClient ws(port);
    ws.send_text(R"({"jsonrpc":"2.0","id":1,"method":"engine.hello","params":{"token":"tok-desktop"}})");
    EXPECT_TRUE(json::parse(ws.read_text()).contains("result"));
    ws.send_text(R"({"jsonrpc":"2.0","id":2,"method":"events.subscribe"})");
    EXPECT_EQ(json::parse(ws.read_text())["id"], 2);
    ws.send_text(R"({"jsonrpc":"2.0","id":3,"method":"library.removeAssets","params":{}})");
    std::vector<json> frames;
    // Three frames are due, two events and the reply to id 3. The reply may come at any place
    // among them.
    for (int i = 0; i < 3; ++i) frames.push_back(json::parse(ws.read_text()));
    std::vector<std::string> events;
    // The reply has no "method" member, so the empty default filters it out and leaves the events
    // in arrival order.
    for (const auto& frame : frames) {
      if (frame.value("method", "") == "event") events.push_back(frame.dump());
    }
    // Comparing text is stable because nlohmann::json keeps object keys sorted, which puts
    // "payload" before "topic".
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"({"jsonrpc":"2.0","method":"event","params":{"payload":{"n":1},"topic":"libraryChanged"}})",
                          R"({"jsonrpc":"2.0","method":"event","params":{"payload":{"n":2},"topic":"taskProgress"}})"}));
  }
  {
    // Stopped over the Unix socket.
    asio_local::socket unix_client(stopper_context);
    unix_client.connect(asio_local::endpoint(dir.file("engine.sock")));
    std::string lines = R"({"id":1,"method":"engine.hello","params":{"token":"tok-desktop"}})"
                        "\n"
                        R"({"id":2,"method":"engine.shutdown"})"
                        "\n";
    // Both requests go out in one write, with the hello first so that the connection is
    // authenticated before the shutdown is handled.
    boost::asio::write(unix_client, boost::asio::buffer(lines));
    std::string replies;
    boost::system::error_code ec;
    // Reads until the server closes the connection. The end of the stream is reported through the
    // error code; without that argument it would be thrown.
    boost::asio::read(unix_client, boost::asio::dynamic_buffer(replies), ec);
    EXPECT_NE(replies.find(R"("stopping":true)"), std::string::npos) << replies;
  }
  // Joining first makes sure the server has ended and that the failure text is final before it is
  // checked.
  server.join();
  EXPECT_EQ(failure, "");
}

}  // namespace serve_http_engine_test
