// RAII wrappers over the SQLite C API.
#include "db/sqlite.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orvix::db {

namespace {
// Statements kept per connection; beyond this the cache starts again empty.
constexpr std::size_t kCacheLimit = 128;
}  // namespace

// Uses the connection's last failure when there is a handle, else rc alone, so call it before
// anything else runs on that handle. The low byte of an extended code is its primary code: 2067
// (SQLITE_CONSTRAINT_UNIQUE) & 0xff is 19, SQLITE_CONSTRAINT.
Error sqlite_error(sqlite3* handle, int rc) {
  const char* message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
  int code = handle != nullptr ? sqlite3_extended_errcode(handle) : rc;
  // sqlite3_errmsg describes the last failing call, which may differ from `rc`
  // when the failure came from a step that reports through the statement.
  if (handle != nullptr && (code & 0xff) != (rc & 0xff)) {
    code = rc;
    message = sqlite3_errstr(rc);
  }
  return Error(message != nullptr ? message : "unknown database error").with_code(ErrorKind::sqlite, code);
}

bool is_readonly_error(const Error& error) {
  return error.kind() == ErrorKind::sqlite && (error.code() & 0xff) == SQLITE_READONLY;
}

// ---- Statement ----

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db, rc);
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw error;
  }
  // SQLite reports success with a null statement for text that holds only white space or comments.
  if (stmt_ == nullptr) throw Error("empty SQL statement");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

namespace {
void check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) throw sqlite_error(db, rc);
}
}  // namespace

Statement& Statement::bind(int index, std::int64_t value) {
  check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(db_, sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so value may be a
  // temporary.
  check_bind(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_static(int index, std::string_view value) {
  check_bind(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_static(int index, const std::optional<std::string>& value) {
  return value ? bind_static(index, std::string_view(*value)) : bind(index, std::nullopt);
}

Statement& Statement::bind(int index, std::nullopt_t) {
  check_bind(db_, sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, std::nullopt);
}

Statement& Statement::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind(index, std::nullopt);
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  check_bind(db_, sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is read before sqlite3_reset, which may change the connection's error state. The
  // reset leaves the statement ready to run again with its bindings intact.
  Error error = sqlite_error(db_, rc);
  sqlite3_reset(stmt_);
  throw error;
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // sqlite3_reset alone keeps the bindings; clearing them stops a cached statement from carrying
  // values, or pointers from bind_static, into its next use.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  // The text is fetched before its size: sqlite3_column_text may convert the value to UTF-8, and
  // sqlite3_column_bytes then measures the converted form. Passing the size keeps embedded NUL
  // bytes. A null column gives an empty string here; column_optional_text tells the two apart.
  const auto* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// ---- CachedStatement ----

CachedStatement::CachedStatement(bool* in_use, Statement* statement, std::unique_ptr<Statement> owned)
    : in_use_(in_use), statement_(statement), owned_(std::move(owned)) {}

CachedStatement::~CachedStatement() {
  // The reset comes before the mark is cleared, so the cache entry is free only once it holds no
  // open read and no bindings. A statement of its own has no mark and is finalized when owned_ is
  // destroyed, after this body.
  statement_->reset();
  if (in_use_ != nullptr) *in_use_ = false;
}

// ---- BlobReader ----

BlobReader::BlobReader(sqlite3* db, const std::string& table, const std::string& column, std::int64_t rowid)
    : db_(db), table_(table), column_(column) {
  int rc = sqlite3_blob_open(db, "main", table.c_str(), column.c_str(), rowid, 0, &blob_);
  if (rc != SQLITE_OK) {
    Error error = sqlite_error(db, rc);
    sqlite3_blob_close(blob_);
    blob_ = nullptr;
    throw error;
  }
}

BlobReader::BlobReader(sqlite3* db, std::string table, std::string column)
    : db_(db), table_(std::move(table)), column_(std::move(column)) {}

BlobReader::~BlobReader() { sqlite3_blob_close(blob_); }

bool BlobReader::seek(std::int64_t rowid) {
  if (blob_ != nullptr && sqlite3_blob_reopen(blob_, rowid) == SQLITE_OK) return true;
  // A failed reopen leaves the handle aborted for good: start a fresh one.
  sqlite3_blob_close(blob_);
  blob_ = nullptr;
  if (sqlite3_blob_open(db_, "main", table_.c_str(), column_.c_str(), rowid, 0, &blob_) == SQLITE_OK) return true;
  sqlite3_blob_close(blob_);
  blob_ = nullptr;
  return false;
}

bool BlobReader::read_prefix(std::size_t limit, std::vector<std::uint8_t>& out) const {
  out.resize(std::min(limit, size()));
  // Having nothing to read, as with a zero limit or an empty value, is a success when there is a
  // row and a failure when there is none.
  if (out.empty()) return blob_ != nullptr;
  return sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()), 0) == SQLITE_OK;
}

std::size_t BlobReader::size() const {
  return blob_ == nullptr ? 0 : static_cast<std::size_t>(sqlite3_blob_bytes(blob_));
}

void BlobReader::read(std::size_t offset, std::span<std::uint8_t> out) const {
  // Testing offset first keeps size() - offset from wrapping around: with a value of 10 bytes,
  // offset 8 and 4 bytes wanted, 4 > 2 throws.
  if (offset > size() || out.size() > size() - offset) throw Error("blob read past the end of the value");
  int rc = sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
  if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
}

// ---- Connection ----

namespace {

// SQLite counts every allocation under one process-wide mutex unless told
// otherwise before its first use. Nothing here reads those counts, and
// connections busy on several threads at once (an import and its embedding
// store, say) would otherwise take turns on that mutex for every page and
// statement they allocate. Too late once SQLite is in use: then it stays.
void configure_sqlite() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;
}

}  // namespace

Connection::Connection(const std::string& path, int flags, const std::string& context) {
  configure_sqlite();
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (std::memchr(path.data(), '\0', path.size()) != nullptr) {
    throw Error("path contains a NUL byte").context(context);
  }
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still give a handle, which holds the message, so the error is read before
    // close() frees it. The destructor doesn't run for a constructor that throws, so close() must
    // be called here.
    Error error = sqlite_error(db_, rc);
    close();
    throw error.context(context);
  }
  sqlite3_extended_result_codes(db_, 1);
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)), held_(std::move(other.held_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    held_ = std::move(other.held_);
  }
  return *this;
}

// Also used by the constructor's failure path and by move assignment, so it leaves the object
// empty and can be called again. held_ goes last, since it must outlive the open file.
void Connection::close() noexcept {
  cache_.clear();  // statements first: close_v2 would otherwise defer the close
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  held_.reset();
}

void Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    int code = sqlite3_extended_errcode(db_);
    std::string what = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw Error(std::move(what)).with_code(ErrorKind::sqlite, code);
  }
}

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

// Borrowed pointers into cache_ stay valid while other statements are added, because unordered_map
// doesn't move its elements on a rehash and the eviction spares entries in use. A CachedStatement
// must be gone before its connection closes, as its destructor still writes to the entry.
CachedStatement Connection::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    auto& entry = it->second;
    if (!entry.in_use) {
      entry.in_use = true;
      return CachedStatement(&entry.in_use, &entry.statement, nullptr);
    }
    // A nested use of the same text while the first is borrowed.
    auto own = std::make_unique<Statement>(db_, sql);
    auto* statement = own.get();
    return CachedStatement(nullptr, statement, std::move(own));
  }
  // Preparing comes before any eviction, so SQL that fails to compile throws with the cache
  // unchanged.
  Statement statement(db_, sql);
  // Beyond the limit the cache starts again with only the statements in use.
  if (cache_.size() >= kCacheLimit) std::erase_if(cache_, [](const auto& item) { return !item.second.in_use; });
  auto& entry = cache_.try_emplace(std::string(sql), CacheEntry{std::move(statement), true}).first->second;
  return CachedStatement(&entry.in_use, &entry.statement, nullptr);
}

BlobReader Connection::open_blob(const std::string& table, const std::string& column, std::int64_t rowid) {
  return BlobReader(db_, table, column, rowid);
}

void Connection::set_busy_timeout_ms(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) throw sqlite_error(db_, rc);
}

// Covers the latest INSERT, UPDATE or DELETE without the rows its triggers changed; other
// statements leave the old count in place.
int Connection::changes() const { return sqlite3_changes(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
  conn_.exec(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  // SQLite may have rolled back by itself after an error such as a full disk, and then there is
  // nothing to undo. The raw call ignores a failure, since a destructor must not throw.
  if (open_ && conn_.in_transaction()) {
    sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  // Reached only when COMMIT succeeded; if it throws, as with SQLITE_BUSY, open_ stays true and
  // the destructor rolls back.
  open_ = false;
}

// ---- Savepoint ----

// Every savepoint has the same name: savepoints nest strictly here, and
// SQLite's ROLLBACK TO and RELEASE act on the innermost one of a name. The
// statements are then the same text each time and come from the cache.
namespace {
constexpr std::string_view kSavepoint = "SAVEPOINT orvix_sp";
constexpr std::string_view kRelease = "RELEASE orvix_sp";
}  // namespace

Savepoint::Savepoint(Connection& conn) : conn_(conn) {
  if (!conn_.in_transaction()) {
    conn_.exec("BEGIN IMMEDIATE");
    outermost_ = true;
  }
  try {
    conn_.cached(kSavepoint)->run();
  } catch (...) {
    // The destructor doesn't run when the constructor throws, so a transaction begun above must be
    // ended here; one begun by the caller is left to the caller.
    if (outermost_) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

Savepoint::~Savepoint() {
  if (!open_) return;
  // ROLLBACK TO undoes the changes but keeps the savepoint on SQLite's stack, so a RELEASE must
  // follow to remove it. The outermost one ends the transaction it began, which drops the
  // savepoint too.
  const char* undo = outermost_ ? "ROLLBACK" : "ROLLBACK TO orvix_sp; RELEASE orvix_sp";
  sqlite3_exec(conn_.handle(), undo, nullptr, nullptr, nullptr);
}

void Savepoint::release() {
  // RELEASE inside a BEGIN only merges the work into the surrounding transaction; the outermost
  // savepoint still needs the COMMIT. If either throws, open_ stays true and the destructor tries
  // to undo the work.
  conn_.cached(kRelease)->run();
  if (outermost_) conn_.exec("COMMIT");
  open_ = false;
}

}  // namespace orvix::db
