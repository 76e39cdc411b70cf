// Stdio mode: one JSON-RPC request a line on standard input, one reply a line
// on standard output, events on standard error.
#pragma once

#include <optional>
#include <string>

#include "boot.hpp"

namespace orvix::stdio {

// Runs until the end of standard input, then waits for the requests still
// running and stops the model servers. Throws the error that ended it.
void run_stdio(const BootState& state);
// The same loop over another input descriptor (replies still go where
// `rpc::write_reply_line` writes).
void run_stdio_on(const BootState& state, int in_fd);

// Body of a heavy request's thread: its own library connection, the request,
// the reply line. Never throws.
void run_stdio_request_thread(const std::string& data_dir, const std::string& db_path, const std::string& line);

}  // namespace orvix::stdio
