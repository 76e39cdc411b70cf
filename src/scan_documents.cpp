// Documents in the library: their text cut into passages, each stored as one
// "document_body" segment ten virtual minutes after the one before, and the
// start-up re-read of documents an older text reader stored.
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>

#include "db/library_state.hpp"
#include "db/segments.hpp"
#include "db/upkeep.hpp"
#include "db/sqlite.hpp"
#include "doc_text.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "scan.hpp"
#include "scan_internal.hpp"
#include "util.hpp"
#include "vector.hpp"

namespace orvix::scan {
namespace {

constexpr std::string_view kTarget = "orvix_engine::scan";
constexpr std::int64_t kPassageSpacingMs = 600000;
constexpr std::string_view kPlaceholderPrefix = "[document indexed:";
constexpr std::uint32_t kCurrentVersion = 3;

std::atomic<void (*)()> g_passage_fault{nullptr};

void insert_passages(db::Connection& conn, const std::string& asset_id,
                     const std::vector<db::NewAssetRows::Passage>& rows) {
  for (const auto& row : rows) {
    db::insert_segment(conn, row.id, asset_id, row.at_ms, row.at_ms, "document_body", row.text, std::nullopt);
    if (row.anchor) conn.execute("UPDATE segments SET anchor = ?1 WHERE id = ?2", *row.anchor, row.id);
  }
}

thread_local VectorStoreScope* g_vector_scope = nullptr;

// Only a deletion of vectors makes the next search rebuild its index: a new
// document has none to delete.
// True when vectors were deleted; the caller notes it once they are committed.
bool delete_embeddings(db::Connection& store, const std::string& asset_id) {
  const int vectors = store.execute("DELETE FROM segment_embeddings WHERE asset_id = ?1", asset_id);
  store.execute("DELETE FROM segment_embed_meta WHERE asset_id = ?1", asset_id);
  return vectors > 0;
}

// Old embeddings would describe passages that are gone. The store is a
// derived index: when it cannot be reached they stay until it can.
void drop_embeddings(const std::string& data_dir, const std::string& asset_id) {
  try {
    auto store = vector::open_store(data_dir);
    if (delete_embeddings(store, asset_id)) vector::note_vectors_deleted();
  } catch (...) {
    log::debug(kTarget, "old embeddings of {} stay: {}", asset_id, current_error().chained());
  }
}

// "doc_text_version" as an unsigned 32-bit number (a leading "+" allowed).
std::optional<std::uint32_t> version_number(const std::string& text) {
  std::string_view digits(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// A single stored segment whose text a fresh extraction would change.
bool text_changed(const std::string& path, const std::string& ext, const std::string& stored) {
  std::optional<std::string> fresh;
  try {
    fresh = doc_text::extract_text(path, ext);
  } catch (...) {
    return false;
  }
  if (!fresh || fresh->empty()) return false;
  return util::trim(*fresh) != util::trim(stored);
}

}  // namespace

// The thread that embeds and stores the passages of documents an import has
// just written, while the import writes the next files. Everything it
// writes is one store transaction, which finish() ends once the jobs handed
// over so far are done; the library's batch commits after it, so that a
// batch in the library never lacks the vectors of its passages.
class VectorStoreScope::Worker {
 public:
  struct Outcome {
    std::uint64_t assets = 0;  // handed over since the last finish
    std::uint64_t stored = 0;  // vectors committed
  };

  explicit Worker(std::string data_dir) : data_dir_(std::move(data_dir)), thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void add(std::vector<vector::GivenAsset> assets) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(Job{std::move(assets), End::none});
    }
    changed_.notify_all();
  }

  // Waits for the jobs handed over so far, then commits or rolls back what
  // they stored.
  Outcome finish(bool commit) {
    std::unique_lock lock(mutex_);
    const auto ticket = ++ends_asked_;
    jobs_.push_back(Job{{}, commit ? End::commit : End::rollback});
    changed_.notify_all();
    changed_.wait(lock, [&] { return ends_done_ >= ticket; });
    return std::exchange(outcome_, {});
  }

 private:
  enum class End { none, commit, rollback };
  struct Job {
    std::vector<vector::GivenAsset> assets;
    End end;
  };

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // What is not finished when the scope ends is rolled back.
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      Outcome ended;
      if (job.end == End::none) {
        index(job.assets);
      } else {
        ended = end(job.end == End::commit);
      }
      lock.lock();
      if (job.end != End::none) {
        outcome_ = ended;
        ++ends_done_;
        changed_.notify_all();
      }
    }
  }

  void index(const std::vector<vector::GivenAsset>& assets) {
    batch_.assets += assets.size();
    if (!tried_) {
      tried_ = true;
      try {
        store_.emplace(vector::open_store(data_dir_));
        // As the import's own connection: many batches' pages stay in memory,
        // so do the undo copies each job's savepoint keeps, and the log is
        // copied into the store after several batches.
        store_->exec("PRAGMA cache_size = -65536; PRAGMA temp_store = MEMORY; PRAGMA wal_autocheckpoint = 8000;");
      } catch (...) {
        log::debug(kTarget, "passages not queued for embedding while the store cannot be opened: {}",
                   current_error().chained());
        store_.reset();
      }
    }
    if (!store_) return;
    try {
      if (!tx_) tx_.emplace(*store_);
      // A job that fails leaves the others of the transaction in place.
      db::Savepoint job(*store_);
      bool deleted = false;
      for (const auto& asset : assets) deleted = delete_embeddings(*store_, asset.asset_id) || deleted;
      const auto run = vector::index_given(data_dir_, *store_, assets);
      job.release();
      deleted_ = deleted_ || deleted;
      batch_.stored += run.stored;
    } catch (...) {
      log::debug(kTarget, "passages of {} document(s) not queued for embedding: {}", assets.size(),
                 current_error().chained());
    }
  }

  Outcome end(bool commit) {
    auto outcome = std::exchange(batch_, {});
    const bool deleted = std::exchange(deleted_, false);
    if (!tx_) return {outcome.assets, 0};
    if (!commit) {
      tx_.reset();
      return {outcome.assets, 0};
    }
    try {
      tx_->commit();
      tx_.reset();
    } catch (...) {
      tx_.reset();
      log::debug(kTarget, "vectors of {} document(s) not stored: {}", outcome.assets, current_error().chained());
      return {outcome.assets, 0};
    }
    // Only after the commit: a search that sees the new values must also see
    // the rows.
    if (deleted) vector::note_vectors_deleted();
    if (outcome.stored > 0) vector::note_vectors_written(outcome.stored);
    return outcome;
  }

  const std::string data_dir_;
  // The thread's own: the store connection and its open transaction.
  std::optional<db::Connection> store_;
  bool tried_ = false;
  std::optional<db::Transaction> tx_;
  Outcome batch_;
  bool deleted_ = false;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::uint64_t ends_asked_ = 0;
  std::uint64_t ends_done_ = 0;
  Outcome outcome_;
  bool stopping_ = false;
  // Last: started once everything it uses is in place, joined first.
  std::jthread thread_;
};

VectorStoreScope::VectorStoreScope() : saved_(g_vector_scope) { g_vector_scope = this; }
VectorStoreScope::~VectorStoreScope() { g_vector_scope = saved_; }
VectorStoreScope* VectorStoreScope::current() { return g_vector_scope; }

db::Connection* VectorStoreScope::store(const std::string& data_dir) {
  if (!tried_) {
    tried_ = true;
    try {
      store_.emplace(vector::open_store(data_dir));
    } catch (...) {
      log::debug(kTarget, "old embeddings stay while the store cannot be opened: {}", current_error().chained());
    }
  }
  return store_ ? &*store_ : nullptr;
}

void VectorStoreScope::defer_index(const std::string& data_dir, const std::string& asset_id) {
  data_dir_ = data_dir;
  deferred_.push_back(asset_id);
}

void VectorStoreScope::index_written(const std::string& data_dir, std::vector<vector::GivenAsset> assets) {
  if (assets.empty()) return;
  data_dir_ = data_dir;
  if (!worker_) worker_ = std::make_unique<Worker>(data_dir);
  worker_->add(std::move(assets));
}

void VectorStoreScope::index_deferred(db::Connection& library) {
  if (!deferred_.empty()) {
    auto ids = std::exchange(deferred_, {});
    std::vector<vector::GivenAsset> read;
    try {
      for (auto& id : ids) read.push_back({id, db::list_segments(library, id)});
    } catch (...) {
      log::debug(kTarget, "passages of {} document(s) not queued for embedding: {}", ids.size(),
                 current_error().chained());
      read.clear();
    }
    index_written(data_dir_, std::move(read));
  }
  if (!worker_) return;
  const auto outcome = worker_->finish(true);
  // The same share of the queue each asset's own index_asset would serve:
  // older rows still pending.
  const auto budget = static_cast<std::int64_t>(outcome.assets) * vector::kCallerBatch -
                      static_cast<std::int64_t>(outcome.stored);
  if (outcome.assets == 0 || budget <= 0) return;
  auto* store_conn = store(data_dir_);
  if (store_conn == nullptr) return;
  try {
    vector::serve_pending(library, data_dir_, *store_conn, budget);
  } catch (...) {
    log::debug(kTarget, "pending passages not embedded: {}", current_error().chained());
  }
}

void VectorStoreScope::drop_deferred() {
  deferred_.clear();
  if (worker_) worker_->finish(false);
}

void set_passage_fault_for_testing(void (*fault)()) { g_passage_fault.store(fault); }

std::vector<db::NewAssetRows::Passage> passage_rows(const std::vector<doc_text::Passage>& passages) {
  if (auto fault = g_passage_fault.load()) fault();
  std::vector<db::NewAssetRows::Passage> rows;
  if (passages.empty()) {
    rows.push_back({util::uuid_v4(), 0, std::string(), std::nullopt});
    return rows;
  }
  rows.reserve(passages.size());
  for (std::size_t i = 0; i < passages.size(); ++i) {
    rows.push_back({util::uuid_v4(), static_cast<std::int64_t>(i) * kPassageSpacingMs, passages[i].text,
                    passages[i].label});
  }
  return rows;
}

void warn_unread_document(const std::string& path) {
  log::warn(kTarget, "document text not read: {} (path {})", current_error().chained(), util::lossy_utf8(path));
}

std::vector<doc_text::Passage> read_document_passages(const std::string& path, const std::string& ext) {
  try {
    return doc_text::document_passages(path, ext).value_or(std::vector<doc_text::Passage>{});
  } catch (...) {
    warn_unread_document(path);
    return {};
  }
}

std::vector<doc_text::Passage> read_document_passages(int fd, const std::string& path, const std::string& ext) {
  try {
    return doc_text::document_passages(fd, ext).value_or(std::vector<doc_text::Passage>{});
  } catch (...) {
    warn_unread_document(path);
    return {};
  }
}

void store_document_passages(db::Connection& conn, const std::string& data_dir, const std::string& asset_id,
                             const std::string& path, const std::string& ext) {
  // Read before anything is written: the old passages stay in place while a
  // slow reader runs.
  store_document_passages(conn, data_dir, asset_id, read_document_passages(path, ext));
}

void store_document_passages(db::Connection& conn, const std::string& data_dir, const std::string& asset_id,
                             const std::vector<doc_text::Passage>& passages) {
  {
    db::Savepoint replace(conn);
    conn.execute("DELETE FROM segments WHERE asset_id = ?1", asset_id);
    insert_passages(conn, asset_id, passage_rows(passages));
    replace.release();
  }
  auto* scope = VectorStoreScope::current();
  // In a scope the old embeddings go with the batch's new ones, in one store
  // transaction.
  if (scope == nullptr) drop_embeddings(data_dir, asset_id);
  conn.execute("UPDATE assets SET status = 'indexed', probe_json = '{}', updated_at = datetime('now') WHERE id = ?1",
               asset_id);
  if (scope != nullptr) {
    scope->defer_index(data_dir, asset_id);
    return;
  }
  try {
    vector::index_asset(conn, data_dir, asset_id);
  } catch (...) {
    log::debug(kTarget, "passages of {} not queued for embedding: {}", asset_id, current_error().chained());
  }
}

std::uint64_t upgrade_document_text(db::Connection& conn, const std::string& data_dir) {
  const auto stored = db::get_setting(conn, "doc_text_version");
  const bool reread_empty = stored != std::string(DOC_TEXT_VERSION);
  std::optional<std::uint32_t> number;
  if (stored) number = version_number(*stored);
  const bool reread_single = !number || *number < kCurrentVersion;

  std::vector<std::tuple<std::string, std::string, std::string, std::string>> rows;
  {
    auto select = conn.prepare(
        "SELECT a.id, a.path, lower(a.ext), coalesce(s.text, '') FROM assets a "
        "JOIN segments s ON s.asset_id = a.id "
        "WHERE a.kind = 'document' AND s.kind = 'document_body' AND (s.text LIKE '[document indexed:%' "
        "OR (?1 AND coalesce(s.text, '') = '') "
        "OR (?2 AND (SELECT count(*) FROM segments x WHERE x.asset_id = a.id) = 1))");
    select.bind_all(std::int64_t{reread_empty ? 1 : 0}, std::int64_t{reread_single ? 1 : 0});
    while (true) {
      try {
        if (!select.step()) break;
        rows.emplace_back(select.column_text(0), select.column_text(1), select.column_text(2), select.column_text(3));
      } catch (const Error&) {
        break;
      }
    }
  }

  if (reread_empty) {
    conn.execute(
        "INSERT INTO app_settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2",
        "doc_text_version", DOC_TEXT_VERSION);
  }

  std::uint64_t reread = 0;
  for (const auto& [id, path, ext, text] : rows) {
    if (!env_paths::is_regular_file(path)) continue;
    const bool placeholder = text.empty() || std::string_view(text).starts_with(kPlaceholderPrefix);
    if (!placeholder && !text_changed(path, ext, text)) continue;
    try {
      store_document_passages(conn, data_dir, id, path, ext);
      ++reread;
    } catch (...) {
      log::debug(kTarget, "document {} not re-read: {}", id, current_error().chained());
    }
  }
  return reread;
}

}  // namespace orvix::scan
