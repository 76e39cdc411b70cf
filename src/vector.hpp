// The embedding store ("vectors.db"), its nearest-neighbour index and its queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db.hpp"
#include "providers/llama_server.hpp"
#include "rpc/call.hpp"

namespace orvix::vector {

// Bumped by every writer that deletes vectors outside the embedding queue,
// after its deletes; the in-memory index compares it with the value it was
// built at and rebuilds when they differ.
extern std::atomic<std::uint64_t> REMOVALS;

// Opens "<data dir>/vectors.db" read-write (creating the folder, the file and
// its tables when missing) with the WAL journal and the 30 s busy time-out.
// Every user opens a connection of its own; failures carry the context
// "open vectors.db".
db::Connection open_store(const std::string& data_dir);

// Upgrades "vectors.db" to the current layout; returns the number of vectors
// removed on the way.
std::uint64_t migrate_store(db::Connection& conn, const std::string& data_dir);

// Queues the asset's text segments for embedding and embeds that asset's
// pending ones (at most 200).
void index_asset(db::Connection& library, const std::string& data_dir, const std::string& asset_id);

// Background threads of the store: "embed-upgrade" (once per process) and
// "vector-index".
void spawn_embedding_upgrader(const std::string& data_dir);
void prewarm_index(const std::string& data_dir);

// The embedding queue of the analysis pipeline. No embedder is part of this
// build yet, so nothing is queued, embedded or stored, and the summary of
// `process_pending` says so ({"embedded": 0, "pending": 0}).
void enqueue_asset(db::Connection& library, const std::string& data_dir, std::string_view asset_id);
nlohmann::json process_pending(db::Connection& library, const std::string& data_dir, std::uint64_t limit,
                               const std::optional<std::string>& asset_id);
// Picture embeddings of the asset's keyframes, given as (time in ms, path).
void embed_keyframes(db::Connection& library, const std::string& data_dir, std::string_view asset_id,
                     const std::vector<std::pair<std::int64_t, std::string>>& keyframes);

// Whether the "embed" role is to serve the small text model rather than the
// installed large family: ORVIX_EMBED_FAMILY "small" decides when that
// setting is given; otherwise no family, a VRAM budget below the family's
// files plus 2000 MB, or a family without GPU layers. No vectors are stored
// yet, so the model most of them were made with never favours the family.
bool embed_family(const std::string& data_dir, const std::optional<providers::llama_server::EmbedModel>& family);

// Whether the engine's own embedder can run: ORVIX_EMBED is not switched
// off, a llama-server program exists and an embedding model is installed.
bool unified_embed_available(const std::string& data_dir);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_stats = rpc::not_available;  // "vector.stats"
inline constexpr rpc::Handler handle_process_pending = rpc::not_available;  // "vector.processPending"
inline constexpr rpc::Handler handle_reindex_library = rpc::not_available;  // "vector.reindexLibrary"

}  // namespace orvix::vector
