// Hybrid search ("search.hybrid") over the library of bench_fts_search
// (100,000 assets, 1,000,000 segments) with a "hash-ngram-v1" vector of every
// segment, hash vectors allowed in the fusion and no reranker. Baselines in
// the same run: lexical search alone (`search::search_query`) and vector
// search alone (`vector::search_vector`). Prints p50/p99 of the three for the
// same query mix.
//
//   bench_hybrid_search [--dir FOLDER] [--segments N] [--queries N]
//
// The library and its vectors are generated once into FOLDER (default
// ~/.cache/orvix-bench/hybrid-search-<N>) and reused by later runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db/open.hpp"
#include "fts_corpus.hpp"
#include "json_line.hpp"
#include "search.hpp"
#include "timing.hpp"
#include "vector.hpp"
#include "vector/query.hpp"

namespace {

using orvix::bench::Clock;
using orvix::bench::load_average;
using orvix::bench::ms_since;
using orvix::bench::percentile;

// Every segment's real hash embedding, bulk-inserted into "vectors.db".
void ensure_vectors(const std::string& folder, orvix::db::Connection& library) {
  // The marker lies in the same folder that ensure_corpus empties before it generates a library,
  // so a rebuilt library loses its old vectors too and they are made again here.
  const auto marker = folder + "/vectors-complete";
  if (std::filesystem::exists(marker)) return;
  auto store = orvix::vector::open_store(folder);
  // Batches are committed along the way, so a run that was stopped leaves rows but no marker.
  // Clearing the table first keeps those segments from being inserted twice.
  store.exec("DELETE FROM segment_embeddings");
  auto rows = library.prepare("SELECT id, asset_id, COALESCE(text, '') FROM segments ORDER BY rowid");
  auto insert = store.prepare(
      "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
      "VALUES (?1, ?2, 'hash-ngram-v1', 256, ?3, datetime('now'))");
  std::size_t done = 0;
  // Held by pointer so that the loop can replace it between batches. The commits go to the vector
  // store, while the cursor being stepped belongs to the library's own connection.
  auto tx = std::make_unique<orvix::db::Transaction>(store);
  while (rows.step()) {
    const auto blob = orvix::vector::vector_blob(orvix::vector::hash_embed(rows.column_text(2)));
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before the binds.
    insert.reset();
    insert.bind_all(rows.column_text(0), rows.column_text(1));
    insert.bind_blob(3, blob);
    insert.run();
    // With 1,000,000 segments this commits 20 times, and the commit after the loop then closes an
    // empty transaction; with 120,000 it closes the last 20,000 rows.
    if (++done % 50'000 == 0) {
      tx->commit();
      // The new transaction is constructed before the old object is destroyed, and SQLite does not
      // nest BEGIN, so the commit has to come first.
      tx = std::make_unique<orvix::db::Transaction>(store);
    }
  }
  tx->commit();
  // Moves the write-ahead log into the database file and empties it, so later searches need not
  // read through the log of the bulk insert.
  store.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::ofstream(marker) << "generated\n";
}

// Milliseconds per query. The same index in the three vectors belongs to the same query.
struct Timing {
  std::vector<double> hybrid, lexical, vector;
};

void print_row(const char* label, const std::vector<double>& ms) {
  std::printf("%-28s %5zu %9.2f %9.2f\n", label, ms.size(), percentile(ms, 0.5), percentile(ms, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  orvix::bench::CorpusArgs args;
  if (!orvix::bench::parse_corpus_args(argc, argv, "hybrid-search", args)) return 2;
  const auto& spec = args.spec;
  const int query_count = args.queries;
  const std::string& folder = args.folder;
  // Set before the first engine call. The last argument overwrites values exported by the shell,
  // so the configuration does not depend on who starts the run.
  setenv("ORVIX_HASH_VECTOR_SEARCH", "on", 1);
  setenv("ORVIX_RERANK", "off", 1);
  setenv("ORVIX_EMBED", "off", 1);

  auto started = Clock::now();
  const auto db_path = orvix::bench::ensure_corpus(folder, spec);
  auto conn = orvix::db::open(db_path);
  ensure_vectors(folder, conn);
  std::printf("library: %s (%d assets, %d segments, a hash vector each; ready in %.1f s)\n", db_path.c_str(),
              spec.assets, spec.segments, ms_since(started) / 1000);

  orvix::bench::Vocabulary vocab(spec.vocabulary);
  // The 30 top-word queries are not kept apart here: with the default of 300, every percentile is
  // taken over 330 samples.
  const auto queries = orvix::bench::query_mix(vocab, query_count, 30, spec.seed + 1);
  constexpr std::int64_t kLimit = 30;

  // One untimed pass builds the index and warms the page cache.
  started = Clock::now();
  for (const auto& q : queries) orvix::search::search_hybrid(conn, folder, q.text, kLimit);
  std::printf("warm-up pass (index build included): %.1f s\n\n", ms_since(started) / 1000);

  std::printf("load average before: %.2f\n", load_average());
  Timing t;
  std::size_t answered = 0;
  // The three searches run back to back for each query, so a slow spell of the machine tends to
  // fall on all of them and not on one.
  for (const auto& q : queries) {
    auto t0 = Clock::now();
    orvix::search::search_query(conn, q.text, kLimit);
    t.lexical.push_back(ms_since(t0));
    t0 = Clock::now();
    orvix::vector::search_vector(conn, folder, q.text, kLimit);
    t.vector.push_back(ms_since(t0));
    t0 = Clock::now();
    answered += orvix::search::search_hybrid(conn, folder, q.text, kLimit)["items"].size();
    t.hybrid.push_back(ms_since(t0));
  }
  std::printf("limit %lld, ms                 runs       p50       p99\n", static_cast<long long>(kLimit));
  print_row("search::search_hybrid", t.hybrid);
  print_row("baseline: search_query", t.lexical);
  print_row("baseline: search_vector", t.vector);
  // The hybrid median is held against the sum of the two medians: 8 ms lexical and 12 ms vector
  // give 20, so a hybrid median of 23 ms is a ratio of 1.15. A sum of zero reports 0 and avoids
  // the division.
  const double sum50 = percentile(t.lexical, 0.5) + percentile(t.vector, 0.5);
  std::printf("hybrid p50 / (lexical p50 + vector p50): %.2f (%zu hits answered)\n",
              sum50 > 0 ? percentile(t.hybrid, 0.5) / sum50 : 0.0, answered);
  std::printf("\ngoal: hybrid p50 <= 50 ms and at most 1.25 x (lexical p50 + vector p50)\n");
  std::printf("load average after: %.2f\n", load_average());
  namespace b = orvix::bench;
  b::print_json_line("hybrid_search",
                     {b::at_most("parts", sum50 > 0 ? percentile(t.hybrid, 0.5) / sum50 : 0.0, 1.25),
                      b::at_most("hybridP50Ms", percentile(t.hybrid, 0.5), 50.0)},
                     {{"segments", spec.segments},
                      {"lexicalP50Ms", percentile(t.lexical, 0.5)},
                      {"vectorP50Ms", percentile(t.vector, 0.5)}});
  return 0;
}
