// Documents in the library: their text cut into passages, each stored as one
// "document_body" segment ten virtual minutes after the one before, and the
// start-up re-read of documents an older text reader stored.
#include <atomic>
#include <charconv>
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

void VectorStoreScope::index_deferred(db::Connection& library) {
  if (deferred_.empty()) return;
  auto ids = std::move(deferred_);
  deferred_.clear();
  auto* store_conn = store(data_dir_);
  if (store_conn == nullptr) {
    log::debug(kTarget, "passages of {} document(s) not queued for embedding: the store cannot be opened", ids.size());
    return;
  }
  try {
    bool deleted = false;
    db::Transaction tx(*store_conn);
    for (const auto& id : ids) deleted = delete_embeddings(*store_conn, id) || deleted;
    tx.commit();
    if (deleted) vector::note_vectors_deleted();
  } catch (...) {
    log::debug(kTarget, "old embeddings of {} document(s) stay: {}", ids.size(), current_error().chained());
  }
  try {
    vector::index_assets(library, data_dir_, *store_conn, ids);
  } catch (...) {
    log::debug(kTarget, "passages of {} document(s) not queued for embedding: {}", ids.size(),
               current_error().chained());
  }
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

std::vector<doc_text::Passage> read_document_passages(const std::string& path, const std::string& ext) {
  try {
    return doc_text::document_passages(path, ext).value_or(std::vector<doc_text::Passage>{});
  } catch (...) {
    log::warn(kTarget, "document text not read: {} (path {})", current_error().chained(), util::lossy_utf8(path));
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
