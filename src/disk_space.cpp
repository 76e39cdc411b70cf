#include "disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>

namespace orvix::disk_space {

namespace {

// The path itself or the first of its ancestors whose metadata can be read.
std::optional<std::string> nearest_existing(const std::string& path) {
  std::filesystem::path current(path);
  while (true) {
    struct stat st{};
    if (!current.empty() && ::stat(current.c_str(), &st) == 0) return current.string();
    if (!current.has_relative_path() || current == current.parent_path()) return std::nullopt;
    current = current.parent_path();
  }
}

}  // namespace

std::optional<std::uint64_t> free_bytes(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  auto existing = nearest_existing(path);
  if (!existing) return std::nullopt;
  struct statvfs vfs{};
  if (::statvfs(existing->c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace orvix::disk_space
