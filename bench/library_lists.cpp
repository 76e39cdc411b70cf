// Recent-asset and folder listings over generated libraries of 1,000, 10,000
// and 100,000 assets; the complexity line at the end of each group shows how
// the time grows with the library.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "db.hpp"
#include "db/assets.hpp"
#include "folders.hpp"

namespace {

using orvix::db::Connection;

// A library file in a scratch folder, removed at exit.
struct GeneratedLibrary {
  std::string dir;
  std::string data_dir;
  std::unique_ptr<Connection> conn;

  explicit GeneratedLibrary(int count) {
    char tmpl[] = "/tmp/orvix-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    data_dir = dir + "/data";
    conn = std::make_unique<Connection>(orvix::db::open(dir + "/library.db"));
    orvix::db::migrate(*conn);
    orvix::db::Transaction tx(*conn);
    for (int r = 0; r < 10; ++r) {
      conn->execute("INSERT INTO watch_sources (id, path, enabled, created_at) VALUES (?1, ?2, 1, ?3)",
                    "w" + std::to_string(r), "/lib/root" + std::to_string(r), "2024-01-01 00:00:0" + std::to_string(r));
    }
    conn->execute("INSERT INTO watch_sources (id, path, enabled, created_at) "
                  "VALUES ('wn', '/lib/root0/sub1', 1, '2024-01-02 00:00:00')");
    const std::string probe =
        R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080,)"
        R"("avg_frame_rate":"30000/1001"},{"codec_type":"audio","codec_name":"aac","sample_rate":"48000",)"
        R"("channels":2}],"format":{"bit_rate":"8000000"}})";
    for (int i = 0; i < count; ++i) {
      auto id = "asset-" + std::to_string(i);
      // One asset in twenty lies outside every root, the others spread over
      // ten roots of fifty folders each.
      auto path = i % 20 == 0 ? "/other/f" + std::to_string(i) + ".mp4"
                              : "/lib/root" + std::to_string(i % 10) + "/sub" + std::to_string(i % 50) + "/f" +
                                    std::to_string(i) + ".mp4";
      conn->execute(
          "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at, "
          "probe_json, title, duration_ms) VALUES (?1, ?2, ?3, 'mp4', 1000, ?4, 'ready', ?5, ?5, ?6, ?7, 60000)",
          id, path, "f" + std::to_string(i) + ".mp4", i % 8 == 0 ? "document" : "video",
          "2024-02-01 " + std::to_string(100000 + i % 86400), probe,
          i % 3 == 0 ? std::optional<std::string>("Clip " + std::to_string(i)) : std::nullopt);
      if (i % 5 == 0) {
        conn->execute("INSERT INTO asset_topic_tags (asset_id, tag) VALUES (?1, 'travel'), (?1, 'family')", id);
      }
      if (i % 10 == 0) {
        conn->execute("INSERT INTO asset_classes (asset_id, facet, label) VALUES (?1, 'scenario', 'vlog'), "
                      "(?1, 'topic', 'beach')",
                      id);
        conn->execute("INSERT INTO asset_visuals (asset_id, source_sig, poster_time_ms, dominant_color, blurhash, "
                      "updated_at) VALUES (?1, '1:1:1', 2000, '#204060', 'LEHV6n', datetime('now'))",
                      id);
      }
    }
    tx.commit();
  }
  ~GeneratedLibrary() {
    conn.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

GeneratedLibrary& library(int count) {
  static std::map<int, std::unique_ptr<GeneratedLibrary>> libraries;
  auto& slot = libraries[count];
  if (!slot) slot = std::make_unique<GeneratedLibrary>(count);
  return *slot;
}

// "library.listRecent" with its default limit of 50.
void BM_ListRecent50(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = orvix::db::list_recent_assets(*lib.conn, 50, true);
    auto items = orvix::folders::library_facets(*lib.conn, lib.data_dir, rows);
    benchmark::DoNotOptimize(items);
  }
  state.SetComplexityN(state.range(0));
}

// "library.listRecent" with limit -1: every media asset.
void BM_ListRecentAll(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rows = orvix::db::list_recent_assets(*lib.conn, -1, true);
    auto items = orvix::folders::library_facets(*lib.conn, lib.data_dir, rows);
    benchmark::DoNotOptimize(items);
  }
  state.SetComplexityN(state.range(0));
}

// The root view: eleven roots and the files outside them.
void BM_ListFolderRoots(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto reply = orvix::folders::list_folder(*lib.conn, lib.data_dir, std::nullopt);
    benchmark::DoNotOptimize(reply);
  }
  state.SetComplexityN(state.range(0));
}

// One folder: a fiftieth of one root's files.
void BM_ListFolderSub(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  const std::optional<std::string> folder("/lib/root3/sub3");
  for (auto _ : state) {
    auto reply = orvix::folders::list_folder(*lib.conn, lib.data_dir, folder);
    benchmark::DoNotOptimize(reply);
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_ListRecent50)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ListRecentAll)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ListFolderRoots)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_ListFolderSub)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
