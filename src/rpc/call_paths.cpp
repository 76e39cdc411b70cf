// The params readers of texts that name files and folders, and the checks a
// file to read or a place to write passes before a handler touches it.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>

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

// The absolute form, ".." left in place: the system reads a ".." after a
// link as the link's target's parent, so it is resolved only with the links
// before it.
fs::path absolute_path(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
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
// A second name of a file can only be on the file's own device, so nothing
// is looked at for a file elsewhere. The folder is walked breadth first, its
// own files (the library, the settings, the vector store) before the deeper
// caches, and the walk stops after a fixed number of entries: the caches of
// keyframes and thumbnails can hold hundreds of thousands of files, and a
// commit replaces the name without ever writing into the linked file.
template <typename Match>
bool any_below(const fs::path& folder, dev_t dev, std::size_t budget, Match&& match) {
  struct stat top {};
  if (::stat(folder.c_str(), &top) != 0 || top.st_dev != dev) return false;
  std::deque<fs::path> pending{folder};
  std::size_t looked = 0;
  while (!pending.empty() && looked < budget) {
    const fs::path at = std::move(pending.front());
    pending.pop_front();
    std::error_code ec;
    for (fs::directory_iterator it(at, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && looked < budget; it.increment(ec), ++looked) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (match(st)) return true;
      if (S_ISDIR(st.st_mode)) pending.push_back(it->path());
    }
  }
  return false;
}

bool holds_file(const fs::path& folder, const struct stat& target) {
  return any_below(folder, target.st_dev, 4096, [&](const struct stat& st) {
    return S_ISREG(st.st_mode) && util::file_id(st) == util::file_id(target);
  });
}

// Whether the folder `id` is one of the folders under `folder`. Folders are
// far fewer than files, and this is asked only of a mount's root.
bool holds_folder(const fs::path& folder, const util::FileId& id) {
  return any_below(folder, id.dev, std::size_t{1} << 16,
                   [&](const struct stat& st) { return S_ISDIR(st.st_mode) && util::file_id(st) == id; });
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

// Whether an asset's stored path is one of these texts.
bool names_asset(db::Connection& conn, std::initializer_list<fs::path> paths) {
  for (const auto& path : paths) {
    if (conn.query_int64("SELECT EXISTS (SELECT 1 FROM assets WHERE path = ?1)", util::lossy_utf8(path.string())) != 0) {
      return true;
    }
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

namespace {

bool is_mount_root(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &stx) != 0) return false;
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// Whether the held folder or one of the folders above it is `data`, walked
// up through ".." of each descriptor: the folder that was opened, whatever
// its name leads to now. At the root of a mount ".." leads to the mount
// point's parent, not to the folder's own parent: a mount of a folder of the
// data directory's own file system (a bind mount) is looked for among the
// data directory's folders by its identity.
bool held_within(const util::HeldFolder& folder, const std::string& data_dir, const util::FileId& data) {
  util::UniqueFd at(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
  while (at.valid()) {
    const auto id = util::file_id_of(at.get());
    if (!id) return false;
    if (*id == data) return true;
    util::UniqueFd up(::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return false;
    const auto up_id = util::file_id_of(up.get());
    if (up_id == id) return false;
    if (id->dev == data.dev && up_id && up_id->dev == id->dev && is_mount_root(at.get()) &&
        holds_folder(data_dir, *id)) {
      return true;
    }
    at = std::move(up);
  }
  return false;
}

// Refused at the request as the system would refuse it at the end.
void check_name_length(int folder, const std::string& name, const std::string& shown) {
  const long max = ::fpathconf(folder, _PC_NAME_MAX);
  if (max > 0 && name.size() > static_cast<std::size_t>(max)) throw os_error("create " + shown, ENAMETOOLONG);
}

}  // namespace

util::HeldFolder Destination::make_folder() const {
  util::HeldFolder at = place.folder.dup();
  for (const auto& name : missing) at = at.child(name, true, path);
  return at;
}

Destination Call::destination(std::string_view key, Target target) const {
  auto value = required_path(key);
  const std::string label(key);
  fs::path given = absolute_path(value);
  const bool file = target == Target::file;
  if (!given.has_filename() && given.has_relative_path()) {
    if (file) throw Error(label + " is not a regular file");
    given = given.parent_path();
  }
  if (file && (given.filename() == "." || given.filename() == "..")) throw Error(label + " is not a regular file");
  // The deepest folder of the path that exists is opened once; what is
  // missing below it is made later from that descriptor.
  Destination dest{value, {}, {}};
  fs::path at = file ? given.parent_path() : given;
  for (;;) {
    std::error_code ec;
    const fs::path real = fs::canonical(at, ec);
    if (ec == std::errc::no_such_file_or_directory && at.has_relative_path()) {
      // A "." or ".." below a missing folder fails as the system fails it;
      // a spelling of an original is named as that.
      const std::string missing = at.filename().string();
      if (missing == "." || missing == ".." || missing.empty()) {
        if (names_asset(conn, {given.lexically_normal()})) throw Error(label + " is the source file");
        throw os_error("create " + value, ENOENT);
      }
      dest.missing.insert(dest.missing.begin(), missing);
      at = at.parent_path();
      continue;
    }
    if (ec) throw os_error("create " + value, ec.value());
    struct stat st {};
    if (!file && dest.missing.empty() && ::stat(real.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      const auto data = util::file_id_of(data_dir);
      if (data && within(real, *data)) throw Error(label + " is inside the engine's data directory");
      if (names_asset(conn, {given, real}) || (S_ISREG(st.st_mode) && is_asset_file(conn, st))) {
        throw Error(label + " is the source file");
      }
      throw Error(label + " is not a folder");
    }
    dest.place.folder = util::HeldFolder::open(real.string(), value);
    dest.place.folder.hand_to_user();
    break;
  }
  const util::HeldFolder& folder = dest.place.folder;
  if (file) dest.place.name = given.filename().string();
  for (const auto& name : dest.missing) check_name_length(folder.fd(), name, value);
  if (file) check_name_length(folder.fd(), dest.place.name, value);
  dest.place.shown = value;
  const fs::path named = fs::path(folder.text()) / dest.place.name;
  const fs::path real = resolved(named);  // where a link at the name leads
  const auto data = util::file_id_of(data_dir);
  if (data && (held_within(folder, data_dir, *data) || within(real, *data))) {
    throw Error(label + " is inside the engine's data directory");
  }
  if (file && !dest.missing.empty()) throw os_error("create " + value, ENOENT);
  // A missing original's own path is refused too: a file written there would
  // be taken for the asset's.
  if (names_asset(conn, {given, named, real})) throw Error(label + " is the source file");
  if (!file) return dest;
  struct stat st {};
  if (::fstatat(folder.fd(), dest.place.name.c_str(), &st, 0) == 0) {
    if (!S_ISREG(st.st_mode)) throw Error(label + " is not a regular file");
    if (is_asset_file(conn, st)) throw Error(label + " is the source file");
    if (st.st_nlink > 1 && holds_file(data_dir, st)) throw Error(label + " is one of the engine's own files");
  }
  if (::fstatat(folder.fd(), dest.place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    dest.place.entry = util::file_id(st);
  }
  return dest;
}

}  // namespace orvix::rpc
