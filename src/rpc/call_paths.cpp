// The params readers of texts that name files and folders, and the checks a
// file to read or a place to write passes before a handler touches it.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "db/sqlite.hpp"
#include "error.hpp"
#include "rpc/call.hpp"
#include "util.hpp"

namespace orvix::rpc {

namespace fs = std::filesystem;

namespace {

std::string label_at(std::string_view key, std::size_t index) {
  return std::string(key) + "[" + std::to_string(index) + "]";
}

// Something is at `path` (links followed) and it is not a regular file.
bool other_than_regular(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

void check_source(const std::string& label, const std::string& path) {
  if (other_than_regular(path)) throw Error(label + " is not a regular file");
}

// The absolute form with ".", ".." and repeated slashes taken out, as the
// importer stores asset paths.
fs::path lexical_absolute(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

// Links resolved as far as the path exists, the rest taken lexically.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) return path;
  if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out;
}

bool within(const fs::path& path, const fs::path& folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

}  // namespace

void check_path_text(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw Error("invalid path: contains a NUL byte");
}

std::optional<std::string> Call::path(std::string_view key) const {
  auto value = text(key);
  if (value) check_path_text(*value);
  return value;
}

std::string Call::required_path(std::string_view key) const {
  auto value = required_text(key);
  check_path_text(value);
  return value;
}

std::vector<std::string> Call::path_list(std::string_view key) const {
  auto values = texts(key);
  for (const auto& value : values) check_path_text(value);
  return values;
}

std::string Call::source_file(std::string_view key) const {
  auto value = required_path(key);
  check_source(std::string(key), value);
  return value;
}

std::vector<std::string> Call::source_files(std::string_view key) const {
  auto values = path_list(key);
  for (std::size_t i = 0; i < values.size(); ++i) check_source(label_at(key, i), values[i]);
  return values;
}

std::string Call::destination(std::string_view key, Target target) const {
  auto value = required_path(key);
  const std::string label(key);
  const fs::path given = lexical_absolute(value);
  const fs::path real = resolved(given);
  if (within(real, resolved(lexical_absolute(data_dir)))) {
    throw Error(label + " is inside the engine's data directory");
  }
  // Asset paths are stored as the importer spelt them: the caller's own
  // spelling and the resolved one are both looked up.
  if (conn.query_int64("SELECT EXISTS (SELECT 1 FROM assets WHERE path = ?1 OR path = ?2)",
                       util::lossy_utf8(given.string()), util::lossy_utf8(real.string())) != 0) {
    throw Error(label + " is the source file");
  }
  struct stat st{};
  if (::stat(real.c_str(), &st) == 0) {
    if (target == Target::file && !S_ISREG(st.st_mode)) throw Error(label + " is not a regular file");
    if (target == Target::folder && !S_ISDIR(st.st_mode)) throw Error(label + " is not a folder");
  }
  return value;
}

}  // namespace orvix::rpc
