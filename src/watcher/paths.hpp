// Which paths below a watch folder the watcher acts on, as the watcher and
// the platform's event service both judge them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace orvix::watcher {

inline constexpr std::size_t kMaxFileDepth = 5;
inline constexpr std::size_t kMaxFolderDepth = 4;

// Whether `path` lies below `root` with no hidden or "__MACOSX" component and
// at most as many components below it as a file (or a folder) may have.
bool passes_filter(std::string_view root, std::string_view path, bool folder);

// Whether `path` is `root` or lies below it, compared by components.
bool contains(std::string_view root, std::string_view path);

// The components of `path` below `root`; none when it does not lie below.
std::optional<std::vector<std::string_view>> components_below(std::string_view root, std::string_view path);

}  // namespace orvix::watcher
