#include "serve/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "log.hpp"
#include "rpc/reply.hpp"
#include "serve/session.hpp"
#include "serve/shared.hpp"
#include "util.hpp"

namespace orvix::serve::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "orvix_engine::serve_http";
constexpr std::string_view kAuthRequired = "Authorization: Bearer <token> required";
// The largest WebSocket message read, and the piece read at a time.
constexpr std::size_t kMessageLimit = 16 * 1024 * 1024;
constexpr std::size_t kReadPiece = 64 * 1024;
// How long a kept-alive HTTP connection may sit between requests.
constexpr std::chrono::seconds kIdleConnection{60};

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Response error_body(beast_http::status status, std::string_view message) {
  return json_response(status, dump(json{{"error", message}}));
}

Response response_of(beast_http::status status, std::string_view content_type, std::string body) {
  Response response{status, 11};
  response.set(beast_http::field::content_type, content_type);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response plain_response(beast_http::status status, std::string body) {
  return response_of(status, "text/plain; charset=utf-8", std::move(body));
}

// Header values are only used when every byte is visible ASCII or a tab.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string_view header_text(const Headers& headers, beast_http::field field) {
  auto it = headers.find(field);
  if (it == headers.end()) return {};
  std::string_view value(it->value().data(), it->value().size());
  return visible_ascii(value) ? value : std::string_view{};
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::to_lower_ascii(a) == util::to_lower_ascii(b);
}

// Collects what the HTTP layer writes.
struct TextSink {
  std::string& out;
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    ec = {};
    std::size_t size = asio::buffer_size(buffers);
    std::size_t at = out.size();
    out.resize(at + size);
    return asio::buffer_copy(asio::buffer(out.data() + at, size), buffers);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    error_code ec;
    return write_some(buffers, ec);
  }
};

// A response as the HTTP layer writes it on the wire.
std::string wire_text(const Response& response) {
  std::string text;
  TextSink sink{text};
  error_code ignored;
  beast_http::write(sink, response, ignored);
  return text;
}

constexpr auto kNever = asio::steady_timer::time_point::max();

// One kept-alive HTTP connection, shared by its task on the strand and the
// calls its POSTs started. A POST's answer is written by the thread that
// finishes the call, as far as the socket takes it at once, without a
// hand-back to the strand; a writer on the strand writes what is left. The
// task reads the next request meanwhile and answers it only once the answer
// before it is out, so answers keep the order of their requests.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, InFlight* in_flight)
      : socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        wake_(socket_.get_executor(), kNever),
        idle_timer_(socket_.get_executor()),
        in_flight_(in_flight) {}

  tcp::socket& socket() { return socket_; }

  // From here until `deliver` has written it, an answer is on its way: the
  // next request waits for it and the server does not stop before it is out.
  void expect_answer() {
    std::lock_guard lock(mutex_);
    pending_ = true;
    if (in_flight_) answering_.emplace(*in_flight_);
  }

  // Any thread, once for each `expect_answer`.
  void deliver(const std::string& bytes) {
    bool wake = false;
    bool rest = false;
    {
      std::lock_guard lock(mutex_);
      std::size_t n = closed_ || broken_ ? bytes.size() : send_now(bytes);
      if (n == kBroken) {
        broken_ = true;
        n = bytes.size();
      }
      if (n < bytes.size()) {
        rest_.assign(bytes, n);
        rest = true;
      } else {
        answered_locked();
        wake = std::exchange(parked_, false);
      }
    }
    auto self = shared_from_this();
    if (rest) asio::co_spawn(socket_.get_executor(), write_rest(self), asio::detached);
    if (wake) asio::post(socket_.get_executor(), [self] { self->wake_.cancel(); });
  }

  // On the strand: completes once no answer is on its way; false when the
  // connection can no longer be written to.
  asio::awaitable<bool> settled() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!pending_) co_return !broken_;
        parked_ = true;
      }
      error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // On the strand, around each wait for a request's head: only that wait
  // counts as idle.
  void waiting_for_request(bool waiting) {
    waiting_since_ = waiting ? std::optional(std::chrono::steady_clock::now()) : std::nullopt;
  }

  // On the strand: ends a read that has waited for the next request longer
  // than `limit` since the last answer went out.
  static asio::awaitable<void> watch_idle(std::shared_ptr<HttpConnection> self, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      self->idle_timer_.expires_at(deadline);
      error_code ec;
      co_await self->idle_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> idle_from;
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) co_return;
        if (self->waiting_since_ && !self->pending_) idle_from = std::max(*self->waiting_since_, self->answered_at_);
      }
      if (idle_from && now - *idle_from >= limit) {
        error_code ignored;
        self->socket_.cancel(ignored);
        co_return;
      }
      deadline = (idle_from ? *idle_from : now) + limit;
    }
  }

  // On the strand: ends the connection to make room for a new one. One
  // whose client has shown no token is dropped whatever it is doing;
  // another only while it waits for its next request with no answer on its
  // way. False when it is busy after all.
  bool close_for_room(bool stranger) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || (!stranger && (pending_ || !waiting_since_))) return false;
    }
    error_code ignored;
    // Shut down too: a read or write begun after this fails at once.
    if (stranger) socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
    return true;
  }

  // On the strand, with no answer on its way: the socket for whoever
  // serves the rest of the connection (an upgrade, a refusal); nothing is
  // written here after this.
  tcp::socket release() {
    end();
    return std::move(socket_);
  }

  // On the strand, with no answer on its way: the connection's end.
  void close() {
    end();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

 private:
  static constexpr std::size_t kBroken = static_cast<std::size_t>(-1);

  std::size_t send_now(std::string_view bytes) {
    for (;;) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return kBroken;
    }
  }

  void answered_locked() {
    pending_ = false;
    answering_.reset();
    answered_at_ = std::chrono::steady_clock::now();
  }

  void end() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    idle_timer_.cancel();
  }

  static asio::awaitable<void> write_rest(std::shared_ptr<HttpConnection> self) {
    std::string rest;
    bool write = false;
    {
      std::lock_guard lock(self->mutex_);
      rest = std::move(self->rest_);
      write = !self->closed_;
    }
    error_code ec;
    if (write) co_await asio::async_write(self->socket_, asio::buffer(rest), asio::redirect_error(asio::use_awaitable, ec));
    bool wake = false;
    {
      std::lock_guard lock(self->mutex_);
      if (ec) self->broken_ = true;
      self->answered_locked();
      wake = std::exchange(self->parked_, false);
    }
    if (wake) self->wake_.cancel();
  }

  tcp::socket socket_;
  int fd_;
  // Strand only.
  asio::steady_timer wake_;
  asio::steady_timer idle_timer_;
  std::optional<std::chrono::steady_clock::time_point> waiting_since_;

  std::mutex mutex_;
  InFlight* in_flight_;
  std::optional<InFlight::Guard> answering_;
  std::string rest_;
  std::chrono::steady_clock::time_point answered_at_ = std::chrono::steady_clock::now();
  bool pending_ = false;
  bool parked_ = false;
  bool broken_ = false;
  bool closed_ = false;
};

// A client that never said hello gets a second for its answer to the close
// frame; then its connection is dropped.
void wait_briefly_for_close(WsStream& ws) {
  websocket::stream_base::timeout timeouts;
  ws.get_option(timeouts);
  timeouts.handshake_timeout = std::chrono::seconds(1);
  ws.set_option(timeouts);
}

// A POST's session lines (the refused hello's, or the call's reply and any
// after it), kept for the HTTP answer, which goes out as soon as the session
// concludes. Nothing else writes to it, so every line is
// taken at once from the thread that made it.
class PostTransport : public Transport {
 public:
  PostTransport(std::shared_ptr<HttpConnection> conn, unsigned version, bool keep_alive)
      : conn_(std::move(conn)), version_(version), keep_alive_(keep_alive) {}
  std::size_t write_now(std::string_view line) override {
    lines_.emplace_back(line.substr(0, line.size() - 1));
    return line.size();
  }
  asio::awaitable<bool> write(std::string_view line) override {
    write_now(line);
    co_return true;
  }
  void abort() override {}
  void concluded(bool admitted) override {
    // An admitted caller's hello left no line: the first is the call's.
    Response response = admitted ? post_answer(true, {}, take(0)) : post_answer(false, take(0), {});
    response.version(version_);
    response.keep_alive(keep_alive_);
    conn_->deliver(wire_text(response));
  }

 private:
  // The line at `index`; empty when there is none.
  std::string take(std::size_t index) { return index < lines_.size() ? std::move(lines_[index]) : std::string(); }

  std::shared_ptr<HttpConnection> conn_;
  unsigned version_;
  bool keep_alive_;
  std::vector<std::string> lines_;
};

// Lines as text frames. A reply that finds nothing queued ahead of it is
// sent from the thread that made it when it fits one frame and the wire is
// free (serve/ws_wire.hpp); the rest are written by the stream on the
// session's strand.
class WsTransport : public Transport {
 public:
  explicit WsTransport(WsStream& ws) : ws_(ws) {}
  std::size_t write_now(std::string_view line) override {
    std::size_t n = ws_.next_layer().send_text(line.substr(0, line.size() - 1));
    if (n == WsWire::kBroken) return kBroken;
    return n == 0 ? 0 : line.size();
  }
  asio::awaitable<bool> write(std::string_view line) override {
    ws_.text(true);
    error_code ec;
    co_await ws_.async_write(asio::buffer(line.data(), line.size() - 1), asio::redirect_error(asio::use_awaitable, ec));
    // A client that cannot be written to is let go, its reads ended too.
    if (ec) abort();
    co_return !ec;
  }
  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  bool says_goodbye() const override { return true; }
  asio::awaitable<void> goodbye(std::uint16_t code, std::string reason, bool admitted) override {
    if (!ws_.is_open()) co_return;
    if (!admitted) wait_briefly_for_close(ws_);
    websocket::close_reason why;
    if (code != 0) {
      why.code = code;
      why.reason = std::move(reason);
    }
    // The client's close frame in answer ends the session's reading.
    error_code ignored;
    co_await ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ignored));
  }

 private:
  WsStream& ws_;
};

}  // namespace

std::vector<std::string> allowed_hosts(std::uint16_t port) {
  std::string p = std::to_string(port);
  return {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p};
}

std::optional<Response> check_origin(const Headers& headers, std::uint16_t port) {
  if (headers.count(beast_http::field::host) > 1) {
    return plain_response(beast_http::status::bad_request, "bad request: more than one Host header");
  }
  if (headers.count(beast_http::field::origin) > 1) {
    return plain_response(beast_http::status::bad_request, "bad request: more than one Origin header");
  }
  auto hosts = allowed_hosts(port);
  std::string_view host = header_text(headers, beast_http::field::host);
  bool host_ok = false;
  for (const auto& allowed : hosts) host_ok = host_ok || equals_ignoring_case(host, allowed);
  if (!host_ok) return plain_response(beast_http::status::forbidden, "host not allowed");
  if (headers.find(beast_http::field::origin) != headers.end()) {
    std::string_view origin = header_text(headers, beast_http::field::origin);
    bool origin_ok = false;
    for (const auto& allowed : hosts) origin_ok = origin_ok || equals_ignoring_case(origin, "http://" + allowed);
    if (!origin_ok) return plain_response(beast_http::status::forbidden, "origin not allowed");
  }
  return std::nullopt;
}

std::optional<std::string> bearer_token(std::string_view value) {
  constexpr std::string_view scheme = "Bearer ";
  if (!visible_ascii(value)) return std::nullopt;
  // The HTTP parser drops the white space that ends a header value, so
  // "Bearer " followed by spaces only arrives as the bare scheme word: an
  // empty token, refused as an unknown one.
  if (value == scheme.substr(0, scheme.size() - 1)) return std::string();
  if (!value.starts_with(scheme)) return std::nullopt;
  return std::string(util::trim(value.substr(scheme.size())));
}

Response json_response(beast_http::status status, std::string body) {
  return response_of(status, "application/json", std::move(body));
}

PostRequest post_request(const Headers& headers, std::string_view body) {
  PostRequest out;
  auto authorization = headers.find(beast_http::field::authorization);
  std::optional<std::string> token;
  if (authorization != headers.end()) {
    token = bearer_token(std::string_view(authorization->value().data(), authorization->value().size()));
  }
  if (!token) {
    out.refusal = error_body(beast_http::status::unauthorized, kAuthRequired);
    return out;
  }
  out.token = std::move(*token);
  out.body = rpc::read_request(body);
  if (!out.body.is_json) {
    out.refusal = error_body(beast_http::status::bad_request, "parse error: " + out.body.message);
  } else if (!out.body.is_object) {
    out.refusal = error_body(beast_http::status::bad_request, "one JSON-RPC request object per POST");
  } else if (out.body.method == "engine.hello") {
    out.refusal = error_body(beast_http::status::bad_request, "the token goes in the Authorization header");
  }
  return out;
}

rpc::JsonRpcRequest post_hello(const std::string& token) {
  rpc::JsonRpcRequest hello;
  hello.jsonrpc = "2.0";
  hello.id = "http-hello";
  hello.method = "engine.hello";
  hello.params = {{"token", token}, {"client", "http"}};
  return hello;
}

Response post_answer(bool admitted, std::string hello_reply, std::string call_reply) {
  if (!admitted) return json_response(beast_http::status::unauthorized, std::move(hello_reply));
  return json_response(beast_http::status::ok, std::move(call_reply));
}

std::string frame_to_line(std::string_view text) {
  std::string line(text);
  flatten_line_ends(line);
  line += '\n';
  return line;
}

std::string binary_frame_reply() {
  return rpc::reply_text(rpc::error_reply(nullptr, rpc::kParseError, "text frames only"));
}

asio::awaitable<void> ws_session(WsStream& ws, const Http& state) {
  auto strand = co_await asio::this_coro::executor;
  ws.next_layer().start_frames();
  auto session = std::make_shared<Session>(state.shared, strand, std::make_shared<WsTransport>(ws));
  if (state.entry) session->watch_entry(state.entry);
  session->start();
  // At shutdown the client gets a close frame, and the runtime waits for the
  // session's end (for a while).
  std::optional<InFlight::Guard> saying_goodbye;
  if (state.entry) {
    state.entry->on_goodbye([&saying_goodbye, weak = std::weak_ptr(session), shared = state.shared.get()] {
      auto self = weak.lock();
      if (!self) return;
      saying_goodbye.emplace(shared->answers);
      self->end(0, {}, false);
    });
  }
  beast::flat_buffer frame;
  std::optional<websocket::close_reason> refusal;
  // Messages are read piecewise so that one past the limit is refused with
  // a reason that names the limit.
  ws.read_message_max(0);
  for (;;) {
    co_await session->wait_for_room();
    error_code ec;
    // A large message is read on only once it holds one of the few places.
    std::shared_ptr<void> place;
    do {
      co_await ws.async_read_some(frame, kReadPiece, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && !place && !ws.is_message_done() && frame.size() > Shared::kLargeLine) {
        place = co_await state.shared->large_lines->acquire();
      }
    } while (!ec && !ws.is_message_done() && frame.size() <= kMessageLimit);
    if (ec) break;
    if (frame.size() > kMessageLimit) {
      log::warn(kTarget, "closing the WebSocket session of {}: message longer than {} bytes", session->client_name(),
                kMessageLimit);
      refusal.emplace(websocket::close_code::too_big, fmt::format("message longer than {} bytes", kMessageLimit));
      break;
    }
    if (ws.got_text()) {
      std::string line = beast::buffers_to_string(frame.data());
      frame.consume(frame.size());
      if (frame.capacity() > kReadPiece) frame.shrink_to_fit();
      if (!co_await session->take_line(std::move(line), true, std::move(place))) break;
    } else {
      frame.consume(frame.size());
      session->push(binary_frame_reply() + "\n");
    }
  }
  co_await session->finish();
  // The tail of a reply sent from a call's thread is out (or failed) before
  // the stream closes and goes away.
  co_await ws.next_layer().settled();
  if (ws.is_open()) {
    error_code ignored;
    if (!session->admitted()) wait_briefly_for_close(ws);
    websocket::close_reason reason = refusal.value_or(websocket::close_reason{});
    co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (state.entry) state.entry->on_goodbye(nullptr);
}

asio::awaitable<void> ws_upgrade(const Http& state, beast::tcp_stream& stream, Request request) {
  if (auto refusal = check_origin(request, state.port)) {
    refusal->keep_alive(false);
    error_code ec;
    co_await beast_http::async_write(stream, *refusal, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  stream.expires_never();
  WsStream ws(stream.release_socket());
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  ws.set_option(timeouts);
  error_code ec;
  // A request that is not a valid upgrade gets the WebSocket layer's own
  // refusal from the accept.
  co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await ws_session(ws, state);
}

namespace {

// Handler of POST "/rpc": the refusal of the request, or none when the
// request went to a session of its own, whose answer the connection gets
// from whichever thread concludes it.
std::optional<Response> rpc_post(const Http& state, const Request& request,
                                 const std::shared_ptr<HttpConnection>& conn) {
  if (auto refusal = check_origin(request, state.port)) return refusal;
  PostRequest post = post_request(request, request.body());
  if (post.refusal) return std::move(post.refusal);

  // One session for the one request: the hello for the caller, then the
  // request as read above.
  conn->expect_answer();
  auto transport = std::make_shared<PostTransport>(conn, request.version(), request.keep_alive());
  auto session = std::make_shared<Session>(state.shared, conn->socket().get_executor(), transport);
  session->start_direct();
  rpc::ReadRequest hello;
  hello.is_json = hello.is_object = true;
  hello.request = post_hello(post.token);
  if (session->on_read(std::move(hello))) {
    if (state.entry) state.entry->shown_token();
    session->on_read(std::move(post.body));
  }
  session->end_input();
  return std::nullopt;
}

std::string_view path_of(std::string_view target) {
  auto query = target.find('?');
  return query == std::string_view::npos ? target : target.substr(0, query);
}

}  // namespace

std::optional<Response> read_failure_response(const boost::system::error_code& ec) {
  if (ec == beast_http::error::body_limit) {
    return plain_response(beast_http::status::payload_too_large, "request body too large");
  }
  if (ec.category() == beast_http::make_error_code(beast_http::error::end_of_stream).category() &&
      ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message) {
    return plain_response(beast_http::status::bad_request, "bad request: " + ec.message());
  }
  return std::nullopt;
}

std::optional<Response> route_refusal(const Request& request) {
  std::string_view path = path_of(std::string_view(request.target().data(), request.target().size()));
  if (path == "/ws" && request.method() == beast_http::verb::get) return std::nullopt;
  if (path == "/rpc" && request.method() == beast_http::verb::post) return std::nullopt;
  if (path == "/rpc" || path == "/ws") {
    Response response = plain_response(beast_http::status::method_not_allowed, "method not allowed");
    response.set(beast_http::field::allow, path == "/rpc" ? "POST" : "GET");
    return response;
  }
  return plain_response(beast_http::status::not_found, "not found");
}

namespace {

// After a refusal the client may still be sending its body; closing with
// unread input would reset the connection and could lose the refusal, so
// the rest is read and dropped for a short while first.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  while (!ec && total < 64 * 1024 * 1024) {
    auto bytes = asio::buffer(sink);
    total += co_await stream.async_read_some(bytes, asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> http_conn(Http state, tcp::socket socket) {
  auto conn = std::make_shared<HttpConnection>(std::move(socket), state.shared ? &state.shared->answers : nullptr);
  asio::co_spawn(conn->socket().get_executor(), HttpConnection::watch_idle(conn, kIdleConnection), asio::detached);
  if (state.entry) {
    state.entry->on_close_for_room([weak = std::weak_ptr(conn), weak_entry = std::weak_ptr(state.entry)] {
      auto self = weak.lock();
      auto entry = weak_entry.lock();
      if (!entry) return;
      if (self && self->close_for_room(!entry->token_shown())) return;
      entry->spared();
    });
  }
  beast::flat_buffer buffer;
  for (;;) {
    beast_http::request_parser<beast_http::string_body> parser;
    parser.body_limit(kBodyLimit);
    error_code ec;
    conn->waiting_for_request(true);
    if (state.entry) state.entry->waiting(true);
    co_await beast_http::async_read_header(conn->socket(), buffer, parser,
                                           asio::redirect_error(asio::use_awaitable, ec));
    conn->waiting_for_request(false);
    if (state.entry) state.entry->waiting(false);
    // Whatever comes next is written after the answer before it.
    if (!co_await conn->settled()) break;
    if (!ec) {
      auto expect = parser.get()[beast_http::field::expect];
      if (equals_ignoring_case(std::string_view(expect.data(), expect.size()), "100-continue")) {
        beast_http::response<beast_http::empty_body> go_on{beast_http::status::continue_, parser.get().version()};
        co_await beast_http::async_write(conn->socket(), go_on, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      co_await beast_http::async_read(conn->socket(), buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      std::optional<Response> refusal = read_failure_response(ec);
      if (refusal) {
        refusal->keep_alive(false);
        beast::tcp_stream stream(conn->release());
        error_code ignored;
        co_await beast_http::async_write(stream, *refusal, asio::redirect_error(asio::use_awaitable, ignored));
        co_await drain(stream);
        co_return;
      }
      break;
    }

    std::optional<InFlight::Guard> answering;
    if (state.shared) answering.emplace(state.shared->answers);
    Request request = parser.release();
    std::string_view path = path_of(std::string_view(request.target().data(), request.target().size()));
    Response response;
    if (auto refused = route_refusal(request)) {
      response = std::move(*refused);
    } else if (path == "/ws") {
      answering.reset();
      // Until its session is under way nothing closes it to make room; the
      // session then may be, until its hello.
      if (state.entry) state.entry->on_close_for_room(nullptr);
      beast::tcp_stream stream(conn->release());
      co_await ws_upgrade(state, stream, std::move(request));
      co_return;
    } else if (auto refused_post = rpc_post(state, request, conn)) {
      response = std::move(*refused_post);
    } else {
      // The session answers; the next request is read meanwhile.
      if (request.keep_alive()) continue;
      break;
    }
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    co_await beast_http::async_write(conn->socket(), response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !response.keep_alive()) break;
  }
  co_await conn->settled();
  conn->close();
  if (state.entry) state.entry->on_close_for_room(nullptr);
}

// A connection the listener cannot hold: answered 503 as far as the socket
// takes it at once, and closed. What the client sent already is read first,
// so that the close does not reset the connection before the answer is read.
void refuse_connection(tcp::socket& socket) {
  static const std::string answer = [] {
    Response response = plain_response(beast_http::status::service_unavailable, "too many connections");
    response.keep_alive(false);
    return wire_text(response);
  }();
  const int fd = socket.native_handle();
  char scratch[16 * 1024];
  for (int i = 0; i < 4 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  ssize_t sent = ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  (void)sent;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// A connection that went away before it was taken, or a want of
// descriptors, buffers or memory: the listener goes on after a pause.
bool passing_failure(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

asio::awaitable<void> serve_http(Http state, std::shared_ptr<tcp::acceptor> listener) {
  if (!state.executor) state.executor = co_await asio::this_coro::executor;
  Intake* intake = state.shared ? &state.shared->intake : nullptr;
  for (;;) {
    if (intake) co_await intake->room(Listener::http);
    if (!listener->is_open()) co_return;
    tcp::socket socket(asio::make_strand(state.executor));
    error_code ec;
    co_await listener->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !listener->is_open()) co_return;
    if (ec) {
      if (!passing_failure(ec)) {
        log::warn(kTarget, "http listener stopped: accept: {}", ec.message());
        co_return;
      }
      if (intake) {
        // Every listener pauses; the intake logs the spell.
        intake->accept_failed(ec);
      } else {
        asio::steady_timer pause(state.executor, std::chrono::milliseconds(100));
        error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      continue;
    }
    auto conn_executor = socket.get_executor();
    Http conn_state = state;
    if (intake) {
      if (intake->short_of_descriptors(socket.native_handle())) {
        refuse_connection(socket);
        continue;
      }
      intake->accepted();
      conn_state.entry = intake->admit(Listener::http, conn_executor);
      if (!conn_state.entry) {
        refuse_connection(socket);
        continue;
      }
    }
    asio::co_spawn(conn_executor, http_conn(std::move(conn_state), std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> serve_http(std::shared_ptr<Shared> shared, BoundListener bound) {
  auto executor = co_await asio::this_coro::executor;
  Http state;
  state.executor = executor;
  state.shared = shared;
  std::shared_ptr<tcp::acceptor> listener;
  try {
    auto port = bound.port();
    if (!port) throw os_error("read the listener's address", errno);
    state.port = *port;
    listener = std::make_shared<tcp::acceptor>(adopt_listener(asio::make_strand(executor), std::move(bound)));
  } catch (...) {
    log::warn(kTarget, "http listener stopped: {}", current_error().chained());
    co_return;
  }
  auto close_on_shutdown = [shared, listener]() -> asio::awaitable<void> {
    co_await shared->shutdown.wait();
    error_code ignored;
    listener->close(ignored);
  };
  asio::co_spawn(listener->get_executor(), close_on_shutdown(), asio::detached);
  auto accepting = asio::co_spawn(listener->get_executor(), serve_http(state, listener), asio::use_awaitable);
  co_await std::move(accepting);
}

std::optional<std::string> BoundListener::base_address() const {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (!fd_.valid() || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &size) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::nullopt;
    return "http://" + std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (storage.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return std::nullopt;
    return "http://[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

std::optional<std::uint16_t> BoundListener::port() const {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (!fd_.valid() || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &size) != 0) return std::nullopt;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return std::nullopt;
}

BoundListener bind_listener(const std::string& address, std::uint16_t port) {
  bool v6 = address.find(':') != std::string::npos;
  std::string shown = (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw os_error("bind " + shown, errno);
  BoundListener listener(fd, v6);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc = 0;
  if (v6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) != 1) throw Error("bind " + shown + ": bad address");
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  } else {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) throw Error("bind " + shown + ": bad address");
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  }
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) throw os_error("bind " + shown, errno);
  return listener;
}

tcp::acceptor adopt_listener(const asio::any_io_executor& executor, BoundListener listener) {
  bool v6 = listener.v6();
  return tcp::acceptor(executor, v6 ? tcp::v6() : tcp::v4(), listener.release());
}

}  // namespace orvix::serve::http
