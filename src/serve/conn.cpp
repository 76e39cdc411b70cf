#include "serve/conn.hpp"

#include <sys/socket.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cerrno>

#include "log.hpp"
#include "serve/session.hpp"

namespace orvix::serve {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "orvix_engine::serve";

// Lines on a Unix-socket connection. A reply that finds nothing queued
// ahead of it is sent from the thread that made it, without blocking.
class UnixTransport : public Transport {
 public:
  explicit UnixTransport(std::shared_ptr<ConnSocket> socket)
      : socket_(std::move(socket)), fd_(socket_->native_handle()) {}

  std::size_t write_now(std::string_view line) override {
    for (;;) {
      ssize_t n = ::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return kBroken;
    }
  }

  asio::awaitable<bool> write(std::string_view line) override {
    boost::system::error_code ec;
    co_await asio::async_write(*socket_, asio::buffer(line.data(), line.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // Shut down as well as cancelled: a read or write begun after this ends
  // at once too, and the client sees the end of the connection.
  void abort() override {
    boost::system::error_code ignored;
    socket_->shutdown(ConnSocket::shutdown_both, ignored);
    socket_->cancel(ignored);
  }

 private:
  std::shared_ptr<ConnSocket> socket_;
  int fd_;
};

}  // namespace

asio::awaitable<void> handle_conn(std::shared_ptr<Shared> shared, ConnSocket accepted, std::shared_ptr<Entry> entry) {
  auto socket = std::make_shared<ConnSocket>(std::move(accepted));
  auto session = std::make_shared<Session>(shared, socket->get_executor(), std::make_shared<UnixTransport>(socket));
  if (entry) session->watch_entry(std::move(entry));
  session->start();

  std::string buffer;
  bool ending = false;
  while (!ending) {
    co_await session->wait_for_room();
    std::size_t cap = session->line_limit();
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer, std::min(cap, Shared::kLargeLine)),
                                                    '\n', asio::redirect_error(asio::use_awaitable, ec));
    // A large line is read on only once it holds one of the few places.
    std::shared_ptr<void> place;
    if (ec == asio::error::not_found && cap > Shared::kLargeLine) {
      place = co_await shared->large_lines->acquire();
      ec = {};
      n = co_await asio::async_read_until(*socket, asio::dynamic_buffer(buffer, cap), '\n',
                                          asio::redirect_error(asio::use_awaitable, ec));
    }
    std::string line;
    if (ec) {
      // The last line needs no line end; anything else ends the connection.
      if (ec != asio::error::eof || buffer.empty()) {
        if (ec == asio::error::not_found) session->refuse_long_line(cap);
        if (session->timed_out()) log::debug(kTarget, "connection closed: no engine.hello in time");
        break;
      }
      line = std::move(buffer);
      buffer.clear();
      ending = true;
    } else if (n * 2 >= buffer.size()) {
      // Most of the buffer is the line: it is taken whole and the few bytes
      // after it copied back, rather than the line copied out.
      line = std::move(buffer);
      buffer.assign(line, n);
      line.resize(n - 1);
    } else {
      line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!co_await session->take_line(std::move(line), false, std::move(place))) break;
  }
  buffer.clear();
  buffer.shrink_to_fit();
  co_await session->finish();
  boost::system::error_code ignored;
  socket->shutdown(ConnSocket::shutdown_both, ignored);
  socket->close(ignored);
}

}  // namespace orvix::serve
