// The loopback HTTP endpoint of server mode: POST "/rpc" carries one
// JSON-RPC request per HTTP request with the client token in the
// Authorization header, GET "/ws" a WebSocket whose text frames are request
// lines and whose outgoing frames are reply and event lines. Neither route
// holds method logic: each POST and each WebSocket session is a session of
// the server's connection loop (serve/session.hpp), fed with the requests
// read here.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/request.hpp"
#include "serve/ws_wire.hpp"
#include "util/unique_fd.hpp"

namespace orvix::serve {
struct Shared;
class Entry;
}

namespace orvix::serve::http {

namespace beast_http = boost::beast::http;

using Request = beast_http::request<beast_http::string_body>;
using Response = beast_http::response<beast_http::string_body>;
using Headers = beast_http::fields;

// The largest request body POST "/rpc" reads.
inline constexpr std::uint64_t kBodyLimit = 2 * 1024 * 1024;

// What every handler shares: the server whose sessions the requests join,
// and the port the listener reports after binding.
struct Http {
  std::shared_ptr<Shared> shared;
  std::uint16_t port = 0;
  // Where connections get their strands; the listener's executor when left
  // empty.
  boost::asio::any_io_executor executor;
  // In a connection's copy: the connection's place in the server's intake
  // (none without a server).
  std::shared_ptr<Entry> entry;
};

// "127.0.0.1:{port}", "localhost:{port}", "[::1]:{port}".
std::vector<std::string> allowed_hosts(std::uint16_t port);

// None when the Host header (and the Origin header, when present) names this
// listener; otherwise the ready refusal: 400 when either header is given more
// than once (a later one could name another site), else 403.
std::optional<Response> check_origin(const Headers& headers, std::uint16_t port);

// The token of an "Authorization: Bearer <token>" value, white space around
// it removed (it may be empty, also for the bare word "Bearer": the HTTP
// parser drops the spaces that end a value); none when the value is not
// visible ASCII and tabs or does not begin with "Bearer ".
std::optional<std::string> bearer_token(std::string_view value);

// A response with "content-type" "application/json" and `body` unchanged.
Response json_response(beast_http::status status, std::string body);

// What POST "/rpc" hands to its session: the bearer token and the body read
// once; or the refusal of the headers and body.
struct PostRequest {
  std::optional<Response> refusal;
  std::string token;
  rpc::ReadRequest body;
};
PostRequest post_request(const Headers& headers, std::string_view body);

// The hello a POST says for its caller, with the bearer token.
rpc::JsonRpcRequest post_hello(const std::string& token);

// The answer to POST "/rpc" from its session's two reply lines (the call's
// is empty when the hello was refused).
Response post_answer(bool admitted, std::string hello_reply, std::string call_reply);

// The line a WebSocket text frame becomes: line feeds and carriage returns
// turned into spaces, "\n" appended.
std::string frame_to_line(std::string_view text);

// The text frame that answers a binary frame.
std::string binary_frame_reply();

// The answer to a request that could not be read (`ec` from reading its
// head or body): 413 past the body limit, 400 for malformed HTTP, none when
// the peer only went away.
std::optional<Response> read_failure_response(const boost::system::error_code& ec);
// None for POST "/rpc" and GET "/ws"; otherwise the 405 (with "Allow") or
// 404 response.
std::optional<Response> route_refusal(const Request& request);

using WsStream = boost::beast::websocket::stream<WsWire>;

// Handler of GET "/ws": the refusal when the origin check fails (written on
// `stream`), else the upgrade and the session until either side ends it.
boost::asio::awaitable<void> ws_upgrade(const Http& state, boost::beast::tcp_stream& stream, Request request);

// One WebSocket session over an accepted upgrade.
boost::asio::awaitable<void> ws_session(WsStream& socket, const Http& state);

// Serves HTTP on `listener` until it is closed or fails; a failure is logged
// and ends only this endpoint. The acceptor's executor is a strand, where
// whoever closes it must run too.
boost::asio::awaitable<void> serve_http(Http state, std::shared_ptr<boost::asio::ip::tcp::acceptor> listener);

class BoundListener;
// The endpoint of server mode: every POST and WebSocket session is a session
// of the server; the listener closes when the server shuts down.
boost::asio::awaitable<void> serve_http(std::shared_ptr<Shared> shared, BoundListener listener);

// A listening TCP socket bound before the runtime exists, handed to the
// runtime's acceptor later.
class BoundListener {
 public:
  BoundListener() = default;
  BoundListener(int fd, bool v6) : fd_(fd), v6_(v6) {}
  int fd() const { return fd_.get(); }
  bool v6() const { return v6_; }
  int release() { return fd_.release(); }
  explicit operator bool() const { return fd_.valid(); }
  // "http://a.b.c.d:port" or "http://[::1]:port" from the socket's own
  // address; none when it cannot be read.
  std::optional<std::string> base_address() const;
  std::optional<std::uint16_t> port() const;

 private:
  util::UniqueFd fd_;
  bool v6_ = false;
};

// Binds and listens on `address` ("127.0.0.1", "::1") and `port` (0: the
// system chooses). Throws "bind {address}:{port}" wrapping the system error.
BoundListener bind_listener(const std::string& address, std::uint16_t port);

// The acceptor of the runtime over a bound listener.
boost::asio::ip::tcp::acceptor adopt_listener(const boost::asio::any_io_executor& executor, BoundListener listener);

}  // namespace orvix::serve::http
