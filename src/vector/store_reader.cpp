#include "vector/store_reader.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "db/open.hpp"

namespace orvix::vector {
namespace {

// SQLite caps the mapping at its build's limit; writes still go through the
// file, and other connections see them as usual.
constexpr std::string_view kReaderSetup = "PRAGMA query_only=ON; PRAGMA mmap_size=2147483648;";

// Whether the file held open is the one the path names now.
bool names_held_file(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

bool StoreReader::current(const std::string& path) const {
  return conn_ && path == path_ && names_held_file(file_.get(), path);
}

void StoreReader::open(const std::string& path) {
  conn_.reset();
  file_.reset();
  path_.clear();
  util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return;
  try {
    db::Connection conn(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, "open " + path);
    conn.set_busy_timeout_ms(db::kBusyTimeoutMs);
    conn.exec(kReaderSetup);
    // The path may have been replaced between the two opens: then the
    // connection's file is not known to be the held one.
    if (!names_held_file(file.get(), path)) return;
    conn_.emplace(std::move(conn));
    file_ = std::move(file);
    path_ = path;
  } catch (const std::exception&) {
    // Searches read through their own connection instead.
  }
}

db::Connection& StoreReader::connection_for(db::Connection& conn) {
  if (conn.in_transaction()) return conn;
  const char* file = sqlite3_db_filename(conn.handle(), "main");
  if (file == nullptr || *file == '\0') return conn;
  const std::string path = file;
  if (!current(path)) open(path);
  return conn_ ? *conn_ : conn;
}

}  // namespace orvix::vector
