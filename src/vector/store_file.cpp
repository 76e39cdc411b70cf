#include "vector/store_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "error.hpp"
#include "util/lasting.hpp"
#include "util/regular_file.hpp"
#include "util/unique_fd.hpp"

namespace orvix::vector::store_file {
namespace {

// Per name, the file in use under it, how many claims it has, and the
// descriptor it was checked through.
struct Gate {
  struct Entry {
    FileId id;
    std::size_t claims = 0;
    util::UniqueFd file;
  };
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};

// Never destroyed: connections held by threads still running at exit
// release their claims into it.
Gate& gate() {
  static util::Lasting<Gate> instance;
  return instance.value;
}

class Held {
 public:
  explicit Held(std::string path) : path_(std::move(path)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // The last claim closes the checking descriptor, with the gate locked: no
  // connection of the process has the file open by then, and none opens it
  // before the descriptor is gone.
  ~Held() {
    auto& g = gate();
    std::lock_guard lock(g.mutex);
    if (auto found = g.entries.find(path_); found != g.entries.end() && --found->second.claims == 0)
      g.entries.erase(found);
  }

 private:
  std::string path_;
};

std::optional<FileId> id_of(int dirfd, const char* path, int flags) {
  struct statx st {};
  if (::statx(dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  FileId id{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino, 0};
  if ((st.stx_mask & STATX_BTIME) != 0) id.born_ns = st.stx_btime.tv_sec * 1'000'000'000LL + st.stx_btime.tv_nsec;
  return id;
}

std::optional<FileId> fd_id(int fd) { return id_of(fd, "", AT_EMPTY_PATH); }
std::optional<FileId> named_id(const std::string& path) { return id_of(AT_FDCWD, path.c_str(), 0); }

// Whether SQLite's own descriptor of `conn`'s file is still the file its
// name gives.
bool moved(db::Connection& conn) {
  int has_moved = 0;
  if (sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &has_moved) != SQLITE_OK) return false;
  return has_moved != 0;
}

std::string replaced_in_use(const std::string& path) {
  return fmt::format(
      "open {}: the file was replaced while in use; it is opened again once the work on the earlier file has ended",
      path);
}

// A claim on the regular file at `path`, with its identity: the file in use
// under the name when there is one (then nothing is opened), else the file
// opened without waiting and checked. No claim when there is no file and
// `may_be_missing`.
std::pair<Claim, FileId> take(const std::string& path, bool may_be_missing) {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  if (auto found = g.entries.find(path); found != g.entries.end()) {
    if (named_id(path) != found->second.id) throw Error(replaced_in_use(path));
    ++found->second.claims;
    return {std::make_shared<const Held>(path), found->second.id};
  }
  util::UniqueFd file;
  try {
    file = util::open_regular_file(path, "open " + path);
  } catch (const Error& e) {
    if (may_be_missing && e.has_code(ErrorKind::os, ENOENT)) return {};
    throw;
  }
  const auto id = fd_id(file.get());
  if (!id) throw os_error("open " + path, errno);
  g.entries.emplace(path, Gate::Entry{*id, 1, std::move(file)});
  return {std::make_shared<const Held>(path), *id};
}

}  // namespace

std::string FileId::text() const {
  return fmt::format("{}:{}:{}", static_cast<std::uint64_t>(dev), static_cast<std::uint64_t>(ino), born_ns);
}

Opened open(const std::string& path, int flags) {
  // Claimed before SQLite opens it; its "-wal" and "-shm" are first opened
  // when a statement reads, after the checks below.
  auto [held, id] = take(path, (flags & SQLITE_OPEN_CREATE) != 0);
  db::Connection conn(path, flags, "open " + path);
  conn.exec("PRAGMA mmap_size=0;");
  if (!held) std::tie(held, id) = take(path, false);  // SQLite made the file
  // A file swapped in at the name between the check and SQLite's own open
  // (a FIFO, say) is not the file judged above.
  if (named_id(path) != id || moved(conn)) {
    throw Error(fmt::format("open {}: the file was replaced while it was opened", path));
  }
  return Opened{std::move(conn), id, std::move(held)};
}

std::optional<FileId> file_of(db::Connection& conn) {
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  if (file == nullptr || *file == '\0') return FileId{};
  if (moved(conn)) return std::nullopt;
  return named_id(file);
}

}  // namespace orvix::vector::store_file
