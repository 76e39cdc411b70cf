// Recent-asset and folder listings over generated libraries of 1,000, 10,000
// and 100,000 assets, each reply written out as the client gets it. Every
// iteration also runs the baseline: the same rows read with bare SQLite (the
// asset row, title, probe text and readiness stamps by one statement; each
// item's topic tags, classes and visuals row by a look-up of its id) and the
// files the items name checked (thumbnail, poster, sprite, waveform), written
// as JSON with the same library (all but the probe, which the reply does not
// carry); for the root view also the watched folders, each counted by its
// range of the path index and checked for presence. Times are the processor
// time of the benchmark's thread (the machines are shared: the wall clock
// moves with other work); the table shows the listing's time, the baseline's
// ("bare_ms"), their ratio ("x_bare") and both wall times ("wall_ms",
// "bare_wall_ms").
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/assets.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "folders.hpp"
#include "rpc/call.hpp"
#include "rpc/reply.hpp"

namespace {

using orvix::db::Connection;
using Clock = std::chrono::steady_clock;

// This thread's processor time in seconds: on a machine shared with other
// work it moves far less than the wall clock.
double thread_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// A library file in a scratch folder, removed at exit: ten roots (one with a
// nested root) of fifty folders each, one asset in twenty outside every root,
// and a folder of exactly 100 assets whatever the library's size. Half the
// assets have a thumbnail; one in ten has a visuals row and a poster file.
struct GeneratedLibrary {
  std::string dir;
  std::string data_dir;
  std::unique_ptr<Connection> conn;

  explicit GeneratedLibrary(int count) {
    char tmpl[] = "/tmp/orvix-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    data_dir = dir + "/data";
    std::filesystem::create_directories(data_dir + "/thumbs/v2");
    conn = std::make_unique<Connection>(orvix::db::open(dir + "/library.db"));
    orvix::db::migrate(*conn);
    orvix::db::Transaction tx(*conn);
    for (int r = 0; r < 10; ++r) {
      conn->execute("INSERT INTO watch_sources (id, path, enabled, created_at) VALUES (?1, ?2, 1, ?3)",
                    fmt::format("w{}", r), fmt::format("/lib/root{}", r), fmt::format("2024-01-01 00:00:0{}", r));
    }
    conn->execute("INSERT INTO watch_sources (id, path, enabled, created_at) "
                  "VALUES ('wn', '/lib/root0/sub1', 1, '2024-01-02 00:00:00')");
    const std::string probe =
        R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080,)"
        R"("avg_frame_rate":"30000/1001"},{"codec_type":"audio","codec_name":"aac","sample_rate":"48000",)"
        R"("channels":2}],"format":{"bit_rate":"8000000"}})";
    const int fixed_stride = count / 100;
    for (int i = 0; i < count; ++i) {
      auto id = fmt::format("asset-{}", i);
      auto file = fmt::format("f{}.mp4", i);
      std::string path;
      if (i % fixed_stride == 7) {
        path = "/lib/root5/fixed/" + file;
      } else if (i % 20 == 0) {
        path = "/other/" + file;
      } else {
        path = fmt::format("/lib/root{}/sub{}/{}", i % 10, i % 50, file);
      }
      conn->execute(
          "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, imported_at, updated_at, "
          "probe_json, title, duration_ms) VALUES (?1, ?2, ?3, 'mp4', 1000, ?4, 'ready', ?5, ?5, ?6, ?7, 60000)",
          id, path, file, i % 8 == 0 ? "document" : "video", fmt::format("2024-02-01 {}", 100000 + i % 86400),
          probe, i % 3 == 0 ? std::optional<std::string>(fmt::format("Clip {}", i)) : std::nullopt);
      if (i % 2 == 0) touch(data_dir + "/thumbs/" + id + ".jpg");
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
        std::filesystem::create_directories(data_dir + "/thumbs/v2/" + id);
        touch(data_dir + "/thumbs/v2/" + id + "/poster_640.webp");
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

nlohmann::json optional_text(const orvix::db::Statement& stmt, int column) {
  return stmt.is_null(column) ? nlohmann::json(nullptr) : nlohmann::json(stmt.column_text(column));
}

// This thread's checks of the files an item names, relative to the held
// thumbnail folder as the listing makes them: the file is there when the
// path names a regular file.
class BareFiles {
 public:
  explicit BareFiles(const std::string& data_dir)
      : folder_(data_dir + "/thumbs"), fd_(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  BareFiles(const BareFiles&) = delete;
  BareFiles& operator=(const BareFiles&) = delete;
  ~BareFiles() { ::close(fd_); }

  // The full path of `relative` (below the thumbnail folder) when it is there.
  std::optional<std::string> path_if_there(const std::string& relative) const {
    struct stat st{};
    if (::fstatat(fd_, relative.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return folder_ + "/" + relative;
  }

 private:
  std::string folder_;
  int fd_;
};

void put_optional_path(nlohmann::json::object_t& fields, const char* key, std::optional<std::string> path) {
  if (path) fields.emplace(key, std::move(*path));
}

// The facet rows of the listed assets by id: each facet table read by one
// statement over the ids, bound as one JSON array.
struct BareFacets {
  std::unordered_map<std::string, nlohmann::json> tags, classes, visuals;

  BareFacets(Connection& conn, const std::string& ids) {
    const std::string listed = "SELECT value FROM json_each(?1)";
    {
      auto stmt = conn.cached("SELECT asset_id, tag FROM asset_topic_tags WHERE asset_id IN (" + listed + ")");
      stmt->bind(1, ids);
      while (stmt->step()) tags[stmt->column_text(0)].push_back(stmt->column_text(1));
    }
    {
      auto stmt =
          conn.cached("SELECT asset_id, facet, label FROM asset_classes WHERE asset_id IN (" + listed + ")");
      stmt->bind(1, ids);
      while (stmt->step()) classes[stmt->column_text(0)][stmt->column_text(1)].push_back(stmt->column_text(2));
    }
    auto stmt = conn.cached(
        "SELECT asset_id, dominant_color, blurhash, poster_time_ms, sprite_frames, sprite_frame_w, sprite_frame_h "
        "FROM asset_visuals WHERE asset_id IN (" +
        listed + ")");
    stmt->bind(1, ids);
    while (stmt->step()) {
      nlohmann::json record{{"dominantColor", optional_text(*stmt, 1)},
                            {"blurhash", optional_text(*stmt, 2)},
                            {"posterTimeMs", stmt->column_int64(3)}};
      if (!stmt->is_null(4) && !stmt->is_null(5) && !stmt->is_null(6)) {
        record["sprite"] = {
            {"frames", stmt->column_int64(4)}, {"frameWidth", stmt->column_int64(5)}, {"frameHeight", stmt->column_int64(6)}};
      }
      visuals.emplace(stmt->column_text(0), std::move(record));
    }
  }
};

// The asset's entry of `map`, moved out (a list names each asset once).
nlohmann::json taken_or(std::unordered_map<std::string, nlohmann::json>& map, const std::string& id,
                        nlohmann::json otherwise) {
  auto it = map.find(id);
  return it == map.end() ? std::move(otherwise) : std::move(it->second);
}

// The facets and files of one listed asset: its facet rows, and a check of
// each file the item can name (its thumbnail; with a visuals row, the poster
// in either format, the sprite when it has frames, and the waveform).
void add_facets(BareFacets& facets, const BareFiles& files, const std::string& id, nlohmann::json::object_t& fields) {
  fields.emplace("topicTags", taken_or(facets.tags, id, nlohmann::json::array()));
  fields.emplace("classes", taken_or(facets.classes, id, nlohmann::json::object()));
  if (auto it = facets.visuals.find(id); it != facets.visuals.end()) {
    for (auto& [key, value] : *it->second.get_ptr<nlohmann::json::object_t*>()) fields.emplace(key, std::move(value));
    const std::string folder = "v2/" + id + "/";
    auto poster = files.path_if_there(folder + "poster_640.webp");
    if (!poster) poster = files.path_if_there(folder + "poster_640.jpg");
    put_optional_path(fields, "posterPath", std::move(poster));
    if (fields.contains("sprite")) {
      auto sprite = files.path_if_there(folder + "sprite.webp");
      if (!sprite) sprite = files.path_if_there(folder + "sprite.jpg");
      if (sprite) {
        fields["sprite"]["path"] = std::move(*sprite);
      } else {
        fields.erase("sprite");
      }
    }
    put_optional_path(fields, "waveformPath", files.path_if_there(folder + "wave.svg"));
  }
  auto thumbnail = files.path_if_there(id + ".jpg");
  fields.emplace("thumbnailPath", thumbnail ? nlohmann::json(std::move(*thumbnail)) : nlohmann::json(nullptr));
}

// The root folders as the root view shows them: each watched folder with the
// number of assets at or below it less those of the roots nested in it, and
// whether it is there.
nlohmann::json bare_roots(Connection& conn) {
  struct Root {
    std::string path;
    bool enabled;
    std::int64_t count;
  };
  std::vector<Root> roots;
  {
    auto stmt = conn.cached("SELECT path, enabled FROM watch_sources ORDER BY path");
    while (stmt->step()) roots.push_back({stmt->column_text(0), stmt->column_int64(1) == 1, 0});
  }
  auto count = conn.cached(
      "SELECT (SELECT count(*) FROM assets WHERE path = ?1) + "
      "(SELECT count(*) FROM assets WHERE path >= ?2 AND path < ?3)");
  for (auto& root : roots) {
    count->reset();
    count->bind(1, root.path);
    count->bind(2, root.path + "/");
    count->bind(3, root.path + "0");
    root.count = count->step() ? count->column_int64(0) : 0;
  }
  // Sorted by path, a nested root follows the roots holding it; its assets
  // count only for it, not for the deepest of them.
  for (std::size_t i = 0; i < roots.size(); ++i) {
    for (std::size_t j = i; j-- > 0;) {
      if (roots[i].path.starts_with(roots[j].path + "/")) {
        roots[j].count -= roots[i].count;
        break;
      }
    }
  }
  nlohmann::json folders = nlohmann::json::array();
  for (auto& root : roots) {
    struct stat st{};
    const bool missing = ::stat(root.path.c_str(), &st) != 0;
    const auto name = root.path.substr(root.path.rfind('/') + 1);
    folders.push_back({{"path", std::move(root.path)},
                       {"name", name},
                       {"assetCount", root.count},
                       {"root", true},
                       {"watched", root.enabled},
                       {"missing", missing}});
  }
  return folders;
}

// The baseline: the rows `where_order` selects, each written as a JSON
// object of its columns, its facets and the files it names, beside the root
// folders for the root view; gives the number of rows and the folders' counts.
struct BareCounts {
  std::size_t rows = 0;
  std::vector<std::int64_t> folders;
};

BareCounts bare_read(Connection& conn, const std::string& data_dir, std::string_view where_order, bool root_view) {
  auto stmt = conn.cached(
      "SELECT id, path, file_name, ext, size_bytes, kind, status, imported_at, memory_channel, duration_ms, title, "
      "probe_json, searchable_at, visual_at, deep_at FROM assets " +
      std::string(where_order));
  nlohmann::json rows = nlohmann::json::array();
  while (stmt->step()) {
    nlohmann::json row(nlohmann::json::value_t::object);
    auto& fields = *row.get_ptr<nlohmann::json::object_t*>();
    fields.emplace("id", stmt->column_text(0));
    fields.emplace("path", stmt->column_text(1));
    fields.emplace("fileName", stmt->column_text(2));
    fields.emplace("ext", stmt->column_text(3));
    fields.emplace("sizeBytes", stmt->column_int64(4));
    fields.emplace("kind", stmt->column_text(5));
    fields.emplace("status", stmt->column_text(6));
    fields.emplace("importedAt", stmt->column_text(7));
    fields.emplace("memoryChannel", stmt->column_text(8));
    fields.emplace("durationMs", stmt->is_null(9) ? nlohmann::json(nullptr) : nlohmann::json(stmt->column_int64(9)));
    fields.emplace("title", optional_text(*stmt, 10));
    // The probe is read (the listing reads it to make the media labels) but
    // not written: the reply carries the labels, not the probe.
    benchmark::DoNotOptimize(sqlite3_column_text(stmt->handle(), 11));
    fields.emplace("searchableAt", optional_text(*stmt, 12));
    fields.emplace("visualAt", optional_text(*stmt, 13));
    fields.emplace("deepAt", optional_text(*stmt, 14));
    rows.push_back(std::move(row));
  }
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& row : rows) ids.push_back(row["id"]);
  BareFacets facets(conn, ids.dump());
  const BareFiles files(data_dir);
  for (auto& row : rows) {
    auto& fields = *row.get_ptr<nlohmann::json::object_t*>();
    add_facets(facets, files, fields["id"].get_ref<const std::string&>(), fields);
  }
  BareCounts counts{rows.size(), {}};
  nlohmann::json reply{{"items", std::move(rows)}};
  if (root_view) {
    reply["folders"] = bare_roots(conn);
    for (const auto& folder : reply["folders"]) counts.folders.push_back(folder["assetCount"].get<std::int64_t>());
  }
  auto text = reply.dump();
  benchmark::DoNotOptimize(text);
  return counts;
}

using Handler = nlohmann::json (*)(orvix::rpc::Call&);

// Runs the baseline and the method in turn, times both (processor time of
// this thread, and wall time), and reports the baseline's time and the ratio.
void run_case(benchmark::State& state, Handler handler, const nlohmann::json& params, std::string_view bare_sql,
              bool root_view = false) {
  auto& lib = library(static_cast<int>(state.range(0)));
  double method_cpu = 0, bare_cpu = 0, method_wall = 0, bare_wall = 0;
  bool first = true;
  for (auto _ : state) {
    const auto wall0 = Clock::now();
    const double cpu0 = thread_seconds();
    const auto bare = bare_read(*lib.conn, lib.data_dir, bare_sql, root_view);
    const auto wall1 = Clock::now();
    const double cpu1 = thread_seconds();
    orvix::rpc::Call call{*lib.conn, lib.data_dir, "bench", params};
    auto text = orvix::rpc::reply_text(orvix::rpc::result_reply(1, handler(call)));
    const double cpu2 = thread_seconds();
    const auto wall2 = Clock::now();
    benchmark::DoNotOptimize(text);
    if (first) {
      const auto reply = nlohmann::json::parse(text)["result"];
      std::vector<std::int64_t> folder_counts;
      if (root_view) {
        for (const auto& folder : reply["folders"]) folder_counts.push_back(folder["assetCount"].get<std::int64_t>());
      }
      if (reply["items"].size() != bare.rows || folder_counts != bare.folders) {
        state.SkipWithError("the listing and its baseline read different rows");
        return;
      }
    }
    first = false;
    state.SetIterationTime(cpu2 - cpu1);
    method_cpu += cpu2 - cpu1;
    bare_cpu += cpu1 - cpu0;
    method_wall += std::chrono::duration<double>(wall2 - wall1).count();
    bare_wall += std::chrono::duration<double>(wall1 - wall0).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = benchmark::Counter(bare_cpu * 1e3 / n);
  state.counters["x_bare"] = benchmark::Counter(method_cpu / bare_cpu);
  state.counters["wall_ms"] = benchmark::Counter(method_wall * 1e3 / n);
  state.counters["bare_wall_ms"] = benchmark::Counter(bare_wall * 1e3 / n);
  state.SetComplexityN(state.range(0));
}

#define NEWEST " ORDER BY imported_at DESC, rowid DESC"

// "library.listRecent" with its default limit of 50.
void BM_ListRecent50(benchmark::State& state) {
  run_case(state, orvix::folders::handle_list_recent, nlohmann::json::object(),
           "WHERE kind IN ('video', 'audio', 'image')" NEWEST " LIMIT 50");
}

// "library.listRecent" with limit -1: every media asset.
void BM_ListRecentAll(benchmark::State& state) {
  run_case(state, orvix::folders::handle_list_recent, {{"limit", -1}},
           "WHERE kind IN ('video', 'audio', 'image')" NEWEST);
}

// The root view: eleven roots and the files outside them (a twentieth).
void BM_ListFolderRoots(benchmark::State& state) {
  run_case(state, orvix::folders::handle_list_folder, nlohmann::json::object(),
           "WHERE path >= '/other/' AND path < '/other0'" NEWEST, true);
}

// One folder holding a fiftieth of the library.
void BM_ListFolderSub(benchmark::State& state) {
  run_case(state, orvix::folders::handle_list_folder, {{"path", "/lib/root3/sub3"}},
           "WHERE path >= '/lib/root3/sub3/' AND path < '/lib/root3/sub30'" NEWEST);
}

// One folder of 100 files in every library.
void BM_ListFolderFixed(benchmark::State& state) {
  run_case(state, orvix::folders::handle_list_folder, {{"path", "/lib/root5/fixed"}},
           "WHERE path >= '/lib/root5/fixed/' AND path < '/lib/root5/fixed0'" NEWEST);
}

#define LIBRARY_SIZES RangeMultiplier(10)->Range(1000, 100000)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ListRecent50)->LIBRARY_SIZES->Complexity();
BENCHMARK(BM_ListRecentAll)->LIBRARY_SIZES->Complexity();
BENCHMARK(BM_ListFolderRoots)->LIBRARY_SIZES->Complexity();
BENCHMARK(BM_ListFolderSub)->LIBRARY_SIZES->Complexity();
BENCHMARK(BM_ListFolderFixed)->LIBRARY_SIZES->Complexity();

void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  print_load("before");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_load("after");
  return 0;
}
