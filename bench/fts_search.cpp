// Lexical search ("search.query") over a generated library of 100,000 assets
// and 1,000,000 segments, next to the bare segments statement run through
// SQLite directly with the same expression. Prints p50 and p99 of both and
// their ratio, for the query mix and, apart, for queries made of one of the
// ten most frequent words.
//
//   bench_fts_search [--dir FOLDER] [--segments N] [--queries N]
//
// The library is generated once into FOLDER (default
// ~/.cache/orvix-bench/fts-search-<N>) and reused by later runs.
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "db/open.hpp"
#include "fts_corpus.hpp"
#include "json_line.hpp"
#include "timing.hpp"
#include "search.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using orvix::bench::load_average;
using orvix::bench::Query;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The bare statement: prepared once, every row stepped and its columns read.
class BareStatement {
 public:
  explicit BareStatement(sqlite3* db) {
    const auto& sql = orvix::search::kSegmentHitsSql;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
  }
  ~BareStatement() { sqlite3_finalize(stmt_); }
  BareStatement(const BareStatement&) = delete;
  BareStatement& operator=(const BareStatement&) = delete;

  std::size_t run(const std::string& match) {
    sqlite3_reset(stmt_);
    sqlite3_bind_text(stmt_, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt_, 2, 100);
    std::size_t rows = 0;
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      ++rows;
      // Read every column as the engine does, so both sides fetch the same values.
      for (int c = 0; c < 7; ++c) {
        sqlite3_column_text(stmt_, c);
        bytes_read_ += static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c));
      }
    }
    return rows;
  }
  std::size_t bytes_read() const { return bytes_read_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  std::size_t bytes_read_ = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void print_row(const char* label, const std::vector<double>& engine, const std::vector<double>& bare) {
  double e50 = percentile(engine, 0.5), e99 = percentile(engine, 0.99);
  double b50 = percentile(bare, 0.5), b99 = percentile(bare, 0.99);
  std::printf("%-26s %5zu  %9.2f %9.2f   %9.2f %9.2f   %6.2f %6.2f\n", label, engine.size(), e50, e99, b50, b99,
              b50 > 0 ? e50 / b50 : 0.0, b99 > 0 ? e99 / b99 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  orvix::bench::CorpusArgs args;
  if (!orvix::bench::parse_corpus_args(argc, argv, "fts-search", args)) return 2;
  const auto& spec = args.spec;
  const int query_count = args.queries;
  const std::string& folder = args.folder;

  auto generate_start = Clock::now();
  auto db_path = orvix::bench::ensure_corpus(folder, spec);
  std::printf("library: %s (%d assets, %d segments; ready in %.1f s)\n", db_path.c_str(), spec.assets, spec.segments,
              ms_since(generate_start) / 1000);

  auto conn = orvix::db::open(db_path);
  BareStatement bare(conn.handle());
  orvix::bench::Vocabulary vocab(spec.vocabulary);
  auto queries = orvix::bench::query_mix(vocab, query_count, 30, spec.seed + 1);

  // One untimed pass warms the page cache and the statement caches.
  for (const auto& q : queries) {
    orvix::search::search_query(conn, q.text, 100);
    bare.run(*orvix::search::build_fts_match(q.text));
  }

  std::printf("load average before: %.2f\n", load_average());
  std::vector<double> engine_mix, bare_mix, engine_top, bare_top;
  std::size_t hits = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& q : queries) {
      auto match = *orvix::search::build_fts_match(q.text);
      auto t0 = Clock::now();
      bare.run(match);
      double bare_ms = ms_since(t0);
      auto t1 = Clock::now();
      auto result = orvix::search::search_query(conn, q.text, 100);
      double engine_ms = ms_since(t1);
      hits += result["items"].size();
      (q.top_word ? engine_top : engine_mix).push_back(engine_ms);
      (q.top_word ? bare_top : bare_mix).push_back(bare_ms);
    }
  }
  std::printf("load average after: %.2f\n\n", load_average());
  std::printf("search::search_query (limit 100) against the bare segments statement (LIMIT 100), ms\n");
  std::printf("%-26s %5s  %9s %9s   %9s %9s   %6s %6s\n", "queries", "runs", "p50", "p99", "bare p50", "bare p99",
              "x p50", "x p99");
  print_row("mix (ranks 100-20,000)", engine_mix, bare_mix);
  print_row("top-10 words (no goal)", engine_top, bare_top);
  // The bare statement's own time is what the machine and the library allow
  // (tens of ms on a loaded machine), so the goal is the ratio to it alone.
  std::printf("\ngoal: mix p99 at most 1.1x the bare statement's p99 (%zu hits answered, %zu bare bytes read)\n",
              hits, bare.bytes_read());
  const double e99 = percentile(engine_mix, 0.99), b99 = percentile(bare_mix, 0.99);
  namespace b = orvix::bench;
  b::print_json_line("fts_search", {b::at_most("mixP99", b99 > 0 ? e99 / b99 : 0.0, 1.1)},
                     {{"segments", spec.segments}, {"mixP99Ms", e99}, {"bareMixP99Ms", b99}});
  return 0;
}
