// Picture search over 100,000 keyframe vectors of the tiny GGUF's width in a
// vectors.db, the query embedded by the real llama-server "embed" role (a
// repeated query is answered by the query cache): search::picture::search on a fresh
// index against the benchmark's own run of the same two aggregate statements
// plus one linear pass of dot products over the same unit vectors. Also the
// index build after one new row and the memory per entry.
//
// Usage: bench_picture_search [--data-dir DIR] [--rows N] [--queries N]
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/segments.hpp"
#include "db/sqlite.hpp"
#include "llama_bench.hpp"
#include "json_line.hpp"
#include "search/picture.hpp"
#include "providers/llama_server.hpp"
#include "vector.hpp"

namespace {

namespace fs = std::filesystem;
namespace ls = orvix::providers::llama_server;
using orvix::bench::Clock;
using orvix::bench::median;
using orvix::bench::ms_since;

// The name the embed role must report, and the model_id written with each row; main stops if the
// two differ, as the query would then belong to another model than the stored vectors.
constexpr const char* kModel = "qwen3-emb-0.6b-v1";
constexpr const char* kQuery = "a red barn in a green field";

// The fallback carries its own newline because callers print the text without adding one, as the
// line read from /proc ends in one.
std::string load_average() { return orvix::util::read_file("/proc/loadavg").value_or("?\n"); }

// Number 42 gives siglip-kf-bench-00000042; the leading siglip-kf- is what puts the row inside the
// id range that baseline selects.
std::string frame_id(std::size_t i) { return fmt::format("siglip-kf-bench-{:08d}", i); }

// Writes each frame twice under one id: as a segment in the library and as a vector in the store.
// The fixed seed makes repeated runs of one build work on the same vectors.
void fill(orvix::db::Connection& library, orvix::db::Connection& store, std::size_t rows, std::size_t dim) {
  library.execute(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at) "
      "VALUES ('bench', '/nowhere/bench.mp4', 'bench.mp4', 'mp4', 1, 'video', 'ready', datetime('now'), "
      "datetime('now'))");
  std::mt19937 random(11);
  std::normal_distribution<float> normal;
  // One transaction per database spans the whole loop; otherwise SQLite would commit every insert
  // by itself, and filling 100,000 rows would take far longer.
  orvix::db::Transaction lib_tx(library);
  orvix::db::Transaction store_tx(store);
  auto write = store.prepare(
      "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
      "VALUES (?1, 'bench', ?2, ?3, ?4, '2026-01-01 00:00:00')");
  std::vector<float> values(dim);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto id = frame_id(i);
    // Starts lie 1000 apart and each segment is 1 long, so frame 3 runs from 3000 to 3001 and no
    // two overlap.
    const auto t = static_cast<std::int64_t>(i) * 1000;
    orvix::db::insert_segment(library, id, "bench", t, t + 1, "visual", std::nullopt, std::nullopt);
    // Independent normal components give directions spread evenly over the sphere; the values
    // drawn here are not of unit length yet.
    for (auto& x : values) x = normal(random);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
    // comes before the binds.
    write.reset();
    write.bind_all(id, std::string(kModel), static_cast<std::int64_t>(dim));
    write.bind_blob(4, orvix::vector::vector_blob(values));
    write.run();
  }
  store_tx.commit();
  lib_tx.commit();
}

// What picture search cannot do without: the majority model and the freshness
// stamp over the same rows, then one dot product per unit vector.
float baseline(orvix::db::Connection& store, const orvix::search::picture::Index& index, const std::vector<float>& query) {
  // In ASCII '.' directly follows '-', so this half-open range holds exactly the ids that begin
  // with siglip-kf- and needs no LIKE.
  auto model = store.cached(
      "SELECT model_id FROM segment_embeddings WHERE segment_id >= 'siglip-kf-' AND segment_id < 'siglip-kf.' "
      "GROUP BY model_id ORDER BY COUNT(1) DESC LIMIT 1");
  if (!model->step()) throw std::runtime_error("no model");
  auto stamp = store.cached(
      "SELECT COUNT(1), COALESCE(MAX(updated_at), '') FROM segment_embeddings WHERE model_id = ?1 AND "
      "segment_id >= 'siglip-kf-' AND segment_id < 'siglip-kf.'");
  // The model name is read from the row the first statement still stands on, so that statement
  // must not be stepped or reset before this.
  stamp->bind(1, model->column_text(0));
  if (!stamp->step()) throw std::runtime_error("no stamp");
  // Lies below -1, the least dot product of two unit vectors, so the first entry replaces it; an
  // empty index returns -2.
  float best = -2;
  const float* v = index.vectors.data();
  // The vectors lie end to end in entry order: with dim 4, entry 2 starts at float 8. The query
  // must hold at least dim values.
  for (std::size_t i = 0; i < index.entries.size(); ++i, v += index.dim) {
    float sum = 0;
    for (std::size_t j = 0; j < index.dim; ++j) sum += v[j] * query[j];
    best = std::max(best, sum);
  }
  return best;
}

// Uses capacity rather than size, so room a vector reserved but did not fill counts too.
std::size_t entry_bytes(const orvix::search::picture::Index& index) {
  std::size_t bytes = index.vectors.capacity() * sizeof(float) + index.entries.capacity() * sizeof(orvix::search::picture::Entry);
  for (const auto& e : index.entries) {
    if (e.segment_id.capacity() >= sizeof(std::string)) bytes += e.segment_id.capacity() + 1;
    if (e.asset_id.capacity() >= sizeof(std::string)) bytes += e.asset_id.capacity() + 1;
  }
  if (index.hub_scores) bytes += index.hub_scores->capacity() * sizeof(float);
  // Integer division rounds down, and the lower bound of 1 avoids dividing by zero on an empty
  // index.
  return bytes / std::max<std::size_t>(1, index.entries.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  std::size_t rows = 100000;
  int queries = 30;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
    // At least 20 rows, so that the first search can return the 10 hits main insists on.
    if (arg == "--rows" && i + 1 < argc) rows = std::max(20, std::stoi(argv[++i]));
    // At least one query, so both medians have a sample.
    if (arg == "--queries" && i + 1 < argc) queries = std::max(1, std::stoi(argv[++i]));
  }
  // Set only when no directory was given, and only this one is removed at the end; a directory
  // from the command line keeps its rows.
  std::optional<fs::path> temp;
  if (data_dir.empty()) {
    temp = fs::temp_directory_path() / fmt::format("bench-picture-search-{}", ::getpid());
    data_dir = temp->string();
  }
  int status = 0;
  try {
    orvix::bench::use_tiny_embedding_model(data_dir);
    std::printf("load average before: %s", load_average().c_str());

    // Embedding comes first because the vector's length decides the width of the rows to fill;
    // baseline uses the same vector later.
    const auto [used, query] = ls::embed_query(data_dir, kQuery);
    if (used != kModel) throw std::runtime_error("embedded with " + used);
    const std::size_t dim = query.size();
    {
      // The filling connections close with this block, so the measurements run on newly opened
      // ones.
      auto library = orvix::db::open(data_dir + "/library.db");
      orvix::db::migrate(library);
      auto store = orvix::vector::open_store(data_dir);
      fill(library, store, rows, dim);
    }
    auto library = orvix::db::open(data_dir + "/library.db");
    auto store = orvix::vector::open_store(data_dir);

    auto start = Clock::now();
    auto first = orvix::search::picture::search(library, data_dir, kQuery, 10);
    const double first_ms = ms_since(start);
    if (first.hits.size() != 10) throw std::runtime_error("picture search gave " + std::to_string(first.hits.size()));
    // Fetched after the first search, which builds it. Holding it lets baseline scan the same
    // vectors and gives the later check something to compare with.
    const auto index = orvix::search::picture::current_index();
    if (!index->hub_scores) throw std::runtime_error("index built without hub scores");

    std::vector<double> search_ms, base_ms;
    // Collects a value from every timed call and is printed at the end, so the compiler cannot
    // drop the baseline's loop as unused.
    float sink = 0;
    for (int q = 0; q < queries; ++q) {
      // Search and baseline take turns within each pass, so a change in machine load falls on both
      // medians.
      start = Clock::now();
      auto result = orvix::search::picture::search(library, data_dir, kQuery, 10);
      search_ms.push_back(ms_since(start));
      sink += static_cast<float>(result.hits.size());
      start = Clock::now();
      sink += baseline(store, *index, query);
      base_ms.push_back(ms_since(start));
    }
    // The same pointer shows that no search in the loop rebuilt the index, which would have put
    // build time into the medians.
    if (orvix::search::picture::current_index() != index) throw std::runtime_error("index rebuilt without a change");

    // One new row: the next search reads every vector again (the reference
    // vectors stay cached).
    orvix::db::insert_segment(library, frame_id(rows), "bench", 1, 2, "visual", std::nullopt, std::nullopt);
    {
      // The fill used numbers 0 to rows - 1, so this id is new. The timestamp equals the other
      // rows', so only the count in the freshness stamp changes, by default from 100000 to 100001.
      auto write = store.prepare(
          "INSERT INTO segment_embeddings (segment_id, asset_id, model_id, dim, vector, updated_at) "
          "VALUES (?1, 'bench', ?2, ?3, ?4, '2026-01-01 00:00:00')");
      write.bind_all(frame_id(rows), std::string(kModel), static_cast<std::int64_t>(dim));
      write.bind_blob(4, orvix::vector::vector_blob(std::vector<float>(dim, 0.5f)));
      write.run();
    }
    start = Clock::now();
    orvix::search::picture::search(library, data_dir, kQuery, 10);
    const double rebuild_ms = ms_since(start);
    const auto rebuilt = orvix::search::picture::current_index();
    ls::stop_all(data_dir);

    const double search = median(search_ms), base = median(base_ms);
    const std::size_t per_entry = entry_bytes(*rebuilt);
    std::printf("rows %zu, dim %zu, %d queries (sink %.1f)\n", rebuilt->entries.size(), dim, queries, sink);
    std::printf("search::picture::search on a fresh index %.2f ms (median), baseline %.2f ms, ratio %.3f (goal <= 1.5)\n",
                search, base, search / base);
    std::printf("first search (index and reference queries) %.1f ms; rebuild after one new row %.1f ms\n", first_ms,
                rebuild_ms);
    std::printf("index memory %zu bytes per entry\n", per_entry);
    std::printf("load average after: %s", load_average().c_str());
    // The goal is on the ratio: a 6 ms search over a 5 ms baseline gives 1.2 and meets it, 8 ms
    // gives 1.6 and misses.
    orvix::bench::print_json_line("picture_search", {orvix::bench::at_most("", search / base, 1.5)},
                                  {{"rows", rebuilt->entries.size()}, {"dim", dim}, {"searchMs", search},
                                   {"baselineMs", base}, {"firstMs", first_ms}, {"rebuildMs", rebuild_ms},
                                   {"bytesPerEntry", per_entry}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_picture_search: %s\n", e.what());
    status = 1;
  }
  // Runs after the try block on success and failure alike, when the database connections opened
  // inside it are already closed.
  if (temp) fs::remove_all(*temp);
  return status;
}
