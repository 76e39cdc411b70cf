// Recent-asset and folder listings over generated libraries of 1,000, 10,000
// and 100,000 assets, each reply written out as the client gets it. Every
// iteration also runs the baseline, the bare form of the same reading: one
// SQLite statement over the same rows (the asset row, title, probe text and
// readiness stamps, the topic tags and classes as JSON arrays SQLite makes,
// the visuals row joined), each row's columns written straight into one
// reply text, and the files the items name checked (thumbnail, poster,
// sprite, waveform; a list of every media asset takes its thumbnails from
// one read of their folder, as the listing does); for the root view also the
// watched folders, each counted by its range of the path index and checked
// for presence. Times are the processor time of the benchmark's thread (the
// machines are shared: the wall clock moves with other work); the table shows
// the listing's time, the baseline's ("bare_ms"), their ratio ("x_bare") and
// both wall times ("wall_ms", "bare_wall_ms"). The last line gives every
// case's ratio: none may be below 0.9, since the baseline is the least the
// same rows can cost.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <dirent.h>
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
#include <unordered_set>
#include <vector>

#include "db/assets.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "folders.hpp"
#include "json_line.hpp"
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

// Appends `text` as a JSON string.
void put_text(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
}

// Column `column` of the row `stmt` stands at, as it reads.
std::string_view column_view(const orvix::db::Statement& stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.handle(), column));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.handle(), column)))
              : std::string_view();
}

// Appends `"key":` and the column as a JSON string, or null when NULL.
void put_text_member(std::string& out, std::string_view key, const orvix::db::Statement& stmt, int column) {
  out += ",\"";
  out += key;
  out += "\":";
  if (stmt.is_null(column)) {
    out += "null";
  } else {
    put_text(out, column_view(stmt, column));
  }
}

// Appends `"key":` and the column as it stands (a number or JSON made by
// SQLite), or null when NULL.
void put_raw_member(std::string& out, std::string_view key, const orvix::db::Statement& stmt, int column) {
  out += ",\"";
  out += key;
  out += "\":";
  out += stmt.is_null(column) ? std::string_view("null") : column_view(stmt, column);
}

// The files an item can name: the thumbnails of a long list from one read of
// their folder, as the listing does it, and every other file by a check of
// its name below the held thumbnail folder.
class BareFiles {
 public:
  BareFiles(const std::string& data_dir, bool long_list)
      : folder_(data_dir + "/thumbs"), fd_(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!long_list || fd_ < 0) return;
    const int listing = ::dup(fd_);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!dir) {
      if (listing >= 0) ::close(listing);
      return;
    }
    thumbnails_.emplace();
    while (const auto* entry = ::readdir(dir)) {
      std::string_view name(entry->d_name);
      if (entry->d_type == DT_REG && name.size() > 4 && name.ends_with(".jpg"))
        thumbnails_->emplace(name.substr(0, name.size() - 4));
    }
    ::closedir(dir);
  }
  BareFiles(const BareFiles&) = delete;
  BareFiles& operator=(const BareFiles&) = delete;
  ~BareFiles() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Appends `"key":` and the full path of `relative` (below the thumbnail
  // folder) when it is there; otherwise null, or nothing when `optional`.
  bool put(std::string& out, std::string_view key, const std::string& relative, bool optional) const {
    struct stat st{};
    const bool there = ::fstatat(fd_, relative.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    return put_path(out, key, relative, there, optional);
  }

  void put_thumbnail(std::string& out, std::string_view id) const {
    std::string relative(id);
    relative += ".jpg";
    if (thumbnails_) {
      put_path(out, "thumbnailPath", relative, thumbnails_->contains(std::string(id)), false);
    } else {
      put(out, "thumbnailPath", relative, false);
    }
  }

 private:
  bool put_path(std::string& out, std::string_view key, const std::string& relative, bool there, bool optional) const {
    if (!there && optional) return false;
    out += ",\"";
    out += key;
    out += "\":";
    if (there) {
      put_text(out, folder_ + "/" + relative);
    } else {
      out += "null";
    }
    return there;
  }

  std::string folder_;
  int fd_;
  std::optional<std::unordered_set<std::string>> thumbnails_;
};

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

// The baseline: the rows `where_order` selects, read by one statement (the
// asset row, title, probe text and readiness stamps; the topic tags and
// classes as JSON arrays made by SQLite; the visuals row joined) and written
// straight into one reply text, with the files each item names, beside the
// root folders for the root view; gives the number of rows and the folders'
// counts. `whole_folder`: the list is a good part of the library (every
// media asset), whose thumbnails the listing takes from one read of their
// folder, and so does the baseline.
struct BareCounts {
  std::size_t rows = 0;
  std::vector<std::int64_t> folders;
};

BareCounts bare_read(Connection& conn, const std::string& data_dir, std::string_view where_order, bool root_view,
                     bool whole_folder) {
  auto stmt = conn.cached(
      "SELECT a.id, a.path, a.file_name, a.ext, a.size_bytes, a.kind, a.status, a.imported_at, a.memory_channel, "
      "a.duration_ms, a.title, a.probe_json, a.searchable_at, a.visual_at, a.deep_at, "
      "(SELECT json_group_array(tag) FROM asset_topic_tags t WHERE t.asset_id = a.id), "
      "(SELECT json_group_array(json_array(facet, label)) FROM asset_classes c WHERE c.asset_id = a.id), "
      "v.asset_id, v.dominant_color, v.blurhash, v.poster_time_ms, v.sprite_frames, v.sprite_frame_w, "
      "v.sprite_frame_h FROM assets a LEFT JOIN asset_visuals v ON v.asset_id = a.id " +
      std::string(where_order));
  const BareFiles files(data_dir, whole_folder);
  std::string text = "{\"items\":[";
  BareCounts counts;
  while (stmt->step()) {
    if (counts.rows++ > 0) text += ',';
    const auto id = column_view(*stmt, 0);
    text += "{\"id\":";
    put_text(text, id);
    put_text_member(text, "path", *stmt, 1);
    put_text_member(text, "fileName", *stmt, 2);
    put_text_member(text, "ext", *stmt, 3);
    put_raw_member(text, "sizeBytes", *stmt, 4);
    put_text_member(text, "kind", *stmt, 5);
    put_text_member(text, "status", *stmt, 6);
    put_text_member(text, "importedAt", *stmt, 7);
    put_text_member(text, "memoryChannel", *stmt, 8);
    put_raw_member(text, "durationMs", *stmt, 9);
    put_text_member(text, "title", *stmt, 10);
    // The probe is read (the listing reads it to make the media labels) but
    // not written: the reply carries the labels, not the probe.
    benchmark::DoNotOptimize(sqlite3_column_text(stmt->handle(), 11));
    put_text_member(text, "searchableAt", *stmt, 12);
    put_text_member(text, "visualAt", *stmt, 13);
    put_text_member(text, "deepAt", *stmt, 14);
    put_raw_member(text, "topicTags", *stmt, 15);
    put_raw_member(text, "classes", *stmt, 16);
    if (!stmt->is_null(17)) {
      put_text_member(text, "dominantColor", *stmt, 18);
      put_text_member(text, "blurhash", *stmt, 19);
      put_raw_member(text, "posterTimeMs", *stmt, 20);
      const std::string folder = "v2/" + std::string(id) + "/";
      if (!files.put(text, "posterPath", folder + "poster_640.webp", true))
        files.put(text, "posterPath", folder + "poster_640.jpg", true);
      if (!stmt->is_null(21) && !stmt->is_null(22) && !stmt->is_null(23)) {
        std::string sprite;
        if (files.put(sprite, "path", folder + "sprite.webp", true) ||
            files.put(sprite, "path", folder + "sprite.jpg", true)) {
          text += ",\"sprite\":{\"frames\":";
          text += column_view(*stmt, 21);
          text += ",\"frameWidth\":";
          text += column_view(*stmt, 22);
          text += ",\"frameHeight\":";
          text += column_view(*stmt, 23);
          text += sprite;
          text += '}';
        }
      }
      files.put(text, "waveformPath", folder + "wave.svg", true);
    }
    files.put_thumbnail(text, id);
    text += '}';
  }
  text += ']';
  if (root_view) {
    auto folders = bare_roots(conn);
    for (const auto& folder : folders) counts.folders.push_back(folder["assetCount"].get<std::int64_t>());
    text += ",\"folders\":";
    text += folders.dump();
  }
  text += '}';
  benchmark::DoNotOptimize(text);
  return counts;
}

using Handler = nlohmann::json (*)(orvix::rpc::Call&);

// Runs the baseline and the method in turn, times both (processor time of
// this thread, and wall time), and reports the baseline's time and the ratio.
// Each case's listing time over its baseline's ("recent50_1000": the case
// and the library's size), for the last line.
std::vector<std::pair<std::string, double>> case_ratios;

enum class View { items, whole_folder, root };

void run_case(benchmark::State& state, std::string_view name, Handler handler, const nlohmann::json& params,
              std::string_view bare_sql, View view = View::items) {
  const bool root_view = view == View::root;
  auto& lib = library(static_cast<int>(state.range(0)));
  double method_cpu = 0, bare_cpu = 0, method_wall = 0, bare_wall = 0;
  bool first = true;
  for (auto _ : state) {
    const auto wall0 = Clock::now();
    const double cpu0 = thread_seconds();
    const auto bare = bare_read(*lib.conn, lib.data_dir, bare_sql, root_view, view == View::whole_folder);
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
  const std::string key = fmt::format("{}_{}", name, state.range(0));
  std::erase_if(case_ratios, [&](const auto& entry) { return entry.first == key; });
  case_ratios.emplace_back(key, method_cpu / bare_cpu);
}

#define NEWEST " ORDER BY a.imported_at DESC, a.rowid DESC"

// "library.listRecent" with its default limit of 50.
void BM_ListRecent50(benchmark::State& state) {
  run_case(state, "recent50", orvix::folders::handle_list_recent, nlohmann::json::object(),
           "WHERE a.kind IN ('video', 'audio', 'image')" NEWEST " LIMIT 50");
}

// "library.listRecent" with limit -1: every media asset.
void BM_ListRecentAll(benchmark::State& state) {
  run_case(state, "recentAll", orvix::folders::handle_list_recent, {{"limit", -1}},
           "WHERE a.kind IN ('video', 'audio', 'image')" NEWEST, View::whole_folder);
}

// The root view: eleven roots and the files outside them (a twentieth).
void BM_ListFolderRoots(benchmark::State& state) {
  run_case(state, "folderRoots", orvix::folders::handle_list_folder, nlohmann::json::object(),
           "WHERE a.path >= '/other/' AND a.path < '/other0'" NEWEST, View::root);
}

// One folder holding a fiftieth of the library.
void BM_ListFolderSub(benchmark::State& state) {
  run_case(state, "folderSub", orvix::folders::handle_list_folder, {{"path", "/lib/root3/sub3"}},
           "WHERE a.path >= '/lib/root3/sub3/' AND a.path < '/lib/root3/sub30'" NEWEST);
}

// One folder of 100 files in every library.
void BM_ListFolderFixed(benchmark::State& state) {
  run_case(state, "folderFixed", orvix::folders::handle_list_folder, {{"path", "/lib/root5/fixed"}},
           "WHERE a.path >= '/lib/root5/fixed/' AND a.path < '/lib/root5/fixed0'" NEWEST);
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
  // No case may cost less than its baseline, the least its rows can cost,
  // by more than the noise.
  std::vector<orvix::bench::Goal> goals;
  for (const auto& [key, ratio] : case_ratios) goals.push_back(orvix::bench::at_least(key, ratio, 0.9));
  orvix::bench::print_json_line("library_lists", goals);
  return 0;
}
