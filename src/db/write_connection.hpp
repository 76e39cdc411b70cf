// The one read-write connection to the library and its lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "db/sqlite.hpp"

namespace orvix {

// The one read-write library connection, shared under its lock by the
// default lane, the pipeline workers and start-up. Take it only while a
// handler runs; an exception escaping the holder releases it.
//
// The lock is handed out in the order it was asked for, so that a holder
// that gives it up for a moment (a long import between its write batches)
// lets every caller already waiting go first instead of taking it straight
// back.
class WriteConnection {
 public:
  explicit WriteConnection(db::Connection conn) : conn_(std::move(conn)) {}
  WriteConnection(const WriteConnection&) = delete;
  WriteConnection& operator=(const WriteConnection&) = delete;

  class Guard {
   public:
    db::Connection& operator*() const { return owner_->conn_; }
    db::Connection* operator->() const { return &owner_->conn_; }
    db::Connection& conn() const { return owner_->conn_; }

    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      current_ = outer_;
      owner_->release();
    }

   private:
    friend class WriteConnection;
    template <typename F>
    friend decltype(auto) without_write_lock(db::Connection& conn, F&& work);
    friend bool yield_write_lock(db::Connection& conn);

    explicit Guard(WriteConnection& owner) : owner_(&owner), outer_(current_) {
      owner_->acquire();
      current_ = this;
    }

    // The guard of this thread that holds `conn`'s lock, or none.
    static Guard* held_for(const db::Connection& conn) {
      for (Guard* guard = current_; guard != nullptr; guard = guard->outer_) {
        if (&guard->owner_->conn_ == &conn) return guard;
      }
      return nullptr;
    }

    bool others_waiting() const { return owner_->others_waiting(); }

    // Gives the lock up until the returned object ends, then waits for it
    // behind everyone who asked meanwhile.
    struct Released {
      WriteConnection* owner;
      explicit Released(WriteConnection* o) : owner(o) { owner->release(); }
      ~Released() { owner->acquire(); }
      Released(const Released&) = delete;
      Released& operator=(const Released&) = delete;
    };

    inline static thread_local Guard* current_ = nullptr;
    WriteConnection* owner_;
    Guard* outer_;
  };

  // Waits for the lock.
  Guard lock() { return Guard(*this); }

  // Whether the lock is held or asked for at this moment (a caller taking it
  // now would likely wait).
  bool busy() {
    std::lock_guard lock(mutex_);
    return next_ticket_ != serving_;
  }

 private:
  void acquire() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }
  bool others_waiting() {
    std::lock_guard lock(mutex_);
    return next_ticket_ - serving_ > 1;
  }

  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  db::Connection conn_;
};

using SharedWriteConnection = std::shared_ptr<WriteConnection>;

// Runs `work` without the lock this thread holds on the write connection
// `conn`, and takes the lock back afterwards (however `work` ends). While it
// runs, other callers use the connection: `work` must not touch it, and
// `conn` must have no transaction open. Without such a lock, or inside a
// transaction, `work` simply runs.
template <typename F>
decltype(auto) without_write_lock(db::Connection& conn, F&& work) {
  WriteConnection::Guard* guard = conn.in_transaction() ? nullptr : WriteConnection::Guard::held_for(conn);
  if (guard == nullptr) return std::forward<F>(work)();
  WriteConnection::Guard::Released released(guard->owner_);
  return std::forward<F>(work)();
}

// Between two pieces of a long write: lets the callers waiting for `conn`'s
// lock run first, and is true when it did. Nothing happens when none waits,
// when this thread does not hold the lock or when a transaction is open.
inline bool yield_write_lock(db::Connection& conn) {
  if (conn.in_transaction()) return false;
  WriteConnection::Guard* guard = WriteConnection::Guard::held_for(conn);
  if (guard == nullptr || !guard->others_waiting()) return false;
  WriteConnection::Guard::Released released(guard->owner_);
  return true;
}

}  // namespace orvix
