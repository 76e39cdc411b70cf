/*
 * Judges paths as text alone, without touching the disk: `contains` matches at a component
 * boundary, `components_below` splits what is left, and the filter inspects and counts those
 * pieces.
 */
#include "watcher/paths.hpp"

namespace orvix::watcher {

std::optional<std::vector<std::string_view>> components_below(std::string_view root, std::string_view path) {
  if (!contains(root, path) || path.size() == root.size()) return std::nullopt;
  // A root of "/" is its own separator, so one character goes; "/lib" takes five from "/lib/a/x"
  // and leaves "a/x".
  std::string_view rest = path.substr(root == "/" ? 1 : root.size() + 1);
  std::vector<std::string_view> parts;
  while (true) {
    auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

bool contains(std::string_view root, std::string_view path) {
  if (root == "/") return path.starts_with('/');
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

bool passes_filter(std::string_view root, std::string_view path, bool folder) {
  auto parts = components_below(root, path);
  if (!parts) return false;
  for (auto part : *parts) {
    // A doubled or trailing slash gives an empty part, so "/lib/a/" below "/lib" is refused.
    if (part.empty() || part.starts_with('.') || part == "__MACOSX") return false;
  }
  return parts->size() <= (folder ? kMaxFolderDepth : kMaxFileDepth);
}

}  // namespace orvix::watcher
