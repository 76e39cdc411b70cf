// One client conversation of server mode: JSON-RPC messages one a line,
// admission by "engine.hello", scope and agent checks, the connection-level
// methods, and every other call handed to the lane executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>

#include "serve/server.hpp"

namespace orvix::serve {

// Every transport feeds this one loop with a stream socket: the Unix socket's
// accepted connections, and for the other transports one end of an in-memory
// socket pair (boost::asio::local::connect_pair) whose other end they pump.
// The socket's executor must be a strand of its own: the loop, its writer
// and its calls all run on it.
using ConnSocket = boost::asio::local::stream_protocol::socket;

// Returns when the connection has ended and its last reply is written.
boost::asio::awaitable<void> handle_conn(std::shared_ptr<Shared> shared, ConnSocket socket);

}  // namespace orvix::serve
