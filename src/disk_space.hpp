// Free space on the volume that holds a path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvix::disk_space {

// The bytes an unprivileged user may still write on the volume of `path`, or
// of its nearest ancestor that exists; none when no such folder can be read
// or the volume cannot be measured.
std::optional<std::uint64_t> free_bytes(const std::string& path);

}  // namespace orvix::disk_space
