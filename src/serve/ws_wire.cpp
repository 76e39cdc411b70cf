#include "serve/ws_wire.hpp"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace orvix::serve::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The first byte of a final text frame and of a close frame (RFC 6455 5.2).
constexpr unsigned char kFinalText = 0x81;
constexpr int kOpcodeMask = 0x0f;
constexpr int kCloseOpcode = 0x8;

}  // namespace

WsWire::WsWire(socket_type socket)
    : socket_(std::move(socket)), fd_(socket_.native_handle()), idle_(socket_.get_executor(),
                                                                    asio::steady_timer::time_point::max()) {}

std::size_t WsWire::send_text(std::string_view payload) {
  if (payload.size() > kDirectLimit) return 0;
  // A server's frames are not masked; the length takes one byte up to 125,
  // else two more (the stream writes the same header for the same payload).
  std::string frame;
  frame.reserve(payload.size() + 4);
  frame.push_back(static_cast<char>(kFinalText));
  if (payload.size() <= 125) {
    frame.push_back(static_cast<char>(payload.size()));
  } else {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  }
  frame.append(payload);

  std::lock_guard lock(mutex_);
  if (!framing_ || busy_ || closed_) return 0;
  std::size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = ::send(fd_, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    closed_ = true;
    return sent == 0 ? kBroken : payload.size();
  }
  if (sent == 0) return 0;
  if (sent < frame.size()) {
    // Part of the frame is out: the rest goes before any other byte.
    busy_ = true;
    tail_.assign(frame, sent);
    asio::co_spawn(socket_.get_executor(), write_tail(*this), asio::detached);
  }
  return payload.size();
}

asio::awaitable<void> WsWire::write_tail(WsWire& wire) {
  std::string tail;
  {
    std::lock_guard lock(wire.mutex_);
    tail.swap(wire.tail_);
  }
  error_code ec;
  co_await asio::async_write(wire.socket_, asio::buffer(tail), asio::redirect_error(asio::use_awaitable, ec));
  wire.end_write(ec);
}

void WsWire::start_frames() {
  std::lock_guard lock(mutex_);
  framing_ = true;
}

asio::awaitable<void> WsWire::settled() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!busy_) co_return;
    }
    error_code ec;
    co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

bool WsWire::begin_stream_write(int first_byte) {
  std::lock_guard lock(mutex_);
  if (busy_) return false;
  busy_ = true;
  if (framing_ && first_byte >= 0 && (first_byte & kOpcodeMask) == kCloseOpcode) closed_ = true;
  return true;
}

void WsWire::end_write(const error_code& ec) {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    if (ec) closed_ = true;
  }
  idle_.cancel();
}

void WsWire::mark_closed() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

void WsWire::close() {
  // Under the lock: no reply is being sent on the descriptor as it closes.
  std::lock_guard lock(mutex_);
  closed_ = true;
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace orvix::serve::http
