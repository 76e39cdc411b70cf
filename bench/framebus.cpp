// One fan-out decode of a 60 s 1280 x 720 30 fps video for both the tiny
// shot-detection frames and the camera analysis, against the two analyses
// decoding separately (the tiny frames alone, then the camera frames alone).
//
// Usage: bench_framebus [--runs N]
// The video is made once per run of the benchmark in a fresh temporary
// folder; the two sides alternate and the figures are medians. Decodes are in
// software (ORVIX_HWDEC off) so both sides do the same work.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "framebus.hpp"
#include "json_line.hpp"
#include "util.hpp"
#include "visual_common.hpp"

namespace {

namespace fs = std::filesystem;
using bench_visual::load_average;
using bench_visual::median;
using bench_visual::run_ffmpeg;
using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Timed {
  double ms = 0;
  std::size_t tn_frames = 0;
  std::size_t cam_frames = 0;
};

Timed fan_out(const std::string& video) {
  const auto start = Clock::now();
  auto decoded = orvix::framebus::decode(video, true, true);
  Timed t{millis(Clock::now() - start), decoded.transnet_rgb->size() / orvix::framebus::kTransnetFrameBytes,
          decoded.camera->size()};
  return t;
}

Timed separately(const std::string& video, double& camera_only_ms) {
  const auto start = Clock::now();
  auto tn = orvix::framebus::decode(video, true, false);
  const auto between = Clock::now();
  auto cam = orvix::framebus::decode(video, false, true);
  camera_only_ms = millis(Clock::now() - between);
  return {millis(Clock::now() - start), tn.transnet_rgb->size() / orvix::framebus::kTransnetFrameBytes,
          cam.camera->size()};
}

// The camera analysis alone: 1280 x 720 gray frames (a moving gradient with
// noise, made beforehand) measured one after another, in ms per frame.
double analysis_ms_per_frame(int frames) {
  std::vector<std::vector<std::uint8_t>> images(4, std::vector<std::uint8_t>(1280 * 720));
  std::uint32_t noise = 12345;
  for (std::size_t k = 0; k < images.size(); ++k) {
    for (std::size_t i = 0; i < images[k].size(); ++i) {
      noise = noise * 1664525u + 1013904223u;
      images[k][i] = static_cast<std::uint8_t>((i % 1280 + k * 7) % 200 + (noise >> 29));
    }
  }
  auto analyser = orvix::camera::fft_setup(1280, 720);
  const auto start = Clock::now();
  for (int k = 0; k < frames; ++k) {
    orvix::camera::measure_frame(analyser, k * 250, images[static_cast<std::size_t>(k) % images.size()], 1280, 720);
  }
  return millis(Clock::now() - start) / frames;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int runs = 3;
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    setenv("ORVIX_HWDEC", "off", 1);
    const auto folder = fs::temp_directory_path() / ("orvix-bench-framebus-" + orvix::util::uuid_v4());
    fs::create_directories(folder);
    struct Cleanup {
      fs::path path;
      ~Cleanup() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      }
    } cleanup{folder};
    const auto video = (folder / "video.mp4").string();
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=60", "-c:v", "libx264", "-preset", "veryfast",
                "-pix_fmt", "yuv420p", video});

    fmt::print("bench_framebus: {} runs, load average before: {}\n", runs, load_average());
    std::vector<double> together, apart, camera_only;
    Timed last_together, last_apart;
    fan_out(video);  // warms the file cache
    for (int r = 0; r < runs; ++r) {
      last_together = fan_out(video);
      together.push_back(last_together.ms);
      double camera_ms = 0;
      last_apart = separately(video, camera_ms);
      apart.push_back(last_apart.ms);
      camera_only.push_back(camera_ms);
    }
    const double one = median(together);
    const double two = median(apart);
    fmt::print("fan-out decode (tn + cam):  {:9.1f} ms   frames tn {} cam {}\n", one, last_together.tn_frames,
               last_together.cam_frames);
    fmt::print("separate decodes (baseline): {:9.1f} ms   frames tn {} cam {}\n", two, last_apart.tn_frames,
               last_apart.cam_frames);
    fmt::print("ratio {:.3f} (goal <= 0.85)\n", one / two);
    fmt::print("camera-only decode with its analysis: {:.2f} ms per camera frame\n",
               median(camera_only) / static_cast<double>(std::max<std::size_t>(last_apart.cam_frames, 1)));
    fmt::print("camera analysis alone: {:.2f} ms per 1280 x 720 frame\n",
               analysis_ms_per_frame(60));
    fmt::print("load average after: {}\n", load_average());
    orvix::bench::print_json_line("framebus", {orvix::bench::at_most("", one / two, 0.85)},
                                  {{"ms", one}, {"baseMs", two}});
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_framebus: %s\n", failure.what());
    return 1;
  }
}
