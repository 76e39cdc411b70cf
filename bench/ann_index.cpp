// The nearest-neighbour index of vector search on a real "vectors.db" of
// 100,000 unit vectors of 1024 floats drawn from a mixture of 2,000 Gaussian
// clusters whose per-dimension spread falls off as 1/sqrt(1 + i), the energy
// profile of the text embedders whose leading components the index codes.
// Baseline in the same run: the exact scan over the same store. Prints
// recall@10 against the exact top 10, p50/p99 of `vector::ann::search` at
// k = 10 and k = 30 with a warm index (each a series of its own; the first
// 50 searches after the store opens apart), the exact scan's p50 and the speed-up,
// the full rebuild, an incremental refresh after 100 new rows, and memory per
// row; then recall on isotropic random vectors, without a goal.
//
//   bench_ann_index [--dir FOLDER] [--rows N] [--queries N] [--seed S]
//
// Each store is generated once into FOLDER (default
// ~/.cache/orvix-bench/ann-index-<N>-<seed>) and reused by later runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "json_line.hpp"
#include "model_budget.hpp"
#include "timing.hpp"
#include "vector.hpp"
#include "vector/ann.hpp"
#include "vector/query.hpp"

namespace {

using orvix::bench::Clock;
using orvix::bench::load_average;
using orvix::bench::ms_since;
using orvix::bench::percentile;
namespace ann = orvix::vector::ann;

// Floats per vector: 1024, or --dim.
std::size_t WIDTH = 1024;
constexpr std::size_t kClusters = 2000;
constexpr const char* kModel = "bench-embed-v1";

// Processor time of the whole process (every thread), in ms.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void normalise(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  const auto norm = static_cast<float>(std::sqrt(sum));
  if (norm > 0) {
    for (float& x : v) x /= norm;
  }
}

// Draws from the cluster mixture (or, isotropic, from one standard normal).
class Source {
 public:
  Source(std::uint64_t seed, bool isotropic) : rng_(seed), isotropic_(isotropic) {
    if (isotropic_) return;
    std::normal_distribution<float> normal;
    centres_.resize(kClusters * WIDTH);
    for (std::size_t c = 0; c < kClusters; ++c) {
      for (std::size_t i = 0; i < WIDTH; ++i) centres_[c * WIDTH + i] = normal(rng_) * spread(i);
    }
  }
  std::vector<float> draw() {
    std::normal_distribution<float> normal;
    std::vector<float> v(WIDTH);
    if (isotropic_) {
      for (auto& x : v) x = normal(rng_);
    } else {
      const std::size_t c = std::uniform_int_distribution<std::size_t>(0, kClusters - 1)(rng_);
      // Points lie around their centre at half its spread.
      for (std::size_t i = 0; i < WIDTH; ++i) v[i] = centres_[c * WIDTH + i] + 0.5f * normal(rng_) * spread(i);
    }
    normalise(v);
    return v;
  }

 private:
  static float spread(std::size_t i) { return 1.0f / std::sqrt(1.0f + static_cast<float>(i)); }
  std::mt19937_64 rng_;
  bool isotropic_;
  std::vector<float> centres_;
};

void insert_rows(orvix::db::Connection& store, Source& source, std::size_t from, std::size_t count,
                 const std::string& prefix) {
  orvix::db::Transaction tx(store);
  auto stmt = store.prepare(
      "INSERT OR REPLACE INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))");
  for (std::size_t r = from; r < from + count; ++r) {
    const auto v = source.draw();
    const auto blob = orvix::vector::vector_blob(v);
    stmt.reset();
    stmt.bind_all(prefix + std::to_string(r), "asset-" + std::to_string(r / 10), kModel,
                  static_cast<std::int64_t>(WIDTH));
    stmt.bind_blob(5, blob);
    stmt.run();
  }
  tx.commit();
}

// The store of `rows` vectors in `folder`, generated on the first call.
std::string ensure_store(const std::string& folder, std::size_t rows, std::uint64_t seed, bool isotropic) {
  const auto marker = folder + "/complete";
  if (std::filesystem::exists(marker)) return folder;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  {
    auto store = orvix::vector::open_store(folder);
    Source source(seed, isotropic);
    for (std::size_t from = 0; from < rows; from += 10'000) {
      insert_rows(store, source, from, std::min<std::size_t>(10'000, rows - from), "seg-");
    }
    store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::ofstream(marker) << "generated\n";
  return folder;
}

std::vector<std::string> top_ids(std::vector<orvix::vector::ScoredRow> rows, std::size_t k) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::min(k, rows.size()); ++i) ids.push_back(rows[i].segment_id);
  return ids;
}

std::vector<std::string> top_ids(std::vector<ann::Candidate> rows, std::size_t k) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < std::min(k, rows.size()); ++i) ids.push_back(rows[i].segment_id);
  return ids;
}

double overlap(const std::vector<std::string>& found, const std::vector<std::string>& truth) {
  if (truth.empty()) return 1.0;
  std::set<std::string> want(truth.begin(), truth.end());
  std::size_t hit = 0;
  for (const auto& id : found) hit += want.count(id);
  return static_cast<double>(hit) / static_cast<double>(truth.size());
}

// Whether this process has a store file itself (not its "-wal" or "-shm")
// mapped into memory now.
bool store_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= 11 && line.compare(line.size() - 11, 11, "/vectors.db") == 0) return true;
  }
  return false;
}

struct Measured {
  bool mapped = false;  // a store file was mapped while the k = 10 searches ran
  double recall = 0;
  std::vector<double> first, ann10, ann30, exact;
  double ann10_cpu_ms = 0;  // processor time of all k = 10 searches, every thread
  std::vector<double> after_release;  // the first k = 10 search after the copy is given back
};

constexpr std::size_t kWarmSearches = 50;
constexpr std::size_t kReleaseRounds = 5;

Measured measure(const std::string& dir, Source& queries, std::size_t count, bool time_exact) {
  auto store = orvix::vector::open_store(dir);
  ann::search(store, dir, kModel, {}, 1);  // warm: the index is built outside the timings
  ann::wait_for_copies();                   // and its fine copy made
  // The first few dozen searches after the store opens also fill the index's
  // mapping of the store file; they are timed apart.
  Measured m;
  for (std::size_t q = 0; q < kWarmSearches; ++q) {
    const auto query = queries.draw();
    const auto t0 = Clock::now();
    ann::search(store, dir, kModel, query, 10);
    m.first.push_back(ms_since(t0));
  }
  std::vector<std::vector<float>> drawn;
  drawn.reserve(count);
  for (std::size_t q = 0; q < count; ++q) drawn.push_back(queries.draw());
  // Each kind of search runs as its own series, as a client's searches follow
  // one another: an exact scan streams the whole store through the caches, so
  // an index search timed right after one would measure that eviction.
  std::vector<std::vector<std::string>> exact_top;  // the exact top 10 of each query
  exact_top.reserve(count);
  for (const auto& query : drawn) {
    const auto t0 = Clock::now();
    auto exact = orvix::vector::exact_scan(store, kModel, query);
    if (time_exact) m.exact.push_back(ms_since(t0));
    exact_top.push_back(top_ids(std::move(exact), 10));
  }
  std::vector<std::vector<ann::Candidate>> found10;
  found10.reserve(count);
  const double cpu0 = process_cpu_ms();
  for (const auto& query : drawn) {
    const auto t0 = Clock::now();
    found10.push_back(ann::search(store, dir, kModel, query, 10));
    m.ann10.push_back(ms_since(t0));
    if (found10.size() % 50 == 1) m.mapped = m.mapped || store_mapped();
  }
  m.ann10_cpu_ms = process_cpu_ms() - cpu0;
  double recall_sum = 0;
  for (std::size_t q = 0; q < count; ++q) recall_sum += overlap(top_ids(found10[q], 10), exact_top[q]);
  for (const auto& query : drawn) {
    const auto t0 = Clock::now();
    ann::search(store, dir, kModel, query, 30);
    m.ann30.push_back(ms_since(t0));
  }
  m.recall = recall_sum / static_cast<double>(count);
  // The first search after the fine copy is given back (by the budget's
  // janitor, idle past a time-out of 0), beside the warm ones; each round
  // waits for the copy to be made again in the background.
  ::setenv("ORVIX_VECTOR_IDLE_UNLOAD_S", "0", 1);
  for (std::size_t r = 0; r < std::min<std::size_t>(kReleaseRounds, count); ++r) {
    ann::search(store, dir, kModel, drawn[r], 10);
    orvix::model_budget::janitor_pass();
    const auto t0 = Clock::now();
    ann::search(store, dir, kModel, drawn[count - 1 - r], 10);
    m.after_release.push_back(ms_since(t0));
    ann::wait_for_copies();
  }
  ::unsetenv("ORVIX_VECTOR_IDLE_UNLOAD_S");
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t rows = 100'000, query_count = 200;
  std::uint64_t seed = 20261216;
  std::string folder;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--dir") folder = argv[i + 1];
    else if (flag == "--rows") rows = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--queries") query_count = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--dim") WIDTH = std::max<std::size_t>(16, std::strtoull(argv[i + 1], nullptr, 10));
    else {
      std::fprintf(stderr, "usage: %s [--dir FOLDER] [--rows N] [--queries N] [--seed S] [--dim N]\n", argv[0]);
      return 2;
    }
  }
  if (folder.empty()) {
    const char* home = std::getenv("HOME");
    folder = std::string(home ? home : "/tmp") + "/.cache/orvix-bench/ann-index-" + std::to_string(rows) + "-" +
             std::to_string(seed) + (WIDTH == 1024 ? "" : "-" + std::to_string(WIDTH));
  }
  const auto started = Clock::now();
  const auto clustered = ensure_store(folder + "/clustered", rows, seed, false);
  const auto isotropic = ensure_store(folder + "/isotropic", rows, seed + 1, true);
  std::printf("seed %llu: %zu vectors x %zu floats, %zu clusters, spread 1/sqrt(1+i); stores ready in %.1f s\n",
              static_cast<unsigned long long>(seed), rows, WIDTH, kClusters, ms_since(started) / 1000);
  std::printf("coarse_dim %zu, candidate minimum %zu\n", ann::coarse_dim_setting(), ann::rerank_setting());
  std::printf("load average before: %.2f\n\n", load_average());

  // Queries come from a generator of the same mixture seeded apart from the
  // stored rows, so they are fresh draws, not stored vectors.
  Source clustered_queries(seed, false);
  {
    // The same centres, a different stream of points.
    for (std::size_t i = 0; i < rows; ++i) clustered_queries.draw();
  }
  const auto m = measure(clustered, clustered_queries, query_count, true);

  auto store = orvix::vector::open_store(clustered);
  orvix::vector::note_vectors_deleted();
  auto t0 = Clock::now();
  ann::search(store, clustered, kModel, {}, 1);
  const double rebuild_ms = ms_since(t0);
  Source extra(seed + 7, false);
  insert_rows(store, extra, 0, 100, "bench-new-");
  orvix::vector::note_vectors_written();
  t0 = Clock::now();
  ann::search(store, clustered, kModel, {}, 1);
  const double refresh_ms = ms_since(t0);
  ann::wait_for_copies();  // the rebuild's fine copy, made in the background, counts
  const auto index = ann::index_for(clustered, kModel, ann::coarse_dim_setting());
  std::size_t per_row = 0, indexed = 0;
  {
    std::lock_guard lock(index->mutex);
    per_row = index->bytes_per_row();
    indexed = index->size();
  }
  store.execute("DELETE FROM segment_embeddings WHERE segment_id LIKE 'bench-new-%'");
  store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  orvix::vector::note_vectors_deleted();

  const double exact50 = percentile(m.exact, 0.5), ann50 = percentile(m.ann10, 0.5);
  std::printf("%-36s %10s %10s\n", "", "p50 ms", "p99 ms");
  std::printf("%-36s %10.2f %10.2f\n", "vector::ann::search k=10 (warm)", ann50, percentile(m.ann10, 0.99));
  std::printf("%-36s %10.2f %10.2f\n", "vector::ann::search k=30 (warm)", percentile(m.ann30, 0.5),
              percentile(m.ann30, 0.99));
  std::printf("%-36s %10.2f %10.2f\n", "first 50 k=10 searches after open", percentile(m.first, 0.5),
              percentile(m.first, 0.99));
  const double released50 = percentile(m.after_release, 0.5);
  std::printf("%-36s %10.2f %10.2f\n", "first search after copy given back", released50,
              percentile(m.after_release, 1.0));
  std::printf("%-36s %10.2f %10.2f\n", "baseline: exact scan", exact50, percentile(m.exact, 0.99));
  std::printf("speed-up at k=10 (exact p50 / index p50): %.1fx\n", ann50 > 0 ? exact50 / ann50 : 0.0);
  std::printf("processor time per k=10 search, all threads: %.2f ms\n",
              m.ann10_cpu_ms / static_cast<double>(std::max<std::size_t>(query_count, 1)));
  std::printf("recall@10 against the exact top 10: %.4f (%zu queries)\n", m.recall, query_count);
  std::printf("full rebuild: %.0f ms for %zu rows; incremental refresh after 100 new rows: %.1f ms\n", rebuild_ms,
              indexed, refresh_ms);
  std::printf("memory per row: %zu bytes\n", per_row);
  std::printf("vectors.db mapped into memory during the searches: %s\n", m.mapped ? "yes" : "no");

  Source isotropic_queries(seed + 1, true);
  for (std::size_t i = 0; i < rows; ++i) isotropic_queries.draw();
  const auto iso = measure(isotropic, isotropic_queries, std::min<std::size_t>(query_count, 50), false);
  std::printf("\nisotropic random vectors (no goal): recall@10 %.4f, index p50 %.2f ms\n", iso.recall,
              percentile(iso.ann10, 0.5));
  const double release_ratio = ann50 > 0 ? released50 / ann50 : 0.0;
  std::printf("first search after the copy is given back over a warm one (p50): %.2f\n", release_ratio);
  std::printf("\ngoal: recall@10 >= 0.99, index p50 <= 3 ms at k = 10, memory per row <= 1,500 bytes (at 1,024 "
              "floats), the first search after the copy is given back at most 2x a warm one\n");
  std::printf("load average after: %.2f\n", load_average());
  namespace b = orvix::bench;
  b::print_json_line("ann_index",
                     {b::at_most("p50Ms", ann50, 3.0), b::at_least("recall10", m.recall, 0.99),
                      b::at_most("bytesPerRow", static_cast<double>(per_row), 1500.0),
                      b::at_most("afterRelease", release_ratio, 2.0)},
                     {{"rows", rows},
                      {"dim", WIDTH},
                      {"afterReleaseMs", released50},
                      {"storeMapped", m.mapped},
                      {"p99Ms", percentile(m.ann10, 0.99)},
                      {"exactP50Ms", exact50},
                      {"speedup", ann50 > 0 ? exact50 / ann50 : 0.0}});
  return 0;
}
