// The one read-write connection to the library and its lock.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "db/sqlite.hpp"

namespace orvix {

// The one read-write library connection, shared under its lock by the
// default lane, the pipeline workers and start-up. Take it only while a
// handler runs; an exception escaping the holder releases it.
class WriteConnection {
 public:
  explicit WriteConnection(db::Connection conn) : conn_(std::move(conn)) {}
  WriteConnection(const WriteConnection&) = delete;
  WriteConnection& operator=(const WriteConnection&) = delete;

  class Guard {
   public:
    db::Connection& operator*() const { return *conn_; }
    db::Connection* operator->() const { return conn_; }
    db::Connection& conn() const { return *conn_; }

   private:
    friend class WriteConnection;
    Guard(std::mutex& mutex, db::Connection& conn) : lock_(mutex), conn_(&conn) {}
    std::unique_lock<std::mutex> lock_;
    db::Connection* conn_;
  };

  // Waits for the lock.
  Guard lock() { return Guard(mutex_, conn_); }

 private:
  std::mutex mutex_;
  db::Connection conn_;
};

using SharedWriteConnection = std::shared_ptr<WriteConnection>;

}  // namespace orvix
