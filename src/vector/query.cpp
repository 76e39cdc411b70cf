#include "vector/query.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "config.hpp"
#include "error.hpp"
#include "log.hpp"
#include "search/hits.hpp"
#include "util/lasting.hpp"
#include "vector.hpp"
#include "vector/ann.hpp"
#include "vector/store_file.hpp"

namespace orvix::vector {
namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "orvix_engine::vector";
constexpr std::int64_t kMaxHits = 100;
constexpr std::uint64_t kMaxSamples = 256;
constexpr std::size_t kMinSamples = 20;
constexpr float kMinDeviation = 0.01f;

// Each probe walks the table forward from a row id. The "+" keeps the
// planner off the (model_id, updated_at) index, through which every probe
// would visit all of the model's rows and sort them.
constexpr std::string_view kSampleSql =
    "SELECT rowid, vector, dim FROM segment_embeddings WHERE rowid >= ?1 AND +model_id = ?2 ORDER BY rowid LIMIT 1";
// The two ends of the table, each found from the row-id tree's edge (one
// query holding both MIN and MAX reads every row).
constexpr std::string_view kBoundsSql =
    "SELECT COALESCE((SELECT MIN(rowid) FROM segment_embeddings), 0), "
    "COALESCE((SELECT MAX(rowid) FROM segment_embeddings), 0)";
constexpr std::string_view kHitJoinSql =
    "SELECT s.start_ms, s.end_ms, s.text, a.file_name, s.kind\n"
    "FROM segments s JOIN assets a ON a.id = s.asset_id\n"
    "WHERE s.id = ?1 AND s.asset_id = ?2";

// The similarity of the query to a stored vector fitted to its `dim`.
float similarity(const std::vector<float>& query, const std::vector<std::uint8_t>& blob, std::int64_t dim) {
  if (dim < 0) throw Error("vector row with a negative dim");
  return ann::dot_f32(query, fit_dim(blob, static_cast<std::size_t>(dim)));
}

// The stored vectors the statistics sample, fitted to their dim, as one
// state of the store holds them: until a vector is written or deleted (the
// change counters move) or the table's ends move, every search samples the
// same rows, so they are read once per state and kept, per store file and
// model, for the searches after.
struct Samples {
  std::uint64_t written = 0;
  std::uint64_t deleted = 0;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  std::vector<std::vector<float>> vectors;
};

struct SampleMemo {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const Samples>> by_store;
};

// Never destroyed, as the vector index's registry: searches may still run
// while the process ends.
SampleMemo& sample_memo() {
  static util::Lasting<SampleMemo> memo;
  return memo.value;
}

// Stores kept at once; a search of one more forgets them all.
constexpr std::size_t kMemoStores = 16;

// At most 256 of the model's vectors spread evenly over the row ids lo..hi,
// each read once. A failing probe ends the sampling; what was gathered still
// counts, but is read again by the next search.
std::shared_ptr<const Samples> sampled_vectors(db::Connection& store, std::string_view model_id, std::int64_t lo,
                                               std::int64_t hi) {
  const std::uint64_t written = VECTORS_WRITTEN.load(std::memory_order_acquire);
  const std::uint64_t deleted = VECTORS_DELETED.load(std::memory_order_acquire);
  const char* file = sqlite3_db_filename(store.handle(), "main");
  std::string key = file ? file : "";
  // Kept per file, not per name: a store replaced under the name is sampled
  // again, and one whose file cannot be told is not kept at all.
  const auto id = store_file::file_of(store);
  if (!id) key.clear();
  if (!key.empty()) {
    key += '\x1f';
    key += id->text();
    key += '\x1f';
    key += model_id;
    auto& memo = sample_memo();
    std::lock_guard lock(memo.mutex);
    if (auto found = memo.by_store.find(key); found != memo.by_store.end()) {
      const auto& kept = *found->second;
      if (kept.written == written && kept.deleted == deleted && kept.lo == lo && kept.hi == hi) return found->second;
    }
  }
  auto samples = std::make_shared<Samples>();
  samples->written = written;
  samples->deleted = deleted;
  samples->lo = lo;
  samples->hi = hi;
  const std::uint64_t n = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) + 1;
  const std::uint64_t m = std::min(n, kMaxSamples);
  std::vector<std::int64_t> seen;
  bool complete = true;
  try {
    auto sample = store.cached(kSampleSql);
    for (std::uint64_t i = 0; i < m; ++i) {
      // lo + i * n / m without overflowing for very large row ids.
      const std::uint64_t offset = i * (n / m) + (i * (n % m)) / m;
      sample->reset();
      sample->bind(1, static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + offset));
      sample->bind(2, model_id);
      if (!sample->step()) break;
      const std::int64_t rowid = sample->column_int64(0);
      if (std::find(seen.begin(), seen.end(), rowid) != seen.end()) continue;
      seen.push_back(rowid);
      const std::int64_t dim = sample->column_int64(2);
      if (dim < 0) throw Error("vector row with a negative dim");
      samples->vectors.push_back(fit_dim(sample->column_blob(1), static_cast<std::size_t>(dim)));
    }
  } catch (const std::exception&) {
    complete = false;
  }
  if (complete && !key.empty()) {
    auto& memo = sample_memo();
    std::lock_guard lock(memo.mutex);
    if (memo.by_store.size() >= kMemoStores && !memo.by_store.contains(key)) memo.by_store.clear();
    memo.by_store[key] = samples;
  }
  return samples;
}

std::vector<ScoredRow> index_search(db::Connection& store, const std::string& data_dir, std::string_view model_id,
                                    const std::vector<float>& query, std::size_t k) {
  auto outcome = ann::search_outcome(store, data_dir, model_id, query, k);
  if (outcome.rows_too_short) {
    // A model of fewer components than the index's prefix leaves the index
    // empty; scanning keeps its vectors searchable.
    if (outcome.first_short_notice)
      log::warn(kTarget, "vector index skipped every {} vector as shorter than {} components; scanning exactly",
                model_id, ann::coarse_dim_setting());
    return exact_scan(store, model_id, query);
  }
  std::vector<ScoredRow> rows;
  rows.reserve(outcome.candidates.size());
  for (auto& c : outcome.candidates) rows.push_back({std::move(c.segment_id), std::move(c.asset_id), c.score});
  return rows;
}

json score_value(float score) { return std::isfinite(score) ? json(static_cast<double>(score)) : json(nullptr); }

double rounded_z(float score, const ScoreStats& stats) {
  const float quotient = (score - stats.mean) / stats.deviation;
  return std::round(static_cast<double>(quotient) * 100.0) / 100.0;
}

// Appends the candidate's hit, unless its segment is gone or a 'camera' one.
void append_hit(db::CachedStatement& stmt, const ScoredRow& c, const std::string& model_id,
                const std::optional<ScoreStats>& stats, json& hits) {
  try {
    stmt->reset();
    stmt->bind_all(c.segment_id, c.asset_id);
    if (!stmt->step()) return;
    const std::string kind = stmt->column_text(4);
    if (kind == "camera") return;
    json hit = {
        {"kind", "transcript"},
        {"source", "vector"},
        {"assetId", c.asset_id},
        {"segmentId", c.segment_id},
        {"startMs", stmt->column_int64(0)},
        {"endMs", stmt->column_int64(1)},
        {"snippet", stmt->column_optional_text(2).value_or("")},
        {"fileName", stmt->column_text(3)},
        {"contentType", search::modality_label("transcript", kind)},
        {"segKind", kind},
        {"score", score_value(c.score)},
        {"embedModel", model_id},
    };
    if (stats) hit["vectorZ"] = rounded_z(c.score, *stats);
    hits.push_back(std::move(hit));
  } catch (const std::exception&) {
    // A candidate whose segment cannot be read is left out.
  }
}

}  // namespace

std::pair<std::string, std::vector<float>> embed_search_query(const std::string& data_dir, const std::string& query) {
  if (unified_embed_available(data_dir)) {
    try {
      auto [model, vector] = providers::llama_server::embed_query(data_dir, query);
      if (!vector.empty()) return {std::move(model), std::move(vector)};
      embed_failures.fetch_add(1, std::memory_order_acq_rel);
      log::warn(kTarget, "unified embed returned empty");
    } catch (const std::exception&) {
      embed_failures.fetch_add(1, std::memory_order_acq_rel);
      log::warn(kTarget, "unified embed failed ({}); falling back", current_error().chained());
    }
  }
  if (onnx_embed_available(data_dir)) {
    try {
      auto batch = embed_onnx(data_dir, {query});
      if (!batch.vectors.empty()) return {std::move(batch.model_id), std::move(batch.vectors.front())};
      log::warn(kTarget, "onnx embed returned empty batch; falling back to hash");
    } catch (const std::exception& e) {
      log::warn(kTarget, "onnx embed failed ({}); falling back to hash-ngram-v1", e.what());
    }
  }
  return {std::string(kHashModelId), hash_embed(query)};
}

std::vector<ScoredRow> exact_scan(db::Connection& store, std::string_view model_id, const std::vector<float>& query) {
  auto rows = store.prepare("SELECT segment_id, asset_id, vector, dim FROM segment_embeddings WHERE model_id = ?1");
  rows.bind(1, model_id);
  std::vector<ScoredRow> out;
  while (rows.step()) {
    const float score = similarity(query, rows.column_blob(2), rows.column_int64(3));
    if (score > ann::kMinScore) out.push_back({rows.column_text(0), rows.column_text(1), score});
  }
  return out;
}

std::optional<ScoreStats> score_stats(db::Connection& store, std::string_view model_id,
                                      const std::vector<float>& query) {
  std::int64_t lo = 0, hi = 0;
  try {
    auto bounds = store.cached(kBoundsSql);
    if (!bounds->step()) return std::nullopt;
    lo = bounds->column_int64(0);
    hi = bounds->column_int64(1);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto samples = sampled_vectors(store, model_id, lo, hi);
  if (samples->vectors.size() < kMinSamples) return std::nullopt;
  const auto count = static_cast<float>(samples->vectors.size());
  float sum = 0.0f;
  std::vector<float> scores;
  scores.reserve(samples->vectors.size());
  for (const auto& v : samples->vectors) {
    scores.push_back(ann::dot_f32(query, v));
    sum += scores.back();
  }
  const float mean = sum / count;
  float squares = 0.0f;
  for (float x : scores) squares += (x - mean) * (x - mean);
  return ScoreStats{mean, std::max(std::sqrt(squares / count), kMinDeviation)};
}

json search_vector(db::Connection& library, const std::string& data_dir, std::string_view query,
                   std::int64_t limit) {
  const auto k = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, kMaxHits));
  auto [model_id, query_vector] = embed_search_query(data_dir, std::string(query));
  auto store = open_store(data_dir);
  auto candidates = ann::exact_search_enabled() ? exact_scan(store, model_id, query_vector)
                                           : index_search(store, data_dir, model_id, query_vector, k);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ScoredRow& a, const ScoredRow& b) { return a.score > b.score; });
  if (candidates.size() > k) candidates.resize(k);
  const auto stats = score_stats(store, model_id, query_vector);

  json hits = json::array();
  try {
    auto stmt = library.cached(kHitJoinSql);
    for (const auto& c : candidates) append_hit(stmt, c, model_id, stats, hits);
  } catch (const std::exception&) {
    // Without the join statement no candidate can be shown.
  }
  return hits;
}

}  // namespace orvix::vector
