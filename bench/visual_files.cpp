// Visual files on demand: the waveform of a one-hour recording drawn from its
// cached 16 kHz analysis WAV, next to a bare read of the same file; a
// "visual.get" that reuses an existing poster, next to a bare stat of it; and
// the first sprite of a 12 s video without keyframes, next to the same ffmpeg
// runs made directly (the twelve frames in one run, then the strip).
//
// Usage: bench_visual_files [--runs N]
// Waveform and bare read alternate; figures are medians. The ratio is taken
// from the CPU time of this thread (the whole waveform runs on it), since the
// wall time of a shared machine counts other work; wall times stand beside it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/migrations.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "env_paths.hpp"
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

constexpr std::int64_t kHourMs = 3'600'000;
constexpr int kReuseCalls = 200;

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double wall_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The peak resident size in kB ("VmHWM"), or none when it cannot be read.
std::optional<long> peak_resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return std::nullopt;
}

// Sets the peak resident size back to the current one, so the next peak is
// the peak of what runs next. False where the kernel does not allow it.
bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

struct Timing {
  std::vector<double> cpu_ms, wall_ms;
};

// `cpu_clock` is this thread's processor time unless another clock is given.
void timed(Timing& timing, const std::function<void()>& work, double (*cpu_clock)() = thread_cpu_ms) {
  const auto wall = Clock::now();
  const auto cpu = cpu_clock();
  work();
  timing.cpu_ms.push_back(cpu_clock() - cpu);
  timing.wall_ms.push_back(wall_ms(wall));
}

// The baseline: every byte of the file read in 1 MiB pieces.
std::uint64_t bare_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path);
  std::vector<char> piece(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    auto got = ::read(fd, piece.data(), piece.size());
    if (got <= 0) break;
    total += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return total;
}

void insert_asset(orvix::db::Connection& conn, const std::string& id, const std::string& path,
                  const std::string& kind, std::int64_t duration_ms) {
  conn.execute(
      "INSERT INTO assets (id, path, file_name, ext, size_bytes, kind, status, duration_ms, imported_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'ready', ?7, datetime('now'), datetime('now'))",
      id, path, fs::path(path).filename().string(), fs::path(path).extension().string().substr(1),
      static_cast<std::int64_t>(fs::file_size(path)), kind, duration_ms);
}

// Processor time of this process and of its children that ended.
double process_cpu_ms() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(self.ru_utime) + ms(self.ru_stime) + ms(children.ru_utime) + ms(children.ru_stime);
}

constexpr std::int64_t kSpriteVideoMs = 12'000;
constexpr std::size_t kSpriteFrames = 12;

// The sprite's ffmpeg runs made directly: the frames at the engine's times in
// one run, then the strip of their tiles.
void baseline_sprite(const std::string& video, const fs::path& folder) {
  fs::create_directories(folder);
  const auto input = orvix::media::file_arg(video);
  std::vector<std::string> args;
  const auto times = orvix::visual::spread_times(kSpriteVideoMs, kSpriteFrames);
  for (auto t : times) args.insert(args.end(), {"-ss", orvix::media::seconds_arg(t), "-i", input});
  std::vector<std::string> strip;
  for (std::size_t j = 0; j < times.size(); ++j) {
    const auto frame = orvix::media::file_arg((folder / fmt::format("kf_{}.jpg", j + 1)).string());
    args.insert(args.end(),
                {"-map", std::to_string(j) + ":v:0", "-frames:v", "1", "-vf", "scale='min(640,iw)':-2", "-q:v", "4", frame});
    strip.insert(strip.end(), {"-i", frame});
  }
  run_ffmpeg(args);
  strip.insert(strip.end(), {"-filter_complex", orvix::visual::sprite_filter_graph(kSpriteFrames, 136), "-map", "[out]",
                             "-frames:v", "1"});
  for (auto& a : orvix::visual::encoder_args()) strip.push_back(a);
  strip.push_back(orvix::media::file_arg((folder / ("sprite." + orvix::visual::derived_ext())).string()));
  run_ffmpeg(strip);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  try {
    const auto root = fs::temp_directory_path() / ("orvix-bench-visual-files-" + orvix::util::uuid_v4());
    const std::string data_dir = (root / "data").string();
    fs::create_directories(root / "data" / "cache");
    auto conn = orvix::db::open(data_dir + "/library.db");
    orvix::db::migrate(conn);

    // One hour of a tone whose loudness rises and falls, as the analysis
    // stage caches it (16 kHz mono 16-bit WAV); the recording is the same file.
    const std::string audio_id = "hour";
    const auto wav = orvix::env_paths::cache_wav_path(data_dir, audio_id);
    run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=220:sample_rate=16000:duration=3600", "-af",
                "volume='0.2+0.7*abs(sin(t/17))':eval=frame", "-ac", "1", "-c:a", "pcm_s16le",
                orvix::media::file_arg(wav)});
    const auto recording = (root / "hour.wav").string();
    fs::create_hard_link(wav, recording);
    insert_asset(conn, audio_id, recording, "audio", kHourMs);

    const auto video = (root / "clip.mp4").string();
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=25:d=10", "-c:v", "libx264", "-preset", "ultrafast",
                "-pix_fmt", "yuv420p", orvix::media::file_arg(video)});
    insert_asset(conn, "clip", video, "video", 10'000);

    auto waveform = [&] {
      const auto lock = orvix::visual::asset_lock(audio_id);
      std::lock_guard hold(*lock);
      auto context = orvix::visual::refresh_source_sig(conn, data_dir, audio_id);
      std::error_code ignored;
      fs::remove(orvix::util::join_path(context.folder, "wave.svg"), ignored);
      fs::remove(orvix::util::join_path(context.folder, "wave.json"), ignored);
      return context;
    };
    // An untimed pass of each: the file in the page cache, the first reads.
    {
      auto context = waveform();
      orvix::visual::make_waveform(conn, context);
      bare_read(wav);
    }

    fmt::print("bench_visual_files: {} runs, load average before: {}\n", runs, load_average());
    Timing wave, bare;
    long growth_kb = -1;
    for (int run = 0; run < runs; ++run) {
      auto context = waveform();
      const bool peak_known = reset_peak_resident();
      const auto before = peak_resident_kb();
      timed(wave, [&] { orvix::visual::make_waveform(conn, context); });
      const auto after = peak_resident_kb();
      if (peak_known && before && after) growth_kb = std::max(growth_kb, *after - *before);
      timed(bare, [&] { bare_read(wav); });
    }

    // The poster is made once; every later request reuses it.
    const nlohmann::json poster_request = {{"assetId", "clip"}};
    const auto poster = orvix::visual::get_visual(conn, data_dir, poster_request).at("path").get<std::string>();
    Timing get, stat;
    for (int call = 0; call < kReuseCalls; ++call) {
      timed(get, [&] { orvix::visual::get_visual(conn, data_dir, poster_request); });
      timed(stat, [&] {
        struct stat info {};
        if (::stat(poster.c_str(), &info) != 0) throw std::runtime_error("stat " + poster);
      });
    }

    // The first sprite: every run (at most three, each takes seconds) a fresh
    // asset on a fresh copy of the video, engine and baseline alternating.
    const auto sprite_video = (root / "sprite-source.mp4").string();
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=12", "-c:v", "libx264", "-preset", "veryfast",
                "-pix_fmt", "yuv420p", orvix::media::file_arg(sprite_video)});
    Timing sprite, sprite_base;
    for (int run = 0; run < std::min(runs, 3); ++run) {
      const auto id = fmt::format("sprite{}", run);
      const auto copy = (root / (id + ".mp4")).string();
      fs::copy_file(sprite_video, copy);
      insert_asset(conn, id, copy, "video", kSpriteVideoMs);
      timed(
          sprite, [&] { orvix::visual::get_visual(conn, data_dir, nlohmann::json{{"assetId", id}, {"kind", "sprite"}}); },
          process_cpu_ms);
      const auto base_copy = (root / (id + "-base.mp4")).string();
      fs::copy_file(sprite_video, base_copy);
      timed(sprite_base, [&] { baseline_sprite(base_copy, root / (id + "-base")); }, process_cpu_ms);
    }

    const double wave_cpu = median(wave.cpu_ms), bare_cpu = median(bare.cpu_ms);
    const double wave_ratio = wave_cpu / bare_cpu;
    const double growth_mb = growth_kb >= 0 ? static_cast<double>(growth_kb) / 1024.0 : -1.0;
    const double get_us = median(get.wall_ms) * 1e3, stat_us = median(stat.wall_ms) * 1e3;
    const double get_cpu_us = median(get.cpu_ms) * 1e3, stat_cpu_us = median(stat.cpu_ms) * 1e3;
    const auto wav_mib = static_cast<double>(fs::file_size(wav)) / (1 << 20);

    fmt::print("{:<44} {:>10} {:>10} {:>10} {:>10} {:>8} {:>10}\n", "", "cpu", "wall", "base cpu", "base wall",
               "ratio", "goal");
    fmt::print("{:<44} {:>7.1f} ms {:>7.1f} ms {:>7.1f} ms {:>7.1f} ms {:>8.2f} {:>10}\n",
               fmt::format("make_waveform, 1 h cached WAV ({:.0f} MiB)", wav_mib), wave_cpu, median(wave.wall_ms),
               bare_cpu, median(bare.wall_ms), wave_ratio, "<= 2.0");
    if (growth_kb >= 0) {
      fmt::print("{:<44} {:>7.2f} MB {:>46} {:>10}\n", "peak memory growth of make_waveform", growth_mb, "", "< 16 MB");
    } else {
      fmt::print("{:<44} {:>10}\n", "peak memory growth of make_waveform", "not measured (no /proc/self/clear_refs)");
    }
    fmt::print("{:<44} {:>7.1f} us {:>7.1f} us {:>7.1f} us {:>7.1f} us {:>8.1f} {:>10}\n",
               "visual.get of an existing poster / bare stat", get_cpu_us, get_us, stat_cpu_us, stat_us,
               get_us / stat_us, "<= 200 us");
    const double sprite_cpu = median(sprite.cpu_ms), sprite_base_cpu = median(sprite_base.cpu_ms);
    const double sprite_ratio = sprite_cpu / sprite_base_cpu;
    fmt::print("{:<44} {:>7.0f} ms {:>7.0f} ms {:>7.0f} ms {:>7.0f} ms {:>8.2f} {:>10}\n",
               "first sprite, 12 s video / its ffmpeg runs", sprite_cpu, median(sprite.wall_ms), sprite_base_cpu,
               median(sprite_base.wall_ms), sprite_ratio, "<= 1.25");
    fmt::print("(the sprite's cpu counts the ffmpeg children too)\n");
    fmt::print("load average after: {}\n", load_average());

    const bool met = wave_ratio <= 2.0 && growth_kb >= 0 && growth_mb < 16.0 && get_us <= 200.0 && sprite_ratio <= 1.25;
    fmt::print("goals {}\n", met ? "met" : "NOT met");
    std::error_code ignored;
    fs::remove_all(root, ignored);
    namespace b = orvix::bench;
    b::print_json_line("visual_files",
                       {b::at_most("waveform", wave_ratio, 2.0), b::at_most("waveformGrowthMb", growth_mb, 16.0),
                        b::at_most("getUs", get_us, 200.0), b::at_most("sprite", sprite_ratio, 1.25)},
                       {{"met", met}});
    return met ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_visual_files: %s\n", failure.what());
    return 2;
  }
}
