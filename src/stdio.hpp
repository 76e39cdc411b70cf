// Stdio mode: one JSON-RPC request a line on standard input.
#pragma once

#include "boot.hpp"

namespace orvix::stdio {

// Runs until the end of standard input.
void run_stdio(const BootState& state);

}  // namespace orvix::stdio
