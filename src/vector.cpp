#include "vector.hpp"

#include <filesystem>
#include <system_error>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "model_budget.hpp"
#include "providers/llama_server_internal.hpp"
#include "util.hpp"

namespace orvix::vector {

std::atomic<std::uint64_t> REMOVALS{0};

namespace {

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

}  // namespace

db::Connection open_store(const std::string& data_dir) {
  return with_context("open vectors.db", [&] {
    std::error_code ec;
    if (!std::filesystem::is_directory(data_dir, ec)) {
      std::filesystem::create_directories(data_dir, ec);
      if (ec) throw os_error("create " + data_dir, ec.value());
    }
    const auto path = util::join_path(data_dir, "vectors.db");
    db::Connection conn(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, "open " + path);
    conn.set_busy_timeout_ms(db::kBusyTimeoutMs);
    conn.exec("PRAGMA journal_mode=WAL;");
    conn.exec(kStoreSchema);
    return conn;
  });
}

// The vector store arrives with semantic search. Until then there is no store
// to upgrade and no index or embedder to keep warm, so start-up finds nothing
// to do and starts no thread.
std::uint64_t migrate_store(db::Connection&, const std::string&) { return 0; }

// There is no embedder in this build, so a segment has nothing to be queued
// for: the text stays searchable through the full-text index alone.
void index_asset(db::Connection&, const std::string&, const std::string&) {}

void enqueue_asset(db::Connection&, const std::string&, std::string_view) {}

nlohmann::json process_pending(db::Connection&, const std::string&, std::uint64_t, const std::optional<std::string>&) {
  return nlohmann::json{{"embedded", 0}, {"pending", 0}};
}

void embed_keyframes(db::Connection&, const std::string&, std::string_view,
                     const std::vector<std::pair<std::int64_t, std::string>>&) {}

void spawn_embedding_upgrader(const std::string&) {}

void prewarm_index(const std::string&) {}

bool unified_embed_available(const std::string& data_dir) {
  if (env_paths::setting_is_off("ORVIX_EMBED")) return false;
  return providers::llama_server::find_llama_server(data_dir).has_value() &&
         providers::llama_server::embed_model(data_dir).has_value();
}

bool embed_family(const std::string& data_dir, const std::optional<providers::llama_server::EmbedModel>& family) {
  if (auto chosen = config::setting_or_env("ORVIX_EMBED_FAMILY")) return *chosen == "small";
  if (!family) return true;
  const std::uint64_t family_mb = (providers::llama_server::detail::file_bytes(family->gguf) +
                                   providers::llama_server::detail::file_bytes(family->projector)) /
                                  1048576;
  if (const std::uint64_t budget = model_budget::vram_budget(); budget != 0 && budget < family_mb + 2000) return true;
  return !providers::llama_server::ngl_override(data_dir, "embed");
}

}  // namespace orvix::vector
