/*
 * Finds keyframes whose stored vectors lie closest to a text query and returns them as JSON hits.
 * A search takes the model that holds the most keyframe rows, embeds the query with it, scores the
 * entries of an in-memory index and walks them best first until enough are found in the library
 * database. Indexes with enough entries also get a correction that lowers pictures resembling many
 * everyday queries. The index and the reference vectors sit in two process-wide slots, each with
 * its own mutex, which is not held while embedding or building.
 */
#include "search/picture.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numeric>

#include "error.hpp"
#include "log.hpp"
#include "providers/llama_server.hpp"
#include "providers/llama_server_judge.hpp"
#include "vector.hpp"

namespace orvix::search::picture {
namespace {

namespace ls = providers::llama_server;
using json = nlohmann::json;

// read_vectors copies stored bytes straight into floats, without swapping their order.
static_assert(std::endian::native == std::endian::little, "stored vectors are little-endian floats");

constexpr std::string_view kTarget = "orvix_engine::picture";
// Floor for the standard deviation, so that rounded_z does not divide by zero when all scores are
// equal.
constexpr double kMinSpread = 0.0001;

// Keyframe vector ids begin "siglip-kf-" (always lower case); as a range the
// condition can use the unique index on segment_id.
const std::string kKeyframeIds = "segment_id >= 'siglip-kf-' AND segment_id < 'siglip-kf.'";
// In ASCII '.' directly follows '-', so the id range covers just the ids with that prefix. These
// statements are built from kKeyframeIds when the program starts and must stay below it in this
// file.
const std::string kMajorityModelSql =
    "SELECT model_id FROM segment_embeddings WHERE " + kKeyframeIds + " GROUP BY model_id ORDER BY COUNT(1) DESC LIMIT 1";
// The count shows added or removed rows, and the newest update time shows rewritten ones. MAX over
// no rows is NULL, hence the COALESCE.
const std::string kStampSql =
    "SELECT COUNT(1), COALESCE(MAX(updated_at), '') FROM segment_embeddings WHERE model_id = ?1 AND " + kKeyframeIds;
// Reading by rowid gives entries a steady order, which also decides between equal scores.
const std::string kRowsSql = "SELECT segment_id, asset_id, vector, dim FROM segment_embeddings WHERE model_id = ?1 AND " +
                             kKeyframeIds + " ORDER BY rowid";

// The size is repeated in the return type of reference_queries. Listing fewer texts without
// lowering it would leave empty strings at the end, which would be embedded as well.
constexpr std::array<std::string_view, 60> kReferenceQueries = {
    "a person talking", "a man in a suit", "a woman smiling", "a group of people", "a dog", "a cat",
    "a car on the road", "a city street", "a building", "a room interior", "an office", "a kitchen",
    "food on a plate", "cooking", "a beach", "the ocean", "mountains", "a forest", "trees and grass", "snow",
    "rain", "night", "sunset", "sky with clouds", "a crowd", "a stage with lights", "a presentation slide",
    "text on a screen", "a chart", "a computer screen", "a phone", "a book", "a child playing", "sports",
    "a bicycle", "a bus", "a train", "an airplane", "a boat on water", "a bridge", "a river", "a park",
    "a market", "a restaurant", "a classroom", "a meeting room", "a security camera view", "a parking lot",
    "a warehouse", "an empty corridor", "a street sign", "a shop", "a house", "a garden", "flowers", "animals",
    "a bird", "a horse", "a rocket launch", "space and stars"};

// A cheap fingerprint of one model's keyframe rows, compared with the cached index to see whether
// the vectors must be read again.
struct Stamp {
  std::string model_id;
  std::int64_t row_count = 0;
  std::string latest_update;
  bool matches(const Index& index) const {
    return index.model_id == model_id && index.row_count == row_count && index.latest_update == latest_update;
  }
};

// The latest index; the mutex guards only the pointer, never a build.
std::mutex g_index_mutex;
// Searches hold their own shared pointer, so an index replaced here stays alive until the last
// search using it ends.
std::shared_ptr<const Index> g_index;

struct References {
  std::string model_id;
  std::vector<std::vector<float>> vectors;
};
std::mutex g_references_mutex;
// Holds one model's vectors at a time; those of another model replace them.
std::optional<References> g_references;

// Checks no lengths: both arrays must hold at least n floats, so callers pass the smaller width.
float dot(const float* a, const float* b, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

std::optional<std::string> majority_model(db::Connection& store) {
  auto stmt = store.cached(kMajorityModelSql);
  if (!stmt->step()) return std::nullopt;
  return stmt->column_text(0);
}

Stamp read_stamp(db::Connection& store, const std::string& model_id) {
  auto stmt = store.cached(kStampSql);
  stmt->bind(1, model_id);
  Stamp stamp{model_id, 0, ""};
  if (stmt->step()) {
    stamp.row_count = stmt->column_int64(0);
    stamp.latest_update = stmt->column_text(1);
  }
  return stamp;
}

// Rows of another width than the last accepted one, of a byte length that
// does not match their width, or of no width at all are left out.
void read_vectors(db::Connection& store, Index& index) {
  auto stmt = store.cached(kRowsSql);
  stmt->bind(1, index.model_id);
  // Set only by a row that passes both checks below, so a malformed row cannot decide the width
  // for the rest.
  std::optional<std::int64_t> width;
  while (stmt->step()) {
    sqlite3_stmt* raw = stmt->handle();
    // A wrong column type fails the whole build, unlike a wrong size, which only skips the row.
    // The types are read before any column access that could convert the value.
    if (sqlite3_column_type(raw, 0) != SQLITE_TEXT || sqlite3_column_type(raw, 1) != SQLITE_TEXT ||
        sqlite3_column_type(raw, 2) != SQLITE_BLOB || sqlite3_column_type(raw, 3) != SQLITE_INTEGER)
      throw Error("unreadable keyframe vector row " + stmt->column_text(0));
    const std::int64_t dim = stmt->column_int64(3);
    if (dim <= 0 || (width && dim != *width)) continue;
    const auto* bytes = sqlite3_column_blob(raw, 2);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw, 2));
    // Each float takes 4 bytes, so a row with dim 768 must hold 3072 bytes.
    if (size != 4 * static_cast<std::size_t>(dim)) continue;
    width = dim;
    const std::size_t at = index.vectors.size();
    index.vectors.resize(at + static_cast<std::size_t>(dim));
    // Taken after the resize, which may move the storage.
    float* values = index.vectors.data() + at;
    std::memcpy(values, bytes, size);
    double length = 0.0;
    for (std::int64_t i = 0; i < dim; ++i) length += double(values[i]) * values[i];
    length = std::sqrt(length);
    // Scaling to length 1 makes scores depend on direction alone: (3, 4) becomes (0.6, 0.8). An
    // all-zero vector has no direction and stays as it is.
    if (length > 0.0) {
      for (std::int64_t i = 0; i < dim; ++i) values[i] = static_cast<float>(values[i] / length);
    }
    // Entries and vectors grow together: entry i owns the dim floats starting at i * dim, which
    // scoring relies on.
    index.entries.push_back({stmt->column_text(0), stmt->column_text(1)});
  }
  index.dim = width ? static_cast<std::size_t>(*width) : 0;
}

// The reference vectors of the model, embedded on first need; none when they
// cannot be had or do not fit the index.
std::optional<std::vector<std::vector<float>>> reference_vectors(const std::string& data_dir, const Index& index) {
  {
    // The lock is released before embedding, so two threads may both embed the texts; the later
    // one to finish fills the slot.
    std::lock_guard lock(g_references_mutex);
    if (g_references && g_references->model_id == index.model_id) return g_references->vectors;
  }
  std::vector<std::vector<float>> vectors;
  try {
    const std::vector<std::string> texts(kReferenceQueries.begin(), kReferenceQueries.end());
    vectors = ls::embed_picture_texts(data_dir, index.model_id, texts);
  } catch (...) {
    log::warn(kTarget, "picture search: reference queries not embedded ({}); scores uncorrected",
              current_error().chained());
    return std::nullopt;
  }
  // The count is compared first, so front() is not reached on an empty result.
  if (vectors.size() != kReferenceQueries.size() || vectors.front().size() != index.dim) return std::nullopt;
  std::lock_guard lock(g_references_mutex);
  g_references = References{index.model_id, vectors};
  return vectors;
}

// The index carries the stamp read before its rows. If rows change in between, the next search
// sees a different stamp and builds again, rather than taking the index for current.
std::shared_ptr<const Index> build_index(db::Connection& store, const std::string& data_dir, const Stamp& stamp) {
  auto index = std::make_shared<Index>();
  index->model_id = stamp.model_id;
  index->row_count = stamp.row_count;
  index->latest_update = stamp.latest_update;
  read_vectors(store, *index);
  // Small indexes skip the correction, and with it the embedding of the reference texts.
  if (index->entries.size() >= kMinCorrectedEntries) {
    if (auto references = reference_vectors(data_dir, *index)) {
      const std::size_t k = std::clamp<std::size_t>(references->size(), 1, kHubTopK);
      index->hub_scores = hub_scores(index->vectors, index->dim, *references, k);
    }
  }
  return index;
}

// The index for the stamp: the slot's when it is fresh, else a new one built
// outside the lock and put in the slot. A failed build leaves the slot as it was.
std::shared_ptr<const Index> fresh_index(db::Connection& store, const std::string& data_dir, const Stamp& stamp) {
  {
    std::lock_guard lock(g_index_mutex);
    if (g_index && stamp.matches(*g_index)) return g_index;
  }
  // Two searches may build at the same time. Each uses its own result, and the slot keeps the one
  // stored last.
  auto built = build_index(store, data_dir, stamp);
  std::lock_guard lock(g_index_mutex);
  g_index = built;
  return built;
}

// With hub scores, an entry's score is twice its dot product minus its hub score. A picture at
// 0.30 with hub score 0.25 gets 0.35, while one at 0.28 with 0.15 gets 0.41 and moves ahead.
std::vector<float> scores_of(const Index& index, const std::vector<float>& query) {
  const std::size_t n = index.entries.size();
  const std::size_t width = std::min(index.dim, query.size());
  std::vector<float> scores(n);
  for (std::size_t i = 0; i < n; ++i) scores[i] = dot(index.vectors.data() + i * index.dim, query.data(), width);
  if (index.hub_scores) {
    const auto& hubs = *index.hub_scores;
    for (std::size_t i = 0; i < n; ++i) scores[i] = 2.0f * scores[i] - hubs[i];
  }
  return scores;
}

struct Spread {
  double mean = 0.0;
  double spread = kMinSpread;
};

// Mean and population standard deviation: 0.1, 0.2 and 0.3 give 0.2 and about 0.082. No scores
// give the defaults, mean 0 and the floor.
Spread spread_of(const std::vector<float>& scores) {
  if (scores.empty()) return {};
  double sum = 0.0;
  for (float s : scores) sum += s;
  const double mean = sum / static_cast<double>(scores.size());
  double squares = 0.0;
  for (float s : scores) squares += (s - mean) * (s - mean);
  return {mean, std::max(kMinSpread, std::sqrt(squares / static_cast<double>(scores.size())))};
}

struct Located {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string file_name;
};

// Vectors and segments are read through separate connections, so a vector may have no matching
// segment. Both ids must match; nullopt tells the caller to pass over the entry.
std::optional<Located> locate(db::Connection& conn, const Entry& entry) {
  auto stmt = conn.cached(
      "SELECT s.start_ms, s.end_ms, a.file_name FROM segments s JOIN assets a ON a.id = s.asset_id "
      "WHERE s.id = ?1 AND s.asset_id = ?2");
  stmt->bind_all(entry.segment_id, entry.asset_id);
  if (!stmt->step()) return std::nullopt;
  return Located{stmt->column_int64(0), stmt->column_int64(1), stmt->column_text(2)};
}

// The score is the one used for ranking, so after hub correction it is not a plain dot product.
json picture_hit(const Index& index, const Entry& entry, const Located& at, float score) {
  return {{"assetId", entry.asset_id}, {"contentType", "visual"}, {"embedModel", index.model_id},
          {"endMs", at.end_ms},        {"fileName", at.file_name},  {"kind", "visual"},
          {"score", double(score)},    {"segKind", "visual"},       {"segmentId", entry.segment_id},
          {"snippet", ""},             {"source", "visual"},        {"startMs", at.start_ms}};
}

// Entry positions best first: higher score, then index order; scores that are
// not numbers last. Only as much of the order is sorted as the walk reaches.
struct Better {
  // Points at the caller's scores, which must outlive the comparator and stay unchanged while
  // sorting.
  const std::vector<float>* scores;
  bool operator()(std::uint32_t a, std::uint32_t b) const {
    const float x = (*scores)[a], y = (*scores)[b];
    const bool x_nan = std::isnan(x), y_nan = std::isnan(y);
    // NaN compares false with everything, which would break the strict ordering that std::sort
    // requires. Placing NaN last and settling ties by position gives a total order.
    if (x_nan != y_nan) return y_nan;
    if (!x_nan && x != y) return x > y;
    return a < b;
  }
};

// Sorts in two stages, as most walks end within the first part. Holding a pointer to the scores,
// it must not outlive them.
class RankOrder {
 public:
  RankOrder(const std::vector<float>& scores, std::size_t first_wanted) : better_{&scores}, order_(scores.size()) {
    std::iota(order_.begin(), order_.end(), std::uint32_t{0});
    sorted_ = std::min(first_wanted, order_.size());
    std::partial_sort(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(sorted_), order_.end(), better_);
  }
  std::size_t size() const { return order_.size(); }
  // The first part already holds the best entries, so sorting the remainder in place completes the
  // order. This happens at most once; rank must be below size().
  std::uint32_t at(std::size_t rank) {
    if (rank >= sorted_) {
      std::sort(order_.begin() + static_cast<std::ptrdiff_t>(sorted_), order_.end(), better_);
      sorted_ = order_.size();
    }
    return order_[rank];
  }

 private:
  Better better_;
  std::vector<std::uint32_t> order_;
  std::size_t sorted_ = 0;
};

// Rounded to two decimals: a score of 0.3 with mean 0.2 and spread 0.0816 gives 1.23.
double rounded_z(float score, const Spread& spread) {
  return std::round((double(score) - spread.mean) / spread.spread * 100.0) / 100.0;
}

}  // namespace

const std::array<std::string_view, 60>& reference_queries() { return kReferenceQueries; }

// An entry's hub score is the mean of its k highest dot products with the references: 0.1, 0.4 and
// 0.2 with k = 2 give 0.3. A dim of 0 yields an empty result.
std::vector<float> hub_scores(std::span<const float> vectors, std::size_t dim,
                              const std::vector<std::vector<float>>& references, std::size_t k) {
  const std::size_t n = dim == 0 ? 0 : vectors.size() / dim;
  const std::size_t top = std::min(k, references.size());
  std::vector<float> hubs(n, 0.0f);
  // Without references or with k = 0 the scores stay zero, which avoids dividing by zero below.
  if (top == 0) return hubs;
  std::vector<float> dots(references.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float* v = vectors.data() + i * dim;
    for (std::size_t r = 0; r < references.size(); ++r)
      dots[r] = dot(v, references[r].data(), std::min(dim, references[r].size()));
    // This reorders dots, which is harmless because the loop above refills it for the next entry.
    std::partial_sort(dots.begin(), dots.begin() + static_cast<std::ptrdiff_t>(top), dots.end(), std::greater<>());
    float sum = 0.0f;
    for (std::size_t r = 0; r < top; ++r) sum += dots[r];
    hubs[i] = sum / static_cast<float>(top);
  }
  return hubs;
}

// Null until a search has built an index.
std::shared_ptr<const Index> current_index() {
  std::lock_guard lock(g_index_mutex);
  return g_index;
}

// The two locks are taken one after the other, not nested, so no lock order arises between them.
void reset_for_tests() {
  {
    std::lock_guard lock(g_index_mutex);
    g_index.reset();
  }
  std::lock_guard lock(g_references_mutex);
  g_references.reset();
}

SearchResult search(db::Connection& conn, const std::string& data_dir, std::string_view query, std::int64_t limit) {
  auto store = vector::open_store(data_dir);
  const auto model_id = majority_model(store);
  // No keyframe vectors at all is an empty result, not an error.
  if (!model_id) return {};

  std::vector<float> query_vector;
  try {
    // Embedding the query comes before the index, so a failure here costs no build and is returned
    // as the reason beside empty hits.
    query_vector = ls::embed_picture_query(data_dir, *model_id, std::string(query));
  } catch (...) {
    const std::string why = current_error().chained();
    log::warn(kTarget, "picture search unavailable: {}", why);
    return {json::array(), why};
  }

  const auto index = fresh_index(store, data_dir, read_stamp(store, *model_id));
  const std::size_t n = index->entries.size();
  if (n == 0) return {};
  // Vectors of different widths cannot be compared, so the mismatch is reported instead of scoring
  // a shortened part.
  if (query_vector.size() != index->dim)
    return {json::array(), "query dimension " + std::to_string(query_vector.size()) + " vs " +
                               std::to_string(index->dim)};

  SearchResult result;
  if (limit <= 0) return result;
  const auto wanted = static_cast<std::size_t>(limit);
  const auto scores = scores_of(*index, query_vector);
  // This depends on the entry count alone, so hits carry vectorZ even when the reference texts
  // could not be embedded.
  const bool with_z = n >= kMinCorrectedEntries;
  const Spread spread = with_z ? spread_of(scores) : Spread{};
  // The 32 extra ranks allow for entries that locate passes over: a limit of 10 sorts the best 42
  // first, and the rest only if the walk gets that far.
  RankOrder order(scores, std::min(n, wanted + 32));
  for (std::size_t rank = 0; rank < order.size() && result.hits.size() < wanted; ++rank) {
    const std::uint32_t i = order.at(rank);
    const auto& entry = index->entries[i];
    const auto at = locate(conn, entry);
    // A skipped entry does not count towards the limit; the walk goes on to the next best.
    if (!at) continue;
    json hit = picture_hit(*index, entry, *at, scores[i]);
    if (with_z) hit["vectorZ"] = rounded_z(scores[i], spread);
    result.hits.push_back(std::move(hit));
  }
  return result;
}

}  // namespace orvix::search::picture
