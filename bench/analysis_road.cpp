// The whole analysis road: a folder of 6 recordings, 6 videos and 12
// pictures imported into a fresh library and analysed by the real engine
// (stdio, its pipeline workers and post lane) until no task is left, next to
// the same outside work run directly once per asset, with the overlap the
// engine's pipeline worker and post lane have.
//
// Usage: bench_analysis_road [--runs N] [--engine PATH] [--dir FOLDER]
// The media are made once under ~/.cache/orvix-bench/analysis-road-v1 (or
// FOLDER) and reused. Everything runs pinned to two cores. The engine gets
// the real Silero voice activity and PP-OCR models and the shipped fallbacks
// for everything else (no speech recognition model, no face detector, no shot
// model). Engine runs and baseline runs alternate; the stage table is of the
// last run, the figures per kind are the means over the runs. The ratio per
// asset kind is the pipeline's CPU time (engine and children) over the
// baseline's: the wall time of a shared machine counts other work, and no
// overlap lowers the CPU time, since outside programs running beside each
// other cost the processor what they cost one after the other. The wall time
// over the baseline's is printed beside it. The kinds are imported one after
// the other, each once the queue is empty, so each kind's CPU is exact;
// within a kind the engine's CPU is sampled from /proc every 20 ms and shared
// out among the stages open at the time (from the library's stage metrics).
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"
#include "db/open.hpp"
#include "db/sqlite.hpp"
#include "framebus.hpp"
#include "json_line.hpp"
#include "media/media.hpp"
#include "ocr_ort.hpp"
#include "process.hpp"
#include "speech_audio.hpp"
#include "tasks/stages.hpp"
#include "timing.hpp"
#include "util.hpp"
#include "vad.hpp"

namespace {

namespace fs = std::filesystem;
using orvix::bench::fetched;
using orvix::bench::kSentences;
using orvix::bench::pin_to_two_cpus;
using orvix::bench::ffmpeg;
using orvix::bench::run_tool;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* kKinds[] = {"audio", "video", "silentVideo", "picture"};

// The most a kind's processor time may be over its baseline's.
double goal_of(std::string_view kind) { return kind == "picture" ? 1.3 : 1.5; }

struct Asset {
  std::string file;  // name in the media folder
  std::string kind;  // one of kKinds
  double seconds = 0;
};

// ---- fixture ----


// Speech of `seconds` from the sentences, each followed by a pause of 0.6 to
// 2.4 s: AAC in an M4A file, or a WAV when `out` ends ".wav".
void make_speech(const fs::path& work, const fs::path& out, double seconds, int seed) {
  std::vector<std::string> args;
  std::string graph;
  int inputs = 0;
  double total = 0;
  for (int i = 0; total < seconds + 2; ++i) {
    const auto index = static_cast<std::size_t>(seed + i) % std::size(kSentences);
    const auto wav = work / fmt::format("s{}.wav", index);
    if (!fs::exists(wav)) run_tool("espeak-ng", {"-s", "160", "-w", wav.string(), kSentences[index]});
    const double pause = 0.6 + 0.3 * ((seed * 7 + i * 3) % 7);
    args.insert(args.end(), {"-i", wav.string()});
    graph += fmt::format("[{}:a]aresample=44100,apad=pad_dur={:.1f}[a{}];", inputs, pause, inputs);
    total += 2.5 + pause;  // a sentence lasts about three seconds
    ++inputs;
  }
  for (int i = 0; i < inputs; ++i) graph += fmt::format("[a{}]", i);
  graph += fmt::format("concat=n={}:v=0:a=1[out]", inputs);
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[out]", "-t", fmt::format("{:.1f}", seconds), "-ac",
                           "1"});
  if (out.extension() == ".wav") {
    args.push_back(out.string());
  } else {
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "96k", out.string()});
  }
  ffmpeg(args);
}

// A video of `seconds` in scenes of different lavfi sources (cuts between
// them), with a burned-in caption per scene, with speech or without sound.
void make_video(const fs::path& work, const fs::path& out, double seconds, int width, int height, bool sound,
                int seed) {
  const char* sources[] = {"testsrc2", "smptehdbars", "mandelbrot", "rgbtestsrc", "cellauto", "life"};
  const int scenes = std::max(2, static_cast<int>(seconds / 6));
  const double scene = seconds / scenes;
  std::vector<std::string> args;
  std::string graph;
  for (int i = 0; i < scenes; ++i) {
    const std::string source = sources[(seed + i) % 6];
    std::string spec = source == "cellauto" || source == "life"
                           ? fmt::format("{}=s={}x{}:r=25", source, width / 4, height / 4)
                           : fmt::format("{}=s={}x{}:r=25", source, width, height);
    args.insert(args.end(), {"-f", "lavfi", "-t", fmt::format("{:.2f}", scene), "-i", spec});
    const auto caption = work / fmt::format("caption_{}_{}.txt", seed, i);
    std::ofstream(caption) << "Scene " << (i + 1) << ": " << std::string(kSentences[static_cast<std::size_t>(seed + i) % std::size(kSentences)]).substr(0, 28);
    graph += fmt::format(
        "[{}:v]scale={}:{},setsar=1,format=yuv420p,drawtext=fontfile={}:textfile={}:fontsize={}:fontcolor=white:"
        "box=1:boxcolor=black@0.6:x=(w-tw)/2:y=h-th-{}[v{}];",
        i, width, height, kFont, caption.string(), height / 16, height / 12, i);
  }
  for (int i = 0; i < scenes; ++i) graph += fmt::format("[v{}]", i);
  graph += fmt::format("concat=n={}:v=1:a=0[v]", scenes);
  std::vector<std::string> tail = {"-map", "[v]"};
  if (sound) {
    const auto speech = work / fmt::format("speech_{}.wav", seed);
    make_speech(work, speech, seconds, seed);
    args.insert(args.end(), {"-i", speech.string()});
    tail.insert(tail.end(), {"-map", fmt::format("{}:a", scenes), "-c:a", "aac", "-b:a", "96k"});
  }
  args.insert(args.end(), {"-filter_complex", graph});
  args.insert(args.end(), tail.begin(), tail.end());
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-t",
                           fmt::format("{:.2f}", seconds), out.string()});
  ffmpeg(args);
}

void make_picture(const fs::path& work, const fs::path& out, int seed) {
  const char* backs[] = {"0x203040", "0xf0ead6", "0x1e5631", "0x6a0dad", "0xffffff", "0x333333"};
  const bool dark = seed % 6 != 1 && seed % 6 != 4;
  const auto text = work / fmt::format("picture_{}.txt", seed);
  std::ofstream(text) << std::string(kSentences[static_cast<std::size_t>(seed) % std::size(kSentences)]).substr(0, 34) << "\n"
                      << "Page " << (seed + 1) << " - total " << (seed * 37 + 12) << " EUR";
  ffmpeg({"-f", "lavfi", "-i", fmt::format("color=c={}:s=1280x720", backs[seed % 6]), "-frames:v", "1", "-vf",
          fmt::format("drawtext=fontfile={}:textfile={}:fontsize=44:fontcolor={}:x=60:y=(h-th)/2:line_spacing=20",
                      kFont, text.string(), dark ? "white" : "black"),
          out.string()});
}

std::vector<Asset> fixture_list() {
  std::vector<Asset> list;
  const double recordings[] = {30, 45, 60, 75, 90, 120};
  for (int i = 0; i < 6; ++i) list.push_back({fmt::format("recording_{}.m4a", i), "audio", recordings[i]});
  const double videos[] = {10, 15, 20, 30, 45, 60};
  for (int i = 0; i < 6; ++i) {
    const bool silent = i % 2 == 0;
    list.push_back({fmt::format("{}_{}.mp4", silent ? "silent" : "video", i), silent ? "silentVideo" : "video",
                    videos[i]});
  }
  for (int i = 0; i < 12; ++i) list.push_back({fmt::format("picture_{}.{}", i, i % 2 ? "jpg" : "png"), "picture", 0});
  return list;
}

void ensure_fixture(const fs::path& folder, const std::vector<Asset>& assets) {
  if (fs::exists(folder / "complete")) return;
  fmt::print("making the media under {} (once)\n", folder.string());
  std::fflush(stdout);
  fs::remove_all(folder);
  const auto work = folder / "work";
  fs::create_directories(work);
  for (std::size_t i = 0; i < assets.size(); ++i) {
    const auto& a = assets[i];
    const auto out = folder / a.file;
    const int seed = static_cast<int>(i);
    if (a.kind == "audio") {
      make_speech(work, out, a.seconds, seed);
    } else if (a.kind == "picture") {
      make_picture(work, out, seed);
    } else {
      const bool big = a.file == "silent_2.mp4";  // the one 1080p video
      make_video(work, out, a.seconds, big ? 1920 : 1280, big ? 1080 : 720, a.kind == "video", seed);
    }
  }
  fs::remove_all(work);
  std::ofstream(folder / "complete") << "1\n";
}

// ---- CPU clocks ----

struct Cpu {
  double self_ms = 0;      // the process itself
  double children_ms = 0;  // its reaped children
  double total() const { return self_ms + children_ms; }
};

std::optional<Cpu> proc_cpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string v; fields >> v;) f.push_back(v);
  if (f.size() < 15) return std::nullopt;
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  // After the name: state(0) ... utime(11) stime(12) cutime(13) cstime(14).
  return Cpu{(std::stod(f[11]) + std::stod(f[12])) * tick, (std::stod(f[13]) + std::stod(f[14])) * tick};
}

Cpu own_cpu() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return {ms(self.ru_utime) + ms(self.ru_stime), ms(children.ru_utime) + ms(children.ru_stime)};
}

double epoch_ms_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "YYYY-MM-DD HH:MM:SS.mmm" (UTC) as milliseconds since the epoch.
double utc_text_ms(const std::string& text) {
  std::tm tm{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &millis) < 6) {
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(timegm(&tm)) * 1e3 + millis;
}

Cpu minus(const Cpu& a, const Cpu& b) { return {a.self_ms - b.self_ms, a.children_ms - b.children_ms}; }

// ---- the engine's run ----

struct StageSpan {
  std::string kind, stage;
  double start_ms = 0, end_ms = 0;
  double cpu_self_ms = 0, cpu_children_ms = 0;
};

struct Sample {
  double at_ms;
  Cpu cpu;
};

struct PipelineRun {
  double wall_ms = 0;
  Cpu cpu;
  std::map<std::string, Cpu> cpu_by_kind;
  std::map<std::string, double> wall_by_kind;  // from the import to the empty queue
  std::vector<StageSpan> spans;
  std::map<std::string, std::string> status_by_file;
  double watcher_cpu_ms = 0;  // this process's own, watching the engine on its cores
};

void place(const std::string& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}


// The models of a data folder: Silero where the engine looks by default, the
// PP-OCR files in "models/ocr" (named by ORVIX_OCR_ONNX).
void place_models(const fs::path& data) {
  place(fetched("silero-vad"), data / "models/vad/silero_vad.onnx");
  for (const char* name : {"ocr-det", "ocr-rec", "ocr-cls", "ocr-keys"}) {
    const auto from = fetched(name);
    place(from, data / "models/ocr" / fs::path(from).filename());
  }
}

PipelineRun run_pipeline(const std::string& engine, const fs::path& root, const fs::path& media,
                         const std::vector<Asset>& assets) {
  const auto data = root / "data";
  fs::create_directories(data);
  place_models(data);
  orvix::process::Command command(engine);
  command.set_env("ORVIX_DATA_DIR", data.string());
  command.set_env("ORVIX_OCR_ONNX", (data / "models/ocr").string());
  command.set_env("ORT_DYLIB_PATH", fetched("ort-lib"));
  // The system's interpreter, as on a plain Debian machine: a version-manager
  // shim first on the search path costs over a second per sidecar start.
  if (fs::exists("/usr/bin/python3")) command.set_env("ORVIX_PYTHON", "/usr/bin/python3");
  command.stdin_mode = orvix::process::Stream::pipe;
  command.stdout_append_file = (root / "engine.out").string();
  command.stderr_file = (root / "engine.log").string();
  auto child = orvix::process::Child::spawn(command);

  // One kind after the other, each imported once the queue is empty, so that
  // the processor time of each kind is exact; the stages of one kind share
  // what a sample interval took.
  PipelineRun run;
  const auto started = Clock::now();
  const double watcher_at_start = own_cpu().self_ms;
  const Cpu at_start = proc_cpu(child.pid()).value_or(Cpu{});
  std::vector<Sample> samples{{epoch_ms_now(), at_start}};
  const auto db_path = (data / "library.db").string();
  std::int64_t imported = 0;
  int request = 0;
  // One connection watches the queue for the whole run, opened once the
  // engine has made the library: opening one at every look would read the
  // schema and set the journal mode each time, on the engine's two cores.
  std::optional<orvix::db::Connection> watch;
  for (const char* kind : kKinds) {
    json paths = json::array();
    for (const auto& a : assets) {
      if (a.kind == kind) paths.push_back((media / a.file).string());
    }
    imported += static_cast<std::int64_t>(paths.size());
    const Cpu before = samples.back().cpu;
    const auto phase = Clock::now();
    child.write_stdin(json{{"jsonrpc", "2.0"}, {"id", ++request}, {"method", "library.importPaths"},
                           {"params", {{"paths", paths}}}}
                          .dump() +
                      "\n");
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (auto cpu = proc_cpu(child.pid())) samples.push_back({epoch_ms_now(), *cpu});
      try {
        if (!watch && fs::exists(db_path)) watch.emplace(orvix::db::open(db_path));
        if (watch) {
          const auto total = watch->query_int64("SELECT COUNT(*) FROM tasks");
          const auto open = watch->query_int64(
              "SELECT COUNT(*) FROM tasks WHERE status NOT IN ('completed', 'failed', 'cancelled')");
          if (total >= imported && open == 0) break;
        }
      } catch (const std::exception&) {
        // The engine is still creating the library.
      }
      if (child.try_wait()) throw std::runtime_error("the engine ended early; see " + (root / "engine.log").string());
    }
    run.cpu_by_kind[kind] = minus(samples.back().cpu, before);
    run.wall_by_kind[kind] = orvix::bench::ms_since(phase);
  }
  run.wall_ms = orvix::bench::ms_since(started);
  const Cpu at_end = samples.back().cpu;
  run.cpu = {at_end.self_ms - at_start.self_ms, at_end.children_ms - at_start.children_ms};
  run.watcher_cpu_ms = own_cpu().self_ms - watcher_at_start;
  watch.reset();
  child.close_stdin();
  child.wait();

  auto conn = orvix::db::open(db_path);
  std::map<std::string, std::string> kind_of_file;
  for (const auto& a : assets) kind_of_file[a.file] = a.kind;
  auto stmt = conn.prepare(
      "SELECT a.file_name, m.stage, m.started_at, m.ms FROM stage_metrics m JOIN assets a ON a.id = m.asset_id "
      "ORDER BY m.id");
  while (stmt.step()) {
    StageSpan span;
    span.kind = kind_of_file[stmt.column_text(0)];
    span.stage = stmt.column_text(1);
    span.start_ms = utc_text_ms(stmt.column_text(2));
    span.end_ms = span.start_ms + static_cast<double>(stmt.column_int64(3));
    run.spans.push_back(std::move(span));
  }
  auto status = conn.prepare("SELECT a.file_name, t.status FROM tasks t JOIN assets a ON a.id = t.asset_id");
  while (status.step()) run.status_by_file[status.column_text(0)] = status.column_text(1);

  // Each sample interval's CPU goes to the stages open in it, by overlap.
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const double from = samples[i - 1].at_ms, to = samples[i].at_ms;
    const double self = samples[i].cpu.self_ms - samples[i - 1].cpu.self_ms;
    const double children = samples[i].cpu.children_ms - samples[i - 1].cpu.children_ms;
    double overlap_sum = 0;
    std::vector<std::pair<StageSpan*, double>> open;
    for (auto& span : run.spans) {
      const double overlap = std::min(to, span.end_ms) - std::max(from, span.start_ms);
      if (overlap > 0) {
        open.emplace_back(&span, overlap);
        overlap_sum += overlap;
      }
    }
    for (auto& [span, overlap] : open) {
      span->cpu_self_ms += self * overlap / overlap_sum;
      span->cpu_children_ms += children * overlap / overlap_sum;
    }
  }
  return run;
}

// ---- the baseline ----

struct BaselineRun {
  std::map<std::string, double> wall_ms, cpu_ms;  // by kind
};

// The engine's post lane, bare: a second thread running the jobs handed to it
// in order while the first goes on with the next asset. drain() waits for the
// last job and throws the first job's failure again.
class SecondLane {
 public:
  SecondLane() : thread_([this] { loop(); }) {}
  ~SecondLane() {
    try {
      drain();
    } catch (const std::exception&) {
      // Only when the run itself failed before its drain(): its own failure
      // is the one reported.
    }
  }
  SecondLane(const SecondLane&) = delete;
  SecondLane& operator=(const SecondLane&) = delete;

  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  void drain() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
    thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool closed_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last, so that it starts once the members above exist
};

// What the engine asks of its outside programs and models for each asset,
// run directly, with the overlap the engine has: the probe, the audio
// extraction and Silero over its WAV, the thumbnail, the keyframe runs and
// one frame decode of a video, the thumbnail and keyframe of a picture (one
// run, as the engine makes them), and OCR of the keyframes (a picture's over
// its whole frame). The kinds go one after the other, as the engine is given
// them. A video with sound has its keyframes and their text taken on a second
// thread while the first goes on with the next video's probe, thumbnail and
// sound, as the engine's post lane takes them after its pipeline worker has
// the sound; every other asset is analysed on one thread from start to end,
// as a pipeline worker does.
BaselineRun run_baseline(const fs::path& root, const fs::path& media, const std::vector<Asset>& assets) {
  BaselineRun run;
  const auto data = root / "data";
  place_models(data);
  orvix::config::set_setting_override("ORVIX_VAD_MODEL", (data / "models/vad/silero_vad.onnx").string());
  orvix::config::set_setting_override("ORVIX_OCR_ONNX", (data / "models/ocr").string());
  ::setenv("ORT_DYLIB_PATH", fetched("ort-lib").c_str(), 1);
  for (const char* kind_name : kKinds) {
    const std::string kind = kind_name;
    const auto start = Clock::now();
    const auto cpu = own_cpu();
    SecondLane lane;
    for (std::size_t i = 0; i < assets.size(); ++i) {
      const auto& a = assets[i];
      if (a.kind != kind) continue;
      const auto path = (media / a.file).string();
      const auto folder = root / fmt::format("asset_{}", i);
      fs::create_directories(folder);
      auto probe = orvix::media::probe(path);
      std::vector<std::string> frames;
      if (kind == "picture") {
        const auto thumb = (folder / "thumb.jpg").string();
        const auto frame = (folder / "kf_0001.jpg").string();
        auto still = orvix::tasks::picture_stills(path, probe.json, thumb, frame);
        if (!still) {
          orvix::media::make_thumbnail(path, thumb, "image", probe.duration_ms);
          still = orvix::tasks::grab_frame(path, frame);
        }
        frames.push_back(still->path);
      } else if (kind != "audio") {
        orvix::media::make_thumbnail(path, (folder / "thumb.jpg").string(), "video", probe.duration_ms);
      }
      if (kind == "audio" || kind == "video") {
        const auto wav = (folder / "audio.wav").string();
        orvix::media::extract_audio_wav(path, wav, probe.duration_ms);
        orvix::vad::speech_segments(wav);
      }
      // A picture's text may be anywhere in it and is read over the whole
      // frame; a video's keyframes are read in their caption band.
      auto frames_and_text = [path, folder, duration_ms = probe.duration_ms, frames = std::move(frames),
                              video = kind != "picture"]() mutable {
        if (video) {
          for (auto& s : orvix::media::sample_video_keyframes(path, (folder / "kf").string(), duration_ms)) {
            frames.push_back(s.path);
          }
          orvix::framebus::decode(path, false, true);
        }
        const auto area = video ? orvix::ocr::FrameArea::caption_band : orvix::ocr::FrameArea::whole;
        for (const auto& frame : frames) orvix::ocr_ort::recognize_frames(frame, area);
      };
      if (kind == "video") {
        lane.push(std::move(frames_and_text));
      } else if (kind != "audio") {
        frames_and_text();
      }
    }
    lane.drain();
    run.wall_ms[kind] = orvix::bench::ms_since(start);
    run.cpu_ms[kind] = minus(own_cpu(), cpu).total();
  }
  return run;
}


}  // namespace

int main(int argc, char** argv) {
  int runs = 1;
  std::string engine = ORVIX_ENGINE_BIN;
  const char* home = std::getenv("HOME");
  fs::path fixture = fs::path(home ? home : "/tmp") / ".cache/orvix-bench/analysis-road-v1";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--engine") engine = argv[i + 1];
    if (flag == "--dir") fixture = argv[i + 1];
  }
  try {
    pin_to_two_cpus();
    const auto assets = fixture_list();
    ensure_fixture(fixture, assets);
    double media_minutes = 0;
    std::map<std::string, double> minutes_by_kind;
    for (const auto& a : assets) {
      media_minutes += a.seconds / 60.0;
      minutes_by_kind[a.kind] += a.seconds / 60.0;
    }
    fmt::print("bench_analysis_road: {} assets ({:.1f} media minutes), pinned to two cores, {} run(s), load average "
               "before: {:.2f}\n",
               assets.size(), media_minutes, runs, orvix::bench::load_average());

    // Per kind, the sums over the runs of the engine's figures and the
    // baseline's, which alternate.
    struct Totals {
      double wall = 0, cpu = 0, base_wall = 0, base_cpu = 0;
    };
    std::map<std::string, Totals> totals;
    PipelineRun pipeline;
    for (int r = 0; r < runs; ++r) {
      const auto root = fs::temp_directory_path() / ("orvix-bench-road-" + orvix::util::uuid_v4());
      const auto media = root / "media";
      fs::create_directories(media);
      for (const auto& a : assets) fs::copy_file(fixture / a.file, media / a.file);
      pipeline = run_pipeline(engine, root / "engine", media, assets);
      auto baseline = run_baseline(root / "baseline", media, assets);
      std::error_code ignored;
      fs::remove_all(root, ignored);
      std::string line = fmt::format("run {}: cpu ratio", r + 1);
      for (const char* kind : kKinds) {
        auto& t = totals[kind];
        const double cpu = pipeline.cpu_by_kind[kind].total();
        t.wall += pipeline.wall_by_kind[kind];
        t.cpu += cpu;
        t.base_wall += baseline.wall_ms[kind];
        t.base_cpu += baseline.cpu_ms[kind];
        line += fmt::format(" {} {:.3f}", kind, baseline.cpu_ms[kind] > 0 ? cpu / baseline.cpu_ms[kind] : 0.0);
      }
      fmt::print("{}\n", line);
      std::fflush(stdout);
    }

    for (const auto& [file, status] : pipeline.status_by_file) {
      if (status != "completed") fmt::print("note: {} ended {}\n", file, status);
    }

    // Per kind and stage: wall (sum of the stage spans) and CPU.
    struct Sum {
      double wall = 0, self = 0, children = 0;
    };
    std::map<std::string, std::map<std::string, Sum>> by_kind_stage;
    Sum all, faces;
    for (const auto& s : pipeline.spans) {
      for (Sum* sum : {&by_kind_stage[s.kind][s.stage], &all}) {
        sum->wall += s.end_ms - s.start_ms;
        sum->self += s.cpu_self_ms;
        sum->children += s.cpu_children_ms;
      }
      if (s.stage == "faces") {
        faces.wall += s.end_ms - s.start_ms;
        faces.self += s.cpu_self_ms;
        faces.children += s.cpu_children_ms;
      }
    }
    fmt::print("{:<12} {:<28} {:>10} {:>11} {:>13}\n", "kind", "stage", "wall ms", "engine cpu", "children cpu");
    for (const char* kind : kKinds) {
      for (const auto& [stage, sum] : by_kind_stage[kind]) {
        if (sum.wall < 1 && sum.self + sum.children < 1) continue;
        fmt::print("{:<12} {:<28} {:>10.0f} {:>11.0f} {:>13.0f}\n", kind, stage, sum.wall, sum.self, sum.children);
      }
    }
    fmt::print("\n{:<12} {:>8} {:>10} {:>10} {:>10} {:>10} {:>10} {:>8} {:>11}\n", "kind", "minutes", "wall ms",
               "cpu ms", "base wall", "base cpu", "wall/base", "ratio", "s/media min");
    json ratio = json::object();
    nlohmann::ordered_json wall_ratio = nlohmann::ordered_json::object();
    for (const char* kind : kKinds) {
      const auto& t = totals[kind];
      const double wall = t.wall / runs;
      const double cpu = t.cpu / runs;
      const double base_cpu = t.base_cpu / runs;
      const double base_wall = t.base_wall / runs;
      const double r = base_cpu > 0 ? cpu / base_cpu : 0;
      const double minutes = minutes_by_kind[kind];
      fmt::print("{:<12} {:>8.2f} {:>10.0f} {:>10.0f} {:>10.0f} {:>10.0f} {:>10.2f} {:>8.2f} {:>11}\n", kind, minutes,
                 wall, cpu, base_wall, base_cpu, base_wall > 0 ? wall / base_wall : 0, r,
                 minutes > 0 ? fmt::format("{:.1f}", wall / 1e3 / minutes) : std::string("-"));
      ratio[kind] = std::round(r * 1000) / 1000;
      wall_ratio[kind] = base_wall > 0 ? std::round(wall / base_wall * 1000) / 1000 : 0.0;
    }
    const double face_share = all.wall > 0 ? faces.wall / all.wall : 0;
    fmt::print("\nwhole road: {:.1f} s wall from import to an empty queue ({:.1f} s per media minute), engine cpu "
               "{:.1f} s, children cpu {:.1f} s\n",
               pipeline.wall_ms / 1e3, pipeline.wall_ms / 1e3 / media_minutes, pipeline.cpu.self_ms / 1e3,
               pipeline.cpu.children_ms / 1e3);
    fmt::print("watching the engine (this process, on the same two cores): {:.0f} ms cpu\n",
               pipeline.watcher_cpu_ms);
    fmt::print("face pass: {:.0f} ms wall, {:.0f} ms cpu, {:.4f} of the analysis time (goal < 0.01)\n", faces.wall,
               faces.self + faces.children, face_share);
    fmt::print("ratio is pipeline cpu / baseline cpu per kind (goal <= 1.3 for pictures, <= 1.5 for the other "
               "kinds); load average after: {:.2f}\n",
               orvix::bench::load_average());
    namespace b = orvix::bench;
    std::vector<b::Goal> goals;
    for (const char* kind : kKinds) goals.push_back(b::at_most(kind, ratio[kind].get<double>(), goal_of(kind)));
    goals.push_back(b::at_most("faceShare", face_share, 0.01));
    b::print_json_line("analysis_road", goals, {{"wallRatio", wall_ratio}});
    return 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "bench_analysis_road: %s\n", failure.what());
    return 1;
  }
}
