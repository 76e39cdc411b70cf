// Opening and reading a file that must be a regular one: a FIFO, a device or
// a folder named where a file is expected is refused without waiting on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace orvix::util {

// Opens `path` (links followed) for reading only when it is a regular file,
// judged on the opened descriptor: the open does not wait on a FIFO or a
// device, and a file swapped in after someone looked at the name is judged
// itself. Throws "<what>: <reason>", the reason being the system's text (its
// errno as the code) or "not a regular file".
UniqueFd open_regular_file(const std::string& path, std::string_view what);

// The whole content of the regular file at `path` (as open_regular_file
// opens it) of at most `limit` bytes. Throws as open_regular_file does, or
// "<what>: larger than <limit> bytes".
std::string read_regular_file(const std::string& path, std::uint64_t limit, std::string_view what);

// Everything left to read from `fd`, at most `limit` bytes; throws as
// read_regular_file does.
std::string read_all(int fd, std::uint64_t limit, std::string_view what);

}  // namespace orvix::util
