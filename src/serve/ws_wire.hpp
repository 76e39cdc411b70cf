// The TCP socket under a WebSocket session of server mode, written by two
// parties: the WebSocket stream on the connection's strand (the handshake,
// the frames it is asked to write, pings, pongs and the close), and the
// thread that finishes a call, which sends a short reply as one text frame at
// once without blocking, without a hand-back to the strand.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace orvix::serve::http {

// One write at a time goes on the wire: while the stream writes, or while the
// tail of a reply frame that the socket did not take at once is still to go,
// a reply is left to the strand's writer, which writes it through the stream
// after them. Once a close frame has gone out, or the socket failed or is
// closed, every reply is left to the stream.
class WsWire {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;

  explicit WsWire(socket_type socket);
  WsWire(const WsWire&) = delete;
  WsWire& operator=(const WsWire&) = delete;

  // Longer replies go through the stream, which splits them into frames.
  static constexpr std::size_t kDirectLimit = 4096;
  static constexpr std::size_t kBroken = static_cast<std::size_t>(-1);

  executor_type get_executor() { return socket_.get_executor(); }
  socket_type& socket() { return socket_; }

  // Any thread: sends `payload` as one final text frame from here. Returns
  // its size when the frame is on its way (a tail the socket did not take
  // goes from the strand before anything else), 0 when it was not sent and
  // must go through the stream, `kBroken` when the socket failed.
  std::size_t send_text(std::string_view payload);

  // On the strand, once the handshake is done: from here on the stream
  // writes frames, and replies may be sent directly.
  void start_frames();

  // On the strand: completes once no write of either party is under way.
  boost::asio::awaitable<void> settled();

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // The stream's writes: each waits for the wire and is written whole.
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<Buffers>{*this, buffers}, token, socket_);
  }

  friend void beast_close_socket(WsWire& wire) { wire.close(); }
  friend void teardown(boost::beast::role_type role, WsWire& wire, boost::system::error_code& ec) {
    wire.mark_closed();
    boost::beast::websocket::teardown(role, wire.socket_, ec);
  }
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, WsWire& wire, Handler&& handler) {
    wire.mark_closed();
    boost::beast::websocket::async_teardown(role, wire.socket_, std::forward<Handler>(handler));
  }

 private:
  template <typename Buffers>
  struct WriteOp {
    WsWire& wire;
    Buffers buffers;
    bool writing = false;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (!writing) {
        if (!wire.begin_stream_write(first_byte())) {
          wire.idle_.async_wait(std::move(self));  // woken by the write ahead
          return;
        }
        writing = true;
        boost::asio::async_write(wire.socket_, buffers, std::move(self));
        return;
      }
      wire.end_write(ec);
      self.complete(ec, n);
    }

    int first_byte() const {
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer piece(*it);
        if (piece.size() > 0) return static_cast<unsigned char>(*static_cast<const char*>(piece.data()));
      }
      return -1;
    }
  };

  // On the strand: whether the stream may write now (it then holds the
  // wire); a frame whose first byte names a close ends the direct replies.
  bool begin_stream_write(int first_byte);
  // On the strand: the wire is free again; wakes a stream write waiting.
  void end_write(const boost::system::error_code& ec);
  static boost::asio::awaitable<void> write_tail(WsWire& wire);
  void mark_closed();
  void close();

  socket_type socket_;
  int fd_;
  // Cancelled when the wire becomes free, waking a stream write waiting.
  boost::asio::steady_timer idle_;
  std::mutex mutex_;
  bool busy_ = false;     // a write is under way (the stream's, or a reply's tail)
  bool framing_ = false;  // the handshake is done
  bool closed_ = false;   // no further direct reply
  std::string tail_;
};

}  // namespace orvix::serve::http
