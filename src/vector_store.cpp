/*
 * Opens the SQLite vector store of a data directory and decides whether embedding is served by the
 * small model or the installed family. Opening creates whatever is missing and reapplies the
 * schema, so a caller needs no set-up step. The family choice goes through the setting, the VRAM
 * budget and the GPU layers, and only then asks which text model made most of the stored vectors.
 * That last answer is kept in a process-wide memo, as finding it means opening the store.
 */
#include "vector_store.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "config.hpp"
#include "db/open.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "model_budget.hpp"
#include "providers/llama_server_internal.hpp"
#include "util.hpp"
#include "vector/store_file.hpp"

namespace orvix::vector {
namespace {

// The segment id alone is the key of both tables, so a segment holds one vector at a time,
// whichever model made it.
constexpr std::string_view kStoreSchema = R"(
CREATE TABLE IF NOT EXISTS segment_embed_meta (
  segment_id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL,
  status TEXT NOT NULL,
  content_fingerprint TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_embed_meta_asset ON segment_embed_meta(asset_id, status);
-- the pending queue is read library-wide, oldest first
CREATE INDEX IF NOT EXISTS idx_embed_meta_pending ON segment_embed_meta(status, updated_at);
CREATE TABLE IF NOT EXISTS segment_embeddings (
  segment_id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL,
  model_id TEXT NOT NULL,
  dim INTEGER NOT NULL,
  vector BLOB NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_segment_embeddings_asset ON segment_embeddings(asset_id);
CREATE INDEX IF NOT EXISTS idx_segment_embeddings_updated ON segment_embeddings(model_id, updated_at);
)";

// The store's majority text model, remembered per data directory: a model
// id for good, "none" for a minute.
struct FamilyMemo {
  // Held during the store lookup too, so callers arriving together wait for one answer instead of
  // each opening the store.
  std::mutex mutex;
  struct Entry {
    std::optional<std::string> model_id;
    std::chrono::steady_clock::time_point looked_up;
  };
  std::unordered_map<std::string, Entry> entries;
} FAMILY_MEMO;

constexpr auto kNoneRetry = std::chrono::seconds(60);

// A data directory without a store holds no model; asking creates none.
std::optional<std::string> majority_text_model(const std::string& data_dir) {
  // Must come before open_store, which would create the folder and the file.
  if (!env_paths::is_regular_file(store_path(data_dir))) return std::nullopt;
  try {
    auto store = open_store(data_dir);
    return store.query_text(
        "SELECT model_id FROM segment_embeddings WHERE segment_id NOT LIKE 'siglip-kf-%' "
        "GROUP BY model_id ORDER BY COUNT(1) DESC LIMIT 1");
  } catch (const std::exception&) {
    // A store that cannot be read counts as "none" and is therefore tried again after kNoneRetry.
    return std::nullopt;
  }
}

std::optional<std::string> remembered_majority_model(const std::string& data_dir) {
  std::lock_guard lock(FAMILY_MEMO.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (auto found = FAMILY_MEMO.entries.find(data_dir); found != FAMILY_MEMO.entries.end()) {
    // With "none" found at 0 s, a call at 59 s gets the remembered answer and one at 60 s reads
    // the store again.
    if (found->second.model_id || now - found->second.looked_up < kNoneRetry) return found->second.model_id;
  }
  auto model = majority_text_model(data_dir);
  FAMILY_MEMO.entries[data_dir] = {model, now};
  return model;
}

}  // namespace

std::string store_path(const std::string& data_dir) { return util::join_path(data_dir, "vectors.db"); }

db::Connection open_store(const std::string& data_dir) {
  return with_context("open vectors.db", [&] {
    std::error_code ec;
    if (!std::filesystem::is_directory(data_dir, ec)) {
      std::filesystem::create_directories(data_dir, ec);
      if (ec) throw os_error("create " + data_dir, ec.value());
    }
    const auto path = store_path(data_dir);
    // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use one
    // connection at the same time.
    auto opened = store_file::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    db::Connection conn = std::move(opened.conn);
    conn.hold_until_closed(std::move(opened.claim));
    // Set before the WAL switch and the schema, which may meet another connection's lock and
    // should wait for it.
    conn.set_busy_timeout_ms(db::kBusyTimeoutMs);
    db::use_wal(conn);
    conn.exec(kStoreSchema);
    return conn;
  });
}

bool embed_family(const std::string& data_dir, const std::optional<providers::llama_server::EmbedModel>& family) {
  if (auto chosen = config::setting_or_env("ORVIX_EMBED_FAMILY")) return *chosen == "small";
  if (!family) return true;
  // In MiB: files of 3145728000 bytes together give 3000 + 2000 = 5000, so a budget of 4999
  // selects the small model.
  const std::uint64_t need = (providers::llama_server::detail::file_bytes(family->gguf) +
                              providers::llama_server::detail::file_bytes(family->projector)) /
                                 1048576 +
                             2000;
  const std::uint64_t budget = model_budget::vram_budget();
  // A budget of 0 does not count as too small here; it only rules out the GPU below, leaving the
  // decision to the store.
  if (budget != 0 && budget < need) return true;
  const bool gpu_ok = budget != 0 && providers::llama_server::ngl_override(data_dir, "embed");
  if (gpu_ok) return false;
  const bool store_uses_family =
      !providers::llama_server::lite_blocks_llama() && remembered_majority_model(data_dir) == family->id;
  return !store_uses_family;
}

void reset_family_memo_for_tests() {
  std::lock_guard lock(FAMILY_MEMO.mutex);
  FAMILY_MEMO.entries.clear();
}

}  // namespace orvix::vector
