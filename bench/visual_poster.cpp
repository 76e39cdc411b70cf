// The first 640-pixel poster of a 60 s 1280 x 720 video without keyframes
// (six candidates extracted, measured and scored, the master written, its
// colour and BlurHash computed, the copy written), next to the same three
// ffmpeg commands run directly; then a second request that reuses the files.
//
// Usage: bench_visual_poster [--runs N]
// Each run of the poster takes a fresh asset on a fresh copy of the video, so
// nothing the engine keeps per file (the HDR probe) is warm; engine and
// baseline runs alternate. Figures are medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "json_line.hpp"
#include "media/media.hpp"
#include "process.hpp"
#include "util.hpp"
#include "visual.hpp"
#include "visual_common.hpp"

namespace {

namespace fs = std::filesystem;
using bench_visual::load_average;
using bench_visual::median;
using bench_visual::run_ffmpeg;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDurationMs = 60'000;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The engine's request: the asset's lock, the refresh and the 640-pixel poster.
std::string engine_poster(orvix::db::Connection& conn, const std::string& data_dir, const std::string& id) {
  const auto lock = orvix::visual::asset_lock(id);
  std::lock_guard hold(*lock);
  auto context = orvix::visual::refresh_source_sig(conn, data_dir, id);
  return orvix::visual::poster_at_width(conn, context, 640);
}

// The same three ffmpeg commands, run directly: the six candidates in one
// run, the master frame at the time the engine chose, the scaled copy.
void baseline_poster(const std::string& video, const std::string& folder, std::int64_t poster_ms) {
  fs::create_directories(folder);
  const auto input = orvix::media::file_arg(video);
  const std::string filter = "scale='min(640,iw)':-2";
  std::vector<std::string> args;
  const auto times = orvix::visual::candidate_times(kDurationMs);
  for (auto t : times) args.insert(args.end(), {"-ss", orvix::media::seconds_arg(t), "-i", input});
  for (std::size_t j = 0; j < times.size(); ++j) {
    args.insert(args.end(), {"-map", std::to_string(j) + ":v:0", "-frames:v", "1", "-vf", filter, "-q:v", "4",
                             orvix::media::file_arg(folder + "/kf_" + std::to_string(j + 1) + ".jpg")});
  }
  run_ffmpeg(args);
  const auto master = folder + "/poster.jpg";
  run_ffmpeg({"-ss", orvix::media::seconds_arg(poster_ms), "-i", input, "-frames:v", "1", "-vf",
              "scale='min(1280,iw)':-2", "-q:v", "2", orvix::media::file_arg(master)});
  std::vector<std::string> copy = {"-i", orvix::media::file_arg(master), "-frames:v", "1", "-vf", filter};
  for (auto& a : orvix::visual::encoder_args()) copy.push_back(a);
  copy.push_back(orvix::media::file_arg(folder + "/poster_640." + orvix::visual::derived_ext()));
  run_ffmpeg(copy);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  try {
    auto root = fs::temp_directory_path() / ("orvix-bench-poster-" + orvix::util::uuid_v4());
    const std::string data_dir = (root / "data").string();
    fs::create_directories(root / "data");
    const auto video = (root / "source.mp4").string();
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=60", "-c:v", "libx264", "-preset", "ultrafast",
                "-pix_fmt", "yuv420p", orvix::media::file_arg(video)});

    auto conn = orvix::db::open(data_dir + "/library.db");
    orvix::db::migrate(conn);
    auto add_asset = [&](const std::string& id) {
      auto path = (root / (id + ".mp4")).string();
      fs::copy_file(video, path, fs::copy_options::overwrite_existing);
      conn.execute(
          "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, duration_ms, imported_at, "
          "updated_at) VALUES (?1, ?2, ?3, 'mp4', 0, 'video', 'ready', ?4, datetime('now'), datetime('now'))",
          id, path, id + ".mp4", kDurationMs);
      return path;
    };

    // An untimed pass of each: the encoder list and the files' first reads.
    engine_poster(conn, data_dir, (add_asset("warm"), std::string("warm")));
    baseline_poster(add_asset("warm-base"), (root / "base-warm").string(), 30'000);

    fmt::print("bench_visual_poster: {} runs, load average before: {}\n", runs, load_average());
    std::vector<double> engine_ms, baseline_ms, reuse_ms;
    for (int run = 0; run < runs; ++run) {
      const auto id = "A" + std::to_string(run);
      add_asset(id);
      auto start = Clock::now();
      engine_poster(conn, data_dir, id);
      engine_ms.push_back(millis(Clock::now() - start));

      const auto chosen = orvix::visual::load_visual_row(conn, id).value().poster_time_ms.value();
      auto base_video = add_asset("B" + std::to_string(run));
      start = Clock::now();
      baseline_poster(base_video, (root / ("base-" + std::to_string(run))).string(), chosen);
      baseline_ms.push_back(millis(Clock::now() - start));

      for (int again = 0; again < 20; ++again) {
        start = Clock::now();
        engine_poster(conn, data_dir, id);
        reuse_ms.push_back(millis(Clock::now() - start));
      }
    }
    const double engine = median(engine_ms);
    const double baseline = median(baseline_ms);
    const double reuse = median(reuse_ms);
    fmt::print("first 640 poster:  engine {:9.1f} ms   baseline (three ffmpeg runs) {:9.1f} ms   ratio {:.3f} (goal <= 1.25)\n",
               engine, baseline, engine / baseline);
    fmt::print("reused 640 poster: engine {:9.3f} ms   (goal <= 1 ms)\n", reuse);
    fmt::print("load average after: {}\n", load_average());
    std::error_code ignored;
    fs::remove_all(root, ignored);
    namespace b = orvix::bench;
    b::print_json_line("visual_poster",
                       {b::at_most("poster", engine / baseline, 1.25), b::at_most("reuseMs", reuse, 1.0)},
                       {{"ms", engine}, {"baseMs", baseline}});
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_visual_poster: %s\n", failure.what());
    return 1;
  }
}
