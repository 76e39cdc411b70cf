/*
 * Reads, writes and reports on stored embedding vectors, and converts between float arrays, their
 * stored bytes, 8-bit codes and text fingerprints. Rows pass through two helpers: vector_blob
 * turns floats into bytes on the way in, and fit_dim turns bytes into exactly the recorded number
 * of floats on the way out. The read functions open the store anew on each call, so the state
 * shared across calls is the atomic counters. Code that changes vector rows must move those
 * counters after its commit, because the nearest-neighbour index compares them to decide whether
 * to refresh.
 */
#include "vector.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "config.hpp"
#include "db/open.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "util.hpp"
#include "vector_script.hpp"

namespace orvix::vector {

std::atomic<std::uint64_t> VECTORS_WRITTEN{0};
std::atomic<std::uint64_t> VECTORS_DELETED{0};
std::atomic<std::uint64_t> embed_failures{0};

void note_vectors_written(std::uint64_t rows) { VECTORS_WRITTEN.fetch_add(rows, std::memory_order_acq_rel); }
// Adds one however many rows went, since the index tests only for a changed value and then
// rebuilds in full. A changed written count leads to a cheaper refresh from the newest updated_at
// it has seen.
void note_vectors_deleted() { VECTORS_DELETED.fetch_add(1, std::memory_order_acq_rel); }

namespace {

// fit_dim and vector_blob copy raw memory without swapping bytes, so on a big-endian machine they
// would misread stored vectors.
static_assert(std::endian::native == std::endian::little, "vectors are stored as little-endian floats");

constexpr std::int64_t kStoreVersion = 1;

// Collects the ids from the library first, then deletes in a single store transaction. The result
// counts vector rows only, not the queue rows removed with them.
std::uint64_t purge_camera_vectors(db::Connection& library, db::Connection& store) {
  std::vector<std::string> ids;
  auto select = library.prepare("SELECT id FROM segments WHERE kind = 'camera'");
  while (select.step()) ids.push_back(select.column_text(0));

  db::Transaction tx(store);
  std::uint64_t deleted = 0;
  for (const auto& id : ids) {
    deleted += static_cast<std::uint64_t>(store.execute("DELETE FROM segment_embeddings WHERE segment_id = ?1", id));
    store.execute("DELETE FROM segment_embed_meta WHERE segment_id = ?1", id);
  }
  store.exec("PRAGMA user_version = " + std::to_string(kStoreVersion));
  tx.commit();
  return deleted;
}

}  // namespace

std::uint64_t migrate_store(db::Connection& library, const std::string& data_dir) {
  if (!env_paths::is_regular_file(store_path(data_dir))) return 0;
  auto store = open_store(data_dir);
  if (store.query_int64("PRAGMA user_version") >= kStoreVersion) return 0;
  const std::uint64_t deleted = purge_camera_vectors(library, store);
  // Runs after the purge has committed, so a rebuild it triggers reads the store without those
  // rows. When nothing was removed the counter stays put and no rebuild is caused.
  if (deleted > 0) note_vectors_deleted();
  return deleted;
}

StoreCounts stats(const std::string& data_dir) {
  auto store = open_store(data_dir);
  StoreCounts counts;
  counts.total = store.query_int64("SELECT COUNT(1) FROM segment_embed_meta");
  counts.pending = store.query_int64("SELECT COUNT(1) FROM segment_embed_meta WHERE status = 'pending'");
  counts.indexed = store.query_int64("SELECT COUNT(1) FROM segment_embeddings");
  return counts;
}

// Groups the rows by model, then by segment, and returns the largest group. With 3 vectors of one
// model and 5 of another, the 5 are returned and the 3 dropped, so vectors of different models
// never mix. An asset without usable rows gives an empty map.
std::map<std::string, std::vector<float>> asset_embeddings(const std::string& data_dir, const std::string& asset_id) {
  auto store = open_store(data_dir);
  std::map<std::string, std::map<std::string, std::vector<float>>> by_model;
  auto rows = store.prepare("SELECT segment_id, model_id, dim, vector FROM segment_embeddings WHERE asset_id = ?1");
  rows.bind(1, asset_id);
  while (rows.step()) {
    if (rows.is_null(0) || rows.is_null(1) || rows.is_null(2) || rows.is_null(3)) continue;
    const std::int64_t dim = rows.column_int64(2);
    // A negative width cast to std::size_t would become an enormous allocation in fit_dim.
    if (dim < 0) continue;
    const auto blob = rows.column_blob(3);
    by_model[rows.column_text(1)][rows.column_text(0)] = fit_dim(blob, static_cast<std::size_t>(dim));
  }
  // Models are visited in id order and only a larger group replaces the
  // choice, so a tie keeps the smaller id and the answer is repeatable.
  std::map<std::string, std::vector<float>>* best = nullptr;
  for (auto& [model, group] : by_model) {
    if (best == nullptr || group.size() > best->size()) best = &group;
  }
  return best ? std::move(*best) : std::map<std::string, std::vector<float>>{};
}

std::map<std::string, std::vector<float>> asset_embeddings_of(const std::string& data_dir, const std::string& asset_id,
                                                               VectorSource source) {
  auto store = open_store(data_dir);
  std::map<std::string, std::map<std::string, std::vector<float>>> by_model;
  // The prefix is exactly 10 characters long, matching the substr length; change both together.
  // The inner comparison yields 1 or 0, which ?2 selects: 1 for keyframes, 0 for text.
  auto rows = store.prepare(
      "SELECT segment_id, model_id, dim, vector FROM segment_embeddings "
      "WHERE asset_id = ?1 AND (substr(segment_id, 1, 10) = 'siglip-kf-') = ?2");
  rows.bind(1, asset_id).bind(2, source == VectorSource::keyframes ? 1 : 0);
  while (rows.step()) {
    if (rows.is_null(0) || rows.is_null(1) || rows.is_null(2) || rows.is_null(3)) continue;
    const std::int64_t dim = rows.column_int64(2);
    if (dim < 0) continue;
    by_model[rows.column_text(1)][rows.column_text(0)] = fit_dim(rows.column_blob(3), static_cast<std::size_t>(dim));
  }
  // Group sizes count only rows of the requested source, so 40 keyframe vectors cannot outvote 12
  // text vectors when text is asked for.
  std::map<std::string, std::vector<float>>* best = nullptr;
  for (auto& [model, group] : by_model) {
    if (best == nullptr || group.size() > best->size()) best = &group;
  }
  return best ? std::move(*best) : std::map<std::string, std::vector<float>>{};
}

// Takes no vote between models: if this model made none of the asset's text vectors, the map is
// empty even where another model made some.
std::map<std::string, std::vector<float>> asset_text_embeddings_of_model(const std::string& data_dir,
                                                                         const std::string& asset_id,
                                                                         const std::string& model_id) {
  auto store = open_store(data_dir);
  auto rows = store.prepare(
      "SELECT segment_id, dim, vector FROM segment_embeddings "
      "WHERE asset_id = ?1 AND model_id = ?2 AND substr(segment_id, 1, 10) <> 'siglip-kf-'");
  rows.bind(1, asset_id).bind(2, model_id);
  std::map<std::string, std::vector<float>> vectors;
  while (rows.step()) {
    if (rows.is_null(0) || rows.is_null(1) || rows.is_null(2)) continue;
    const std::int64_t dim = rows.column_int64(1);
    if (dim < 0) continue;
    vectors[rows.column_text(0)] = fit_dim(rows.column_blob(2), static_cast<std::size_t>(dim));
  }
  return vectors;
}

std::vector<float> fit_dim(std::span<const std::uint8_t> blob, std::size_t dim) {
  std::vector<float> out(dim, 0.0f);
  // Only whole floats count, and never more than dim. A 10-byte blob holds 2, so dim 4 gives those
  // 2 and two zeros, while dim 1 gives just the first.
  const std::size_t have = std::min(dim, blob.size() / 4);
  if (have > 0) std::memcpy(out.data(), blob.data(), have * 4);
  return out;
}

// The caller supplies both divisors. For {3, 4} with norm 5 and scale 0.8/127, the quotients are
// 95.25 and 127, giving codes 95 and 127.
std::vector<std::int8_t> quantize_i8(std::span<const float> values, float norm, float scale) {
  std::vector<std::int8_t> out;
  out.reserve(values.size());
  for (float x : values) {
    float q = std::round(x / norm / scale);
    // NaN, as from 0/0, would pass through std::clamp, and converting it to an integer is
    // undefined. Infinities are handled by the clamp.
    if (std::isnan(q)) q = 0.0f;
    out.push_back(static_cast<std::int8_t>(std::clamp(q, -127.0f, 127.0f)));
  }
  return out;
}

std::string content_fingerprint(std::string_view text) {
  std::string bytes(util::trim(text));
  bytes.push_back('\xff');
  std::uint64_t h = util::siphash13(bytes);
  std::string out(16, '0');
  static constexpr char kDigits[] = "0123456789abcdef";
  // Fills from the last digit backwards, four bits at a time, so leading zeros stay and the length
  // is always 16: 0x2a becomes fourteen zeros and "2a".
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kDigits[h & 0xf];
  return out;
}

std::vector<std::uint8_t> vector_blob(std::span<const float> values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

std::vector<float> blob_floats(std::span<const std::uint8_t> blob) { return fit_dim(blob, blob.size() / 4); }

// Inserts or updates one vector row. Updating in place keeps the rowid, by which the index finds
// the vector again, and the asset_id of the first insert. The fresh updated_at lets an incremental
// refresh pick the row up. The written counter is not moved here; that belongs after the commit.
void detail::write_vector(db::Connection& store, std::string_view segment_id, std::string_view asset_id,
                          std::string_view model_id, const std::vector<float>& values) {
  auto write = store.cached(
      "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now')) ON CONFLICT(segment_id) DO UPDATE SET "
      "model_id = excluded.model_id, dim = excluded.dim, vector = excluded.vector, updated_at = datetime('now')");
  write->bind_all(segment_id, asset_id, model_id, static_cast<std::int64_t>(values.size()));
  const auto blob = vector_blob(values);
  write->bind_blob(5, blob);
  write->run();
}

bool unified_embed_available(const std::string& data_dir) {
  if (env_paths::setting_is_off("ORVIX_EMBED")) return false;
  if (!providers::llama_server::find_llama_server(data_dir)) return false;
  return providers::llama_server::embed_model(data_dir).has_value();
}

nlohmann::json handle_stats(rpc::Call& call) {
  const auto counts = stats(call.data_dir);
  const bool onnx = onnx_embed_available(call.data_dir);
  const bool unified = unified_embed_available(call.data_dir);
  std::string model_id = onnx ? std::string(kOnnxModelId) : std::string(kHashModelId);
  // The llama-server role takes precedence over ONNX, and ONNX over hashing; the engine name below
  // follows the same order. The model is looked up again because the availability check returns
  // only a bool, and if that finds none the earlier id stays.
  if (unified) {
    if (auto model = providers::llama_server::embed_model(call.data_dir)) model_id = model->id;
  }
  std::int64_t dim = onnx ? static_cast<std::int64_t>(kOnnxDim) : static_cast<std::int64_t>(kHashDim);
  // The width of the vectors this model really made, where it made any.
  auto store = open_store(call.data_dir);
  // One row stands for the whole model. Without a stored row, the constant chosen above is
  // reported.
  auto stored = store.cached("SELECT dim FROM segment_embeddings WHERE model_id = ?1 LIMIT 1");
  stored->bind(1, model_id);
  if (stored->step() && !stored->is_null(0)) dim = stored->column_int64(0);
  const char* engine = unified ? "llama-server" : onnx ? "onnxruntime" : "hash-ngram";
  return {{"dbPath", store_path(call.data_dir)}, {"total", counts.total},    {"pending", counts.pending},
          {"indexed", counts.indexed},           {"modelId", model_id},       {"dim", dim},
          {"engine", engine},                    {"onnxReady", onnx},         {"modelDir", embed_model_dir(call.data_dir)}};
}

}  // namespace orvix::vector
