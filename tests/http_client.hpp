// Small blocking HTTP and WebSocket clients for tests of the loopback
// endpoint: raw request texts (so any header can be left out or mangled) and
// a WebSocket that sends text and binary frames.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <string>

namespace orvix::testing {

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Sends `request` as it stands on a new connection to address:port and
// reads one response (status 0 when none came).
inline HttpReply http_exchange(std::uint16_t port, const std::string& request,
                               const std::string& address = "127.0.0.1") {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.connect({asio::ip::make_address(address), port});
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(request), ec);
  boost::beast::flat_buffer buffer;
  HttpReply reply;
  for (;;) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(socket, buffer, parser, ec);
    if (!parser.is_header_done()) return reply;
    // An interim "100 Continue" comes before the answer.
    if (parser.get().result_int() / 100 == 1) continue;
    reply.status = parser.get().result_int();
    reply.content_type = std::string(parser.get()[bhttp::field::content_type]);
    reply.body = parser.get().body();
    return reply;
  }
}

class WsClient {
 public:
  // `receive_buffer`, when given, is the socket's receive buffer, set before
  // it connects (a small one lets few unread bytes fill the connection).
  explicit WsClient(std::uint16_t port, const std::string& host = "", int receive_buffer = 0) : ws_(context_) {
    namespace asio = boost::asio;
    if (receive_buffer > 0) {
      ws_.next_layer().open(asio::ip::tcp::v4());
      ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake(host.empty() ? "127.0.0.1:" + std::to_string(port) : host, "/ws");
  }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(boost::asio::buffer(bytes));
  }
  // The next message, which must be a text frame.
  std::string read_text() {
    boost::beast::flat_buffer buffer;
    ws_.read(buffer);
    if (!ws_.got_text()) return "(binary)";
    return boost::beast::buffers_to_string(buffer.data());
  }
  void close() { ws_.close(boost::beast::websocket::close_code::normal); }
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& stream() { return ws_; }

 private:
  boost::asio::io_context context_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

}  // namespace orvix::testing
