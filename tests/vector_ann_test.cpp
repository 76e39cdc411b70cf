// The nearest-neighbour index over a real "vectors.db": the prefix codes and
// the coarse kernel, the settings, agreement with the exact scan on both
// sides of the candidate count, the counter-driven refresh (also under
// concurrent searches and a writer), rows that moved to another model, and
// the whole vectors held in memory that spare the exact pass most reads.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "engine_client.hpp"
#include "model_budget.hpp"
#include "support.hpp"
#include "vector.hpp"
#include "vector/ann.hpp"
#include "vector/query.hpp"

namespace orvix {
namespace vector_ann_test {

namespace ann = vector::ann;
using testing::EnvGuard;
using testing::TempDir;

std::vector<float> unit(std::vector<float> v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
  return v;
}

// Random unit vectors whose leading components carry most of the energy, as
// the text embedders' do.
std::vector<float> random_vector(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  for (std::size_t i = 0; i < dim; ++i) v[i] = normal(rng) / std::sqrt(1.0f + static_cast<float>(i));
  return unit(v);
}

class Store {
 public:
  TempDir dir;
  db::Connection conn = vector::open_store(dir.path());

  void put(const std::string& segment, const std::string& model, const std::vector<float>& v,
           const std::string& updated_at = "") {
    const auto blob = vector::vector_blob(v);
    auto stmt = conn.prepare(
        "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
        "VALUES (?1, 'a1', ?2, ?3, ?4, COALESCE(NULLIF(?5, ''), datetime('now'))) ON CONFLICT(segment_id) DO UPDATE "
        "SET model_id = excluded.model_id, dim = excluded.dim, vector = excluded.vector, "
        "updated_at = excluded.updated_at");
    stmt.bind_all(segment, model, static_cast<std::int64_t>(v.size()));
    stmt.bind_blob(4, blob);
    stmt.bind(5, updated_at);
    stmt.run();
  }
  void remove(const std::string& segment) { conn.execute("DELETE FROM segment_embeddings WHERE segment_id = ?1", segment); }

  std::vector<ann::Candidate> search(const std::vector<float>& q, std::size_t k, const std::string& model = "m") {
    auto hits = ann::search(conn, dir.path(), model, q, k);
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    return hits;
  }
  std::set<std::string> ids(const std::vector<float>& q, std::size_t k, const std::string& model = "m") {
    std::set<std::string> out;
    for (const auto& c : search(q, k, model)) out.insert(c.segment_id);
    return out;
  }
  std::size_t indexed(const std::string& model = "m") {
    auto index = ann::index_for(dir.path(), model, ann::coarse_dim_setting());
    std::lock_guard lock(index->mutex);
    return index->size();
  }
};

TEST(AnnCodes, QuantizeNormalisesThePrefixAndRoundsHalvesAway) {
  struct Case {
    std::vector<float> values;
    std::size_t dim;
    std::vector<std::int8_t> codes;
  };
  const std::vector<Case> cases = {
      {{3.0f, 4.0f, 100.0f}, 2, {95, 127}},          // only the first two count: 0.6 / (0.8 / 127) = 95.25
      {{0.0f, -5.0f}, 2, {0, -127}},
      {{0.0f, 0.0f, 0.0f}, 3, {0, 0, 0}},            // an all-zero prefix
      {{-2.0f}, 1, {-127}},                           // never -128
  };
  for (const auto& c : cases) {
    const auto q = ann::quantize(c.values, c.dim);
    EXPECT_EQ(q.codes, c.codes);
  }
  EXPECT_FLOAT_EQ(ann::quantize(std::vector<float>{0.0f, 0.0f}, 2).scale, 1e-12f / 127.0f);
  EXPECT_FLOAT_EQ(ann::quantize(std::vector<float>{3.0f, 4.0f}, 2).scale, 0.8f / 127.0f);
}

TEST(AnnCodes, VectorisedKernelAgreesWithThePlainLoop) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> code(-127, 127);
  for (std::size_t n : {1u, 15u, 16u, 31u, 64u, 255u, 256u, 1000u, 1024u}) {
    std::vector<std::int8_t> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = static_cast<std::int8_t>(code(rng));
      b[i] = static_cast<std::int8_t>(code(rng));
    }
    EXPECT_EQ(ann::dot_i8(a.data(), b.data(), n), ann::dot_i8_scalar(a.data(), b.data(), n)) << n;
    std::vector<std::int8_t> top(n, 127), bottom(n, -127);
    EXPECT_EQ(ann::dot_i8(top.data(), bottom.data(), n), -16129 * static_cast<std::int32_t>(n));
  }
  // The whole pass: per row the plain dot product, scaled and truncated;
  // widths with and without a part-chunk tail, row counts around the batch
  // of eight, and scales that saturate either end or give not-a-number.
  for (const auto& [dim, rows] : std::vector<std::pair<std::size_t, std::size_t>>{
           {40, 57}, {16, 8}, {64, 7}, {96, 33}, {256, 200}, {300, 17}}) {
    std::vector<std::int8_t> codes(dim * rows), query(dim);
    std::vector<float> scales(rows);
    for (auto& c : codes) c = static_cast<std::int8_t>(code(rng));
    for (auto& c : query) c = static_cast<std::int8_t>(code(rng));
    for (std::size_t p = 0; p < rows; ++p) scales[p] = 0.001f * static_cast<float>(p + 1) / 127.0f;
    scales[0] = 1e6f;
    scales[rows / 2] = std::numeric_limits<float>::infinity();
    std::fill_n(codes.begin() + static_cast<std::ptrdiff_t>((rows / 2) * dim), dim, std::int8_t{0});  // 0 x inf
    scales[rows - 1] = -1e6f;
    std::vector<std::int32_t> out(rows);
    ann::coarse_scores(codes, scales, dim, query, 0.9f / 127.0f, out);
    for (std::size_t p = 0; p < rows; ++p) {
      const auto dot = ann::dot_i8_scalar(query.data(), codes.data() + p * dim, dim);
      EXPECT_EQ(out[p], ann::coarse_score(dot, scales[p], 0.9f / 127.0f)) << dim << " x " << rows << " row " << p;
    }
  }
}

TEST(AnnCodes, BatchedExactScoresEqualOneAtATime) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  const auto values = [&](std::size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = normal(rng);
    return v;
  };
  const auto query = values(70);
  // Full groups of one length, a group broken by a shorter and a longer row,
  // and a remainder.
  std::vector<std::vector<float>> stored;
  for (std::size_t n : {70u, 70u, 70u, 70u, 70u, 70u, 70u, 70u, 70u, 70u, 33u, 70u, 90u, 70u, 70u, 70u, 70u, 70u, 0u,
                        70u, 70u}) {
    stored.push_back(values(n));
  }
  std::vector<std::span<const float>> rows(stored.begin(), stored.end());
  std::vector<float> out(rows.size());
  ann::dot_f32_each(query, rows, out);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const float one = ann::dot_f32(query, rows[j]);
    EXPECT_EQ(std::memcmp(&out[j], &one, sizeof one), 0) << j << ": " << out[j] << " vs " << one;
  }
}

// The candidate selection against a full sort: the same scores, every
// position once, those above the cut first and the ties after, each in
// position order; scores around the ends of the range, crowded ties at the
// cut and cuts that differ only in their low bits.
TEST(AnnCodes, SelectionKeepsTheHighestScores) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  std::mt19937 rng(5);
  const auto drawn = [&](std::size_t n, std::vector<std::int32_t> pool) {
    std::vector<std::int32_t> v(n);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    for (auto& x : v) x = pool[pick(rng)];
    return v;
  };
  std::vector<std::int32_t> spread(5000);
  std::uniform_int_distribution<std::int32_t> any(kMin, kMax);
  for (auto& x : spread) x = any(rng);
  struct Case {
    const char* name;
    std::vector<std::int32_t> scores;
    std::size_t w;
  };
  const std::vector<Case> cases = {
      {"spread", spread, 1000},
      {"spread, one", spread, 1},
      {"spread, all but one", spread, 4999},
      {"crowded ties", drawn(3000, {-5, 0, 0, 7, 7, 7, 1'000'000}), 1200},
      {"one value", std::vector<std::int32_t>(700, 42), 300},
      {"the ends of the range", drawn(2000, {kMin, kMin + 1, -1, 0, kMax - 1, kMax}), 900},
      {"low bits apart", drawn(2000, {0x10000, 0x10001, 0x1FFFF, 0x20000, -0x10000, -0x0FFFF}), 777},
      {"all negative", drawn(1000, {-3, -2'000'000'000, -70'000}), 500},
      {"w beyond the count", drawn(50, {1, 2, 3}), 80},
      {"none wanted", drawn(50, {1, 2, 3}), 0},
  };
  std::vector<std::uint32_t> counts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picked = ann::select_highest(c.scores, c.w, counts);
    const std::size_t want = std::min(c.w, c.scores.size());
    ASSERT_EQ(picked.size(), want);
    auto sorted = c.scores;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    std::vector<std::int32_t> got;
    for (auto p : picked) got.push_back(c.scores.at(p));
    std::sort(got.begin(), got.end(), std::greater<>());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sorted.begin()));
    EXPECT_EQ(std::set<std::size_t>(picked.begin(), picked.end()).size(), picked.size());
    if (want == 0) continue;
    const std::int32_t cut = sorted[want - 1];
    const auto ties = std::find_if(picked.begin(), picked.end(), [&](std::size_t p) { return c.scores[p] == cut; });
    EXPECT_TRUE(std::is_sorted(picked.begin(), ties));
    EXPECT_TRUE(std::is_sorted(ties, picked.end()));
    EXPECT_TRUE(std::all_of(ties, picked.end(), [&](std::size_t p) { return c.scores[p] == cut; }));
  }
}

TEST(AnnCodes, CoarseScoreTruncatesTowardZeroAndSaturates) {
  EXPECT_EQ(ann::coarse_score(3, 0.5f, 1.0f), 1'500'000);
  EXPECT_EQ(ann::coarse_score(-1, 1e-7f, 1.5f), 0);  // -0.15 truncates to 0
  EXPECT_EQ(ann::coarse_score(-7, 1e-6f, 0.5f), -3);
  EXPECT_EQ(ann::coarse_score(16129, 1.0f, 1.0f), 2147483647);
  EXPECT_EQ(ann::coarse_score(-16129, 1.0f, 1.0f), -2147483647 - 1);
}

TEST(AnnSettings, CoarseDimAndCandidateMinimumParseAsWritten) {
  struct Case {
    std::optional<std::string> value;
    std::size_t coarse_dim;
    std::size_t rerank;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 256, 1000}, {"8", 256, 8},     {"+64", 64, 64},    {"-64", 256, 1000},
      {"", 256, 1000},           {"16", 16, 16},    {"0", 256, 0},      {"12a", 256, 1000},
      {" 32", 256, 1000},        {"99999999999999999999999", 256, 1000},
  };
  for (const auto& c : cases) {
    EnvGuard dim("ORVIX_VEC_COARSE_DIM", c.value);
    EnvGuard rerank("ORVIX_VEC_RERANK", c.value);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(ann::coarse_dim_setting(), c.coarse_dim);
    EXPECT_EQ(ann::rerank_setting(), c.rerank);
  }
}

// A few thousand small vectors: with every row a candidate the index answers
// what the exact scan answers; with fewer candidates than rows every score it
// answers is still the exact one.
TEST(AnnStore, AgreesWithTheExactScanOnBothSidesOfTheCandidateCount) {
  EnvGuard dim("ORVIX_VEC_COARSE_DIM", "16");
  Store store;
  std::mt19937 rng(41);
  const std::size_t n = 3000, width = 48;
  {
    db::Transaction tx(store.conn);
    for (std::size_t i = 0; i < n; ++i) store.put("s" + std::to_string(i), "m", random_vector(rng, width));
    for (std::size_t i = 0; i < 50; ++i) store.put("o" + std::to_string(i), "other", random_vector(rng, width));
    tx.commit();
  }
  struct Case {
    const char* rerank;
    std::size_t k;
    bool all_candidates;
  };
  for (const auto& c : {Case{"5000", 10, true}, Case{"3000", 10, true}, Case{"0", 10, false}, Case{"0", 30, false}}) {
    EnvGuard rerank("ORVIX_VEC_RERANK", c.rerank);
    SCOPED_TRACE(std::string(c.rerank) + " k=" + std::to_string(c.k));
    for (int query = 0; query < 5; ++query) {
      const auto q = random_vector(rng, width);
      auto exact = vector::exact_scan(store.conn, "m", q);
      std::stable_sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
      const auto found = store.search(q, c.k);
      std::map<std::string, float> exact_score;
      for (const auto& row : exact) exact_score[row.segment_id] = row.score;
      if (c.all_candidates) {
        ASSERT_EQ(found.size(), exact.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
          EXPECT_EQ(found[i].segment_id, exact[i].segment_id);
          EXPECT_EQ(found[i].score, exact[i].score);
        }
      } else {
        EXPECT_LE(found.size(), 20 * c.k);
        EXPECT_GE(found.size(), c.k);
        for (const auto& hit : found) {
          ASSERT_TRUE(exact_score.count(hit.segment_id)) << hit.segment_id;
          EXPECT_EQ(hit.score, exact_score[hit.segment_id]);
        }
        // The true best hit lies among the candidates on this well-spread set.
        EXPECT_EQ(found.front().segment_id, exact.front().segment_id);
      }
    }
  }
}

TEST(AnnStore, RefreshFollowsTheCountersAndRebuildsOnlyAfterDeletions) {
  EnvGuard dim("ORVIX_VEC_COARSE_DIM", "16");
  Store store;
  std::mt19937 rng(5);
  const auto q = random_vector(rng, 32);
  std::vector<float> near = q;  // scores 1 against the query
  testing::CaptureStderr log;

  EXPECT_TRUE(store.search(q, 10).empty());  // an empty store builds an empty index
  store.put("a", "m", near, "2026-01-01 10:00:00");
  EXPECT_TRUE(store.search(q, 10).empty()) << "nothing was announced yet";
  vector::note_vectors_written();
  EXPECT_EQ(store.ids(q, 10), (std::set<std::string>{"a"}));

  // The same segment written again within the same second overwrites its row.
  store.put("a", "m", near, "2026-01-01 10:00:00");
  store.put("b", "m", near, "2026-01-01 10:00:00");
  vector::note_vectors_written();
  EXPECT_EQ(store.ids(q, 10), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(store.indexed(), 2u);

  // A row moved to another model is still indexed for the old one but never
  // scored with the other model's vector.
  store.put("b", "n", near, "2026-01-01 10:00:01");
  vector::note_vectors_written();
  EXPECT_EQ(store.ids(q, 10), (std::set<std::string>{"a"}));
  EXPECT_EQ(store.ids(q, 10, "n"), (std::set<std::string>{"b"}));

  store.remove("a");
  vector::note_vectors_deleted();
  EXPECT_TRUE(store.search(q, 10).empty());
  EXPECT_EQ(store.indexed(), 0u);

  const auto text = log.text();
  std::size_t builds = 0;
  for (auto at = text.find("vector index built"); at != std::string::npos; at = text.find("vector index built", at + 1))
    ++builds;
  // The first search of "m", the first of "n", and "m" after the deletion.
  EXPECT_EQ(builds, 3u) << text;
  EXPECT_NE(text.find("vector index built vectors=0 ms="), std::string::npos) << text;
  EXPECT_NE(text.find("coarse_dim=16"), std::string::npos) << text;
  EXPECT_NE(text.find("orvix_engine::vector::ann"), std::string::npos) << text;
}

TEST(AnnStore, AFailedRefreshIsRetriedByTheNextSearch) {
  EnvGuard dim("ORVIX_VEC_COARSE_DIM", "16");
  Store store;
  std::mt19937 rng(9);
  const auto q = random_vector(rng, 16);
  store.put("a", "m", q);
  vector::note_vectors_deleted();
  store.conn.exec("ALTER TABLE segment_embeddings RENAME TO moved_away");
  EXPECT_THROW(store.search(q, 5), Error);
  store.conn.exec("ALTER TABLE moved_away RENAME TO segment_embeddings");
  EXPECT_EQ(store.ids(q, 5), (std::set<std::string>{"a"}));
}

TEST(AnnStore, ShortVectorsLeaveTheIndexEmptyAndSaySo) {
  EnvGuard dim("ORVIX_VEC_COARSE_DIM", "64");
  Store store;
  std::mt19937 rng(3);
  const auto q = random_vector(rng, 32);
  store.put("a", "m", q);
  vector::note_vectors_written();
  auto first = ann::search_outcome(store.conn, store.dir.path(), "m", q, 5);
  EXPECT_TRUE(first.candidates.empty());
  EXPECT_TRUE(first.rows_too_short);
  EXPECT_TRUE(first.first_short_notice);
  auto second = ann::search_outcome(store.conn, store.dir.path(), "m", q, 5);
  EXPECT_TRUE(second.rows_too_short);
  EXPECT_FALSE(second.first_short_notice);
  // The exact scan still finds the row, which is what vector search falls back to.
  EXPECT_EQ(vector::exact_scan(store.conn, "m", q).size(), 1u);
}

// Rows of (segment id, score), best first, ties by id.
template <typename Row>
std::vector<std::pair<std::string, float>> ranked(const std::vector<Row>& rows) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto& r : rows) out.emplace_back(r.segment_id, r.score);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return out;
}

void set_vector(db::Connection& conn, const std::string& segment, const std::vector<float>& v) {
  auto stmt = conn.prepare("UPDATE segment_embeddings SET vector = ?1 WHERE segment_id = ?2");
  stmt.bind_blob(1, vector::vector_blob(v));
  stmt.bind(2, segment);
  stmt.run();
}

std::vector<std::uint8_t> stored_vector(db::Connection& conn, const std::string& segment) {
  auto stmt = conn.prepare("SELECT vector FROM segment_embeddings WHERE segment_id = ?1");
  stmt.bind(1, segment);
  return stmt.step() ? stmt.column_blob(0) : std::vector<std::uint8_t>{};
}

void put_rows(db::Connection& conn, std::mt19937& rng, std::size_t count, std::size_t width) {
  db::Transaction tx(conn);
  auto stmt = conn.prepare(
      "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
      "VALUES (?1, 'a1', 'm', ?2, ?3, datetime('now'))");
  for (std::size_t i = 0; i < count; ++i) {
    const auto blob = vector::vector_blob(random_vector(rng, width));
    stmt.reset();
    stmt.bind_all("s" + std::to_string(i), static_cast<std::int64_t>(width));
    stmt.bind_blob(3, blob);
    stmt.run();
  }
  tx.commit();
}

// The index reads the candidates' vectors through a connection it keeps
// between searches. Each case changes the store between two searches without
// moving the change counters, and the second search, on a connection opened
// afterwards, must score what the store holds then, as the exact scan over
// that connection does; a write through that connection after the search
// must reach the store.
TEST(AnnStore, EverySearchScoresTheStoreAsItIsThen) {
  EnvGuard dim("ORVIX_VEC_COARSE_DIM", "16");
  EnvGuard rerank("ORVIX_VEC_RERANK", "100000");  // every row is a candidate
  constexpr std::size_t kRows = 40, kWidth = 32;
  struct Case {
    const char* name;
    // Changes the store in `dir` between the searches.
    std::function<void(const std::string& dir, std::mt19937& rng)> change;
  };
  const auto remove_store = [](const std::string& dir) {
    for (const char* name : {"vectors.db", "vectors.db-wal", "vectors.db-shm"})
      std::filesystem::remove(std::filesystem::path(dir) / name);
  };
  const Case cases[] = {
      {"a vector rewritten in place",
       [](const std::string& dir, std::mt19937& rng) {
         auto conn = vector::open_store(dir);
         set_vector(conn, "s3", random_vector(rng, kWidth));
       }},
      {"a row deleted",
       [](const std::string& dir, std::mt19937&) {
         auto conn = vector::open_store(dir);
         conn.execute("DELETE FROM segment_embeddings WHERE segment_id = 's5'");
       }},
      {"the file replaced by another one",
       [&](const std::string& dir, std::mt19937& rng) {
         TempDir other;
         {
           auto conn = vector::open_store(other.path());
           put_rows(conn, rng, kRows, kWidth);
         }
         remove_store(dir);
         std::filesystem::rename(other.file("vectors.db"), std::filesystem::path(dir) / "vectors.db");
       }},
      {"the file removed and made again",
       [&](const std::string& dir, std::mt19937& rng) {
         remove_store(dir);
         auto conn = vector::open_store(dir);
         put_rows(conn, rng, kRows, kWidth);
       }},
  };
  std::mt19937 rng(23);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto conn = vector::open_store(dir.path());
      put_rows(conn, rng, kRows, kWidth);
    }
    const auto q = random_vector(rng, kWidth);
    {
      auto conn = vector::open_store(dir.path());
      ASSERT_EQ(ranked(ann::search(conn, dir.path(), "m", q, 10)), ranked(vector::exact_scan(conn, "m", q)));
    }
    // No connection of this process holds the file when it is changed: the
    // fine copy's own, made in the background, is closed by then.
    ann::wait_for_copies();
    c.change(dir.path(), rng);
    auto conn = vector::open_store(dir.path());
    const auto exact = ranked(vector::exact_scan(conn, "m", q));
    EXPECT_EQ(ranked(ann::search(conn, dir.path(), "m", q, 10)), exact);
    EXPECT_FALSE(exact.empty());

    set_vector(conn, "s1", q);
    auto later = vector::open_store(dir.path());
    EXPECT_EQ(stored_vector(later, "s1"), vector::vector_blob(q));
  }
}

// A store of 40 rows of model "m" with 32 components each, and a query.
struct FilledStore {
  explicit FilledStore(unsigned seed) {
    std::mt19937 rng(seed);
    put_rows(conn, rng, 40, 32);
    q = random_vector(rng, 32);
  }
  TempDir dir;
  db::Connection conn = vector::open_store(dir.path());
  std::vector<float> q;
};

// A search on a connection inside a transaction scores that transaction's
// own writes.
TEST(AnnStore, ASearchInsideATransactionSeesItsOwnWrites) {
  EnvGuard dim("ORVIX_VEC_COARSE_DIM", "16");
  EnvGuard rerank("ORVIX_VEC_RERANK", "100000");
  FilledStore store(29);
  auto& [dir, conn, q] = store;
  ASSERT_EQ(ranked(ann::search(conn, dir.path(), "m", q, 10)), ranked(vector::exact_scan(conn, "m", q)));
  db::Transaction tx(conn);
  set_vector(conn, "s2", q);
  const auto found = ranked(ann::search(conn, dir.path(), "m", q, 10));
  EXPECT_EQ(found, ranked(vector::exact_scan(conn, "m", q)));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.front().first, "s2");
}

// A search whose own connection still has a replaced file open reads that
// file, for its refresh and its exact pass alike: a different file under the
// store's name is not opened while a connection to the old one is in use
// (the two would share the "-wal" and "-shm" files found by that name). Once
// that connection has closed, a search reads the file now at the path.
TEST(AnnStore, AStoreReplacedWhileInUseIsReadThroughTheOpenFileUntilItCloses) {
  EnvGuard dim("ORVIX_VEC_COARSE_DIM", "16");
  EnvGuard rerank("ORVIX_VEC_RERANK", "100000");
  FilledStore store(31);
  auto& [dir, conn, q] = store;
  const auto before = ranked(ann::search(conn, dir.path(), "m", q, 10));
  ASSERT_FALSE(before.empty());
  TempDir other;
  {
    db::Connection empty(other.file("empty.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "open empty.db");
    empty.exec("CREATE TABLE unrelated (x)");
  }
  for (const char* name : {"vectors.db-wal", "vectors.db-shm"}) std::filesystem::remove(dir.file(name));
  std::filesystem::rename(other.file("empty.db"), dir.file("vectors.db"));
  EXPECT_EQ(ranked(ann::search(conn, dir.path(), "m", q, 10)), before);
  EXPECT_THROW(vector::open_store(dir.path()), Error);

  { const db::Connection closing = std::move(conn); }
  auto later = vector::open_store(dir.path());
  EXPECT_TRUE(ann::search(later, dir.path(), "m", q, 10).empty());
}

// A store replaced by another process moves neither change counter; the
// next search, on a connection to the new file, rebuilds the codes from it.
// With few candidates scored exactly, stale codes would pick the candidates
// by the old vectors: the search must answer as an index built afresh on a
// copy of the new file does. A file written anew right after the old one was
// removed is often given the old one's inode number.
TEST(AnnStore, AReplacedStoreIsSearchedWithCodesOfTheNewFile) {
  namespace fs = std::filesystem;
  EnvGuard dim("ORVIX_VEC_COARSE_DIM", "16");
  EnvGuard rerank("ORVIX_VEC_RERANK", "0");  // 20 candidates per hit
  constexpr std::size_t kRows = 400, kWidth = 32;
  const auto remove_store = [](const TempDir& dir) {
    for (const char* name : {"vectors.db", "vectors.db-wal", "vectors.db-shm"}) fs::remove(dir.file(name));
  };
  const std::vector<std::pair<const char*, std::function<void(const TempDir&, const TempDir&)>>> ways = {
      {"renamed over it",
       [&](const TempDir& dir, const TempDir& from) {
         remove_store(dir);
         fs::rename(from.file("vectors.db"), dir.file("vectors.db"));
       }},
      {"removed, then copied in anew",
       [&](const TempDir& dir, const TempDir& from) {
         remove_store(dir);
         fs::copy_file(from.file("vectors.db"), dir.file("vectors.db"));
       }},
  };
  for (const auto& [way, replace] : ways) {
    SCOPED_TRACE(way);
    std::mt19937 rng(37);
    TempDir dir, replacement, copy;
    const auto q = random_vector(rng, kWidth);
    {
      auto conn = vector::open_store(dir.path());
      put_rows(conn, rng, kRows, kWidth);
      ASSERT_FALSE(ann::search(conn, dir.path(), "m", q, 1).empty());
    }
    {
      // The same segment ids under the same row ids, with other vectors.
      auto conn = vector::open_store(replacement.path());
      put_rows(conn, rng, kRows, kWidth);
    }
    fs::copy_file(replacement.file("vectors.db"), copy.file("vectors.db"));
    ann::wait_for_copies();  // the copy's connection to the earlier file is closed
    replace(dir, replacement);

    auto conn = vector::open_store(dir.path());
    auto fresh = vector::open_store(copy.path());
    // Both with their fine copies, which spare the same reads.
    ann::search(conn, dir.path(), "m", q, 1);
    ann::search(fresh, copy.path(), "m", q, 1);
    ann::wait_for_copies();
    for (std::size_t k : {1u, 3u}) {
      SCOPED_TRACE(k);
      const auto found = ranked(ann::search(conn, dir.path(), "m", q, k));
      EXPECT_EQ(found, ranked(ann::search(fresh, copy.path(), "m", q, k)));
      EXPECT_FALSE(found.empty());
    }
  }
}

// Searches on several threads while a writer inserts (commit, then bump) and
// deletes (delete, then bump): a segment whose deletion was announced before a
// search began never comes back, and the rows present throughout are always
// all found, so no search saw a half-built index.
TEST(AnnStore, ConcurrentSearchesNeverSeeHalfBuiltIndexesOrDeletedRows) {
  EnvGuard dim("ORVIX_VEC_COARSE_DIM", "16");
  EnvGuard rerank("ORVIX_VEC_RERANK", "100000");
  Store store;
  std::mt19937 rng(11);
  const auto q = random_vector(rng, 24);
  std::vector<float> close = q;
  close[23] += 0.05f;
  std::set<std::string> anchors;
  {
    db::Transaction tx(store.conn);
    for (int i = 0; i < 30; ++i) {
      anchors.insert("anchor" + std::to_string(i));
      store.put("anchor" + std::to_string(i), "m", close);
    }
    for (int i = 0; i < 400; ++i) store.put("bulk" + std::to_string(i), "m", random_vector(rng, 24));
    tx.commit();
  }
  constexpr int kRounds = 60;
  std::atomic<int> deleted_upto{-1};  // transient rows 0..deleted_upto are gone and announced
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  std::thread writer([&] {
    auto conn = vector::open_store(store.dir.path());
    for (int i = 0; i < kRounds; ++i) {
      const auto blob = vector::vector_blob(close);
      auto insert = conn.prepare(
          "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
          "VALUES (?1, 'a1', 'm', ?2, ?3, datetime('now'))");
      insert.bind_all("t" + std::to_string(i), static_cast<std::int64_t>(close.size()));
      insert.bind_blob(3, blob);
      insert.run();
      vector::note_vectors_written();
      conn.execute("DELETE FROM segment_embeddings WHERE segment_id = ?1", "t" + std::to_string(i));
      vector::note_vectors_deleted();
      deleted_upto.store(i);
    }
    done.store(true);
  });
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&] {
      auto conn = vector::open_store(store.dir.path());
      while (!done.load()) {
        const int gone = deleted_upto.load();
        auto hits = ann::search(conn, store.dir.path(), "m", q, 10);
        std::set<std::string> found;
        for (const auto& h : hits) found.insert(h.segment_id);
        for (const auto& a : anchors) {
          if (!found.count(a)) failures.fetch_add(1);
        }
        for (int i = 0; i <= gone; ++i) {
          if (found.count("t" + std::to_string(i))) failures.fetch_add(1);
        }
      }
    });
  }
  writer.join();
  for (auto& s : searchers) s.join();
  EXPECT_EQ(failures.load(), 0);
}


// The bound the in-memory copy gives each candidate, and the one the index's
// codes of the leading components give it, hold the exact score from above,
// and twice their margin below, for widths around the kernel's chunk of 16,
// magnitudes from tiny to large, and rows the copy cannot hold.
TEST(AnnFine, BoundsHoldTheExactScore) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (std::size_t dim : {1u, 7u, 16u, 17u, 48u, 255u, 1024u, 1536u}) {
    for (float magnitude : {1e-30f, 1e-3f, 1.0f, 1e6f}) {
      SCOPED_TRACE(std::to_string(dim) + " components, magnitude " + std::to_string(magnitude));
      ann::Fine fine;
      fine.dim = dim;
      std::vector<std::vector<float>> rows;
      for (std::size_t r = 0; r < 40; ++r) {
        std::vector<float> v(dim);
        for (auto& x : v) x = normal(rng) * magnitude / std::sqrt(1.0f + static_cast<float>(&x - v.data()));
        if (r == 1) std::fill(v.begin(), v.end(), 0.0f);
        if (r == 2) v[0] = magnitude;  // one component far above the rest
        fine.put(r, v);
        rows.push_back(std::move(v));
      }
      std::vector<float> query(dim);
      for (auto& x : query) x = normal(rng);
      std::vector<std::size_t> positions(rows.size());
      std::iota(positions.begin(), positions.end(), std::size_t{0});
      std::vector<float> upper(rows.size()), margin(rows.size());
      ann::fine_upper_bounds(fine, query, positions, upper, margin);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const float exact = ann::dot_f32(query, rows[r]);
        EXPECT_GE(upper[r], exact) << r;
        EXPECT_LE(upper[r] - 2.0f * margin[r], exact) << r;
      }
      // Coded in all their components, or in the first quarter (rows then
      // one component longer or shorter than the query as well).
      for (std::size_t coded : {dim, std::max<std::size_t>(1, dim / 4)}) {
        SCOPED_TRACE("coded in " + std::to_string(coded));
        ann::Index index;
        index.coarse_dim = coded;
        auto stored = rows;
        if (coded < dim) {
          stored[3].push_back(magnitude);
          stored[4].pop_back();
        }
        for (const auto& v : stored) {
          const auto q = ann::quantize(v, coded);
          index.codes.insert(index.codes.end(), q.codes.begin(), q.codes.end());
          index.scales.push_back(q.scale);
          index.rowids.push_back(0);
          index.fits.push_back(ann::fit_codes(v, q.codes));
        }
        {
          std::lock_guard lock(index.mutex);
          ann::code_upper_bounds(index, query, positions, upper, margin);
        }
        for (std::size_t r = 0; r < stored.size(); ++r) {
          const float exact = ann::dot_f32(query, stored[r]);
          EXPECT_GE(upper[r], exact) << r;
          EXPECT_LE(upper[r] - 2.0f * margin[r], exact) << r;
        }
      }
    }
  }
  // Rows of another length, or holding a value that is not finite, are not
  // held: their bound is infinite, so the exact pass always reads them.
  ann::Fine fine;
  fine.dim = 4;
  fine.put(0, std::vector<float>{1, 2, 3});
  fine.put(1, std::vector<float>{1, std::numeric_limits<float>::infinity(), 0, 0});
  fine.put(2, std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 0, 0, 0});
  fine.put(3, std::vector<float>{1, 2, 3, 4, 5});
  std::vector<std::size_t> positions{0, 1, 2, 3};
  std::vector<float> upper(4), margin(4);
  ann::fine_upper_bounds(fine, std::vector<float>{1, 1, 1, 1}, positions, upper, margin);
  for (float bound : upper) EXPECT_EQ(bound, std::numeric_limits<float>::infinity());
  for (const auto& v : {std::vector<float>{1, std::numeric_limits<float>::infinity(), 0, 0},
                        std::vector<float>{1, 2, 3, std::numeric_limits<float>::quiet_NaN()}}) {
    EXPECT_TRUE(std::isnan(ann::fit_codes(v, ann::quantize(v, 2).codes).scale));
  }
}

// The k best of `hits` (stable, best first), as the search's caller keeps them.
std::vector<std::pair<std::string, float>> best_k(std::vector<ann::Candidate> hits, std::size_t k) {
  std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  std::vector<std::pair<std::string, float>> out;
  for (std::size_t i = 0; i < std::min(k, hits.size()); ++i) out.emplace_back(hits[i].segment_id, hits[i].score);
  return out;
}

// 3,000 rows of 48 components, of which a few groups share one vector
// (ties across the k-th place, held in another order than the rows'), one is
// longer than the rest and one holds not-a-number; the rows the copy cannot
// hold are made to score high. Candidates are the 20 k best (no minimum),
// and the model budget starts empty and is emptied again after.
struct TiedStore {
  explicit TiedStore(unsigned seed) : rng(seed) {
    model_budget::reset_for_tests();
    db::Transaction tx(store.conn);
    for (std::size_t i = 0; i < 3000; ++i) store.put("s" + std::to_string(i), "m", random_vector(rng, 48));
    for (int g = 0; g < 6; ++g) {
      queries.push_back(random_vector(rng, 48));
      auto near = queries.back();
      near[47] += 0.02f;
      // Stamped older as they come later, the index holds them in the
      // reverse of their row order; more of them than one batch of reads.
      for (int i = 0; i < 12; ++i)
        store.put("tie" + std::to_string(g) + "-" + std::to_string(i), "m", near,
                  "2020-01-" + std::to_string(20 - i) + " 00:00:00");
    }
    auto longer = queries[0];
    longer.push_back(0.5f);
    store.put("longer", "m", longer);
    auto broken = queries[1];
    broken[40] = std::numeric_limits<float>::quiet_NaN();
    store.put("not-a-number", "m", broken);
    tx.commit();
  }
  ~TiedStore() { model_budget::reset_for_tests(); }
  TiedStore(const TiedStore&) = delete;
  TiedStore& operator=(const TiedStore&) = delete;
  std::shared_ptr<ann::Index> index() { return ann::index_for(store.dir.path(), "m", ann::coarse_dim_setting()); }
  std::shared_ptr<ann::Fine> fine() { return index()->fine(); }
  EnvGuard dim{"ORVIX_VEC_COARSE_DIM", "16"};
  EnvGuard rerank{"ORVIX_VEC_RERANK", "0"};
  Store store;
  std::mt19937 rng;
  std::vector<std::vector<float>> queries;
};

// With the copy, the search reads only some of its candidates, and its k best
// (with every tie at the k-th score) are those of the search that reads them
// all; so are those of the search bounded by the index's own codes, as when
// the model budget has no room for the copy, and of the one while the copy is
// made after a full rebuild.
TEST(AnnFine, TheCopyLeavesTheKBestAsReadingEveryCandidate) {
  TiedStore tied(71);
  for (std::size_t k : {1u, 5u, 10u, 30u}) {
    SCOPED_TRACE("k=" + std::to_string(k));
    for (const auto& q : tied.queries) {
      std::vector<ann::Candidate> every, with;
      {
        EnvGuard budget("ORVIX_MODEL_BUDGET_MB", "0");
        vector::note_vectors_deleted();  // a full rebuild: the copy is tried again
        every = ann::search_reading_every_candidate(tied.store.conn, tied.store.dir.path(), "m", q, k);
        ann::wait_for_copies();
        ASSERT_EQ(tied.fine(), nullptr);
        EXPECT_EQ(best_k(ann::search(tied.store.conn, tied.store.dir.path(), "m", q, k), k), best_k(every, k));
      }
      vector::note_vectors_deleted();
      EXPECT_EQ(best_k(ann::search(tied.store.conn, tied.store.dir.path(), "m", q, k), k), best_k(every, k));
      ann::wait_for_copies();
      ASSERT_NE(tied.fine(), nullptr);
      with = ann::search(tied.store.conn, tied.store.dir.path(), "m", q, k);
      EXPECT_EQ(best_k(with, k), best_k(every, k));
      EXPECT_LT(with.size(), every.size());
    }
  }
}

// A vector rewritten behind the change counters' back scores outside its
// bounds when read: the search then reads every candidate, scores what the
// store holds, and the copy is read afresh by the next search.
TEST(AnnFine, ARowRewrittenBehindTheCountersIsScoredAsStored) {
  TiedStore tied(72);
  const auto& q = tied.queries[2];
  tied.store.search(q, 10);
  ann::wait_for_copies();
  const auto first = best_k(tied.store.search(q, 10), 10);
  ASSERT_FALSE(first.empty());
  ASSERT_NE(tied.fine(), nullptr);
  // The best row now points away from the query, on another connection.
  {
    auto other = vector::open_store(tied.store.dir.path());
    auto away = q;
    for (auto& x : away) x = -x;
    set_vector(other, first.front().first, away);
  }
  const auto after = best_k(tied.store.search(q, 10), 10);
  for (const auto& [segment, score] : after) EXPECT_NE(segment, first.front().first);
  EXPECT_EQ(std::vector(after.begin(), after.end() - 1), std::vector(first.begin() + 1, first.end()));
  EXPECT_EQ(tied.fine(), nullptr);
  EXPECT_EQ(best_k(tied.store.search(q, 10), 10), after);
  ann::wait_for_copies();
  EXPECT_NE(tied.fine(), nullptr);
  EXPECT_EQ(best_k(tied.store.search(q, 10), 10), after);
}

// The copy is a resident of the model budget: idle past its class's time-out
// it is given back, and the next search makes it again, with the same hits.
TEST(AnnFine, TheCopyIsGivenBackWhenIdleAndMadeAgain) {
  TiedStore tied(73);
  const auto key = "vector-index " + tied.store.dir.path() + " m 16";
  const auto& q = tied.queries[3];
  tied.store.search(q, 10);
  ann::wait_for_copies();
  const auto hits = best_k(tied.store.search(q, 10), 10);
  ASSERT_NE(tied.fine(), nullptr);
  EXPECT_TRUE(model_budget::is_resident(key));
  {
    EnvGuard idle("ORVIX_VECTOR_IDLE_UNLOAD_S", "0");
    EXPECT_EQ(best_k(tied.store.search(q, 10), 10), hits);
    model_budget::janitor_pass();
  }
  EXPECT_EQ(tied.fine(), nullptr);
  EXPECT_FALSE(model_budget::is_resident(key));
  EXPECT_EQ(best_k(tied.store.search(q, 10), 10), hits);
  ann::wait_for_copies();
  EXPECT_NE(tied.fine(), nullptr);
  EXPECT_TRUE(model_budget::is_resident(key));
  EXPECT_EQ(best_k(tied.store.search(q, 10), 10), hits);
}

// Pages the connection has asked of its cache so far: each one SQLite read
// for it, from its cache or from the file.
int pages_asked(db::Connection& conn) {
  int hit = 0, miss = 0, high = 0;
  sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_HIT, &hit, &high, 0);
  sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_MISS, &miss, &high, 0);
  return hit + miss;
}

// 3,000 rows of 512 components, then of 64 (as many as the codes): the copy
// is made, given back when idle, and the first search after that reads only
// the candidates the index's codes leave, not every vector of the store; the
// copy comes back in the background, with the same hits. Where the codes
// cover whole vectors they leave no more to read than the copy does, up to
// the few rows their rounding differs on.
TEST(AnnFine, TheFirstSearchAfterTheCopyIsGivenBackReadsOnlyItsCandidates) {
  EnvGuard dim("ORVIX_VEC_COARSE_DIM", "64");
  EnvGuard rerank("ORVIX_VEC_RERANK", "0");
  for (std::size_t width : {512u, 64u}) {
    SCOPED_TRACE(std::to_string(width) + " components");
    model_budget::reset_for_tests();
    Store store;
    std::mt19937 rng(81);
    {
      db::Transaction tx(store.conn);
      for (std::size_t i = 0; i < 3000; ++i) store.put("s" + std::to_string(i), "m", random_vector(rng, width));
      tx.commit();
    }
    const auto page_count = static_cast<int>(store.conn.query_int64("PRAGMA page_count"));
    const auto q = random_vector(rng, width);
    const auto index = ann::index_for(store.dir.path(), "m", ann::coarse_dim_setting());
    const auto key = "vector-index " + store.dir.path() + " m 64";
    const auto hits = best_k(store.search(q, 10), 10);
    ann::wait_for_copies();
    ASSERT_NE(index->fine(), nullptr);
    EXPECT_TRUE(model_budget::is_resident(key));
    int before = pages_asked(store.conn);
    EXPECT_EQ(best_k(ann::search_reading_every_candidate(store.conn, store.dir.path(), "m", q, 10), 10), hits);
    const int every = pages_asked(store.conn) - before;
    int warm = 0;
    {
      // Used once more with no idle time-out, then given back.
      EnvGuard idle("ORVIX_VECTOR_IDLE_UNLOAD_S", "0");
      before = pages_asked(store.conn);
      EXPECT_EQ(best_k(store.search(q, 10), 10), hits);
      warm = pages_asked(store.conn) - before;
      model_budget::janitor_pass();
    }
    ASSERT_EQ(index->fine(), nullptr);
    before = pages_asked(store.conn);
    EXPECT_EQ(best_k(store.search(q, 10), 10), hits);
    const int first = pages_asked(store.conn) - before;
    // 200 candidates, each a row-id seek and its vector's pages.
    EXPECT_LT(first, page_count / 4) << "warm " << warm << ", store " << page_count;
    EXPECT_LE(first, every) << "warm " << warm;
    if (width == 64) {
      EXPECT_LT(first, every / 2) << "warm " << warm;
    }
    ann::wait_for_copies();
    EXPECT_NE(index->fine(), nullptr);
    before = pages_asked(store.conn);
    EXPECT_EQ(best_k(store.search(q, 10), 10), hits);
    EXPECT_LE(pages_asked(store.conn) - before, first + 8);
    model_budget::reset_for_tests();
  }
}

// No copy is made where it would not be used or has no room: in exact
// search, or when the budget cannot take it; searches then read every
// candidate and answer the same k best.
TEST(AnnFine, NoCopyInExactSearchOrWithoutRoom) {
  TiedStore tied(74);
  const auto key = "vector-index " + tied.store.dir.path() + " m 16";
  const auto& q = tied.queries[4];
  const auto hits = best_k(tied.store.search(q, 10), 10);
  ann::wait_for_copies();
  ASSERT_NE(tied.fine(), nullptr);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"ORVIX_VEC_EXACT", "1"}, {"ORVIX_MODEL_BUDGET_MB", "0"}}) {
    SCOPED_TRACE(name);
    model_budget::reset_for_tests();
    EnvGuard setting(name, value);
    vector::note_vectors_deleted();  // a full rebuild drops the copy
    EXPECT_EQ(best_k(tied.store.search(q, 10), 10), hits);
    ann::wait_for_copies();
    EXPECT_EQ(tied.fine(), nullptr);
    EXPECT_FALSE(model_budget::is_resident(key));
    EXPECT_EQ(best_k(tied.store.search(q, 10), 10), hits);
    EXPECT_EQ(tied.fine(), nullptr);
  }
}

// The peak resident size of a process (VmHWM), in MiB.
double peak_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// The real engine over a store of 40,000 vectors of 1,024 floats, whose fine
// copy takes about 40 MB. Its start-up builds the index; with the copy made
// the engine peaks that much higher than in exact search, which makes no
// copy; where the budget (1 MB) refuses it, none of it is made first, and the
// peak stays where exact search leaves it. The budget lists the copy only
// where it is held.
TEST(AnnEngine, TheCopyIsMadeOnlyWhereTheBudgetTakesItAndSearchUsesIt) {
  constexpr std::size_t kRows = 40'000, kWidth = 1024;
  TempDir data;
  {
    auto conn = vector::open_store(data.path());
    std::mt19937 rng(91);
    std::normal_distribution<float> normal;
    db::Transaction tx(conn);
    auto stmt = conn.prepare(
        "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
        "VALUES (?1, 'a1', 'm', ?2, ?3, datetime('now'))");
    std::vector<float> v(kWidth);
    for (std::size_t i = 0; i < kRows; ++i) {
      for (auto& x : v) x = normal(rng);
      stmt.reset();
      stmt.bind_all("s" + std::to_string(i), static_cast<std::int64_t>(kWidth));
      stmt.bind_blob(3, vector::vector_blob(unit(v)));
      stmt.run();
    }
    tx.commit();
  }
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Under the address sanitizer freed memory is held back for a while;
  // without that the peak shows what the engine held at once.
  const std::string asan_options =
      std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  struct Case {
    const char* name;
    std::pair<std::string, std::string> setting;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"exact search", {"ORVIX_VEC_EXACT", "1"}, "vector index built vectors=40000 "},
      {"a budget of 1 MB", {"ORVIX_MODEL_BUDGET_MB", "1"}, "no room in the memory budget for whole vectors"},
      {"room for the copy", {"ORVIX_MODEL_BUDGET_MB", "3000"}, "whole vectors held vectors=40000 "},
  };
  std::map<std::string, double> peak;
  std::map<std::string, std::uint64_t> listed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StdioEngine engine(data.path(), {{"ORVIX_EMBED", "off"},
                                              {"ORVIX_PIPELINE_WORKER", "off"},
                                              {"ASAN_OPTIONS", asan_options},
                                              c.setting});
    ASSERT_TRUE(engine.log().wait_for(c.logged)) << engine.log().text();
    const auto check = engine.call("engine.selfCheck");
    for (const auto& resident : check["modelBudget"]["residents"]) {
      if (resident.value("key", "").rfind("vector-index ", 0) == 0) listed[c.name] = resident.value("mb", 0);
    }
    peak[c.name] = peak_mib(engine.pid());
    RecordProperty(std::string("peak MiB, ") + c.name, std::to_string(peak[c.name]));
    EXPECT_EQ(engine.finish(), 0);
    EXPECT_FALSE(testing::has_sanitizer_report(engine.log().text())) << engine.log().text();
  }
  EXPECT_FALSE(listed.contains("exact search"));
  EXPECT_FALSE(listed.contains("a budget of 1 MB"));
  EXPECT_GE(listed["room for the copy"], 38u);
  EXPECT_LE(peak["a budget of 1 MB"], peak["exact search"] + 12.0)
      << "exact " << peak["exact search"] << " MiB, held " << peak["room for the copy"] << " MiB";
  EXPECT_GE(peak["room for the copy"], peak["exact search"] + 20.0) << "exact " << peak["exact search"] << " MiB";
}

}  // namespace vector_ann_test
}  // namespace orvix
