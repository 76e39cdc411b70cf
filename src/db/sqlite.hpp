// A thin RAII layer over SQLite: statements (prepared and cached), incremental
// BLOB reads, connections, transactions, savepoints and the errors SQLite reports.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"

namespace orvix::db {

// An error from SQLite: its message, with the extended result code as
// `Error::code()` (SQLITE_READONLY, SQLITE_BUSY, ...).
Error sqlite_error(sqlite3* handle, int rc);

// True when `error` carries SQLite's refusal to write (a read-only or
// query-only connection).
bool is_readonly_error(const Error& error);

class Connection;

// One prepared statement. Columns and parameters are numbered as SQLite does:
// parameters from 1, columns from 0.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, std::nullopt_t);
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind(int index, const std::optional<std::int64_t>& value);
  Statement& bind_blob(int index, std::span<const std::uint8_t> value);
  // Binds text without copying it: it must stay valid and unchanged until
  // the statement is reset (which clears the bindings) or bound again.
  Statement& bind_static(int index, std::string_view value);
  Statement& bind_static(int index, const char* value) { return bind_static(index, std::string_view(value)); }
  Statement& bind_static(int index, const std::string& value) { return bind_static(index, std::string_view(value)); }
  Statement& bind_static(int index, const std::optional<std::string>& value);

  // Binds every argument in order, from parameter 1.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances one row: true while a row is available, false when done.
  bool step();
  // Runs a statement that returns no rows (or ignores them).
  void run();
  void reset();

  bool is_null(int column) const;
  // The column's storage class in this row: SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;
  int column_count() const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement borrowed from a connection's cache; reset, cleared and given
// back when it goes out of scope. A second use of the same text while the
// first is still borrowed gets a statement of its own, finalized at the end.
class CachedStatement {
 public:
  ~CachedStatement();
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  Statement* operator->() { return statement_; }
  Statement& operator*() { return *statement_; }

 private:
  friend class Connection;
  CachedStatement(bool* in_use, Statement* statement, std::unique_ptr<Statement> owned);

  bool* in_use_;  // the cache entry's mark, none for a statement of its own
  Statement* statement_;
  std::unique_ptr<Statement> owned_;
};

// Incremental reading of one BLOB (or TEXT) value without loading it whole.
// A reader made without a row is a read-only cursor over one column: `seek`
// moves one handle from row to row, which costs no statement per row.
class BlobReader {
 public:
  BlobReader(sqlite3* db, const std::string& table, const std::string& column, std::int64_t rowid);
  BlobReader(sqlite3* db, std::string table, std::string column);
  ~BlobReader();
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;
  // Points the reader at another row; false (and no row) when that row is
  // gone or its value is neither a BLOB nor a TEXT.
  bool seek(std::int64_t rowid);
  bool has_row() const { return blob_ != nullptr; }
  std::size_t size() const;
  // Reads `out.size()` bytes starting at `offset`; the range must lie inside the value.
  void read(std::size_t offset, std::span<std::uint8_t> out) const;
  // The first `limit` bytes (all when the value is shorter) into `out`;
  // false when the read fails.
  bool read_prefix(std::size_t limit, std::vector<std::uint8_t>& out) const;

 private:
  sqlite3* db_;
  std::string table_;
  std::string column_;
  sqlite3_blob* blob_ = nullptr;
};

// One SQLite connection, used by one thread at a time.
class Connection {
 public:
  // Opens `path` with raw sqlite3_open_v2 flags; an open failure carries
  // `context` as its outermost text.
  Connection(const std::string& path, int flags, const std::string& context);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of statements.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  // A prepared statement from this connection's cache, prepared on first use.
  CachedStatement cached(std::string_view sql);

  // Runs `sql` with `args` and returns the number of changed rows.
  template <typename... Args>
  int execute(std::string_view sql, const Args&... args) {
    auto stmt = cached(sql);
    stmt->bind_all(args...);
    stmt->run();
    return changes();
  }
  // The first column of the first row as an integer (0 when no row or null).
  template <typename... Args>
  std::int64_t query_int64(std::string_view sql, const Args&... args) {
    auto stmt = cached(sql);
    stmt->bind_all(args...);
    return stmt->step() ? stmt->column_int64(0) : 0;
  }
  // The first column of the first row as text; nullopt when no row or null.
  template <typename... Args>
  std::optional<std::string> query_text(std::string_view sql, const Args&... args) {
    auto stmt = cached(sql);
    stmt->bind_all(args...);
    return stmt->step() ? stmt->column_optional_text(0) : std::nullopt;
  }

  BlobReader open_blob(const std::string& table, const std::string& column, std::int64_t rowid);

  void set_busy_timeout_ms(int ms);
  int changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

  // Keeps `held` alive until the connection has closed (a claim on the file
  // it has open, say), and lets it go right after.
  void hold_until_closed(std::shared_ptr<const void> held) { held_ = std::move(held); }

 private:
  void close() noexcept;

  // Looked up by the caller's text as it is: a cache hit allocates nothing.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  struct CacheEntry {
    Statement statement;
    bool in_use = false;
  };

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>> cache_;
  std::shared_ptr<const void> held_;
};

// A transaction that rolls back unless committed. Not nestable.
class Transaction {
 public:
  enum class Mode { deferred, immediate };
  explicit Transaction(Connection& conn, Mode mode = Mode::immediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& conn_;
  bool open_ = true;
};

// A named savepoint that rolls back to where it began unless released. Unlike
// `Transaction` it nests, inside a transaction or another savepoint. Outside any
// transaction it first takes the write lock (BEGIN IMMEDIATE), so a read inside it
// can never be followed by a write that fails at once because another connection
// wrote in between.
class Savepoint {
 public:
  explicit Savepoint(Connection& conn);
  ~Savepoint();
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  void release();

 private:
  Connection& conn_;
  bool outermost_ = false;
  bool open_ = true;
};

// The error text of a query that must find one row and found none.
inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";

}  // namespace orvix::db
