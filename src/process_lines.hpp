// Following a running child line by line: its standard output handed over as
// it comes, its standard error drained at the same time.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string_view>

#include "process.hpp"

namespace orvix::process {

// Drains the child's piped standard output and standard error together until
// both close, then waits, so a child that writes much to either never blocks
// on a full pipe. Each line of standard output (without its "\n" or "\r\n"; a
// last line without a line end too) goes to `on_line` as it arrives and is
// not kept; of standard error `err` keeps the last `err_keep` bytes. A stop
// requested on `stop` kills the child (its process group too). Throws when the
// pipes cannot be polled.
Output follow_lines(Child& child, const std::function<void(std::string_view line)>& on_line, std::size_t err_keep,
                    const std::stop_token& stop = {});

}  // namespace orvix::process
