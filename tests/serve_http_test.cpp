// The HTTP and WebSocket endpoint: the Host, Origin and Authorization rules,
// and the routes served over a real TCP listener against a small stand-in
// for the connection loop that records what it was sent.
#include "serve_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http_client.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using nlohmann::json;
using orvix::serve::http::Headers;
using orvix::testing::http_exchange;
using orvix::testing::HttpReply;
using orvix::testing::WsClient;

namespace {

Headers headers(std::initializer_list<std::pair<bhttp::field, std::string>> fields) {
  Headers h;
  for (const auto& [name, value] : fields) h.set(name, value);
  return h;
}

std::string status_and_body(const std::optional<orvix::serve::http::Response>& response) {
  if (!response) return "pass";
  return std::to_string(response->result_int()) + " " + response->body();
}

}  // namespace

TEST(HttpRules, HostAndOriginAllowList) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8123", std::nullopt, "pass"},
      {"LOCALHOST:8123", std::nullopt, "pass"},
      {"[::1]:8123", std::nullopt, "pass"},
      {"localhost", std::nullopt, "403 host not allowed"},
      {"127.0.0.1:8124", std::nullopt, "403 host not allowed"},
      {std::nullopt, std::nullopt, "403 host not allowed"},
      {"127.0.0.1:8123\x7f", std::nullopt, "403 host not allowed"},
      {"127.0.0.1:8123", "http://localhost:8123", "pass"},
      {"127.0.0.1:8123", "HTTP://[::1]:8123", "pass"},
      {"127.0.0.1:8123", "https://localhost:8123", "403 origin not allowed"},
      {"127.0.0.1:8123", "null", "403 origin not allowed"},
      {"127.0.0.1:8123", "", "403 origin not allowed"},
      {"127.0.0.1:8123", "http://evil.example:8123", "403 origin not allowed"},
      {"evil.example", "null", "403 host not allowed"},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.host) h.set(bhttp::field::host, *c.host);
    if (c.origin) h.set(bhttp::field::origin, *c.origin);
    auto refusal = orvix::serve::http::check_origin(h, 8123);
    EXPECT_EQ(status_and_body(refusal), c.expected) << c.host.value_or("(none)") << " " << c.origin.value_or("(none)");
    if (refusal) {
      EXPECT_THAT(std::string((*refusal)[bhttp::field::content_type]), ::testing::StartsWith("text/plain"));
    }
  }
}

TEST(HttpRules, SecondHostOrOriginHeaderIsRefused) {
  // A later header could name another site than the one checked.
  struct Case {
    std::vector<std::pair<bhttp::field, std::string>> fields;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{bhttp::field::host, "127.0.0.1:8123"}, {bhttp::field::host, "evil.com"}},
       "400 bad request: more than one Host header"},
      {{{bhttp::field::host, "127.0.0.1:8123"}, {bhttp::field::host, "127.0.0.1:8123"}},
       "400 bad request: more than one Host header"},
      {{{bhttp::field::host, "127.0.0.1:8123"},
        {bhttp::field::origin, "http://127.0.0.1:8123"},
        {bhttp::field::origin, "http://evil.com"}},
       "400 bad request: more than one Origin header"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [name, value] : c.fields) h.insert(name, value);
    EXPECT_EQ(status_and_body(orvix::serve::http::check_origin(h, 8123)), c.expected);
  }
}

TEST(HttpRules, BearerToken) {
  using orvix::serve::http::bearer_token;
  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token("Bearer \t abc  "), "abc");
  EXPECT_EQ(bearer_token("Bearer    "), "");
  EXPECT_EQ(bearer_token("bearer abc"), std::nullopt);
  EXPECT_EQ(bearer_token("Bearerabc"), std::nullopt);
  EXPECT_EQ(bearer_token("Basic abc"), std::nullopt);
  EXPECT_EQ(bearer_token("Bearer ab\xc3\xa9"), std::nullopt);
}

TEST(HttpRules, PostBodyRefusalsAndLines) {
  const std::string auth_required = R"({"error":"Authorization: Bearer <token> required"})";
  struct Case {
    std::optional<std::string> authorization;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, R"({"id":1,"method":"ping"})", "401 " + auth_required},
      {"bearer t", R"({"id":1,"method":"ping"})", "401 " + auth_required},
      {"Bearer t", "[]", R"(400 {"error":"one JSON-RPC request object per POST"})"},
      {"Bearer t", "42", R"(400 {"error":"one JSON-RPC request object per POST"})"},
      {"Bearer t", R"({"id":1,"method":"engine.hello","params":{"token":"t"}})",
       R"(400 {"error":"the token goes in the Authorization header"})"},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.authorization) h.set(bhttp::field::authorization, *c.authorization);
    auto lines = orvix::serve::http::post_lines(h, c.body);
    EXPECT_EQ(status_and_body(lines.refusal), c.expected) << c.body;
  }
  auto bad = orvix::serve::http::post_lines(headers({{bhttp::field::authorization, "Bearer t"}}), "{nope");
  ASSERT_TRUE(bad.refusal);
  EXPECT_EQ(bad.refusal->result_int(), 400);
  EXPECT_THAT(json::parse(bad.refusal->body())["error"].get<std::string>(), ::testing::StartsWith("parse error: "));
  EXPECT_EQ(std::string((*bad.refusal)[bhttp::field::content_type]), "application/json");

  auto good = orvix::serve::http::post_lines(headers({{bhttp::field::authorization, "Bearer  tok "}}),
                                             "{\n  \"id\": 7,\n  \"method\": \"ping\"\n}");
  ASSERT_FALSE(good.refusal);
  EXPECT_EQ(good.lines,
            R"({"id":"http-hello","jsonrpc":"2.0","method":"engine.hello","params":{"client":"http","token":"tok"}})"
            "\n"
            R"({"id":7,"method":"ping"})"
            "\n");
}

TEST(HttpRules, PostAnswerFromLoopLines) {
  using orvix::serve::http::post_answer;
  auto ok = post_answer(R"({"id":"http-hello","result":{}})", R"({"id":1,"error":{"code":-32000}})");
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), R"({"id":1,"error":{"code":-32000}})");
  auto refused = post_answer(R"({"error":{"code":-32001}})", "");
  EXPECT_EQ(refused.result_int(), 401);
  EXPECT_EQ(refused.body(), R"({"error":{"code":-32001}})");
  EXPECT_EQ(post_answer("", "").result_int(), 401);
  EXPECT_EQ(post_answer("not json", "").body(), "not json");
}

TEST(HttpRules, FrameTextBecomesOneLine) {
  EXPECT_EQ(orvix::serve::http::frame_to_line("{\r\n\"id\":1\n}"), "{  \"id\":1 }\n");
  EXPECT_EQ(json::parse(orvix::serve::http::binary_frame_reply()),
            json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"text frames only"}})"));
}

namespace {

// Stands in for the connection loop: answers a hello with token "good",
// refuses anything else first with -32001, then answers "ping", sends two
// events after "subscribe", and refuses other methods with -32000.
struct FakeLoops {
  std::mutex mutex;
  std::vector<std::string> lines;
  int running = 0;

  void record(const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  int live() {
    std::lock_guard lock(mutex);
    return running;
  }

  asio::awaitable<void> run(orvix::serve::http::LoopSocket socket) {
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    std::string buffer;
    bool admitted = false;
    for (;;) {
      boost::system::error_code ec;
      auto dynamic = asio::dynamic_buffer(buffer);
      std::size_t n = co_await asio::async_read_until(socket, dynamic, '\n', asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      std::string line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
      record(line);
      json request = json::parse(line);
      std::string out;
      std::string method = request.value("method", "");
      if (!admitted) {
        if (method == "engine.hello" && request["params"].value("token", "") == "good") {
          admitted = true;
          out = json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"client", "x"}}}}.dump() + "\n";
        } else {
          out = json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", {{"code", -32001}, {"message", "hello first"}}}}
                    .dump() +
                "\n";
        }
      } else if (method == "ping") {
        out = json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", "pong"}}.dump() + "\n";
      } else if (method == "subscribe") {
        out = json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"subscribed", true}}}}.dump() + "\n";
        for (int i = 0; i < 2; ++i) {
          out += json{{"jsonrpc", "2.0"}, {"method", "event"}, {"params", {{"topic", "tick"}, {"payload", i}}}}.dump() +
                 "\n";
        }
      } else {
        out = json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"error", {{"code", -32000}, {"message", "unknown"}}}}
                  .dump() +
              "\n";
      }
      auto bytes = asio::buffer(out);
      co_await asio::async_write(socket, bytes, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    std::lock_guard lock(mutex);
    --running;
  }
};

class HttpEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = orvix::serve::http::bind_listener("127.0.0.1", 0);
    port = *bound.port();
    orvix::serve::http::Http state;
    state.port = port;
    state.executor = context.get_executor();
    state.start_loop = [this](orvix::serve::http::LoopSocket socket) {
      auto executor = socket.get_executor();
      asio::co_spawn(executor, loops.run(std::move(socket)), asio::detached);
    };
    auto strand = asio::make_strand(context.get_executor());
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(orvix::serve::http::adopt_listener(strand, std::move(bound)));
    asio::co_spawn(strand, orvix::serve::http::serve_http(state, acceptor), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { context.run(); });
  }
  void TearDown() override {
    context.stop();
    for (auto& t : threads) t.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  HttpReply post(const std::string& body, const std::string& authorization = "Bearer good",
                 const std::string& extra_headers = "") {
    std::string request = "POST /rpc HTTP/1.1\r\nHost: " + host() + "\r\n";
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    request += extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return http_exchange(port, request);
  }

  FakeLoops loops;
  asio::io_context context{2};
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
};

}  // namespace

TEST_F(HttpEndpoint, PostRunsHelloThenTheRequestOnItsOwnLoop) {
  auto reply = post("{\n \"jsonrpc\": \"2.0\",\n \"id\": 1,\n \"method\": \"ping\"\n}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(json::parse(reply.body)["result"], "pong");
  auto unknown = post(R"({"jsonrpc":"2.0","id":2,"method":"nope"})");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(json::parse(unknown.body)["error"]["code"], -32000);

  auto stranger = post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", "Bearer wrong");
  EXPECT_EQ(stranger.status, 401);
  EXPECT_EQ(json::parse(stranger.body)["error"]["code"], -32001);
  // The HTTP layer drops white space at the end of a header value, so
  // "Bearer" followed by spaces arrives without the space after the scheme.
  auto empty = post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", "Bearer    ");
  EXPECT_EQ(empty.status, 401);
  EXPECT_EQ(json::parse(empty.body)["error"], "Authorization: Bearer <token> required");

  std::lock_guard lock(loops.mutex);
  ASSERT_GE(loops.lines.size(), 2u);
  EXPECT_EQ(loops.lines[1], R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
  EXPECT_EQ(json::parse(loops.lines[0])["params"]["client"], "http");
}

TEST_F(HttpEndpoint, BodyLimitComesBeforeTheOtherChecks) {
  std::string big(orvix::serve::http::kBodyLimit + 1, ' ');
  std::string request = "POST /rpc HTTP/1.1\r\nHost: example.com\r\nContent-Length: " + std::to_string(big.size()) +
                        "\r\n\r\n" + big;
  EXPECT_EQ(http_exchange(port, request).status, 413);

  // Exactly the limit is read, and then refused for what it holds.
  std::string limit = R"({"id":1,"method":"ping"})";
  limit.resize(orvix::serve::http::kBodyLimit, ' ');
  auto accepted = post(limit);
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  auto expect = post(limit, "Bearer good", "Expect: 100-continue\r\n");
  EXPECT_EQ(expect.status, 200) << expect.body;
}

TEST_F(HttpEndpoint, RefusalsAndOtherRoutes) {
  auto get = [&](const std::string& target, const std::string& headers) {
    return http_exchange(port, "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
  };
  EXPECT_EQ(get("/rpc", "Host: " + host() + "\r\n").status, 405);
  EXPECT_EQ(get("/elsewhere", "Host: " + host() + "\r\n").status, 404);
  auto wrong_host = http_exchange(port, "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(wrong_host.status, 403);
  EXPECT_EQ(wrong_host.body, "host not allowed");
  auto null_origin = post(R"({"id":1,"method":"ping"})", "Bearer good", "Origin: null\r\n");
  EXPECT_EQ(null_origin.status, 403);
  EXPECT_EQ(null_origin.body, "origin not allowed");
  EXPECT_EQ(post(R"({"id":1,"method":"ping"})", "Bearer good",
                 "Origin: http://LOCALHOST:" + std::to_string(port) + "\r\n")
                .status,
            200);
  auto ws_foreign = get("/ws", "Host: " + host() +
                                   "\r\nOrigin: http://evil.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
  EXPECT_EQ(ws_foreign.status, 403);
  EXPECT_EQ(get("/ws", "Host: " + host() + "\r\n").status, 400);
  EXPECT_EQ(post("", "").status, 401);
}

TEST_F(HttpEndpoint, WebSocketCarriesLinesFramesAndEvents) {
  WsClient ws(port);
  ws.send_text(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(json::parse(ws.read_text())["error"]["code"], -32001);
  ws.send_text("{\"jsonrpc\":\"2.0\",\"id\":2,\n\"method\":\"engine.hello\",\r\n\"params\":{\"token\":\"good\"}}");
  EXPECT_TRUE(json::parse(ws.read_text()).contains("result"));
  ws.send_binary("\x01\x02");
  auto refused = json::parse(ws.read_text());
  EXPECT_EQ(refused["error"]["code"], -32700);
  EXPECT_EQ(refused["error"]["message"], "text frames only");
  EXPECT_TRUE(refused["id"].is_null());
  ws.send_text(R"({"jsonrpc":"2.0","id":3,"method":"subscribe"})");
  EXPECT_EQ(json::parse(ws.read_text())["id"], 3);
  EXPECT_EQ(json::parse(ws.read_text())["params"]["payload"], 0);
  EXPECT_EQ(json::parse(ws.read_text())["params"]["payload"], 1);
  ws.send_text(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  EXPECT_EQ(json::parse(ws.read_text())["result"], "pong");
  EXPECT_EQ(loops.live(), 1);
  ws.close();
  // The loop sees the end of its input once the socket is closed.
  for (int i = 0; i < 200 && loops.live() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(loops.live(), 0);
}
