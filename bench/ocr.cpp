// In-process text reading of 20 generated 1280 x 720 JPEG frames, each with two
// to four lines of text in the bottom band, with the real PP-OCRv4 models:
// `ocr_ort::recognize_frames` against the bare ONNX Runtime runs of the same
// detection and recognition inputs (tensors prepared beforehand, sessions
// already loaded), interleaved frame by frame in one run.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "asr_onnx/runtime.hpp"
#include "error.hpp"
#include "json_line.hpp"
#include "llama_bench.hpp"
#include "ocr_ort.hpp"
#include "process.hpp"
#include "thread_budget.hpp"
#include "util.hpp"
#include "visual.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = orvix::asr_onnx::runtime;
namespace ocr_ort = orvix::ocr_ort;
using orvix::process::Command;

constexpr int kFrames = 20;
// Each frame is timed this many times and `time_once` keeps the lowest, so a single disturbed run
// doesn't reach the result.
constexpr int kRounds = 3;

// Frame i takes consecutive entries from index i * 3, wrapping at the end: frame 3 starts at entry
// 9 and goes on with entry 0. Frames already in the cache folder keep their old text after a
// change here until that folder is deleted.
const char* kTexts[] = {
    "The library keeps every recording", "Meeting notes 2024-03-18",      "ORVIX 2024",
    "Chapter 7: the quiet room",         "Tickets 12.50 at the door",     "Second speaker explains",
    "Subtitles follow the speech",       "Press START to continue",       "Live from the third floor",
    "Total 4,096 frames analysed",
};
const char* kBackgrounds[] = {"black", "navy", "0x203040", "maroon", "darkgreen"};

std::string load_average() {
  // The cut falls at the third space, which leaves the three averages: "0.52 0.58 0.59 1/467
  // 12345" becomes "0.52 0.58 0.59". For "?" each search returns npos, npos + 1 wraps to 0, and
  // substr returns the whole text.
  auto text = orvix::util::read_file("/proc/loadavg").value_or("?");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// Frame i: two to four lines centred across the bottom band; made once.
std::vector<std::string> frames() {
  const char* home = std::getenv("HOME");
  fs::path dir = fs::path(home != nullptr ? home : "/tmp") / ".cache/orvix-bench/ocr";
  fs::create_directories(dir);
  std::vector<std::string> paths;
  for (int i = 0; i < kFrames; ++i) {
    auto path = (dir / ("frame-" + std::to_string(i) + ".jpg")).string();
    paths.push_back(path);
    // Existence is the only test, which is enough because a frame gets this name only once ffmpeg
    // has succeeded.
    if (fs::exists(path)) continue;
    const int lines = 2 + i % 3;
    std::string filters;
    for (int k = 0; k < lines; ++k) {
      auto text_file = path + "." + std::to_string(k) + ".txt";
      // The text goes through a file since a filter string gives ':' and ',' a meaning of their
      // own, and both occur in the texts.
      orvix::util::write_file_in_place(text_file, kTexts[(i * 3 + k) % std::size(kTexts)]);
      if (!filters.empty()) filters += ",";
      // Lines are centred 7.5% of the height apart: at 720 px that is 504, 558, 612 and 666. The
      // 54 px step leaves room for the largest font size, 34 + 2 * 6 = 46.
      const double y = 0.70 + 0.075 * k;
      filters += "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:textfile=" + text_file +
                 ":fontsize=" + std::to_string(34 + (i + k) % 3 * 6) + ":fontcolor=white:x=(w-text_w)/2:y=h*" +
                 std::to_string(y) + "-text_h/2";
    }
    Command ffmpeg("ffmpeg");
    // The temporary name still ends in .jpg because ffmpeg picks the output format from the
    // extension.
    ffmpeg.args = {"-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                   std::string("color=c=") + kBackgrounds[i % std::size(kBackgrounds)] + ":s=1280x720", "-vf", filters,
                   "-frames:v", "1", "-q:v", "3", path + ".part.jpg"};
    auto out = orvix::process::run(ffmpeg);
    if (!out.success()) throw orvix::Error("ffmpeg: " + out.err);
    fs::rename(path + ".part.jpg", path);
    for (int k = 0; k < lines; ++k) fs::remove(path + "." + std::to_string(k) + ".txt");
  }
  return paths;
}

// The inputs the engine gives its sessions for one frame, made with its own steps.
struct Inputs {
  rt::Tensor det;
  // One tensor per box that could be cropped, so its size is the number of recognition runs in the
  // bare timing.
  std::vector<rt::Tensor> rec;
};

// Runs the detector once, untimed, because the recognition inputs depend on the boxes it finds.
Inputs prepare(rt::Session& det, const std::string& path) {
  const auto rgb = orvix::visual::decode_rgb8(path);
  const std::size_t first = ocr_ort::band_start(rgb.height);
  ocr_ort::WorkImage image{rgb.width, rgb.height - first, {}};
  // Starts at the first byte of row `first`, at three bytes per pixel, so the rows above the band
  // are skipped. The indices i + 2, i + 1, i turn RGB into BGR order.
  for (std::size_t i = first * rgb.width * 3; i < rgb.pixels.size(); i += 3) {
    image.pixels.insert(image.pixels.end(), {float(rgb.pixels[i + 2]), float(rgb.pixels[i + 1]), float(rgb.pixels[i])});
  }
  const auto [w, h] = ocr_ort::detection_size(image.width, image.height);
  Inputs inputs{ocr_ort::detection_tensor(ocr_ort::resize_bilinear(image, w, h)), {}};
  auto out = det.run({{det.inputs().at(0).name, inputs.det}}, {det.outputs().at(0).name});
  const auto& map = out.at(0).floats();
  // The last two arguments are image pixels per detector input pixel, height before width; the
  // sizes before them go width first.
  for (const auto& box : ocr_ort::det_boxes(map, w, h, double(image.width), double(image.height),
                                            double(image.height) / double(h), double(image.width) / double(w))) {
    if (auto crop = ocr_ort::crop_box(image, box)) {
      inputs.rec.push_back(ocr_ort::recognition_tensor(ocr_ort::turn_if_tall(std::move(*crop))));
    }
  }
  return inputs;
}

// Processor time of the whole process, summed over its threads, so with several session threads it
// can exceed the wall time.
double cpu_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

struct Timing {
  // Starts far above any real time so that the first run replaces it.
  double wall_ms = 1e300;
  double cpu_ms = 1e300;
};

void time_once(Timing& best, const std::function<void()>& body) {
  const double cpu = cpu_now_ms();
  const auto start = std::chrono::steady_clock::now();
  body();
  const auto wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  // The two minima are independent: the best wall time and the best processor time may come from
  // different rounds.
  best.wall_ms = std::min(best.wall_ms, wall.count());
  best.cpu_ms = std::min(best.cpu_ms, cpu_now_ms() - cpu);
}

}  // namespace

int main() {
  try {
    ::setenv("ORT_DYLIB_PATH", orvix::bench::fetched("ort-lib").c_str(), 0);
    // The bare sessions load these two paths, while the engine is given the folder of the
    // detection model through its environment variable, set before its first call.
    const auto det_path = orvix::bench::fetched("ocr-det"), rec_path = orvix::bench::fetched("ocr-rec");
    ::setenv("ORVIX_OCR_ONNX", fs::path(det_path).parent_path().c_str(), 1);
    // One intra-op thread unless asked otherwise: no pool spinning blurs the processor times.
    ::setenv("ORVIX_OCR_THREADS", "1", 0);
    std::printf("load average before: %s\n", load_average().c_str());
    const auto paths = frames();

    // Must come after the variable's default is set above, or the bare sessions could get another
    // thread count.
    const unsigned threads = orvix::thread_budget::session_threads("ORVIX_OCR_THREADS");
    auto det = rt::load_session(det_path, threads);
    auto rec = rt::load_session(rec_path, threads);
    std::vector<Inputs> inputs;
    std::size_t lines = 0;
    for (const auto& p : paths) {
      inputs.push_back(prepare(det, p));
      lines += ocr_ort::recognize_frames(p).size();  // loads the engine's sessions and warms both
    }
    std::printf("%d frames, %zu boxes, %zu lines read, %u session threads\n", kFrames,
                [&] { std::size_t n = 0; for (auto& i : inputs) n += i.rec.size(); return n; }(), lines, threads);

    std::vector<Timing> engine(paths.size()), bare(paths.size());
    // Rounds are the outer loop, so a frame's three timings lie apart in time, while its engine
    // and bare runs follow each other directly and meet similar machine load.
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < paths.size(); ++i) {
        // Given only the path, the engine repeats the decoding and preparation here, which the
        // bare side did beforehand; the ratio shows what that adds to the model runs.
        time_once(engine[i], [&] { ocr_ort::recognize_frames(paths[i]); });
        time_once(bare[i], [&] {
          det.run({{det.inputs().at(0).name, inputs[i].det}}, {det.outputs().at(0).name});
          for (const auto& t : inputs[i].rec) rec.run({{rec.inputs().at(0).name, t}}, {rec.outputs().at(0).name});
        });
      }
    }
    double engine_cpu = 0, bare_cpu = 0, engine_wall = 0, bare_wall = 0;
    std::printf("%-6s %6s %12s %12s %12s %12s %7s\n", "frame", "boxes", "engine_ms", "bare_ms", "engine_cpu",
                "bare_cpu", "ratio");
    for (std::size_t i = 0; i < paths.size(); ++i) {
      std::printf("%-6zu %6zu %12.2f %12.2f %12.2f %12.2f %7.3f\n", i, inputs[i].rec.size(), engine[i].wall_ms,
                  bare[i].wall_ms, engine[i].cpu_ms, bare[i].cpu_ms, engine[i].cpu_ms / bare[i].cpu_ms);
      // Totals are summed before dividing, so slow frames weigh more: 30/20 ms and 10/10 ms give
      // 40/30 = 1.33, not the mean ratio 1.25.
      engine_cpu += engine[i].cpu_ms, bare_cpu += bare[i].cpu_ms;
      engine_wall += engine[i].wall_ms, bare_wall += bare[i].wall_ms;
    }
    std::printf("per frame: engine %.2f ms (cpu %.2f), bare %.2f ms (cpu %.2f)\n", engine_wall / kFrames,
                engine_cpu / kFrames, bare_wall / kFrames, bare_cpu / kFrames);
    std::printf("ratio engine/bare: cpu %.3f, wall %.3f (goal: at most 1.3)\n", engine_cpu / bare_cpu,
                engine_wall / bare_wall);
    std::printf("load average after: %s\n", load_average().c_str());
    // The goal applies to processor time alone; the wall ratio is only reported.
    orvix::bench::print_json_line("ocr", {orvix::bench::at_most("", engine_cpu / bare_cpu, 1.3)},
                                  {{"wallRatio", engine_wall / bare_wall}});
    // A missed goal still exits with 0; status 1 is for exceptions, such as a failed ffmpeg run.
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ocr: %s\n", e.what());
    return 1;
  }
}
