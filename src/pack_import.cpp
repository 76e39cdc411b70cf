/*
 * Installs an offline pack from a folder, a zip or a lone JSON manifest into a new folder under
 * the data directory and records it in the database. handle_import_offline_pack checks the request
 * and calls install_offline_pack, which estimates the size, checks free space, fills the pack
 * folder, then validates the manifest and its modules before writing the row. Zip entries are
 * created relative to open folder descriptors, so links below the pack folder are not followed. A
 * PackCleanup object undoes the folder and the row when a later step throws.
 */
#include "pack_import.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "db/library_state.hpp"
#include "db/sqlite.hpp"
#include "disk_space.hpp"
#include "error.hpp"
#include "log.hpp"
#include "manifest.hpp"
#include "model_runtime.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"

namespace orvix::pack_import {

namespace fs = std::filesystem;
using json = nlohmann::json;
using util::UniqueFd;

namespace {

constexpr const char* kManifestNames[] = {"manifest.json", "offline-manifest.json", "orvix-manifest.json"};
// A manifest is a few kilobytes; a listed file past this is a model, not a
// manifest, and is not read whole into memory to find out.
constexpr std::uint64_t kMaxManifestBytes = 64ull * 1024 * 1024;
// Copies keep their source's mode; what lands in the data directory is the user's alone.
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;
// Each block is read, checked and written by the one thread while it is still
// in the processor's cache; the page cache of the file written grows in pages
// as large as the writes.
constexpr std::size_t kCopyBlock = 1 << 20;

// Stops at the maximum instead of wrapping: a wrapped total would be small and could pass the
// free-space check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The extension without its dot, lower-cased; empty when there is none or it
// is not UTF-8.
std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return {};
  ext.erase(0, 1);
  return util::is_valid_utf8(ext) ? util::to_lower_ascii(ext) : std::string();
}

// Empty parts are kept, so a//b/ gives a, an empty part, b and an empty part. The result has at
// least one element, which makes front() and back() on it valid. The parts are views into text.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find_first_of(separators, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool is_drive(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

// err is passed in because fstatat may change errno. The entry is looked at again because the
// error code of a refused open does not plainly say that a link was the reason.
Error create_error(const std::string& target, int dir_fd, const std::string& name, int err) {
  struct stat st{};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Error({"create " + target, "refusing to write through the symbolic link " + name});
  }
  return Error({"create " + target, std::strerror(err)}, ErrorKind::os, err);
}

// Walks (creating as needed) the folders `names` below `root`, each a real
// folder opened without following links; the last one opened is returned.
UniqueFd open_folders(const UniqueFd& root, const std::vector<std::string>& names, const std::string& target) {
  // The root descriptor is duplicated, so current can be replaced on the way down while the
  // caller's root stays open. With no names the duplicate itself is returned.
  UniqueFd current(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) throw Error({"create " + target, std::strerror(errno)}, ErrorKind::os, errno);
  for (const auto& name : names) {
    // A name that exists already is accepted here; the openat below then refuses it when it is a
    // link or not a folder.
    if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      throw create_error(target, current.get(), name, errno);
    }
    UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) throw create_error(target, current.get(), name, errno);
    current = std::move(next);
  }
  return current;
}

void write_all(int fd, const char* data, std::size_t size, const std::string& target) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error("write " + target, errno);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void extract_entry(const zip_archive::Archive& archive, std::uint64_t index, const UniqueFd& root,
                   const std::string& dest_dir, std::vector<char>& buffer) {
  auto entry = with_context("zip entry", [&] { return archive.open_entry(index); });
  auto stored = archive.name(index);
  if (!stored) throw Error({"zip entry", "the entry has no readable name"});
  const std::string name = safe_entry_name(*stored);
  const std::string target = util::join_path(dest_dir, name);

  std::vector<std::string> folders;
  for (auto part : split_any(name, "/")) {
    if (!part.empty() && part != ".") folders.emplace_back(part);
  }
  if (stored->ends_with('/') || stored->ends_with('\\')) {
    open_folders(root, folders, target);
    return;
  }
  const auto last = split_any(name, "/").back();
  // The filtered list is not enough to judge this: for a/. it holds just a, which would then be
  // created as a file. The last unfiltered part shows that no file name was given.
  if (last.empty() || last == "." || folders.empty()) throw Error({"create " + target, "not a file name"});
  const std::string leaf = folders.back();
  folders.pop_back();
  UniqueFd parent = open_folders(root, folders, target);
  UniqueFd out(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) throw create_error(target, parent.get(), leaf, errno);

  const std::uint64_t declared = archive.declared_size(index).value_or(0);
  std::uint64_t written = 0;
  for (;;) {
    std::size_t n = 0;
    try {
      n = entry.read(buffer.data(), buffer.size());
    } catch (const Error& e) {
      throw Error(fmt::format("zip entry {}: {}", name, e.what()));
    }
    if (n == 0) break;
    // Checked before writing, so an entry never takes more space than the declared size that the
    // free-space estimate counted. written never exceeds declared, so the subtraction cannot wrap:
    // with 10 declared and 8 written, a block of 3 fails.
    if (n > declared - written) throw Error(fmt::format("zip entry {} is larger than it says", name));
    write_all(out.get(), buffer.data(), n, target);
    written += n;
  }
}

zip_archive::Archive open_zip(const std::string& path) {
  try {
    return zip_archive::Archive::open(path);
  } catch (const Error& e) {
    throw e.context(e.has_code(ErrorKind::archive, zip_archive::kFileNotOpened) ? "open zip" : "read zip");
  }
}

// The file's content when it reads as a valid manifest.
bool is_manifest(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  auto size = fs::file_size(path, ec);
  if (ec || size > kMaxManifestBytes) return false;
  try {
    // Validation throws on a bad manifest. Its result is dropped because only passing matters
    // here; install_offline_pack reads and validates the chosen file again.
    manifest::validate_pack_manifest(manifest::read_manifest_text(path.string()));
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Limits which files the scan in find_manifest_file tries to parse: those with no extension, with
// json in lower case, or with an extension that is not UTF-8. notes.txt and PACK.JSON are passed
// over.
bool listed_candidate(const fs::path& name) {
  std::string ext = name.extension().string();
  if (ext.empty()) return true;
  ext.erase(0, 1);
  return !util::is_valid_utf8(ext) || ext == "json";
}

// Whether `inner` is `outer` or lies below it, by their canonical paths; the
// part of `inner` that does not exist yet is taken as written.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  auto outer_canonical = fs::canonical(outer, ec);
  if (ec) return false;
  auto inner_canonical = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  // Whole path components are compared, so /a/bc does not lie within /a/b, while a path does lie
  // within itself.
  auto o = outer_canonical.begin();
  auto i = inner_canonical.begin();
  for (; o != outer_canonical.end(); ++o, ++i) {
    if (i == inner_canonical.end() || *i != *o) return false;
  }
  return true;
}

// Removes the pack folder, and the row once written, unless the import went
// through to its end.
class PackCleanup {
 public:
  // Must be created before the pack folder is filled. row_written() belongs right after the
  // database write and done() after the last step that has to be undone on failure. conn is held
  // by reference and has to outlive the object.
  PackCleanup(db::Connection& conn, std::string id, std::string folder)
      : conn_(conn), id_(std::move(id)), folder_(std::move(folder)) {}
  // Runs during unwinding when the import throws, so a second exception must not leave it:
  // remove_all reports through ec, and an Error from the delete is only logged.
  ~PackCleanup() {
    if (done_) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
    if (row_written_) {
      try {
        db::delete_model_package(conn_, id_);
      } catch (const Error& e) {
        log::warn("orvix_engine::pack_import", "remove the record of the failed pack {}: {}", id_, e.chained());
      }
    }
  }
  PackCleanup(const PackCleanup&) = delete;
  PackCleanup& operator=(const PackCleanup&) = delete;
  void row_written() { row_written_ = true; }
  void done() { done_ = true; }

 private:
  db::Connection& conn_;
  std::string id_;
  std::string folder_;
  bool row_written_ = false;
  bool done_ = false;
};

std::string lay_down_manifest(const std::string& source, const std::string& pack_dir) {
  // The reason stays in the text under its context: "read manifest json: larger than ..." .
  auto text = manifest::read_manifest_text(source, "read manifest json");
  // Validated before the folder is created, so a bad manifest leaves nothing on disk.
  manifest::validate_pack_manifest(text);
  fs::create_directories(pack_dir);
  const std::string copy = util::join_path(pack_dir, "manifest.json");
  // The text already read is written, so the source is opened only once.
  with_context("copy manifest", [&] {
    util::write_file_in_place(copy, text);
    fs::permissions(copy, kOwnerOnly);
  });
  return copy;
}

}  // namespace

// Leading ./ is stripped before the checks, so .//etc/x is judged as /etc/x and refused. Both
// kinds of slash split the name, and a part equal to .. is refused even where the path would stay
// inside, as in a/../b; a..b passes.
std::string safe_entry_name(std::string_view stored) {
  std::string_view name = stored;
  while (name.starts_with("./")) name.remove_prefix(2);
  const auto parts = split_any(name, "/\\");
  bool unsafe = name.starts_with('/') || name.starts_with('\\') || is_drive(parts.front());
  for (auto part : parts) unsafe = unsafe || part == "..";
  if (unsafe) throw Error(fmt::format("unsafe zip path: {}", name));
  return std::string(name);
}

// The folder is created first because root must be open before entries can be placed below it. An
// error part way leaves the files already written; in an import PackCleanup removes them.
void extract_zip(const std::string& zip_path, const std::string& dest_dir) {
  fs::create_directories(dest_dir);
  auto archive = open_zip(zip_path);
  UniqueFd root(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) throw os_error("open " + dest_dir, errno);
  std::vector<char> buffer(kCopyBlock);
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) extract_entry(archive, i, root, dest_dir, buffer);
}

void copy_dir_all(const std::string& src_dir, const std::string& dest_dir) {
  fs::create_directories(dest_dir);
  for (const auto& entry : fs::directory_iterator(src_dir)) {
    const auto target = fs::path(dest_dir) / entry.path().filename();
    // symlink_status does not follow links, so links, like sockets and devices, match neither
    // branch and are left out of the copy. dir_size counts by the same rule.
    const auto type = entry.symlink_status().type();
    if (type == fs::file_type::regular) {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
      fs::permissions(target, kOwnerOnly);
    } else if (type == fs::file_type::directory) {
      copy_dir_all(entry.path().string(), target.string());
    }
  }
}

// Tries the fixed names in their order, then other files at the top level in whatever order the
// system lists them; subfolders are not searched. A listing error ends the scan and leads to the
// same not-found error.
std::string find_manifest_file(const std::string& dir) {
  for (const char* name : kManifestNames) {
    auto path = fs::path(dir) / name;
    if (is_manifest(path)) return path.string();
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    if (listed_candidate(path.filename()) && is_manifest(path)) return path.string();
  }
  throw Error(fmt::format(
      "no offline manifest in {} (expected one of [\"manifest.json\", \"offline-manifest.json\", "
      "\"orvix-manifest.json\"])",
      dir));
}

std::uint64_t dir_size(const std::string& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    const auto type = it->symlink_status(entry_ec).type();
    // An entry whose type or size cannot be read adds nothing, and an unreadable folder ends its
    // own scan, so the result is an estimate and may be too low.
    if (entry_ec) continue;
    if (type == fs::file_type::directory) {
      total = saturating_add(total, dir_size(it->path().string()));
    } else if (type == fs::file_type::regular) {
      auto size = it->file_size(entry_ec);
      if (!entry_ec) total = saturating_add(total, size);
    }
  }
  return total;
}

std::uint64_t zip_unpacked_size(const zip_archive::Archive& archive) {
  std::uint64_t total = 0;
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    // An entry that cannot be opened is left out here without failing; extract_zip opens it again
    // and reports the error.
    try {
      archive.open_entry(i);
    } catch (const Error&) {
      continue;
    }
    total = saturating_add(total, archive.declared_size(i).value_or(0));
  }
  return total;
}

json install_offline_pack(db::Connection& conn, const std::string& data_dir, const std::string& source_path) {
  struct stat st{};
  if (::stat(source_path.c_str(), &st) != 0) throw Error(fmt::format("source not found: {}", source_path));
  const bool is_dir = S_ISDIR(st.st_mode);
  const bool is_file = S_ISREG(st.st_mode);
  const std::string ext = lower_extension(source_path);

  const std::string id = util::uuid_v4();
  const std::string packs_dir = util::join_path(util::join_path(data_dir, "models"), "packs");
  const std::string pack_dir = util::join_path(packs_dir, id);
  // Copying a folder into itself would copy its own copy until the disk is full.
  if (is_dir && lies_within(pack_dir, source_path)) {
    throw Error(fmt::format("the pack folder would lie inside the source folder: {}", source_path));
  }

  std::uint64_t estimate = 0;
  if (is_dir) {
    estimate = dir_size(source_path);
  } else if (is_file && ext == "zip") {
    estimate = zip_unpacked_size(open_zip(source_path));
  } else {
    // A lone manifest needs its own size. Files of other types also get this far and are refused
    // below, before anything is written.
    estimate = static_cast<std::uint64_t>(st.st_size);
  }
  const auto need = saturating_add(estimate, kSpaceMargin);
  if (auto shortfall = disk_space::shortfall_message(need, disk_space::free_bytes(packs_dir), packs_dir)) {
    throw Error(*shortfall);
  }

  // From here on a throw removes the pack folder; the checks above run before anything is created
  // in it.
  PackCleanup cleanup(conn, id, pack_dir);
  std::string manifest_path;
  if (is_file && ext == "json") {
    manifest_path = lay_down_manifest(source_path, pack_dir);
  } else if (is_file && ext == "zip") {
    extract_zip(source_path, pack_dir);
    manifest_path = find_manifest_file(pack_dir);
  } else if (is_file) {
    throw Error(fmt::format("unsupported file type: {} (use .zip or manifest .json)", ext));
  } else if (is_dir) {
    fs::create_directories(pack_dir);
    copy_dir_all(source_path, pack_dir);
    manifest_path = find_manifest_file(pack_dir);
  } else {
    throw Error("not a file or directory");
  }
  // The path goes into the database and the JSON result, and nlohmann::json by default throws when
  // it serializes text that is not UTF-8.
  if (!util::is_valid_utf8(manifest_path)) {
    throw Error(fmt::format("manifest path is not valid UTF-8: {}", util::lossy_utf8(manifest_path)));
  }

  // The manifest is read from the pack folder, not from the source, so the record describes the
  // files that were installed.
  auto text = manifest::read_manifest_text(manifest_path, "read manifest");
  const json manifest = manifest::validate_pack_manifest(text);
  json validation = manifest::verify_manifest_modules(manifest_path, manifest);
  const std::string name = manifest::text_or(manifest, "name", "offline-pack");
  const std::string tier = manifest::text_or(manifest, "tier", "lite");
  db::upsert_model_package(conn, id, name, tier, manifest_path,
                           manifest::report_text(validation));
  // Set only once the upsert has succeeded, and before sync_pack_env: if that throws, the row and
  // the folder are both removed.
  cleanup.row_written();
  json env_sync = model_runtime::sync_pack_env(conn, data_dir);
  cleanup.done();
  return json{{"id", id},
              {"name", name},
              {"tier", tier},
              {"extractedTo", pack_dir},
              {"manifestPath", manifest_path},
              {"validation", std::move(validation)},
              {"envSync", std::move(env_sync)}};
}

json handle_import_offline_pack(rpc::Call& call) {
  // sourcePath wins whenever it is present, even when it holds null or a number, which then fails
  // the string check; archivePath is only looked at when sourcePath is absent.
  const bool has_source = call.params.is_object() && call.params.contains("sourcePath");
  const auto& value = call.param(has_source ? "sourcePath" : "archivePath");
  if (!value.is_string()) throw Error("sourcePath or archivePath required");
  rpc::check_path_text(value.get_ref<const std::string&>());
  return install_offline_pack(call.conn, call.data_dir, value.get<std::string>());
}

}  // namespace orvix::pack_import
