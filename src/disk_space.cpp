/*
 * Measures the free space of the volume a path belongs to and words the message for when it is too
 * small. A path that does not exist yet is first traced up to an ancestor that does, and that
 * folder is measured by statvfs or by a replacement set for tests. The replacement sits behind a
 * mutex, so setting and using it do not overlap.
 */
#include "disk_space.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <mutex>

namespace orvix::disk_space {

namespace {

// The path itself or the first of its ancestors whose metadata can be read.
std::optional<std::string> nearest_existing(const std::string& path) {
  std::filesystem::path current(path);
  while (true) {
    struct stat st{};
    if (!current.empty() && ::stat(current.c_str(), &st) == 0) return current.string();
    // Stops at the root, or when a relative path runs out of components: "a/b" tries "a" and then
    // gives none, without falling back to the current folder.
    if (!current.has_relative_path() || current == current.parent_path()) return std::nullopt;
    current = current.parent_path();
  }
}

std::optional<std::uint64_t> statvfs_free(const std::string& folder) {
  struct statvfs vfs{};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for the superuser and is counted in units of f_frsize.
  // Both are widened before multiplying.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::mutex measure_mutex;
Measure& test_measure() {
  static Measure measure;
  return measure;
}

std::optional<std::uint64_t> measure(const std::string& folder) {
  {
    std::lock_guard lock(measure_mutex);
    // Runs with the lock held, so a replacement must not call set_measure_for_tests, which would
    // lock the same mutex again.
    if (const Measure& replaced = test_measure()) return replaced(folder);
  }
  return statvfs_free(folder);
}

std::uint64_t whole_megabytes(std::uint64_t bytes) {
  constexpr std::uint64_t kMegabyte = 1'000'000;
  // Rounds by the remainder, as adding half a megabyte first could overflow: 1,499,999 gives 1 and
  // 1,500,000 gives 2.
  return bytes / kMegabyte + (bytes % kMegabyte >= kMegabyte / 2 ? 1 : 0);
}

}  // namespace

std::optional<std::uint64_t> free_bytes(const std::string& path) {
  // c_str() would end at the zero byte, and a different path would be measured.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  auto existing = nearest_existing(path);
  if (!existing) return std::nullopt;
  return measure(*existing);
}

std::optional<std::string> shortfall_message(std::uint64_t need_bytes, std::optional<std::uint64_t> free,
                                             const std::string& path) {
  if (!free || *free >= need_bytes) return std::nullopt;
  return fmt::format("not enough disk space: needs {} MB, {} MB free on {}", whole_megabytes(need_bytes),
                     whole_megabytes(*free), path);
}

void set_measure_for_tests(Measure replacement) {
  std::lock_guard lock(measure_mutex);
  test_measure() = std::move(replacement);
}

}  // namespace orvix::disk_space
