// Opening the library database read-write.
#include "db/open.hpp"

#include <filesystem>
#include <system_error>

namespace orvix::db {

Connection open(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw os_error("create " + parent.string(), ec.value());
  }
  Connection conn(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  "open library.db");
  // The busy time-out comes first: switching to WAL needs a lock, and another
  // connection may hold one at this moment.
  conn.set_busy_timeout_ms(kBusyTimeoutMs);
  conn.exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;");
  return conn;
}

}  // namespace orvix::db
