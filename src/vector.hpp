// The embedding store ("vectors.db"), the text embedders, the embedding queue,
// keyframe picture vectors and the background upgrade to the current model.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "providers/llama_server_embed.hpp"
#include "vector_store.hpp"
#include "rpc/call.hpp"

namespace orvix::vector {

inline constexpr std::string_view kHashModelId = "hash-ngram-v1";
inline constexpr std::string_view kOnnxModelId = "minilm-multilingual-l12-v2";
inline constexpr std::string_view kSiglipModelId = "siglip-base-v1";
inline constexpr std::string_view kSiglipDemoModelId = "siglip-demo-v1";
inline constexpr std::size_t kHashDim = 256;
inline constexpr std::size_t kOnnxDim = 384;

// ---- Change counters -------------------------------------------------------------

// The written counter moves by one for every vector row inserted or replaced,
// once the rows are committed; the deleted one after every operation that
// deleted some. The nearest-neighbour index compares them with the values it
// was built at. Acquire-release increments, acquire loads.
extern std::atomic<std::uint64_t> VECTORS_WRITTEN;
extern std::atomic<std::uint64_t> VECTORS_DELETED;
// Failed or unusable replies of the llama-server embedding role.
extern std::atomic<std::uint64_t> embed_failures;

void note_vectors_written(std::uint64_t rows = 1);
void note_vectors_deleted();

// ---- Store ---------------------------------------------------------------------------

// The start-up upgrade keyed on `PRAGMA user_version`: version 1 takes the
// vectors of camera-tag segments out of the store. Creates no store where
// there is none; returns the number of vector rows removed.
std::uint64_t migrate_store(db::Connection& library, const std::string& data_dir);

struct StoreCounts {
  std::int64_t total = 0;    // queue rows
  std::int64_t pending = 0;  // queue rows still waiting
  std::int64_t indexed = 0;  // vector rows
};
StoreCounts stats(const std::string& data_dir);

// The asset's vectors of the model that made most of them (a tie goes to the
// smaller model id), by segment id.
std::map<std::string, std::vector<float>> asset_embeddings(const std::string& data_dir, const std::string& asset_id);

// Which of an asset's vectors a read keeps: the keyframe picture vectors
// (segment ids beginning "siglip-kf-") or all the others, made from text.
enum class VectorSource { text, keyframes };
// The asset's vectors of one source, of the model that made most of them
// within that source (a tie goes to the smaller model id), by segment id. A
// picture-heavy video thus still gives its text vectors, and a talk its
// keyframe vectors.
std::map<std::string, std::vector<float>> asset_embeddings_of(const std::string& data_dir, const std::string& asset_id,
                                                               VectorSource source);
// The asset's text vectors made by one model, by segment id: those a query
// embedded by that model can be compared with.
std::map<std::string, std::vector<float>> asset_text_embeddings_of_model(const std::string& data_dir,
                                                                         const std::string& asset_id,
                                                                         const std::string& model_id);

// Exactly `dim` floats: those of the BLOB, then zeros.
std::vector<float> fit_dim(std::span<const std::uint8_t> blob, std::size_t dim);
// x / norm / scale, rounded half away from zero, clamped to -127..127.
std::vector<std::int8_t> quantize_i8(std::span<const float> values, float norm, float scale);
// 16 lower-case hex digits of SipHash-1-3 (zero keys) over the trimmed
// text's bytes and one 0xFF byte.
std::string content_fingerprint(std::string_view text);
// The stored byte form: little-endian binary32 floats, nothing else.
std::vector<std::uint8_t> vector_blob(std::span<const float> values);
// Back to floats; a trailing 1 to 3 bytes are ignored.
std::vector<float> blob_floats(std::span<const std::uint8_t> blob);

// ---- Text embedders ----------------------------------------------------------------

struct EmbedBatch {
  std::vector<std::vector<float>> vectors;  // one per text, in order
  std::string model_id;
};

// 256 floats from the character 1-, 2- and 3-grams of the trimmed,
// lower-cased text; unit length unless all zero.
std::vector<float> hash_embed(std::string_view text);
// ORVIX_EMBED_MODEL, else "<data dir>/models/embed/minilm-multilingual".
std::string embed_model_dir(const std::string& data_dir);
// ORVIX_EMBED_ONNX when set (and only if it is a regular file), else the
// first model file of the usual names under the folder.
std::optional<std::string> onnx_model_file(const std::string& folder);
// The script "embed_onnx.py".
std::optional<std::string> embed_script();
// ORVIX_EMBED not off, a model file and the script; starts nothing.
bool onnx_embed_available(const std::string& data_dir);
// The ML sidecar, else one "embed_onnx.py" run for the whole batch.
EmbedBatch embed_onnx(const std::string& data_dir, const std::vector<std::string>& texts);
// The deadline of one "embed_onnx.py" run.
std::chrono::seconds embed_script_timeout();

// Whether the llama-server embedding role can be used: ORVIX_EMBED not off,
// an executable and an embedding model.
bool unified_embed_available(const std::string& data_dir);


// ---- Keyframe picture vectors -------------------------------------------------------

// (time in ms, picture file).
using Keyframe = std::pair<std::int64_t, std::string>;

// Embeds at most the first 240 keyframes through the embedding role when its
// model has a vision projector, else through "siglip_embed.py", and stores
// each vector under the segment "siglip-kf-{asset}-{ms}" of kind "visual".
std::uint32_t embed_keyframes(db::Connection& library, const std::string& data_dir, std::string_view asset_id,
                              const std::vector<Keyframe>& keyframes);
// ORVIX_SIGLIP_MODEL names a regular file or a folder with an entry.
bool siglip_model_configured();
// The deadline of one "siglip_embed.py" run.
std::chrono::seconds siglip_script_timeout();

// ---- Embedding queue ---------------------------------------------------------------

// The model an enqueue keeps vectors of: the ONNX model's id when that
// embedder is installed, else "hash-ngram-v1". The `llama-server` role's
// model is never expected here, so with the role installed an enqueue puts
// every line back in the queue and the next processing embeds it again (the
// upgrade moves a library to the role's model on its own).
std::string expected_model(const std::string& data_dir);

// Marks the asset's usable segments 'pending' where their text changed or
// their vector is missing or of another model; the number of usable segments.
std::uint32_t enqueue_asset(db::Connection& library, const std::string& data_dir, std::string_view asset_id);
// Embeds the oldest pending rows (limit clamped to 1..500) in one batch with
// the first embedder that works and stores them in one transaction; the
// number of vectors stored.
std::uint32_t process_pending(db::Connection& library, const std::string& data_dir, std::int64_t limit,
                              const std::optional<std::string>& asset_id);

// The share of the queue that indexing one asset serves.
inline constexpr std::int64_t kCallerBatch = 200;

struct QueueRun {
  std::uint64_t queued = 0;
  std::uint64_t stored = 0;
};
// Enqueues the asset, then serves the 200 oldest pending rows of the library.
QueueRun index_asset(db::Connection& library, const std::string& data_dir, const std::string& asset_id);
// An asset's segments as they were just written to the library, given so
// that indexing them needs no read back.
struct GivenAsset {
  std::string asset_id;
  std::vector<db::SegmentRow> segments;
};
// What index_asset leaves of its own assets, for assets that have no row in
// the store (their rows were deleted just before, in the same transaction),
// with their segments given: inside the caller's transaction on `store`,
// every usable segment embedded in batches of at most 500, in order, and
// stored with its queue row as served. note_vectors_written is the
// caller's, once the transaction commits.
QueueRun index_given(const std::string& data_dir, db::Connection& store, const std::vector<GivenAsset>& assets);
// Serves the oldest pending rows, in batches, until `budget` rows are stored
// or none is left; the number stored. The rows' text is read through
// `library`.
std::uint32_t serve_pending(db::Connection& library, const std::string& data_dir, db::Connection& store,
                            std::int64_t budget);
// Every queue row back to 'pending', then each asset with text enqueued and served.
QueueRun reindex_library(db::Connection& library, const std::string& data_dir);
// Moves the store to the current embedding-role model: the re-queue of other
// models' transcript vectors (when asked), 64 pending rows, else the keyframe
// vectors of one asset not yet looked at in this process.
std::uint64_t upgrade_embeddings(db::Connection& library, const std::string& data_dir, bool requeue);

// ---- Background upgrade ---------------------------------------------------------------

// What one round of the "embed-upgrade" loop keeps across rounds.
struct UpgradeState {
  std::optional<std::chrono::steady_clock::time_point> busy_since;
  bool first_round_done = false;
};
enum class RoundOutcome { skipped, postponed, failed, upgraded, idle };
// One round (without its 8 s sleep) at `now`.
RoundOutcome upgrade_round(const std::string& data_dir, UpgradeState& state,
                           std::chrono::steady_clock::time_point now);
// The first call starts the thread "embed-upgrade"; later calls do nothing.
void spawn_embedding_upgrader(const std::string& data_dir);
// Starts the thread "vector-index", which builds the nearest-neighbour index
// of the store's most used model; returns at once.
void prewarm_index(const std::string& data_dir);

// ---- Methods ------------------------------------------------------------------------

nlohmann::json handle_stats(rpc::Call& call);             // "vector.stats"
nlohmann::json handle_process_pending(rpc::Call& call);   // "vector.processPending"
nlohmann::json handle_reindex_library(rpc::Call& call);   // "vector.reindexLibrary"

}  // namespace orvix::vector
