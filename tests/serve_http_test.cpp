// The HTTP and WebSocket endpoint: the Host, Origin and Authorization rules,
// and the routes served over a real TCP listener against a small stand-in
// for the connection loop that records what it was sent.
#include "serve/http.hpp"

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
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "http_client.hpp"
#include "runtime/notify.hpp"
#include "serve/shared.hpp"
#include "serve_support.hpp"
#include "support.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using nlohmann::json;
using orvix::serve::http::Headers;
using orvix::testing::http_exchange;
using orvix::testing::HttpReply;
using orvix::testing::WsClient;

namespace serve_http_test {

Headers headers(std::initializer_list<std::pair<bhttp::field, std::string>> fields) {
  Headers h;
  for (const auto& [name, value] : fields) h.set(name, value);
  return h;
}

std::string status_and_body(const std::optional<orvix::serve::http::Response>& response) {
  if (!response) return "pass";
  return std::to_string(response->result_int()) + " " + response->body();
}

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
  // The value as the HTTP parser hands it over, its ending spaces gone.
  EXPECT_EQ(bearer_token("Bearer"), "");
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
    auto post = orvix::serve::http::post_request(h, c.body);
    EXPECT_EQ(status_and_body(post.refusal), c.expected) << c.body;
  }
  auto bad = orvix::serve::http::post_request(headers({{bhttp::field::authorization, "Bearer t"}}), "{nope");
  ASSERT_TRUE(bad.refusal);
  EXPECT_EQ(bad.refusal->result_int(), 400);
  EXPECT_THAT(json::parse(bad.refusal->body())["error"].get<std::string>(), ::testing::StartsWith("parse error: "));
  EXPECT_EQ(std::string((*bad.refusal)[bhttp::field::content_type]), "application/json");

  auto good = orvix::serve::http::post_request(headers({{bhttp::field::authorization, "Bearer  tok "}}),
                                               "{\n  \"id\": 7,\n  \"method\": \"ping\"\n}");
  ASSERT_FALSE(good.refusal);
  EXPECT_EQ(good.token, "tok");
  ASSERT_TRUE(good.body.request);
  EXPECT_EQ(good.body.request->id, 7);
  EXPECT_EQ(good.body.request->method, "ping");
  auto hello = orvix::serve::http::post_hello(good.token);
  EXPECT_EQ(json({{"id", hello.id}, {"jsonrpc", *hello.jsonrpc}, {"method", hello.method}, {"params", hello.params}}).dump(),
            R"({"id":"http-hello","jsonrpc":"2.0","method":"engine.hello","params":{"client":"http","token":"tok"}})");
}

TEST(HttpRules, PostAnswerFromLoopLines) {
  using orvix::serve::http::post_answer;
  auto ok = post_answer(true, R"({"id":"http-hello","result":{}})", R"({"id":1,"error":{"code":-32000}})");
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), R"({"id":1,"error":{"code":-32000}})");
  auto refused = post_answer(false, R"({"error":{"code":-32001}})", "");
  EXPECT_EQ(refused.result_int(), 401);
  EXPECT_EQ(refused.body(), R"({"error":{"code":-32001}})");
  EXPECT_EQ(post_answer(false, "", "").result_int(), 401);
}

TEST(HttpRules, FrameTextBecomesOneLine) {
  EXPECT_EQ(orvix::serve::http::frame_to_line("{\r\n\"id\":1\n}"), "{  \"id\":1 }\n");
  EXPECT_EQ(json::parse(orvix::serve::http::binary_frame_reply()),
            json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"text frames only"}})"));
}

// The endpoint over a server of its own whose executor stands in for the
// library: "ping" answers "pong", "tick" publishes two events first, "slow"
// answers once the test lets it go, "big" answers with a text of
// `kBigAnswer` bytes and "wide" with one of `kWideAnswer` (a reply that still
// fits one WebSocket frame), any other method is refused with -32000. The one
// client's token is "good".
class HttpEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = orvix::serve::http::bind_listener("127.0.0.1", 0);
    port = *bound.port();
    auto executor = [this](const orvix::rpc::JsonRpcRequest& request, const std::optional<std::string>&,
                           orvix::rpc::Lane) {
      {
        std::lock_guard lock(mutex);
        requests.push_back(orvix::testing::request_as_text(request));
      }
      if (request.method == "ping") return orvix::rpc::result_reply(request.id, "pong");
      if (request.method == "tick") {
        for (int i = 0; i < 2; ++i) orvix::runtime::notify::publish("tick", i);
        return orvix::rpc::result_reply(request.id, true);
      }
      if (request.method == "slow") {
        std::unique_lock lock(mutex);
        let_go.wait(lock, [this] { return slow_may_answer; });
        return orvix::rpc::result_reply(request.id, "slow");
      }
      if (request.method == "big") return orvix::rpc::result_reply(request.id, std::string(kBigAnswer, 'b'));
      if (request.method == "wide") return orvix::rpc::result_reply(request.id, std::string(kWideAnswer, 'w'));
      return orvix::rpc::error_reply(request.id, -32000, "unknown");
    };
    shared = std::make_shared<orvix::serve::Shared>(
        orvix::serve::Clients({{"x", "good", orvix::serve::Scope::full}}), dir.path(), executor, 1, true, pool,
        orvix::serve::ConnLimits{});
    orvix::serve::http::Http state;
    state.port = port;
    state.executor = context.get_executor();
    state.shared = shared;
    auto strand = asio::make_strand(context.get_executor());
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(orvix::serve::http::adopt_listener(strand, std::move(bound)));
    asio::co_spawn(strand, orvix::serve::http::serve_http(state, acceptor), asio::detached);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { context.run(); });
  }
  void TearDown() override {
    release_slow();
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

  void release_slow() {
    {
      std::lock_guard lock(mutex);
      slow_may_answer = true;
    }
    let_go.notify_all();
  }
  // Waits until the executor has been handed `count` requests.
  bool executor_saw(std::size_t count) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mutex);
        if (requests.size() >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string post_text(const std::string& body, const std::string& extra_headers = "") const {
    return "POST /rpc HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer good\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  static constexpr std::size_t kBigAnswer = 16 * 1024 * 1024;
  static constexpr std::size_t kWideAnswer = 4000;

  // Declared first, so the pool's threads are gone before these.
  std::mutex mutex;
  std::condition_variable let_go;
  bool slow_may_answer = false;
  std::vector<std::string> requests;
  orvix::testing::TempDir dir;
  std::shared_ptr<orvix::serve::Shared> shared;
  asio::io_context context{2};
  // Declared after the runtime, as the server orders them: a call that ends
  // after the runtime has stopped drops the last hold on its connection, whose
  // timers need the runtime's services still there.
  orvix::serve::BlockingPool pool;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
};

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
  // "Bearer" followed by spaces arrives without the space after the scheme:
  // an empty token, refused by the hello as an unknown one.
  auto empty = post(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", "Bearer    ");
  EXPECT_EQ(empty.status, 401);
  EXPECT_EQ(json::parse(empty.body)["error"]["code"], -32001);
  EXPECT_EQ(json::parse(empty.body)["error"]["message"], "unknown token");

  // The request reached the executor as read, once; the refused callers
  // reached nothing.
  std::lock_guard lock(mutex);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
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
  {
    WsClient stranger(port);
    stranger.send_text(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(json::parse(stranger.read_text())["error"]["code"], -32001);
  }
  WsClient ws(port);
  ws.send_text("{\"jsonrpc\":\"2.0\",\"id\":2,\n\"method\":\"engine.hello\",\r\n\"params\":{\"token\":\"good\"}}");
  EXPECT_TRUE(json::parse(ws.read_text()).contains("result"));
  ws.send_binary("\x01\x02");
  auto refused = json::parse(ws.read_text());
  EXPECT_EQ(refused["error"]["code"], -32700);
  EXPECT_EQ(refused["error"]["message"], "text frames only");
  EXPECT_TRUE(refused["id"].is_null());
  ws.send_text(R"({"jsonrpc":"2.0","id":3,"method":"events.subscribe"})");
  EXPECT_EQ(json::parse(ws.read_text())["id"], 3);
  ws.send_text(R"({"jsonrpc":"2.0","id":4,"method":"tick"})");
  EXPECT_EQ(json::parse(ws.read_text())["params"]["payload"], 0);
  EXPECT_EQ(json::parse(ws.read_text())["params"]["payload"], 1);
  EXPECT_EQ(json::parse(ws.read_text())["id"], 4);
  ws.send_text(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  EXPECT_EQ(json::parse(ws.read_text())["result"], "pong");
  EXPECT_EQ(shared->connected.load(), 1u);
  ws.close();
  // The session ends once the socket is closed.
  for (int i = 0; i < 200 && shared->connected.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shared->connected.load(), 0u);
}

// Short replies leave from the threads that end their calls. With a client
// that reads only after it has sent everything, the socket soon takes no
// more: the rest of a frame goes out before any other byte and the replies
// behind it go through the stream, so each arrives whole and once; a reply
// too long for one frame goes through the stream as before.
TEST_F(HttpEndpoint, WebSocketRepliesArriveWholeWhenTheClientReadsLate) {
  WsClient ws(port, "", 4096);
  ws.send_text(R"({"jsonrpc":"2.0","id":0,"method":"engine.hello","params":{"token":"good"}})");
  ASSERT_TRUE(json::parse(ws.read_text()).contains("result"));
  // 4 MB of replies: more than the sockets hold, less than the connection
  // lets wait before it stops reading.
  constexpr int kCalls = 1000;
  for (int id = 1; id <= kCalls; ++id) {
    ws.send_text(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"wide"})");
  }
  // Every call has run (or nearly) before the client reads; a slow machine
  // gets a minute.
  bool all_ran = false;
  for (int i = 0; i < 12 && !all_ran; ++i) all_ran = executor_saw(kCalls);
  ASSERT_TRUE(all_ran);
  std::vector<bool> seen(kCalls + 1, false);
  const std::string wide(kWideAnswer, 'w');
  for (int i = 0; i < kCalls; ++i) {
    auto reply = json::parse(ws.read_text());
    ASSERT_EQ(reply["result"], wide);
    int id = reply["id"].get<int>();
    ASSERT_TRUE(id >= 1 && id <= kCalls && !seen[static_cast<std::size_t>(id)]) << id;
    seen[static_cast<std::size_t>(id)] = true;
  }
  ws.stream().read_message_max(2 * kBigAnswer);
  ws.send_text(R"({"jsonrpc":"2.0","id":"b","method":"big"})");
  ws.send_text(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  std::vector<json> last = {json::parse(ws.read_text()), json::parse(ws.read_text())};
  std::sort(last.begin(), last.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(last[0]["result"].get<std::string>().size(), kBigAnswer);
  EXPECT_EQ(last[1]["result"], "pong");
  ws.close();
}

// One kept-alive HTTP connection whose requests are written as raw text and
// whose answers are read one at a time.
class KeptAlive {
 public:
  explicit KeptAlive(std::uint16_t port) : socket_(context_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void send(const std::string& text) { asio::write(socket_, asio::buffer(text)); }
  void end_sending() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }
  // The next answer; status 0 when the connection ended first.
  HttpReply read() {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    bhttp::read(socket_, buffer_, parser, ec);
    HttpReply reply;
    if (ec) return reply;
    reply.status = parser.get().result_int();
    reply.content_type = std::string(parser.get()[bhttp::field::content_type]);
    reply.body = parser.get().body();
    keep_alive_ = parser.get().keep_alive();
    return reply;
  }
  bool keep_alive() const { return keep_alive_; }

 private:
  asio::io_context context_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
  bool keep_alive_ = false;
};

long long id_of(const HttpReply& reply) {
  auto value = json::parse(reply.body, nullptr, false);
  return value.is_object() && value["id"].is_number_integer() ? value["id"].get<long long>() : -1;
}

// The answer of a POST is written from the thread that ends its call while
// the connection already reads on: answers still come in request order, and
// the request behind a running call waits for its answer.
TEST_F(HttpEndpoint, KeptAliveAnswersKeepTheOrderOfTheirRequests) {
  KeptAlive conn(port);
  for (int round = 0; round < 3; ++round) {
    conn.send(post_text(R"({"jsonrpc":"2.0","id":)" + std::to_string(round) + R"(,"method":"ping"})"));
    auto reply = conn.read();
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(id_of(reply), round);
    EXPECT_TRUE(conn.keep_alive());
  }

  // Pipelined: the slow call, a refused one and a quick one in one write.
  conn.send(post_text(R"({"jsonrpc":"2.0","id":10,"method":"slow"})") + post_text("[1]") +
            post_text(R"({"jsonrpc":"2.0","id":12,"method":"ping"})"));
  ASSERT_TRUE(executor_saw(4));
  release_slow();
  auto slow = conn.read();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(id_of(slow), 10);
  auto refused = conn.read();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error"], "one JSON-RPC request object per POST");
  auto quick = conn.read();
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(id_of(quick), 12);
  std::lock_guard lock(mutex);
  EXPECT_EQ(requests.back(), R"({"id":12,"jsonrpc":"2.0","method":"ping"})");
}

// An answer larger than the socket takes at once is finished by the
// connection's writer, whole and before the next answer; a client that has
// stopped sending still gets the answer to its last request, and one that
// asks to close gets its answer before the close.
TEST_F(HttpEndpoint, AnswersOutliveTheRequestSide) {
  {
    KeptAlive conn(port);
    conn.send(post_text(R"({"jsonrpc":"2.0","id":1,"method":"big"})") +
              post_text(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
    auto big = conn.read();
    ASSERT_EQ(big.status, 200);
    // Read as text: parsing 16 MiB of JSON under the sanitizers takes half a minute.
    std::string text(kBigAnswer, 'b');
    EXPECT_TRUE(big.body == R"({"jsonrpc":"2.0","id":1,"result":")" + text + R"("})") << big.body.size() << " bytes";
    EXPECT_EQ(id_of(conn.read()), 2);
  }
  {
    KeptAlive conn(port);
    conn.send(post_text(R"({"jsonrpc":"2.0","id":3,"method":"slow"})"));
    conn.end_sending();
    ASSERT_TRUE(executor_saw(3));
    release_slow();
    auto reply = conn.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(id_of(reply), 3);
    EXPECT_EQ(conn.read().status, 0);
  }
  {
    KeptAlive conn(port);
    conn.send(post_text(R"({"jsonrpc":"2.0","id":4,"method":"ping"})", "Connection: close\r\n"));
    auto reply = conn.read();
    EXPECT_EQ(id_of(reply), 4);
    EXPECT_FALSE(conn.keep_alive());
    EXPECT_EQ(conn.read().status, 0);
  }
  // Every POST session has concluded.
  for (int i = 0; i < 200 && shared->connected.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(shared->connected.load(), 0u);
}

}  // namespace serve_http_test
