// Clip export: two ranges cut out of a generated 60 s 720p clip through
// "asset.exportClips", timed from the request until "asset.exportStatus" says
// "done", beside the very same ffmpeg command run directly. Exports and direct
// runs alternate; figures are medians (goal: within 1.05x of the direct run).
//
//   bench_clip_export [--dir FOLDER] [--runs N]
//
// The clip is generated once into FOLDER (default ~/.cache/orvix-bench/clip-export)
// and reused.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "clip_export.hpp"
#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "json_line.hpp"
#include "media/media.hpp"
#include "process.hpp"
#include "rpc/clip_params.hpp"
#include "rpc/dispatch.hpp"
#include "timing.hpp"
#include "visual_common.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using orvix::bench::Clock;
using orvix::bench::ms_since;

struct Args {
  std::string folder;
  int runs = 5;
};

bool parse_args(int argc, char** argv, Args& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    if (arg == "--dir") args.folder = argv[++i];
    else if (arg == "--runs") args.runs = std::atoi(argv[++i]);
    else return false;
  }
  if (args.folder.empty()) {
    const char* home = std::getenv("HOME");
    args.folder = std::string(home ? home : "/tmp") + "/.cache/orvix-bench/clip-export";
  }
  return args.runs > 0;
}

const std::vector<orvix::rpc::ClipRange> kRanges = {{5'000, 15'000}, {30'000, 42'000}};

std::string source_clip(const std::string& folder) {
  auto path = folder + "/source-60s-720p.mp4";
  if (!fs::exists(path)) {
    fs::create_directories(folder);
    bench_visual::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=60", "-f", "lavfi", "-i",
                              "sine=f=440:d=60", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                              "-c:a", "aac", "-shortest", path + ".part.mp4"});
    fs::rename(path + ".part.mp4", path);
  }
  return path;
}

// One export through the method table, until its status leaves "running".
double export_once(orvix::db::Connection& conn, const std::string& data_dir, const std::string& out) {
  json ranges = json::array();
  for (const auto& r : kRanges) ranges.push_back({{"startMs", r.start_ms}, {"endMs", r.end_ms}});
  auto start = Clock::now();
  auto reply = orvix::rpc::dispatch(conn, data_dir, "asset.exportClips",
                                    {{"assetId", "B1"}, {"outPath", out}, {"ranges", ranges}});
  const auto job = reply.at("jobId").get<std::string>();
  for (;;) {
    auto status = orvix::clip_export::status(job);
    auto state = status.value("state", "");
    if (state == "done") break;
    if (state != "running") throw std::runtime_error("export failed: " + status.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ms_since(start);
}

// The same command as the export builds, run to its end.
double direct_once(const std::string& source, const std::string& probe, const std::string& out) {
  orvix::clip_export::Plan plan;
  plan.ranges = kRanges;
  plan.streams = orvix::clip_export::streams_of(probe);
  plan.hdr = orvix::media::is_hdr(source);
  plan.libx264 = orvix::media::ffmpeg_has_encoder("libx264");
  // The command replaces nothing (as the export's, which writes to a new
  // name): the last run's output goes first, outside the timing.
  fs::remove(out);
  auto start = Clock::now();
  auto command = orvix::media::ffmpeg_command(orvix::media::ffmpeg_bin(),
                                              orvix::clip_export::ffmpeg_args(source, out, plan));
  auto result = orvix::process::run(command);
  if (!result.success()) throw std::runtime_error("ffmpeg: " + result.err);
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, args)) {
    std::fprintf(stderr, "usage: bench_clip_export [--dir FOLDER] [--runs N]\n");
    return 2;
  }
  try {
    const auto source = source_clip(args.folder);
    const auto probed = orvix::media::probe(source);
    const auto work = args.folder + "/work";
    fs::remove_all(work);
    fs::create_directories(work + "/data");
    auto conn = orvix::db::open(work + "/data/library.db");
    orvix::db::migrate(conn);
    conn.execute(
        "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, duration_ms, probe_json, "
        "imported_at, updated_at) VALUES ('B1', ?1, 'source.mp4', 'mp4', 1, 'video', 'ready', ?2, ?3, "
        "datetime('now'), datetime('now'))",
        source, probed.duration_ms, probed.json);

    // One of each first, so that the encoder and HDR facts are cached alike.
    export_once(conn, work + "/data", work + "/warm-export.mp4");
    direct_once(source, probed.json, work + "/warm-direct.mp4");
    std::vector<double> exports, directs;
    for (int i = 0; i < args.runs; ++i) {
      exports.push_back(export_once(conn, work + "/data", work + "/export.mp4"));
      directs.push_back(direct_once(source, probed.json, work + "/direct.mp4"));
    }
    const double exported = bench_visual::median(exports), direct = bench_visual::median(directs);
    std::printf("load average %s, %d runs each, two ranges (22 s) of a 60 s 1280x720 clip\n",
                bench_visual::load_average().c_str(), args.runs);
    std::printf("%-40s %10s\n", "", "median ms");
    std::printf("%-40s %10.1f\n", "asset.exportClips until done", exported);
    std::printf("%-40s %10.1f\n", "same ffmpeg command directly", direct);
    std::printf("ratio %.3f (goal <= 1.05)\n", exported / direct);
    orvix::bench::print_json_line("clip_export", {orvix::bench::at_most("", exported / direct, 1.05)},
                                  {{"ms", exported}, {"baseMs", direct}});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_clip_export: %s\n", e.what());
    return 1;
  }
  return 0;
}
