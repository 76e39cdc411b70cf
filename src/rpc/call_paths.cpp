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
  if (other_than_regular(path)) throw Error(label + " is not a regular file: " + path);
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

// Whether the folder `folder` is `real` or one of its folders. `real` has its
// links resolved, so its ancestors are its path's prefixes; each existing one
// is compared with the folder by identity.
bool within(const fs::path& real, const util::FileId& folder) {
  for (fs::path at = real;; at = at.parent_path()) {
    if (auto id = util::file_id_of(at.string()); id && *id == folder) return true;
    if (!at.has_relative_path()) return false;
  }
}

// Whether a file under `folder` (links not followed) is the file `target`.
bool holds_file(const fs::path& folder, const struct stat& target) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && util::file_id(st) == util::file_id(target)) return true;
  }
  return false;
}

// Whether the regular file `target` is the file of an asset in the library:
// an asset's stored path, stat'ed, gives the same device and inode. Every
// asset is looked at, since a stored path may reach the file through links
// under any name.
bool is_asset_file(db::Connection& conn, const struct stat& target) {
  auto stmt = conn.prepare("SELECT path FROM assets");
  while (stmt.step()) {
    if (stmt.is_null(0)) continue;
    if (auto id = util::file_id_of(stmt.column_text(0)); id && *id == util::file_id(target)) return true;
  }
  return false;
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

Destination Call::destination(std::string_view key, Target target) const {
  auto value = required_path(key);
  const std::string label(key);
  const fs::path given = lexical_absolute(value);
  const fs::path real = resolved(given);
  const auto data = util::file_id_of(data_dir);
  if (data && within(real, *data)) throw Error(label + " is inside the engine's data directory");
  // A missing original's own path is refused too: a file written there would
  // be taken for the asset's.
  if (conn.query_int64("SELECT EXISTS (SELECT 1 FROM assets WHERE path = ?1 OR path = ?2)",
                       util::lossy_utf8(given.string()), util::lossy_utf8(real.string())) != 0) {
    throw Error(label + " is the source file");
  }
  struct stat st{};
  if (::stat(real.c_str(), &st) == 0) {
    if (target == Target::file && !S_ISREG(st.st_mode)) throw Error(label + " is not a regular file");
    if (target == Target::folder && !S_ISDIR(st.st_mode)) throw Error(label + " is not a folder");
    if (S_ISREG(st.st_mode)) {
      if (is_asset_file(conn, st)) throw Error(label + " is the source file");
      if (st.st_nlink > 1 && holds_file(data_dir, st)) throw Error(label + " is one of the engine's own files");
    }
  }
  return {value, util::checked_place(value)};
}

}  // namespace orvix::rpc
