// Opening the library database read-write.
#include "db/open.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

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
  use_wal(conn);
  conn.exec("PRAGMA foreign_keys=ON;");
  return conn;
}

void use_wal(Connection& conn) {
  // Switching a new file to WAL takes its lock while the statement already
  // reads it, so SQLite answers SQLITE_BUSY at once rather than wait in the
  // busy handler (it could deadlock there). Two connections creating the same
  // file at once meet this; the switch is retried as the busy time-out would.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    try {
      conn.exec("PRAGMA journal_mode=WAL;");
      return;
    } catch (const Error& e) {
      const bool busy = e.kind() == ErrorKind::sqlite && (e.code() & 0xff) == SQLITE_BUSY;
      if (!busy || clock::now() + pause > deadline) throw;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace orvix::db
