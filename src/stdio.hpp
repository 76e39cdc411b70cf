// Stdio mode: one JSON-RPC request a line on standard input, one reply a line
// on standard output, events on standard error.
#pragma once

#include <optional>
#include <string>

#include "boot.hpp"
#include "rpc/reply.hpp"

namespace orvix::stdio {

// Runs until the end of standard input, then waits for the requests still
// running and stops the model servers. Throws the error that ended it.
void run_stdio(const BootState& state);
// The same loop over another input descriptor (replies still go where
// `write_reply_line` writes).
void run_stdio_on(const BootState& state, int in_fd);

// Body of a heavy request's thread: its own library connection, the request,
// the reply line. Never throws.
void run_stdio_request_thread(const std::string& data_dir, const std::string& db_path, const std::string& line);

// The writer of whole reply lines: the line and its "\n" under one lock,
// then a flush. Throws the write error.
void write_reply_line(const rpc::JsonRpcReply& reply);
// Where reply lines go (standard output unless a test points it elsewhere).
void set_reply_fd(int fd);

}  // namespace orvix::stdio
