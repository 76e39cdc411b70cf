/*
 * Lends connections out through `idle_`, which `mutex_` guards together with `waiting_`. A Back
 * takes one when it is built and returns it when it ends, so a connection is either idle or held
 * by one borrower.
 */
#include "db_pool.hpp"

#include "db/open.hpp"

namespace orvix::db_pool {

db::Connection open_read_connection(const std::string& path) {
  db::Connection conn(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      "open library.db (read)");
  conn.set_busy_timeout_ms(db::kBusyTimeoutMs);
  conn.exec("PRAGMA query_only=ON;");
  return conn;
}

// Size 0 becomes 1, since take() on an empty pool would wait forever.
ReadPool::ReadPool(const std::string& path, std::size_t size) : size_(size == 0 ? 1 : size) {
  idle_.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) idle_.push_back(open_read_connection(path));
}

std::size_t ReadPool::waiting() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

db::Connection ReadPool::take() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  available_.wait(lock, [&] { return !idle_.empty(); });
  --waiting_;
  // The most recently returned connection is reused first.
  db::Connection conn = std::move(idle_.back());
  idle_.pop_back();
  return conn;
}

void ReadPool::give_back(db::Connection conn) {
  {
    std::lock_guard lock(mutex_);
    // Stays within the room the constructor reserved, so nothing is reallocated here.
    idle_.push_back(std::move(conn));
  }
  available_.notify_one();
}

ReadPool::Back::Back(ReadPool& pool) : pool_(pool), conn_(pool.take()) {}

ReadPool::Back::~Back() { pool_.give_back(std::move(conn_)); }

}  // namespace orvix::db_pool
