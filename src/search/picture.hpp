// Picture search: keyframes found by comparing a query with their picture
// vectors, in an in-memory index that also holds a hub score per keyframe
// (how much it resembles any query at all) to keep generic frames from
// topping every list.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace orvix::search::picture {

// The keyframe hits of a picture search, best first, and a note saying why
// the list is empty when picture search could not run.
struct SearchResult {
  nlohmann::json hits = nlohmann::json::array();
  std::optional<std::string> note;
};

struct Entry {
  std::string segment_id;
  std::string asset_id;
};

// The keyframe vectors of one picture model, immutable once built.
struct Index {
  std::string model_id;
  // The freshness stamp: the model's keyframe vector count and latest update.
  std::int64_t row_count = 0;
  std::string latest_update;
  std::vector<Entry> entries;
  std::vector<float> vectors;  // `dim` unit-length values per entry, in entry order
  std::size_t dim = 0;
  std::optional<std::vector<float>> hub_scores;  // one per entry
};

// Indexes below this size rank by plain similarity and give no z values.
inline constexpr std::size_t kMinCorrectedEntries = 20;
inline constexpr std::size_t kHubTopK = 10;

// The generic queries whose best matches make a keyframe a hub.
const std::array<std::string_view, 60>& reference_queries();

// Per entry, the mean of its `k` largest dot products with the references
// (each over the components both have).
std::vector<float> hub_scores(std::span<const float> vectors, std::size_t dim,
                              const std::vector<std::vector<float>>& references, std::size_t k);

// At most `limit` keyframe hits for the query, best first. The library
// connection looks up each hit's segment; vectors.db under `data_dir` holds
// the keyframe vectors. Database errors are thrown; a query that cannot be
// embedded or is of another width gives no hits and a note.
SearchResult search(db::Connection& conn, const std::string& data_dir, std::string_view query, std::int64_t limit);

// The index the last search used; none before the first. For tests and the benchmark.
std::shared_ptr<const Index> current_index();
// Forgets the index and the reference vectors; for tests only.
void reset_for_tests();

}  // namespace orvix::search::picture
