/*
 * Answers questions about settings and the file system that decide which programs, models and
 * files get used. Setting helpers read a value through the config lookup and reduce it to a
 * switch, number or text, with a fixed result when it is absent or unusable. The finders try
 * candidate locations in a set order and return the first that is a regular file. Per-asset paths
 * are built only after the id has passed its check, since the id becomes part of a file name.
 */
#include "env_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "config.hpp"
#include "error.hpp"
#include "util.hpp"

namespace orvix::env_paths {

bool is_regular_file(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

FileChecks::FileChecks(std::string folder) : prefix_(util::join_path(folder, "")) {
  // A failed open leaves the descriptor invalid, which sends later checks down the whole-path
  // route.
  fd_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool FileChecks::is_regular_file(const std::string& path) const {
  // The rest must be relative: a path that goes on with a slash would be
  // read from the file-system root.
  if (!fd_.valid() || prefix_.size() < 2 || path.size() <= prefix_.size() || !path.starts_with(prefix_) ||
      path[prefix_.size()] == '/') {
    // Also taken for the folder path itself, where nothing would remain after the prefix.
    return env_paths::is_regular_file(path);
  }
  struct stat st{};
  // With the folder "/data/thumbs", the path "/data/thumbs/a.jpg" is looked up as "a.jpg" from the
  // open descriptor. Flag 0 follows links, as the whole-path check does.
  return ::fstatat(fd_.get(), path.c_str() + prefix_.size(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool setting_is_off(std::string_view name) {
  auto value = config::setting_or_env(name);
  // An unset setting is neither off nor on, so a caller picks the default by choosing which of the
  // two questions to ask.
  if (!value) return false;
  auto lower = util::to_lower_ascii(*value);
  return lower == "0" || lower == "no" || lower == "off" || lower == "false";
}

bool setting_is_on(std::string_view name) {
  auto value = config::setting_or_env(name);
  if (!value) return false;
  auto lower = util::to_lower_ascii(util::trim(*value));
  return lower == "1" || lower == "on" || lower == "true";
}

std::optional<std::string> setting_nonempty(std::string_view name) {
  auto value = config::setting_or_env(name);
  if (!value) return std::nullopt;
  auto trimmed = util::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

unsigned long long setting_u64(std::string_view name, unsigned long long fallback) {
  auto value = setting_nonempty(name);
  // strtoull would accept "-1" and wrap it to a huge number, so anything but digits is refused
  // first. The largest 64-bit value, 18446744073709551615, has 20 digits.
  if (!value || value->find_first_not_of("0123456789") != std::string::npos || value->size() > 20) return fallback;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one. Twenty nines pass the length test and are caught this way.
  errno = 0;
  unsigned long long n = std::strtoull(value->c_str(), nullptr, 10);
  if (errno == ERANGE) return fallback;
  return n;
}

std::chrono::milliseconds setting_ms(std::string_view name, std::chrono::milliseconds fallback) {
  constexpr std::uint64_t kMaxMs = 24ULL * 3600 * 1000;
  // Two days, 172800000, is cut to 86400000. The cap also keeps the value well inside the signed
  // type it is converted to.
  const std::uint64_t ms = std::min<std::uint64_t>(setting_u64(name, 0), kMaxMs);
  return ms == 0 ? fallback : std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::optional<std::uint64_t> setting_unsigned(std::string_view name) {
  auto value = config::setting_or_env(name);
  if (!value) return std::nullopt;
  return util::parse_unsigned(*value);
}

std::string tier() {
  auto value = config::setting_or_env("ORVIX_TIER");
  if (!value) return "lite";
  auto lower = util::to_lower_ascii(*value);
  if (lower == "pro" || lower == "large") return "pro";
  if (lower == "standard" || lower == "medium") return "standard";
  // An unknown value gets the same tier as an unset one.
  return "lite";
}

std::string python_bin() {
  // The configured value is returned without checking that it exists; the bundled interpreters
  // below are checked.
  if (auto configured = setting_nonempty("ORVIX_PYTHON")) return *configured;
  if (auto exe_dir = util::executable_dir()) {
    auto beside = util::join_path(*exe_dir, "python/bin/python3");
    if (is_regular_file(beside)) return beside;
    auto slash = exe_dir->rfind('/');
    if (slash != std::string::npos) {
      auto parent = slash == 0 ? std::string("/") : exe_dir->substr(0, slash);
      auto above = util::join_path(parent, "python/bin/python3");
      if (is_regular_file(above)) return above;
    }
  }
  // A bare name, left for the caller's program lookup to resolve.
  return "python3";
}

std::optional<std::string> find_tool(std::string_view file_name) {
  if (file_name.empty()) return std::nullopt;
  if (auto root = config::setting_or_env("ORVIX_REPO_ROOT"); root && !root->empty()) {
    auto candidate = util::join_path(util::join_path(*root, "tools"), file_name);
    if (is_regular_file(candidate)) return candidate;
  }
  if (auto src = config::setting_or_env(kSourceDirSetting); src && !src->empty()) {
    auto candidate = util::join_path(util::join_path(*src, "../tools"), file_name);
    char resolved[PATH_MAX];
    // The check uses the resolved path when there is one, but the path returned keeps its
    // "../tools" form.
    bool found = ::realpath(candidate.c_str(), resolved) != nullptr ? is_regular_file(resolved)
                                                                     : is_regular_file(candidate);
    if (found) return candidate;
  }
  if (auto exe_dir = util::executable_dir()) {
    std::string dir = *exe_dir;
    // Covers the executable's folder and at most seven parents. From "/opt/app/bin" it tries
    // "/opt/app/bin/tools", "/opt/app/bin", "/opt/app/tools", "/opt/app" and so on, nearest first.
    for (int i = 0; i < 8; ++i) {
      auto in_tools = util::join_path(util::join_path(dir, "tools"), file_name);
      if (is_regular_file(in_tools)) return in_tools;
      auto here = util::join_path(dir, file_name);
      if (is_regular_file(here)) return here;
      if (dir == "/") break;
      auto slash = dir.rfind('/');
      dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
    }
  }
  return std::nullopt;
}

std::optional<std::string> find_script(std::string_view setting, std::string_view file_name) {
  // A setting that names no regular file is passed over and the search goes on, unlike in
  // onnx_export.
  if (auto bin = config::setting_or_env(setting); bin && is_regular_file(*bin)) return *bin;
  if (auto exe_dir = util::executable_dir()) {
    for (std::string_view up : {"../../tools", "../../../tools"}) {
      char resolved[PATH_MAX];
      const std::string candidate = util::join_path(util::join_path(*exe_dir, up), file_name);
      if (::realpath(candidate.c_str(), resolved) != nullptr && is_regular_file(resolved)) return std::string(resolved);
    }
  }
  return find_tool(file_name);
}

std::optional<std::string> onnx_export(std::string_view setting, const std::string& folder) {
  if (auto file = config::setting_or_env(setting)) {
    if (is_regular_file(*file)) return *file;
    // Ends the search: a set but unusable path does not silently fall back to another model.
    return std::nullopt;
  }
  for (std::string_view rel : {"onnx/model_quantized.onnx", "onnx/model_fp16.onnx", "onnx/model.onnx", "model.onnx"}) {
    auto candidate = util::join_path(folder, rel);
    if (is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool is_complete_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  struct stat control{};
  // aria2 keeps a control file of this name beside a download until it finishes, so its presence
  // marks the file as partial.
  if (::stat((path + ".aria2").c_str(), &control) == 0) return false;
  // A file of 1024 bytes or less does not count as complete.
  return st.st_size > 1024;
}

bool is_safe_asset_id(std::string_view asset_id) {
  // The length is given because the set contains a NUL, at which a plain string literal would be
  // cut off and the NUL lost from the set.
  return !asset_id.empty() && asset_id.find_first_of(std::string_view("/\\.\0", 4)) == std::string_view::npos;
}

void check_asset_id(std::string_view asset_id) {
  if (!is_safe_asset_id(asset_id)) throw Error("invalid asset id: " + util::lossy_utf8(asset_id));
}

std::string cache_wav_path(std::string_view data_dir, std::string_view asset_id) {
  // The check comes before any joining: "a1" gives "cache/a1.16k.wav" under the data directory,
  // while "../a1" throws.
  check_asset_id(asset_id);
  return util::join_path(util::join_path(data_dir, "cache"), std::string(asset_id) + ".16k.wav");
}

std::string thumb_path(std::string_view data_dir, std::string_view asset_id) {
  check_asset_id(asset_id);
  return util::join_path(util::join_path(data_dir, "thumbs"), std::string(asset_id) + ".jpg");
}

std::string keyframes_dir(std::string_view data_dir, std::string_view asset_id) {
  check_asset_id(asset_id);
  return util::join_path(util::join_path(data_dir, "keyframes"), asset_id);
}

}  // namespace orvix::env_paths
