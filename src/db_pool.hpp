// A fixed pool of read-only library connections for read-lane calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

namespace orvix::db_pool {

// One read-only connection: writes fail with SQLite's read-only error.
db::Connection open_read_connection(const std::string& path);

class ReadPool {
 public:
  // Opens `size` (at least 1) connections; the first failure closes those
  // opened so far and is thrown.
  ReadPool(const std::string& path, std::size_t size);
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  std::size_t size() const { return size_; }

  // How many callers are waiting for a connection right now.
  std::size_t waiting();

  // Runs `operation(db::Connection&)` on an idle connection, waiting for one
  // when all are in use, and returns its result. The connection goes back to
  // the pool however the operation ends.
  template <typename F>
  auto with(F&& operation) -> decltype(operation(std::declval<db::Connection&>())) {
    Back back(*this);
    return std::forward<F>(operation)(back.connection());
  }

 private:
  // Holds one connection taken from the pool and returns it when it ends.
  class Back {
   public:
    explicit Back(ReadPool& pool);
    ~Back();
    Back(const Back&) = delete;
    Back& operator=(const Back&) = delete;
    db::Connection& connection() { return conn_; }

   private:
    ReadPool& pool_;
    db::Connection conn_;
  };

  db::Connection take();
  void give_back(db::Connection conn);

  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<db::Connection> idle_;
  std::size_t waiting_ = 0;
  std::size_t size_;
};

}  // namespace orvix::db_pool
