#include "vector/ann.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

#include "config.hpp"
#include "db/open.hpp"
#include "error.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "util.hpp"
#include "util/background.hpp"
#include "util/lasting.hpp"
#include "vector.hpp"

namespace orvix::vector::ann {
namespace {

constexpr float kTiny = 1e-12f;
constexpr std::size_t kCandidatesPerHit = 20;
// Stored vectors scored together by the exact pass.
constexpr std::size_t kExactBatch = 8;

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Index>> indexes;
};

// Never destroyed: the detached pre-warm thread may still build an index
// while the process runs its exit handlers.
Registry& registry() {
  static util::Lasting<Registry> instance;
  return instance.value;
}

std::optional<std::size_t> unsigned_setting(std::string_view name) {
  auto value = config::setting_or_env(name);
  if (!value) return std::nullopt;
  auto parsed = util::parse_unsigned(*value);
  if (!parsed || *parsed > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(*parsed);
}

struct StoredRow {
  std::int64_t rowid = 0;
  std::string segment_id;
  std::string asset_id;
  std::string updated_at;
};

void expect_column(db::Statement& stmt, int column, int type) {
  if (sqlite3_column_type(stmt.handle(), column) != type)
    throw Error("vector index: unexpected column type at index " + std::to_string(column));
}

std::vector<StoredRow> read_rows(db::Connection& conn, std::string_view model_id,
                                 const std::optional<std::string>& since) {
  auto stmt = conn.prepare(
      since ? "SELECT rowid, segment_id, asset_id, updated_at FROM segment_embeddings WHERE model_id = ?1 AND "
              "updated_at >= ?2"
            : "SELECT rowid, segment_id, asset_id, updated_at FROM segment_embeddings WHERE model_id = ?1 AND "
              "?2 IS NULL");
  stmt.bind(1, model_id);
  stmt.bind(2, since);
  std::vector<StoredRow> rows;
  while (stmt.step()) {
    expect_column(stmt, 0, SQLITE_INTEGER);
    for (int c = 1; c <= 3; ++c) expect_column(stmt, c, SQLITE_TEXT);
    rows.push_back({stmt.column_int64(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3)});
  }
  return rows;
}

// Little-endian floats of the bytes; a trailing 1 to 3 bytes are dropped.
void decode_floats(const std::vector<std::uint8_t>& bytes, std::vector<float>& out) {
  out.resize(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
}

// The model id and the vector of one stored row, found with one seek.
constexpr std::string_view kCandidateSql = "SELECT model_id, vector FROM segment_embeddings WHERE rowid = ?1";

bool holds_bytes(sqlite3_stmt* stmt, int column) {
  const int type = sqlite3_column_type(stmt, column);
  return type == SQLITE_BLOB || type == SQLITE_TEXT;
}

// The whole floats of the vector stored at `rowid` into `out` (a trailing 1
// to 3 bytes are dropped); false when the row is gone, holds another model's
// vector, its model id or vector is neither a BLOB nor a TEXT, or the read
// fails.
bool read_candidate(db::Statement& stmt, std::int64_t rowid, std::string_view model_id, std::vector<float>& out) {
  try {
    stmt.reset();
    stmt.bind(1, rowid);
    if (!stmt.step()) return false;
  } catch (const std::exception&) {
    return false;
  }
  sqlite3_stmt* row = stmt.handle();
  if (!holds_bytes(row, 0) || !holds_bytes(row, 1)) return false;
  const void* model = sqlite3_column_blob(row, 0);
  if (static_cast<std::size_t>(sqlite3_column_bytes(row, 0)) != model_id.size() ||
      (!model_id.empty() && std::memcmp(model, model_id.data(), model_id.size()) != 0))
    return false;
  const void* bytes = sqlite3_column_blob(row, 1);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, 1));
  if (bytes == nullptr && size != 0) return false;  // out of memory
  out.resize(size / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes, out.size() * 4);
  return true;
}

// The positions of `rowids` visited in row-id order, which keeps blob reads
// moving forward through the table.
template <typename RowidOf>
std::vector<std::size_t> rowid_order(std::size_t count, RowidOf rowid_of) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return rowid_of(a) < rowid_of(b); });
  return order;
}

// Writes the row at its segment's position (a new one at the end), which it answers.
std::size_t write_row(Index& index, const StoredRow& row, const Quantized& q, const CodeFit& fit) {
  const std::size_t d = index.coarse_dim;
  if (row.updated_at > index.watermark) index.watermark = row.updated_at;
  if (auto found = index.positions.find(row.segment_id); found != index.positions.end()) {
    const std::size_t p = found->second;
    index.rowids[p] = row.rowid;
    index.ids[p] = {row.segment_id, row.asset_id};
    std::copy(q.codes.begin(), q.codes.end(), index.codes.begin() + static_cast<std::ptrdiff_t>(p * d));
    index.scales[p] = q.scale;
    index.fits[p] = fit;
    return p;
  }
  const std::size_t p = index.size();
  index.positions.emplace(row.segment_id, p);
  index.rowids.push_back(row.rowid);
  index.ids.emplace_back(row.segment_id, row.asset_id);
  index.codes.insert(index.codes.end(), q.codes.begin(), q.codes.end());
  index.scales.push_back(q.scale);
  index.fits.push_back(fit);
  return p;
}

// Brings the index up to the counters; the caller holds its lock.
void refresh(Index& index, db::Connection& conn, std::string_view model_id, std::size_t coarse_dim) {
  const std::uint64_t written = VECTORS_WRITTEN.load(std::memory_order_acquire);
  const std::uint64_t deleted = VECTORS_DELETED.load(std::memory_order_acquire);
  const auto file = store_file::file_of(conn);
  if (index.damaged || deleted != index.seen_deleted || !file || file != index.built_from) {
    const auto started = std::chrono::steady_clock::now();
    index.clear();
    index.coarse_dim = coarse_dim;
    build(index, conn, model_id, std::nullopt);
    index.built_from = file;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log::info(kTarget, "vector index built vectors={} ms={} coarse_dim={}", index.size(), ms.count(),
              index.coarse_dim);
  } else if (written != index.seen_written) {
    build(index, conn, model_id, std::string(index.watermark));
  }
  index.seen_written = written;
  index.seen_deleted = deleted;
}

// The exact pass: the full stored vector of each candidate position scored
// against the full query; rows now holding another model's vector, and rows
// gone since the last refresh, drop out. Candidates are read from the
// highest bound on their exact score down (in row-id order among equal
// bounds, which keeps blob reads moving forward when there are no bounds),
// within one read transaction and a batch at a time, until the next bound is
// below the k-th best exact score found. The bounds come from the fine copy
// when it holds vectors of the query's length, else from the index's own
// codes; when every row is a candidate, or `every` is set, every bound is
// infinite and every candidate is read. `held_stale` is set when a row's
// score showed the copy out of date.
std::vector<Candidate> read_and_score(const Index& index, const Fine* fine, db::Connection& store,
                                      std::string_view model_id, std::span<const float> query,
                                      const std::vector<std::size_t>& positions, std::size_t k, bool every,
                                      bool& held_stale) {
  // Read-only: it ends, rolled back, when the pass returns.
  std::optional<db::Transaction> snapshot;
  if (!store.in_transaction()) snapshot.emplace(store, db::Transaction::Mode::deferred);
  auto stmt = store.cached(kCandidateSql);
  constexpr float kNone = std::numeric_limits<float>::infinity();
  std::vector<float> upper(positions.size(), kNone), margin(positions.size(), kNone);
  // When every row is a candidate every one is read.
  const bool bounded = !every && positions.size() < index.size();
  if (bounded && fine != nullptr && fine->dim == query.size() && fine->size() == index.size())
    fine_upper_bounds(*fine, query, positions, upper, margin);
  else if (bounded && index.fits.size() == index.size())
    code_upper_bounds(index, query, positions, upper, margin);
  std::vector<std::size_t> order(positions.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (upper[a] != upper[b]) return upper[a] > upper[b];
    return index.rowids[positions[a]] < index.rowids[positions[b]];
  });
  std::vector<float> scores(positions.size(), 0.0f);
  std::vector<char> usable(positions.size(), 0);
  // The k best exact scores above the floor so far, lowest first.
  std::vector<float> best;
  // A score outside its bounds shows a row rewritten behind the counters'
  // back: the copy is no guide, and the rest are all read.
  bool stale = false;
  const auto beaten = [&](float bound) {
    return !stale && (!(bound > kMinScore) || (k > 0 && best.size() == k && bound < best.front()));
  };
  std::array<std::vector<float>, kExactBatch> stored;
  std::array<std::span<const float>, kExactBatch> rows;
  std::array<std::size_t, kExactBatch> slot_of{};
  std::array<float, kExactBatch> batch_scores{};
  std::size_t filled = 0;
  const auto flush = [&] {
    dot_f32_each(query, std::span(rows).first(filled), std::span(batch_scores).first(filled));
    for (std::size_t j = 0; j < filled; ++j) {
      const float score = batch_scores[j];
      const std::size_t at = slot_of[j];
      if (bounded && std::isfinite(upper[at]) && (score > upper[at] || score < upper[at] - 2.0f * margin[at]))
        stale = true;
      scores[at] = score;
      usable[at] = 1;
      if (!(score > kMinScore) || k == 0) continue;
      if (best.size() < k) {
        best.push_back(score);
        std::push_heap(best.begin(), best.end(), std::greater<>());
      } else if (score > best.front()) {
        std::pop_heap(best.begin(), best.end(), std::greater<>());
        best.back() = score;
        std::push_heap(best.begin(), best.end(), std::greater<>());
      }
    }
    filled = 0;
  };
  // The k best are those of the batches scored so far: a batch under way may
  // read a few candidates more than needed, never fewer.
  for (std::size_t i : order) {
    if (beaten(upper[i])) break;
    if (!read_candidate(*stmt, index.rowids[positions[i]], model_id, stored[filled])) continue;
    rows[filled] = stored[filled];
    slot_of[filled] = i;
    if (++filled == kExactBatch) flush();
  }
  flush();
  if (stale) held_stale = true;
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (!usable[i] || !(scores[i] > kMinScore)) continue;
    const auto& [segment_id, asset_id] = index.ids[positions[i]];
    out.push_back({segment_id, asset_id, scores[i]});
  }
  return out;
}

std::vector<Candidate> score_exactly(Index& index, const Fine* fine, db::Connection& conn, std::string_view model_id,
                                     std::span<const float> query, const std::vector<std::size_t>& positions,
                                     std::size_t k, bool every, bool& held_stale) {
  try {
    return read_and_score(index, fine, conn, model_id, query, positions, k, every, held_stale);
  } catch (const Error&) {
    // The store cannot be read at all (no read transaction, no statement):
    // every candidate drops out, as one whose row cannot be read does.
    return {};
  }
}

// The model memory budget's name for an index's fine copy, and the class
// whose idle time-out gives it back.
std::string budget_key(const std::string& data_dir, std::string_view model_id, std::size_t coarse_dim) {
  return fmt::format("vector-index {} {} {}", data_dir, model_id, coarse_dim);
}
constexpr std::string_view kBudgetClass = "vector";

std::uint64_t whole_mb(std::size_t bytes) { return (static_cast<std::uint64_t>(bytes) + (1u << 20) - 1) >> 20; }

std::optional<model_budget::UseGuard> admit_copy(const std::shared_ptr<Index>& index, const std::string& key,
                                                 std::uint64_t mb) {
  std::weak_ptr<Index> weak = index;
  return model_budget::acquire(false, key, mb, model_budget::idle_timeout_secs(kBudgetClass),
                               [weak] {
                                 if (auto held = weak.lock()) held->set_fine(nullptr);
                               },
                               false);
}

void decline_copy(Index& index, const std::string& key, std::uint64_t mb) {
  index.fine_declined = true;
  model_budget::unregister(key);
  log::info(kTarget, "vector index: no room in the memory budget for whole vectors mb={}", mb);
}

// The fine copy admitted to the model memory budget and in use until the
// guard is dropped; the budget's janitor gives it back once idle past the
// time-out of its class. A copy the budget has no room for is given up, and
// searches bound their candidates by the index's codes until the next full rebuild.
std::optional<model_budget::UseGuard> admit_fine(const std::shared_ptr<Index>& index, const std::string& key) {
  const auto fine = index->fine();
  if (!fine) return std::nullopt;
  const std::uint64_t mb = whole_mb(fine->bytes());
  if (!model_budget::fits(false, key, mb)) {
    index->set_fine(nullptr);
    decline_copy(*index, key, mb);
    return std::nullopt;
  }
  return admit_copy(index, key, mb);
}

// Copies being made or waiting to be made, for `wait_for_copies`.
struct CopyCount {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t pending = 0;
};

CopyCount& copy_count() {
  static util::Lasting<CopyCount> instance;
  return instance.value;
}

void copy_done() {
  auto& count = copy_count();
  {
    std::lock_guard lock(count.mutex);
    --count.pending;
  }
  count.idle.notify_all();
}

// Reads the whole vector at `rowid` into row `p` of the copy; false when it
// cannot be read (the row is then not held, and the exact pass reads it).
bool read_whole(db::BlobReader& blob, std::int64_t rowid, std::vector<std::uint8_t>& bytes,
                std::vector<float>& values) {
  if (!blob.seek(rowid) || !blob.read_prefix(blob.size(), bytes)) return false;
  decode_floats(bytes, values);
  return true;
}

struct CopyJob {
  std::weak_ptr<Index> index;
  std::string data_dir;
  std::string key;
};

// Makes the fine copy of an index on its own connection, without holding
// the index: the budget is asked for the copy's size (from the row count and
// the length of the first stored vector) before any of it is made, and the
// rows are read whole in row-id order. Rows written meanwhile are read again
// when the copy is put in place; a full rebuild meanwhile, or another store
// file, throws the copy away.
void make_copy(const CopyJob& job, const std::stop_token& stop) {
  auto index = job.index.lock();
  if (!index) return;
  std::uint64_t rebuilds = 0;
  std::vector<std::int64_t> rowids;
  std::optional<store_file::FileId> from;
  {
    std::lock_guard lock(index->mutex);
    rebuilds = index->rebuilds.load();
    rowids = index->rowids;
    from = index->built_from;
    index->written_while_making.clear();
  }
  std::shared_ptr<Fine> copy;
  bool declined = false;
  std::uint64_t mb = 0;
  std::optional<model_budget::UseGuard> guard;
  try {
    // The store as it is, never made: a data directory gone since is left so.
    auto opened = store_file::open(store_path(job.data_dir), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    db::Connection conn = std::move(opened.conn);
    conn.hold_until_closed(std::move(opened.claim));
    conn.set_busy_timeout_ms(db::kBusyTimeoutMs);
    db::BlobReader blob(conn.handle(), "segment_embeddings", "vector");
    const auto order = rowid_order(rowids.size(), [&](std::size_t p) { return rowids[p]; });
    std::size_t dim = 0;
    for (std::size_t p : order) {
      if (!blob.seek(rowids[p])) continue;
      dim = blob.size() / 4;
      break;
    }
    if (from && opened.id == *from && dim > 0) {
      mb = whole_mb(Fine::bytes_for(rowids.size(), dim));
      declined = !model_budget::fits(false, job.key, mb);
      if (!declined) {
        // In use while it is made, so that the budget counts it and keeps it.
        guard = admit_copy(index, job.key, mb);
        copy = std::make_shared<Fine>();
        copy->dim = dim;
        copy->reserve_rows(rowids.size());
        std::vector<std::uint8_t> bytes;
        std::vector<float> values;
        // A store replaced meanwhile is let go soon: while this connection
        // holds the earlier file, the new one cannot be opened.
        constexpr std::size_t kCheckEvery = 1024;
        std::size_t done = 0;
        for (std::size_t p : order) {
          if (stop.stop_requested() || index->rebuilds.load() != rebuilds ||
              (++done % kCheckEvery == 0 && store_file::file_of(conn) != from)) {
            copy.reset();
            break;
          }
          if (read_whole(blob, rowids[p], bytes, values)) copy->put(p, values);
        }
      }
    }
    std::lock_guard lock(index->mutex);
    index->making = false;
    if (index->rebuilds.load() != rebuilds || !copy) {
      if (guard) model_budget::unregister(job.key);
      if (declined && index->rebuilds.load() == rebuilds) decline_copy(*index, job.key, mb);
      return;
    }
    // Rows the refreshes wrote meanwhile, and rows added since, as stored now.
    std::vector<std::uint8_t> bytes;
    std::vector<float> values;
    copy->reserve_rows(index->size());
    auto again = std::move(index->written_while_making);
    index->written_while_making.clear();
    for (std::size_t p = rowids.size(); p < index->size(); ++p) again.push_back(p);
    for (std::size_t p : again) {
      if (p >= index->size()) continue;
      if (read_whole(blob, index->rowids[p], bytes, values)) copy->put(p, values);
      else copy->put(p, {});
    }
    index->set_fine(copy);
    log::info(kTarget, "vector index: whole vectors held vectors={} mb={}", copy->size(), whole_mb(copy->bytes()));
  } catch (const std::exception&) {
    log::warn(kTarget, "vector index: whole vectors not held: {}", current_error().chained());
    std::lock_guard lock(index->mutex);
    index->making = false;
    model_budget::unregister(job.key);
  }
}

// Asks for the index's fine copy in the background; the caller holds the
// index's lock. Without a thread the next search asks again.
void want_copy(const std::shared_ptr<Index>& index, const std::string& data_dir, const std::string& key) {
  if (index->making || index->fine_declined || index->size() == 0 || index->fine() || exact_search_enabled()) return;
  auto& count = copy_count();
  {
    std::lock_guard lock(count.mutex);
    ++count.pending;
  }
  index->making = true;
  bool started = false;
  try {
    started = util::background::start("vector-copy", [job = CopyJob{index, data_dir, key}](const std::stop_token& stop) {
      make_copy(job, stop);
      copy_done();
    });
  } catch (const std::exception&) {
    started = false;
  }
  if (!started) {
    index->making = false;
    copy_done();
  }
}

// The score with w - 1 or fewer scores above it and w or more at or above it
// (0 < w <= scores.size()): two counting passes, on the high and then the low
// 16 bits of the order-keeping unsigned form of each score.
std::int32_t wth_highest(std::span<const std::int32_t> scores, std::size_t w, std::vector<std::uint32_t>& counts) {
  const auto key = [](std::int32_t s) { return static_cast<std::uint32_t>(s) ^ 0x8000'0000u; };
  constexpr std::size_t kBuckets = 1u << 16;
  counts.assign(kBuckets, 0);
  for (std::int32_t s : scores) ++counts[key(s) >> 16];
  std::size_t above = 0;
  std::size_t high = kBuckets - 1;
  while (above + counts[high] < w) above += counts[high--];
  counts.assign(kBuckets, 0);
  for (std::int32_t s : scores) {
    if ((key(s) >> 16) == high) ++counts[key(s) & 0xFFFFu];
  }
  std::size_t low = kBuckets - 1;
  while (above + counts[low] < w) above += counts[low--];
  return static_cast<std::int32_t>(((static_cast<std::uint32_t>(high) << 16) | static_cast<std::uint32_t>(low)) ^
                                   0x8000'0000u);
}

// The W positions of highest coarse score (all positions, in order, when W
// covers the index). The buffers are the index's, kept between searches.
std::vector<std::size_t> coarse_candidates(Index& index, std::span<const float> query, std::size_t k,
                                           std::size_t rerank) {
  const std::size_t n = index.size();
  const std::size_t wanted = std::max(kCandidatesPerHit * k, rerank);
  const std::size_t w = std::min(wanted, n);
  std::vector<std::size_t> positions;
  if (w == n) {
    positions.resize(n);
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    return positions;
  }
  const Quantized q = quantize(query, index.coarse_dim);
  auto& coarse = index.coarse_scratch;
  coarse.resize(n);
  coarse_scores(index.codes, index.scales, index.coarse_dim, q.codes, q.scale, coarse);
  return select_highest(coarse, w, index.count_scratch);
}

}  // namespace

std::size_t coarse_dim_setting() {
  auto value = unsigned_setting("ORVIX_VEC_COARSE_DIM");
  return value && *value >= kMinCoarseDim ? *value : kDefaultCoarseDim;
}

std::size_t rerank_setting() { return unsigned_setting("ORVIX_VEC_RERANK").value_or(kDefaultRerank); }

bool exact_search_enabled() {
  auto value = config::setting_or_env("ORVIX_VEC_EXACT");
  return value && (*value == "1" || *value == "on" || *value == "true");
}

void wait_for_copies() {
  auto& count = copy_count();
  std::unique_lock lock(count.mutex);
  count.idle.wait(lock, [&] { return count.pending == 0; });
}

std::vector<std::size_t> select_highest(std::span<const std::int32_t> scores, std::size_t w,
                                        std::vector<std::uint32_t>& counts) {
  std::vector<std::size_t> positions;
  w = std::min(w, scores.size());
  if (w == 0) return positions;
  positions.reserve(w);
  const std::int32_t cut = wth_highest(scores, w, counts);
  for (std::size_t p = 0; p < scores.size(); ++p) {
    if (scores[p] > cut) positions.push_back(p);
  }
  for (std::size_t p = 0; p < scores.size() && positions.size() < w; ++p) {
    if (scores[p] == cut) positions.push_back(p);
  }
  return positions;
}

Quantized quantize(std::span<const float> values, std::size_t dim) {
  const auto prefix = values.first(std::min(dim, values.size()));
  float sum = 0.0f;
  for (float x : prefix) sum += x * x;
  float norm = std::sqrt(sum);
  if (!(norm >= kTiny)) norm = kTiny;
  float m = 0.0f;
  for (float x : prefix) {
    const float a = std::fabs(x / norm);
    if (a > m) m = a;
  }
  if (m < kTiny) m = kTiny;
  Quantized q;
  q.scale = m / 127.0f;
  q.codes = quantize_i8(prefix, norm, q.scale);
  return q;
}

std::int32_t dot_i8_scalar(const std::int8_t* a, const std::int8_t* b, std::size_t n) {
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
  return sum;
}

float dot_f32(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

void dot_f32_each(std::span<const float> query, std::span<const std::span<const float>> rows, std::span<float> out) {
  constexpr std::size_t kGroup = 8;
  std::size_t r = 0;
  // Eight sums side by side, each adding its products in dot_f32's order: the
  // additions of one sum wait on each other, those of different sums do not.
  for (; r + kGroup <= rows.size(); r += kGroup) {
    const std::size_t n = std::min(query.size(), rows[r].size());
    bool same = true;
    for (std::size_t j = 1; j < kGroup; ++j) same = same && std::min(query.size(), rows[r + j].size()) == n;
    if (!same) break;
    std::array<const float*, kGroup> row{};
    for (std::size_t j = 0; j < kGroup; ++j) row[j] = rows[r + j].data();
    std::array<float, kGroup> sum{};
    for (std::size_t i = 0; i < n; ++i) {
      const float x = query[i];
#pragma GCC unroll 8
      for (std::size_t j = 0; j < kGroup; ++j) sum[j] += x * row[j][i];
    }
    for (std::size_t j = 0; j < kGroup; ++j) out[r + j] = sum[j];
  }
  for (; r < rows.size(); ++r) out[r] = dot_f32(query, rows[r]);
}

void Fine::Release::operator()(std::int8_t* block) const { std::free(block); }

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A block's size: whole huge pages once it reaches one.
std::size_t block_bytes(std::size_t rows, std::size_t dim) {
  const std::size_t bytes = std::max<std::size_t>(rows * dim, 64);
  const std::size_t unit = bytes >= kHugePage ? kHugePage : 64;
  return (bytes + unit - 1) / unit * unit;
}

// A zeroed block of `rows` rows, on huge pages where it fills one and the
// system gives them.
Fine::Block new_block(std::size_t rows, std::size_t dim) {
  const std::size_t bytes = block_bytes(rows, dim);
  const bool huge = bytes >= kHugePage;
  void* memory = std::aligned_alloc(huge ? kHugePage : 64, bytes);
  if (memory == nullptr) throw std::bad_alloc();
  if (huge) ::madvise(memory, bytes, MADV_HUGEPAGE);  // a hint: refused, the block is used as it is
  std::memset(memory, 0, bytes);
  return Fine::Block(static_cast<std::int8_t*>(memory));
}

constexpr std::size_t kPerRowFields = sizeof(float) + sizeof(std::uint32_t) + sizeof(float);

}  // namespace

std::size_t Fine::bytes() const {
  const std::size_t whole = blocks.empty() ? 0 : (blocks.size() - 1) * block_bytes(block_rows(), dim);
  const std::size_t last = blocks.empty() ? 0 : block_bytes(last_block_rows, dim);
  return whole + last + scales.capacity() * sizeof(float) + code_norms.capacity() * sizeof(std::uint32_t) +
         errors.capacity() * sizeof(float) + blocks.capacity() * sizeof(void*);
}

std::size_t Fine::bytes_for(std::size_t rows, std::size_t dim) {
  Fine shape;
  shape.dim = dim;
  const std::size_t per = shape.block_rows();
  const std::size_t full = rows / per, rest = rows % per;
  return full * block_bytes(per, dim) + (rest > 0 ? block_bytes(rest, dim) : 0) + rows * kPerRowFields +
         (full + 1) * sizeof(void*);
}

void Fine::reserve_rows(std::size_t rows) {
  if (scales.size() >= rows) return;
  const std::size_t per = block_rows();
  const auto room = [&] { return blocks.empty() ? 0 : (blocks.size() - 1) * per + last_block_rows; };
  while (room() < rows) {
    if (!blocks.empty() && last_block_rows < per) {
      // The last block grows to what is asked, at least doubling, up to a whole block.
      const std::size_t first = (blocks.size() - 1) * per;
      const std::size_t grown = std::min(per, std::max(rows - first, 2 * last_block_rows));
      auto block = new_block(grown, dim);
      std::copy_n(blocks.back().get(), last_block_rows * dim, block.get());
      blocks.back() = std::move(block);
      last_block_rows = grown;
    } else {
      const std::size_t wanted = std::min(per, rows - room());
      blocks.push_back(new_block(wanted, dim));
      last_block_rows = wanted;
    }
  }
  scales.resize(rows, std::numeric_limits<float>::quiet_NaN());
  code_norms.resize(rows, 0);
  errors.resize(rows, 0.0f);
}

void Fine::put(std::size_t p, std::span<const float> values) {
  if (p >= size()) reserve_rows(p + 1);
  std::int8_t* codes = row(p);
  std::fill(codes, codes + dim, std::int8_t{0});
  scales[p] = std::numeric_limits<float>::quiet_NaN();
  code_norms[p] = 0;
  errors[p] = 0.0f;
  if (values.size() != dim) return;
  float largest = 0.0f;
  for (float x : values) {
    if (!std::isfinite(x)) return;
    largest = std::max(largest, std::fabs(x));
  }
  if (largest == 0.0f) {
    scales[p] = 0.0f;
    return;
  }
  constexpr float kSteps = 127.0f;
  const float step = largest / kSteps;
  if (!std::isnormal(step)) return;  // too small to code
  std::uint64_t norm = 0;
  for (std::size_t i = 0; i < dim; ++i) {
    const float c = std::clamp(std::round(values[i] / step), -kSteps, kSteps);
    codes[i] = static_cast<std::int8_t>(c);
    norm += static_cast<std::uint64_t>(static_cast<std::int64_t>(c) * static_cast<std::int64_t>(c));
  }
  if (norm == 0 || norm > std::numeric_limits<std::uint32_t>::max()) return;
  const CodeFit fit = fit_codes(values, std::span<const std::int8_t>(codes, dim));
  if (!std::isnormal(fit.scale)) return;
  scales[p] = fit.scale;
  code_norms[p] = static_cast<std::uint32_t>(norm);
  errors[p] = fit.error;
}

CodeFit fit_codes(std::span<const float> values, std::span<const std::int8_t> codes) {
  constexpr float kNone = std::numeric_limits<float>::quiet_NaN();
  const std::size_t n = std::min(codes.size(), values.size());
  // The scale that leaves the error orthogonal to the codes; lengths in
  // double precision (each product of a float and a code is exact there),
  // rounded up.
  double along = 0.0;
  std::uint64_t norm = 0;
  for (std::size_t i = 0; i < n; ++i) {
    along += static_cast<double>(values[i]) * codes[i];
    norm += static_cast<std::uint64_t>(static_cast<std::int64_t>(codes[i]) * codes[i]);
  }
  const auto scale = norm == 0 ? 0.0f : static_cast<float>(along / static_cast<double>(norm));
  double error = 0.0, tail = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = static_cast<double>(values[i]) - static_cast<double>(scale) * codes[i];
    error += e * e;
  }
  for (std::size_t i = n; i < values.size(); ++i) tail += static_cast<double>(values[i]) * values[i];
  const auto up = [](double squares) {
    const auto length = static_cast<float>(std::sqrt(squares) * (1.0 + 1e-6));
    return std::nextafter(length, std::numeric_limits<float>::infinity());
  };
  CodeFit fit{scale, up(error), up(tail)};
  if (!std::isfinite(fit.scale) || !std::isfinite(fit.error) || !std::isfinite(fit.tail)) fit.scale = kNone;
  return fit;
}

void Fine::copy_row(std::size_t p, const Fine& from, std::size_t q) {
  if (p >= size()) reserve_rows(p + 1);
  std::copy_n(from.row(q), dim, row(p));
  scales[p] = from.scales[q];
  code_norms[p] = from.code_norms[q];
  errors[p] = from.errors[q];
}

std::shared_ptr<Fine> Index::fine() const {
  std::lock_guard lock(fine_mutex_);
  return fine_;
}

void Index::set_fine(std::shared_ptr<Fine> copy) {
  std::shared_ptr<Fine> old;
  {
    std::lock_guard lock(fine_mutex_);
    old = std::exchange(fine_, std::move(copy));
  }
  // `old` is freed here, outside the lock.
}

void Index::clear() {
  set_fine(nullptr);
  fine_declined = false;
  rebuilds.fetch_add(1);
  written_while_making.clear();
  watermark.clear();
  rowids.clear();
  ids.clear();
  codes.clear();
  scales.clear();
  fits.clear();
  positions.clear();
  coarse_scratch = {};
  count_scratch = {};
  short_rows = 0;
  damaged = false;
}

std::size_t Index::bytes_per_row() const {
  const std::size_t n = size();
  if (n == 0) return coarse_dim + sizeof(float) + sizeof(CodeFit) + sizeof(std::int64_t);
  std::size_t text = 0;
  for (const auto& [segment, asset] : ids) {
    text += std::max(segment.capacity() + 1, sizeof(std::string)) + std::max(asset.capacity() + 1, sizeof(std::string));
  }
  // A map node holds its own copy of the key, the position and a link; the
  // bucket array one pointer per bucket.
  std::size_t map = 0;
  for (const auto& [segment, position] : positions) {
    map += sizeof(void*) + sizeof(std::size_t) + std::max(segment.capacity() + 1, sizeof(std::string)) +
           sizeof(std::size_t);
  }
  map += positions.bucket_count() * sizeof(void*);
  const std::size_t scratch =
      coarse_scratch.capacity() * sizeof(std::int32_t) + count_scratch.capacity() * sizeof(std::uint32_t);
  const auto copy = fine();
  const std::size_t held = copy ? copy->bytes() : 0;
  return coarse_dim + sizeof(float) + sizeof(CodeFit) + sizeof(std::int64_t) + (text + map + scratch + held) / n;
}

void build(Index& index, db::Connection& conn, std::string_view model_id, const std::optional<std::string>& since) {
  const auto rows = read_rows(conn, model_id, since);
  const std::size_t d = index.coarse_dim;
  // A full rebuild codes prefixes only: its fine copy is made afterwards in
  // the background. A refresh adds to the copy kept.
  auto fine = since ? index.fine() : nullptr;
  // Whole vectors (codes of their prefixes, their fits, and rows for the fine
  // copy, staged by statement row) are read in row-id order, then applied in
  // the statement's order.
  std::vector<Quantized> coded(rows.size());
  std::vector<CodeFit> fits(rows.size());
  std::vector<char> usable(rows.size(), 0);
  Fine staged;
  if (fine) staged.dim = fine->dim;
  {
    db::BlobReader blob(conn.handle(), "segment_embeddings", "vector");
    std::vector<std::uint8_t> bytes;
    std::vector<float> values;
    for (std::size_t i : rowid_order(rows.size(), [&](std::size_t i) { return rows[i].rowid; })) {
      if (!blob.seek(rows[i].rowid)) continue;
      // A vector whose whole cannot be read is indexed by its prefix, if
      // that reads, with no bound and left out of the fine copy.
      const bool whole = blob.read_prefix(blob.size(), bytes);
      if (!whole && !blob.read_prefix(d * 4, bytes)) continue;
      const bool held = fine && whole;
      decode_floats(bytes, values);
      if (values.size() < d) {
        ++index.short_rows;
        continue;
      }
      coded[i] = quantize(std::span<const float>(values).first(d), d);
      fits[i].scale = std::numeric_limits<float>::quiet_NaN();
      if (whole) fits[i] = fit_codes(values, coded[i].codes);
      usable[i] = 1;
      if (held) {
        staged.reserve_rows(rows.size());
        staged.put(i, values);
      }
    }
  }
  if (fine) staged.reserve_rows(rows.size());  // rows not held stay so
  try {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!usable[i]) continue;
      const std::size_t p = write_row(index, rows[i], coded[i], fits[i]);
      if (fine) fine->copy_row(p, staged, i);
      if (index.making) index.written_while_making.push_back(p);
    }
  } catch (...) {
    index.damaged = true;
    throw;
  }
}

std::shared_ptr<Index> index_for(const std::string& data_dir, std::string_view model_id, std::size_t coarse_dim) {
  std::string key = data_dir;
  key += '\x1f';
  key += model_id;
  key += '\x1f';
  key += std::to_string(coarse_dim);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto& slot = reg.indexes[key];
  if (!slot) {
    slot = std::make_shared<Index>();
    slot->coarse_dim = coarse_dim;
  }
  return slot;
}

namespace {

SearchOutcome search_with(db::Connection& conn, const std::string& data_dir, std::string_view model_id,
                          std::span<const float> query, std::size_t k, bool every) {
  const std::size_t coarse_dim = coarse_dim_setting();
  const std::size_t rerank = rerank_setting();
  auto index = index_for(data_dir, model_id, coarse_dim);
  std::lock_guard lock(index->mutex);
  refresh(*index, conn, model_id, coarse_dim);
  const auto key = budget_key(data_dir, model_id, coarse_dim);
  want_copy(index, data_dir, key);
  const auto in_use = admit_fine(index, key);
  SearchOutcome outcome;
  if (index->size() == 0) {
    outcome.rows_too_short = index->short_rows > 0;
    outcome.first_short_notice = outcome.rows_too_short && !index->short_noticed;
    if (outcome.rows_too_short) index->short_noticed = true;
    return outcome;
  }
  if (query.size() < index->coarse_dim) return outcome;
  const auto positions = coarse_candidates(*index, query, k, rerank);
  const auto fine = in_use ? index->fine() : nullptr;
  bool stale = false;
  outcome.candidates = score_exactly(*index, fine.get(), conn, model_id, query, positions, k, every, stale);
  // Read afresh by the next search.
  if (stale) index->set_fine(nullptr);
  return outcome;
}

}  // namespace

SearchOutcome search_outcome(db::Connection& conn, const std::string& data_dir, std::string_view model_id,
                             std::span<const float> query, std::size_t k) {
  return search_with(conn, data_dir, model_id, query, k, false);
}

std::vector<Candidate> search_reading_every_candidate(db::Connection& conn, const std::string& data_dir,
                                                      std::string_view model_id, std::span<const float> query,
                                                      std::size_t k) {
  return search_with(conn, data_dir, model_id, query, k, true).candidates;
}

std::vector<Candidate> search(db::Connection& conn, const std::string& data_dir, std::string_view model_id,
                              std::span<const float> query, std::size_t k) {
  return search_outcome(conn, data_dir, model_id, query, k).candidates;
}

}  // namespace orvix::vector::ann
