// A Unix-socket connection of server mode: JSON-RPC messages one a line,
// read into a session (serve/session.hpp), replies and events written back
// as lines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>

#include "serve/shared.hpp"

namespace orvix::serve {

// An accepted connection; its executor must be a strand of its own, where
// the reader, the writer and the session run.
using ConnSocket = boost::asio::local::stream_protocol::socket;

// Returns when the connection has ended and its last reply is written.
// `entry` is its place in the server's intake.
boost::asio::awaitable<void> handle_conn(std::shared_ptr<Shared> shared, ConnSocket socket,
                                         std::shared_ptr<Entry> entry = nullptr);

}  // namespace orvix::serve
