// Free space on the volume that holds a path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvix::disk_space {

// The bytes an unprivileged user may still write on the volume of `path`, or
// of its nearest ancestor that exists; none when no such folder can be read
// or the volume cannot be measured.
std::optional<std::uint64_t> free_bytes(const std::string& path);

// "not enough disk space: needs {} MB, {} MB free on {path}" when the free
// space is known and below the need; none otherwise (an unknown free space
// never blocks). Megabytes are 1,000,000 bytes, rounded to the nearest whole
// one with an exact half rounded up.
std::optional<std::string> shortfall_message(std::uint64_t need_bytes, std::optional<std::uint64_t> free,
                                             const std::string& path);

// How an existing folder's volume is measured, replaceable by tests so that
// the shortfall paths run without a small file system; an empty function
// puts the real measurement back. Never set outside test code.
using Measure = std::function<std::optional<std::uint64_t>(const std::string& existing_folder)>;
void set_measure_for_tests(Measure measure);

}  // namespace orvix::disk_space
