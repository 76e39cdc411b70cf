// Vector search: the query embedded by the first usable embedder, the
// nearest stored vectors of that model (an exact scan or the
// nearest-neighbour index) turned into search hits with z-scores.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

namespace orvix::vector {

// (model id, vector) of the query: the llama-server role, else the ONNX
// embedder, else "hash-ngram-v1". Embedder failures fall through with a
// warning; the role's also count in `embed_failures`.
std::pair<std::string, std::vector<float>> embed_search_query(const std::string& data_dir, const std::string& query);

// (segment id, asset id, similarity) of every vector of the model scoring
// above 0.05, in the store's row order. Fails when a row cannot be read.
struct ScoredRow {
  std::string segment_id;
  std::string asset_id;
  float score = 0.0f;
};
std::vector<ScoredRow> exact_scan(db::Connection& store, std::string_view model_id, const std::vector<float>& query);

// Mean and (population, at least 0.01) deviation of the query's similarity
// to at most 256 of the model's vectors spread over the row ids; none below
// 20 samples.
struct ScoreStats {
  float mean = 0.0f;
  float deviation = 0.0f;
};
std::optional<ScoreStats> score_stats(db::Connection& store, std::string_view model_id,
                                      const std::vector<float>& query);

// The hits of the k (limit clamped to 1..100) nearest segments, best first:
// "kind" "transcript", "source" "vector", the segment's times, text and file
// name, "score", "embedModel" and, when statistics exist, "vectorZ". Hits
// whose segment is gone or is a 'camera' one are dropped, not refilled.
nlohmann::json search_vector(db::Connection& library, const std::string& data_dir, std::string_view query,
                             std::int64_t limit);

}  // namespace orvix::vector
