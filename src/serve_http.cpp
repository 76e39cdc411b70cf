/*
 * Serves JSON-RPC over HTTP and WebSocket by turning each exchange into lines of text on a local
 * socket pair, whose far end goes to an engine loop through `start_loop`. The accept loop gives
 * each connection its own strand and `http_conn` coroutine, which reads requests one after another
 * and picks `rpc_post` or `ws_upgrade` by path and method. Both run `check_origin` before they
 * open a pair, and that check depends on the real port having been put in `Http` first. A POST
 * lives for one hello and one call, while a WebSocket keeps its loop until either side ends. The
 * listening descriptor belongs to `BoundListener` until `adopt_listener` hands it to Asio.
 */
#include "serve_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read_until.hpp>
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
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "error.hpp"
#include "log.hpp"
#include "rpc.hpp"
#include "serve/conn.hpp"
#include "serve/server.hpp"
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
// How long a kept-alive HTTP connection may sit between requests.
constexpr std::chrono::seconds kIdleConnection{60};

// Compact output keeps a value on one line, since line breaks inside strings are escaped;
// `post_lines` relies on that. Invalid UTF-8 is replaced instead of throwing, so text taken from a
// client or an exception can be put in a reply.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Response error_body(beast_http::status status, std::string_view message) {
  return json_response(status, dump(json{{"error", message}}));
}

// The 11 is Beast's form of HTTP/1.1; `http_conn` overwrites it with the request's version for
// ordinary answers. `prepare_payload` works out the Content-Length from the body, so it has to
// come after the body is moved in.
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

// Gives a view into `headers`, valid only while they stay unchanged. A missing field and a value
// with other bytes both come back empty, so a caller that must tell them apart has to look the
// field up itself, as `check_origin` does for Origin.
std::string_view header_text(const Headers& headers, beast_http::field field) {
  auto it = headers.find(field);
  if (it == headers.end()) return {};
  std::string_view value(it->value().data(), it->value().size());
  return visible_ascii(value) ? value : std::string_view{};
}

// The length test comes first, so texts of different length are never copied and lowered.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && util::to_lower_ascii(a) == util::to_lower_ascii(b);
}

// Both ends of the pair get the same modest buffer in each direction.
void open_pair(LoopSocket& ours, LoopSocket& theirs) {
  // This call throws when the pair cannot be made. The buffer sizes below are only a wish: a
  // refusal is ignored and the sockets work with the system's own sizes.
  asio::local::connect_pair(ours, theirs);
  for (LoopSocket* end : {&ours, &theirs}) {
    error_code ignored;
    end->set_option(asio::socket_base::send_buffer_size(kDuplexBuffer), ignored);
    end->set_option(asio::socket_base::receive_buffer_size(kDuplexBuffer), ignored);
  }
}

// Reads one line without its "\n" (and a "\r" before it); a read error or
// the end of the stream gives what was read so far, usually nothing.
asio::awaitable<std::string> read_line(LoopSocket& socket, std::string& buffer) {
  error_code ec;
  // The read may take in more than one line. What follows the first "\n" stays in the caller's
  // `buffer`, so the same buffer must be passed for the next line or those bytes are lost.
  auto dynamic = asio::dynamic_buffer(buffer);
  std::size_t n = co_await asio::async_read_until(socket, dynamic, '\n', asio::redirect_error(asio::use_awaitable, ec));
  std::string line;
  if (ec) {
    line = std::move(buffer);
    buffer.clear();
  } else {
    // Here `n` counts the "\n" too: for "ab\r\n" it is 4, the line is cut to "ab\r", and the "\r"
    // goes below.
    line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

// Waits for detached helpers of one coroutine to finish.
class Joiner {
 public:
  // The timer is set to the end of time, so it serves as a signal: only the cancel in `completion`
  // wakes the waiter.
  explicit Joiner(const asio::any_io_executor& executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
  auto completion() {
    // Counted when the handler is made, not when the helper starts, so `wait` cannot see zero
    // while a spawned helper has yet to run.
    ++pending_;
    // The handler holds `this`, so the Joiner must outlive its helpers. It ignores the exception,
    // so a helper that throws counts as finished as well.
    return [this](const std::exception_ptr&) {
      if (--pending_ == 0) timer_.cancel();
    };
  }
  asio::awaitable<void> wait() {
    // If the helpers finish before `wait` is called, the count is already zero and the timer is
    // never waited on, so an early cancel is not missed. The count has no lock: the handlers and
    // the waiter must not run at the same time.
    while (pending_ > 0) {
      error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  asio::steady_timer timer_;
  int pending_ = 0;
};

}  // namespace

std::vector<std::string> allowed_hosts(std::uint16_t port) {
  std::string p = std::to_string(port);
  return {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p};
}

// Gives the refusal to send, or nothing when the request may go on. Host is required: a missing
// one reads as empty text, which equals no allowed entry, and gets 403. Origin is optional, but
// once present it must name this server.
std::optional<Response> check_origin(const Headers& headers, std::uint16_t port) {
  // Repeats are refused first because the lookup below sees just one of the fields, and the others
  // would go unchecked.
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
  // Presence is tested on the field itself, since `header_text` also returns empty for an
  // unreadable value. Such an Origin is refused here and not taken as absent.
  if (headers.find(beast_http::field::origin) != headers.end()) {
    std::string_view origin = header_text(headers, beast_http::field::origin);
    bool origin_ok = false;
    for (const auto& allowed : hosts) origin_ok = origin_ok || equals_ignoring_case(origin, "http://" + allowed);
    if (!origin_ok) return plain_response(beast_http::status::forbidden, "origin not allowed");
  }
  return std::nullopt;
}

// The scheme must be written exactly "Bearer " with its space; "bearer abc" gives nothing. "Bearer
// " with no token after it gives an empty string, not nullopt, and the engine's answer to the
// hello then decides.
std::optional<std::string> bearer_token(std::string_view value) {
  constexpr std::string_view scheme = "Bearer ";
  if (!visible_ascii(value) || !value.starts_with(scheme)) return std::nullopt;
  return std::string(util::trim(value.substr(scheme.size())));
}

Response json_response(beast_http::status status, std::string body) {
  return response_of(status, "application/json", std::move(body));
}

// Builds the two lines a POST sends to its loop: a hello carrying the token from the header, then
// the client's own request. Either `refusal` is set or `lines` is, and the caller must look at
// `refusal` first.
PostLines post_lines(const Headers& headers, std::string_view body) {
  PostLines out;
  auto authorization = headers.find(beast_http::field::authorization);
  std::optional<std::string> token;
  if (authorization != headers.end()) {
    token = bearer_token(std::string_view(authorization->value().data(), authorization->value().size()));
  }
  // The token is looked for before the body is parsed, so a request without one gets 401 whatever
  // its body holds.
  if (!token) {
    out.refusal = error_body(beast_http::status::unauthorized, kAuthRequired);
    return out;
  }
  json request;
  try {
    request = rpc::parse_json(body);
  } catch (const std::exception& error) {
    out.refusal = error_body(beast_http::status::bad_request, std::string("parse error: ") + error.what());
    return out;
  }
  // An array of calls is refused too, because `rpc_post` reads a single reply line after the
  // hello's.
  if (!request.is_object()) {
    out.refusal = error_body(beast_http::status::bad_request, "one JSON-RPC request object per POST");
    return out;
  }
  auto method = request.find("method");
  // The hello is made below from the header, so a second one in the body is turned away.
  if (method != request.end() && method->is_string() && method->get<std::string>() == "engine.hello") {
    out.refusal = error_body(beast_http::status::bad_request, "the token goes in the Authorization header");
    return out;
  }
  json hello = {{"jsonrpc", "2.0"},
                {"id", "http-hello"},
                {"method", "engine.hello"},
                {"params", {{"token", *token}, {"client", "http"}}}};
  // The request is written out anew from its parsed form, not copied, so a body spread over many
  // lines still becomes a single line for the loop.
  out.lines = dump(hello) + "\n" + dump(request) + "\n";
  return out;
}

// The hello's outcome sets the HTTP status. Without a "result" in it the answer is 401 with the
// hello reply as body, and that includes an empty reply from a loop that closed early. Otherwise
// the call's reply goes out with 200 unparsed, so a JSON-RPC error inside it also arrives as 200.
Response post_answer(const std::string& hello_reply, const std::string& call_reply) {
  json hello = json::parse(hello_reply, nullptr, false);
  if (hello.is_discarded() || !hello.is_object() || !hello.contains("result")) {
    return json_response(beast_http::status::unauthorized, hello_reply);
  }
  return json_response(beast_http::status::ok, call_reply);
}

// Raw line breaks in valid JSON can stand only between tokens, so a space in their place keeps the
// meaning, while leaving them would split one frame into several lines. "{\r\n}" becomes "{  }"
// plus the closing "\n".
std::string frame_to_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line += '\n';
  return line;
}

std::string binary_frame_reply() {
  return rpc::reply_text(rpc::error_reply(nullptr, rpc::kParseError, "text frames only"));
}

// Each POST gets its own socket pair and loop, so no session state carries over between requests,
// even on a kept-alive connection.
asio::awaitable<Response> rpc_post(const Http& state, const Request& request) {
  if (auto refusal = check_origin(request, state.port)) co_return std::move(*refusal);
  PostLines lines = post_lines(request, request.body());
  if (lines.refusal) co_return std::move(*lines.refusal);

  auto executor = co_await asio::this_coro::executor;
  LoopSocket ours(executor);
  // The loop's end gets a strand of its own, apart from the connection's, so the two sides can
  // make progress independently.
  LoopSocket theirs(asio::make_strand(state.executor));
  open_pair(ours, theirs);
  state.start_loop(std::move(theirs));

  error_code ec;
  // The Asio buffer only points at `lines.lines`; the string stays in this coroutine's frame until
  // the write is done.
  auto out = asio::buffer(lines.lines);
  // Both lines go out together, without waiting for the hello's answer; whether it was accepted is
  // judged afterwards in `post_answer`.
  co_await asio::async_write(ours, out, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return error_body(beast_http::status::service_unavailable, "engine stopping");
  std::string buffer;
  std::string hello_reply = co_await read_line(ours, buffer);
  std::string call_reply;
  // An empty hello reply means that the loop ended or the read failed, so a second read is
  // pointless. Otherwise `buffer` may already hold the call's reply from the first read.
  if (!hello_reply.empty()) call_reply = co_await read_line(ours, buffer);
  error_code ignored;
  // Closing this end gives the loop the end of its input, now that the one call has been answered.
  ours.close(ignored);
  co_return post_answer(hello_reply, call_reply);
}

// Runs three coroutines over one socket pair: `from_client` passes frames to the loop, `from_loop`
// queues its lines and `to_client` writes them out. They share the locals below by reference, so
// this frame must stay alive until all three have finished.
asio::awaitable<void> ws_session(WsStream& ws, const Http& state) {
  auto executor = co_await asio::this_coro::executor;
  LoopSocket ours(executor);
  LoopSocket theirs(asio::make_strand(state.executor));
  open_pair(ours, theirs);
  state.start_loop(std::move(theirs));

  // Frames to the client: the loop's lines and the answers to binary
  // frames, sent one at a time by `to_client`; an empty entry asks for the
  // close. The small capacity passes a slow client's backlog on to the loop.
  using Outgoing = asio::experimental::channel<void(error_code, std::optional<std::string>)>;
  Outgoing outgoing(executor, 8);
  // A plain bool is enough because the three coroutines run on the same executor, which is the
  // connection's strand.
  bool client_gone = false;

  auto from_client = [&]() -> asio::awaitable<void> {
    beast::flat_buffer frame;
    for (;;) {
      error_code ec;
      co_await ws.async_read(frame, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (ws.got_text()) {
        std::string line = frame_to_line(beast::buffers_to_string(frame.data()));
        // The frame is copied into `line` and dropped from the buffer before the next read, which
        // would otherwise add to the old bytes.
        frame.consume(frame.size());
        auto bytes = asio::buffer(line);
        co_await asio::async_write(ours, bytes, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      } else {
        frame.consume(frame.size());
        std::optional<std::string> reply = binary_frame_reply();
        // The answer goes through the channel, not straight to `ws`, because Beast allows just one
        // write at a time on a stream and `to_client` may be in the middle of one.
        co_await outgoing.async_send(error_code{}, std::move(reply), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
    }
    // Set before the channel is closed, so that `from_loop`, if it was waiting to send, finds the
    // flag when it goes on and drops its lines.
    client_gone = true;
    outgoing.close();
    error_code ignored;
    // Only the sending half is shut: the loop sees the end of its input but can still write what
    // it has left, which `from_loop` reads until the loop closes its end.
    ours.shutdown(LoopSocket::shutdown_send, ignored);
  };

  auto from_loop = [&]() -> asio::awaitable<void> {
    std::string buffer;
    for (;;) {
      error_code ec;
      auto dynamic = asio::dynamic_buffer(buffer);
      std::size_t n = co_await asio::async_read_until(ours, dynamic, '\n', asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // Wrapped in an optional so that an empty line remains a frame of its own and is not taken
      // for the empty entry that asks for the close.
      std::optional<std::string> line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      // Once the client is gone the lines are read and dropped, so the loop
      // is never stuck writing and ends with its input.
      if (client_gone) continue;
      // The error is not acted on. When `to_client` has closed the channel, each send fails at
      // once and the line is dropped, while reading goes on so the loop can finish.
      co_await outgoing.async_send(error_code{}, std::move(line), asio::redirect_error(asio::use_awaitable, ec));
    }
    // The loop ended before the client did: queue the close behind the lines already waiting, so
    // they are sent first.
    if (!client_gone) {
      error_code ec;
      std::optional<std::string> end;
      co_await outgoing.async_send(error_code{}, std::move(end), asio::redirect_error(asio::use_awaitable, ec));
    }
    error_code ignored;
    ours.close(ignored);
  };

  auto to_client = [&]() -> asio::awaitable<void> {
    bool failed = false;
    for (;;) {
      error_code ec;
      std::optional<std::string> item = co_await outgoing.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !item) break;
      ws.text(true);
      auto bytes = asio::buffer(*item);
      co_await ws.async_write(bytes, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        failed = true;
        break;
      }
    }
    // Nobody receives after this point. Without the close, a sender facing a full channel would
    // wait forever and the join below would never end.
    outgoing.close();
    if (failed) {
      // The client cannot be written to: end its reads as well.
      error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    } else if (ws.is_open()) {
      error_code ignored;
      websocket::close_reason reason;
      // The closing handshake also ends the read that `from_client` may still be waiting in, which
      // lets the session finish.
      co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ignored));
    }
  };

  // `from_client` runs in this coroutine and the other two are spawned beside it. The wait at the
  // end keeps the lambdas, the channel and both sockets alive until the helpers are done with
  // them.
  Joiner joiner(executor);
  asio::co_spawn(executor, from_loop(), joiner.completion());
  asio::co_spawn(executor, to_client(), joiner.completion());
  co_await from_client();
  co_await joiner.wait();
}

// Takes over the connection: after the origin check the stream is moved into the WebSocket, so the
// caller must not use it again. The Authorization header is not read here; frames go to the loop
// without a hello put in front, unlike in `rpc_post`.
asio::awaitable<void> ws_upgrade(const Http& state, beast::tcp_stream& stream, Request request) {
  if (auto refusal = check_origin(request, state.port)) {
    refusal->keep_alive(false);
    error_code ec;
    co_await beast_http::async_write(stream, *refusal, asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  // The plain stream's deadline has to be off before the move, because the WebSocket layer runs
  // its own timeouts, set below, and the two would interfere.
  stream.expires_never();
  WsStream ws(std::move(stream));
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

// "/rpc?x=1" gives "/rpc". The result points into `target` and lives no longer than it.
std::string_view path_of(std::string_view target) {
  auto query = target.find('?');
  return query == std::string_view::npos ? target : target.substr(0, query);
}

// After a refusal the client may still be sending its body; closing with
// unread input would reset the connection and could lose the refusal, so
// the rest is read and dropped for a short while first.
asio::awaitable<void> drain(beast::tcp_stream& stream) {
  error_code ec;
  // Shutting only the sending side tells the client that the refusal is complete while its body
  // can still be read. If this fails, `ec` is set and the loop below does not run.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // The deadline is set once for the whole drain, not per read, so a client that trickles its body
  // cannot hold the connection past two seconds.
  stream.expires_after(std::chrono::seconds(2));
  std::vector<char> sink(64 * 1024);
  std::size_t total = 0;
  // Stops at the end of input, an error, the deadline, or 64 MiB read, with at most one 64 KiB
  // read beyond that.
  while (!ec && total < 64 * 1024 * 1024) {
    auto bytes = asio::buffer(sink);
    total += co_await stream.async_read_some(bytes, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Answers the requests of one connection in turn. `state` is taken by value because this coroutine
// is detached and may outlive the accept loop that started it.
asio::awaitable<void> http_conn(Http state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept outside the loop: a read can already bring in the start of the next request, which the
  // next round must find here.
  beast::flat_buffer buffer;
  for (;;) {
    // A Beast parser handles a single message, so each round needs a new one.
    beast_http::request_parser<beast_http::string_body> parser;
    parser.body_limit(kBodyLimit);
    error_code ec;
    // Covers both the quiet time between requests and the reading of the header. It is lifted once
    // the header is in, so a long body or a slow engine call is not cut off.
    stream.expires_after(kIdleConnection);
    co_await beast_http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      stream.expires_never();
      auto expect = parser.get()[beast_http::field::expect];
      // A client that sends this header may hold its body back until it is told to go on, so the
      // interim answer must be written before the body is read. A missing field reads as empty and
      // does not match.
      if (equals_ignoring_case(std::string_view(expect.data(), expect.size()), "100-continue")) {
        beast_http::response<beast_http::empty_body> go_on{beast_http::status::continue_, parser.get().version()};
        co_await beast_http::async_write(stream, go_on, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      co_await beast_http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      // Only faults in the request itself are answered: 413 for a body over the limit and 400 for
      // other HTTP parse errors. A normal close, a message cut short, a timeout or a network error
      // leaves `refusal` empty and just ends the connection.
      std::optional<Response> refusal;
      if (ec == beast_http::error::body_limit) {
        refusal = plain_response(beast_http::status::payload_too_large, "request body too large");
      } else if (ec.category() == beast_http::make_error_code(beast_http::error::end_of_stream).category() &&
                 ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message) {
        refusal = plain_response(beast_http::status::bad_request, "bad request: " + ec.message());
      }
      if (refusal) {
        refusal->keep_alive(false);
        error_code ignored;
        co_await beast_http::async_write(stream, *refusal, asio::redirect_error(asio::use_awaitable, ignored));
        co_await drain(stream);
      }
      break;
    }

    // Counts this request in `answers` until the guard goes out of scope at the end of the round,
    // so the writing of the response is included.
    std::optional<InFlight::Guard> answering;
    if (state.answers) answering.emplace(*state.answers);
    Request request = parser.release();
    std::string_view target(request.target().data(), request.target().size());
    std::string_view path = path_of(target);
    Response response;
    if (path == "/ws" && request.method() == beast_http::verb::get) {
      // Released before the upgrade, since a WebSocket can stay open for long and would otherwise
      // count as an unfinished answer all that time.
      answering.reset();
      co_await ws_upgrade(state, stream, std::move(request));
      // The stream may have been moved away by now, so this must return and not fall through to
      // the shutdown at the end.
      co_return;
    }
    if (path == "/rpc" && request.method() == beast_http::verb::post) {
      response = co_await rpc_post(state, request);
    } else if (path == "/rpc" || path == "/ws") {
      response = plain_response(beast_http::status::method_not_allowed, "method not allowed");
      response.set(beast_http::field::allow, path == "/rpc" ? "POST" : "GET");
    } else {
      response = plain_response(beast_http::status::not_found, "not found");
    }
    // The version goes first because `keep_alive` depends on it: HTTP/1.1 stays open unless told
    // "close", while HTTP/1.0 needs an explicit "keep-alive".
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    co_await beast_http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !response.keep_alive()) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// Accepts until the listener is closed or fails for good. A caller may leave `state.executor`
// empty, and the coroutine's own is used then.
asio::awaitable<void> serve_http(Http state, std::shared_ptr<tcp::acceptor> listener) {
  if (!state.executor) state.executor = co_await asio::this_coro::executor;
  for (;;) {
    // Each connection gets its own strand, so its coroutines never run at the same time even when
    // several threads drive the executor.
    tcp::socket socket(asio::make_strand(state.executor));
    error_code ec;
    co_await listener->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // A closed listener is the normal way to stop, so it ends the loop without a warning.
    if (ec == asio::error::operation_aborted || !listener->is_open()) co_return;
    if (ec) {
      // A connection that went away before it was taken, or too many open
      // files: wait a moment and take the next one.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        asio::steady_timer pause(state.executor, std::chrono::milliseconds(100));
        error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      log::warn(kTarget, "http listener stopped: accept: {}", ec.message());
      co_return;
    }
    auto conn_executor = socket.get_executor();
    asio::co_spawn(conn_executor, http_conn(state, std::move(socket)), asio::detached);
  }
}

// Sets up the real server: fills in `Http`, turns the bound descriptor into an acceptor, ties its
// close to the shutdown signal and then runs the accept loop above until that ends.
asio::awaitable<void> serve_http(std::shared_ptr<Shared> shared, BoundListener bound) {
  auto executor = co_await asio::this_coro::executor;
  Http state;
  state.executor = executor;
  // This is a bare pointer into `shared`. The `start_loop` function below holds a reference to
  // `shared` and is copied along with `state`, so the counter lives as long as the connections
  // that use it.
  state.answers = &shared->answers;
  state.start_loop = [shared](LoopSocket socket) {
    // The loop runs on the executor its socket was made with, which is the separate strand chosen
    // in `rpc_post` or `ws_session`.
    auto loop_executor = socket.get_executor();
    asio::co_spawn(loop_executor, handle_conn(shared, std::move(socket)), asio::detached);
  };
  std::shared_ptr<tcp::acceptor> listener;
  try {
    // The port is asked from the socket, so a listener bound to port 0 gets the number the system
    // picked, and the Host check compares against that. It must be read before `bound` is moved
    // away.
    auto port = bound.port();
    if (!port) throw os_error("read the listener's address", errno);
    state.port = *port;
    // The acceptor sits on a strand shared by the accept loop and the shutdown watcher, so the
    // close cannot run at the same moment as an accept step.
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

// The descriptor held so far is closed before the new one is taken over. Without the self test,
// assigning an object to itself would close the descriptor it is meant to keep.
BoundListener& BoundListener::operator=(BoundListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    v6_ = other.v6_;
    fd_ = other.release();
  }
  return *this;
}

// A negative value means that nothing is owned, as after `release`.
BoundListener::~BoundListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> BoundListener::base_address() const {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return std::nullopt;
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

// Reads the port the socket is bound to, turned from network to host byte order.
std::optional<std::uint16_t> BoundListener::port() const {
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return std::nullopt;
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return std::nullopt;
}

// Takes a numeric address only: `inet_pton` looks up no names, so "localhost" ends in "bad
// address". A colon anywhere selects IPv6, and errors show the address with its brackets and port.
BoundListener bind_listener(const std::string& address, std::uint16_t port) {
  bool v6 = address.find(':') != std::string::npos;
  std::string shown = (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  // Close-on-exec keeps programs started by this process from inheriting the listening socket and
  // holding its port.
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw os_error("bind " + shown, errno);
  // Wrapped at once, so each throw below closes the descriptor on the way out.
  BoundListener listener(fd, v6);
  // Lets a restarted server bind again while old connections on the port are still in TIME_WAIT.
  // The result is not checked, as binding can work without it.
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
  // After a failed bind `listen` is not tried, so `errno` still belongs to the call that failed.
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) throw os_error("bind " + shown, errno);
  return listener;
}

// The acceptor must be told the address family, which comes from the listener, and it owns the
// descriptor from `release` on.
tcp::acceptor adopt_listener(const asio::any_io_executor& executor, BoundListener listener) {
  bool v6 = listener.v6();
  return tcp::acceptor(executor, v6 ? tcp::v6() : tcp::v4(), listener.release());
}

}  // namespace orvix::serve::http
