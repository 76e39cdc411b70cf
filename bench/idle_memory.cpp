// What the engine keeps when nothing runs: a generated library of 44 files
// (recordings, videos, pictures with text, documents) imported into a fresh
// `serve` engine that has the real OCR and voice-activity models, analysed
// until no task is left, then the engine's resident memory and processor time
// read once a second while it idles. The baseline, read over the same seconds:
// a second engine with the same models and settings on an empty library, which
// has done nothing yet.
//
// Usage: bench_idle_memory [--idle-seconds N] [--engine PATH] [--dir FOLDER]
// The media are made once under ~/.cache/orvix-bench/idle-memory-v1 (or
// FOLDER) and reused; the libraries are made afresh in a temporary folder.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json_line.hpp"
#include "media/media.hpp"
#include "process.hpp"
#include "serve_load.hpp"
#include "speech_audio.hpp"
#include "timing.hpp"
#include "util.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using orvix::bench::fetched;
using orvix::bench::kSentences;
using orvix::bench::print_load;
using orvix::bench::ffmpeg;
using orvix::bench::run_tool;
using Clock = std::chrono::steady_clock;

// An absolute path that ffmpeg's drawtext opens for the captions and pictures, so making the media
// needs this font installed.
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// ---- the media ----

// Three sentences of espeak-ng speech, a second of quiet after each, as one
// WAV in `work`.
fs::path speech(const fs::path& work, int seed) {
  // The result is cached by seed, and the single sentences by their index, so different seeds
  // share sentence files and espeak-ng speaks each sentence once.
  const auto out = work / fmt::format("speech_{}.wav", seed);
  if (fs::exists(out)) return out;
  std::vector<std::string> args;
  std::string graph;
  for (int i = 0; i < 3; ++i) {
    // The sentences are consecutive and wrap around: if there were ten, seed 9 would take
    // sentences 9, 0 and 1.
    const auto index = static_cast<std::size_t>(seed + i) % std::size(kSentences);
    const auto wav = work / fmt::format("sentence_{}.wav", index);
    if (!fs::exists(wav)) run_tool("espeak-ng", {"-s", "160", "-w", wav.string(), kSentences[index]});
    args.insert(args.end(), {"-i", wav.string()});
    // Each input is brought to 16 kHz, because concat needs equal formats, and gets its second of
    // silence. The labels a0 to a2 are written out in the concat step, so the loop count and that
    // line must change together.
    graph += fmt::format("[{}:a]aresample=16000,apad=pad_dur=1[a{}];", i, i);
  }
  graph += "[a0][a1][a2]concat=n=3:v=0:a=1[out]";
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[out]", "-ac", "1", out.string()});
  ffmpeg(args);
  return out;
}

// The marker is written last, so an interrupted run starts over. Without it the whole folder is
// deleted first, so a folder passed with --dir must hold nothing worth keeping.
void make_media(const fs::path& folder) {
  if (fs::exists(folder / "complete")) return;
  fmt::print("making the media under {} (once)\n", folder.string());
  std::fflush(stdout);
  fs::remove_all(folder);
  const auto work = folder / "work";
  fs::create_directories(work);
  for (int i = 0; i < 12; ++i) {
    ffmpeg({"-i", speech(work, i).string(), "-c:a", "aac", "-b:a", "64k",
            (folder / fmt::format("recording_{:02}.m4a", i)).string()});
  }
  for (int i = 0; i < 10; ++i) {
    const auto caption = work / fmt::format("caption_{}.txt", i);
    // The stream is a temporary that closes at the end of the statement, so the caption is on disk
    // before ffmpeg reads it. Passing a file also spares the sentence from the escaping rules of
    // filter strings.
    std::ofstream(caption) << "Part " << (i + 1) << ": " << std::string(kSentences[i % std::size(kSentences)]).substr(0, 26);
    // Even videos get speech, with seeds 20 to 28 that the recordings (0 to 11) do not use. For
    // odd ones the empty path means no sound, and both later checks of it must agree.
    const auto sound = i % 2 == 0 ? speech(work, i + 20) : fs::path();
    std::vector<std::string> args = {"-f", "lavfi", "-i", fmt::format("testsrc2=s=1280x720:r=25:d={}", 8 + i)};
    if (!sound.empty()) args.insert(args.end(), {"-i", sound.string()});
    args.insert(args.end(),
                {"-vf", fmt::format("drawtext=fontfile={}:textfile={}:fontsize=42:fontcolor=white:box=1:"
                                    "boxcolor=black@0.6:x=(w-tw)/2:y=h-th-60",
                                    kFont, caption.string()),
                 "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"});
    // The picture lasts 8 + i seconds whatever the length of the speech; -shortest ends the file
    // with the shorter of the two.
    if (!sound.empty()) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
    args.push_back((folder / fmt::format("video_{:02}.mp4", i)).string());
    ffmpeg(args);
  }
  for (int i = 0; i < 16; ++i) {
    const auto text = work / fmt::format("picture_{}.txt", i);
    // The number makes the text of each picture different even where the sentences repeat: 1000,
    // 1017 and so on up to 1255.
    std::ofstream(text) << std::string(kSentences[i % std::size(kSentences)]).substr(0, 32) << "\nInvoice "
                        << (1000 + i * 17);
    // Odd pictures are dark text on a light ground, even ones the reverse. Indexes 3, 7, 11 and 15
    // become JPEG and the other twelve PNG.
    ffmpeg({"-f", "lavfi", "-i", i % 2 ? "color=c=0xf0ead6:s=1280x720" : "color=c=0x203040:s=1280x720", "-frames:v",
            "1", "-vf",
            fmt::format("drawtext=fontfile={}:textfile={}:fontsize=44:fontcolor={}:x=60:y=(h-th)/2:line_spacing=20",
                        kFont, text.string(), i % 2 ? "black" : "white"),
            (folder / fmt::format("picture_{:02}.{}", i, i % 4 == 3 ? "jpg" : "png")).string()});
  }
  // Each document starts one sentence further on, so no two neighbours have the same text although
  // they draw on the same list.
  for (int i = 0; i < 6; ++i) {
    std::ofstream out(folder / fmt::format("notes_{:02}.{}", i, i % 2 ? "md" : "txt"));
    for (int line = 0; line < 40; ++line) out << kSentences[(i + line) % std::size(kSentences)] << "\n";
  }
  fs::remove_all(work);
  std::ofstream(folder / "complete") << "1\n";
}

// ---- one engine ----

struct Reading {
  double rss_mb = 0;
  // Counted since the process started, so only the difference of two readings says anything about
  // a period.
  double cpu_ms = 0;  // user and system time of the process itself
};

// Empty when the process is gone, and also for one that has exited but not been waited for, since
// its status has no VmRSS line.
std::optional<Reading> read_proc(pid_t pid) {
  Reading reading;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  bool found = false;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      // The prefix is six characters long; stod skips the blanks after it and stops at the unit.
      // The kernel gives kB, so 204800 becomes 200 MB.
      reading.rss_mb = std::stod(line.substr(6)) / 1024.0;
      found = true;
    }
  }
  std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or a closing one, so
  // fields are counted from the last parenthesis.
  const auto close = text.rfind(')');
  if (!found || close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string v; fields >> v;) f.push_back(v);
  if (f.size() < 13) return std::nullopt;
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  // The first value after the name is field 3 of the stat line, so indexes 11 and 12 are fields 14
  // and 15, user and system time in clock ticks. At 100 ticks a second, 25 + 5 ticks are 300 ms.
  reading.cpu_ms = (std::stod(f[11]) + std::stod(f[12])) * tick;
  return reading;
}

// Owns one `serve` process and its connection. The constructor returns only after the engine has
// announced its endpoint and answered the hello, so call() can be used at once; failures on the
// way are thrown.
class Engine {
 public:
  Engine(const std::string& binary, const fs::path& root) : data_(root / "data") {
    fs::create_directories(data_);
    const auto scripts = fs::path(orvix::util::executable_dir().value_or(".")) / "../../scripts";
    run_tool("bash", {(scripts / "place-models.sh").string(), data_.string()});
    orvix::process::Command command(binary);
    command.args = {"serve", "--data-dir", data_.string(), "--idle-exit", "0"};
    // The settings `make run` gives the engine.
    command.set_env("ORT_DYLIB_PATH", fetched("ort-lib"));
    command.set_env("ORVIX_LLAMA_SERVER_BIN", fetched("llama-server"));
    command.set_env("ORVIX_WHISPER_BIN", fetched("whisper-cli"));
    if (fs::exists("/usr/bin/python3")) command.set_env("ORVIX_PYTHON", "/usr/bin/python3");
    command.stdin_mode = orvix::process::Stream::null;
    command.stdout_mode = orvix::process::Stream::pipe;
    // The log lies under the temporary root, which main deletes only after a successful run, so it
    // is still there to read when something throws.
    command.stderr_file = (root / "engine.log").string();
    child_.emplace(orvix::process::Child::spawn(command));
    // Blocks until the engine has written its first line, a JSON object with the endpoint. If the
    // engine dies first, the read ends and parsing the empty or partial line throws.
    std::string ready;
    char c = 0;
    while (::read(child_->stdout_fd(), &c, 1) == 1 && c != '\n') ready += c;
    const auto endpoint = json::parse(ready).at("endpoint").get<std::string>();
    client_.emplace(endpoint);
    if (!client_->connected()) throw std::runtime_error("connect " + endpoint);
    // Read only after the ready line. A missing file counts as an empty object, and the lookup of
    // "clients" then throws.
    const auto clients = json::parse(orvix::util::read_file((data_ / "clients.json").string()).value_or("{}"));
    std::string token;
    for (const auto& client : clients.at("clients")) {
      if (client.at("name") == "desktop") token = client.at("token");
    }
    call("engine.hello", {{"token", token}});
  }
  // The connection is closed before the signal. Waiting for the exit matters to main, which
  // deletes the data folder once both engines are destroyed.
  ~Engine() {
    client_.reset();
    if (child_) {
      ::kill(child_->pid(), SIGTERM);
      child_->wait();
    }
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Blocks for up to five minutes. A missing reply and an error reply both become exceptions, so
  // callers can use the result unchecked and main ends the run with status 1.
  json call(const std::string& method, const json& params = json::object()) {
    const auto id = std::to_string(++last_id_);
    auto reply = client_->call(orvix::load::request(id, method, params), std::chrono::minutes(5));
    if (!reply) throw std::runtime_error("no reply to " + method);
    if (reply->contains("error")) throw std::runtime_error(method + ": " + (*reply)["error"].dump());
    return (*reply)["result"];
  }

  pid_t pid() const { return child_->pid(); }

 private:
  fs::path data_;
  // Optional because the child and the client can only be built partway through the constructor,
  // after the models are placed and the endpoint is known.
  std::optional<orvix::process::Child> child_;
  std::optional<orvix::load::LineClient> client_;
  int last_id_ = 0;
};

struct Idle {
  double rss_end_mb = 0;
  double rss_max_mb = 0;
  // Starts above any real reading so that the first one replaces it.
  double rss_min_mb = 1e300;
  double cpu_percent = 0;  // of one core, over the whole window
};

void note(Idle& idle, const Reading& reading) {
  idle.rss_end_mb = reading.rss_mb;
  idle.rss_max_mb = std::max(idle.rss_max_mb, reading.rss_mb);
  idle.rss_min_mb = std::min(idle.rss_min_mb, reading.rss_mb);
}

// Both engines side by side: the one that analyses the library, then idles,
// and the fresh one, read over the same idle seconds.
json measure(const std::string& engine_bin, const fs::path& root, const fs::path& media,
             const std::vector<std::string>& files, std::uint64_t bytes, int idle_seconds) {
  Engine analysed(engine_bin, root / "analysed");
  // Started before the import, so the baseline has been up about as long as the analysed engine
  // when the idle window opens.
  Engine fresh(engine_bin, root / "fresh");
  const auto started = Clock::now();
  const auto imported = analysed.call("library.importPaths", {{"paths", files}});
  std::printf("imported %zu files (%.1f MB) from %s\n", imported.at("imported").size(),
              static_cast<double>(bytes) / 1048576.0, media.c_str());
  double peak_mb = 0;
  for (;;) {
    // The peak comes from samples about a quarter of a second apart, so a shorter spike can be
    // missed.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (auto reading = read_proc(analysed.pid())) peak_mb = std::max(peak_mb, reading->rss_mb);
    const auto stats = analysed.call("tasks.queueStats");
    // Both counts must be zero, since a running task is no longer queued. A missing field reads as
    // -1 and keeps the loop waiting instead of ending it early.
    if (stats.value("queued", -1) == 0 && stats.value("running", -1) == 0) break;
  }
  const double analysis_s = orvix::bench::ms_since(started) / 1000.0;
  std::printf("analysis ended after %.1f s; resident at most %.1f MB while it ran\n", analysis_s, peak_mb);

  Idle after, baseline;
  // These first readings are subtracted later, which takes the processor time of startup and
  // analysis out of the idle figure.
  const auto first_a = read_proc(analysed.pid()), first_b = read_proc(fresh.pid());
  if (!first_a || !first_b) throw std::runtime_error("cannot read /proc of the engines");
  const auto window = Clock::now();
  Reading last_a = *first_a, last_b = *first_b;
  std::printf("%6s %14s %14s\n", "second", "analysed MB", "baseline MB");
  std::printf("%6d %14.1f %14.1f\n", 0, first_a->rss_mb, first_b->rss_mb);
  for (int second = 1; second <= idle_seconds; ++second) {
    // Waiting for a point counted from the start of the window keeps the time spent reading and
    // printing from adding up over the seconds.
    std::this_thread::sleep_until(window + std::chrono::seconds(second));
    // A failed read leaves the previous value in place, so the row repeats it.
    if (auto a = read_proc(analysed.pid())) last_a = *a;
    if (auto b = read_proc(fresh.pid())) last_b = *b;
    note(after, last_a);
    note(baseline, last_b);
    if (second % 10 == 0 || second == idle_seconds) {
      std::printf("%6d %14.1f %14.1f\n", second, last_a.rss_mb, last_b.rss_mb);
    }
  }
  const double window_ms = orvix::bench::ms_since(window);
  // Divided by the measured length of the window, not the requested one: 300 ms of processor time
  // in 60,000 ms is 0.5 percent. Several busy threads could bring it above 100.
  after.cpu_percent = 100.0 * (last_a.cpu_ms - first_a->cpu_ms) / window_ms;
  baseline.cpu_percent = 100.0 * (last_b.cpu_ms - first_b->cpu_ms) / window_ms;
  print_load("after");

  std::printf("\n%-34s %10s %10s %10s %8s\n", "idle engine", "end MB", "min MB", "max MB", "CPU %");
  std::printf("%-34s %10.1f %10.1f %10.1f %8.2f\n", "after analysing the library", after.rss_end_mb,
              after.rss_min_mb, after.rss_max_mb, after.cpu_percent);
  std::printf("%-34s %10.1f %10.1f %10.1f %8.2f\n", "baseline: fresh, empty library", baseline.rss_end_mb,
              baseline.rss_min_mb, baseline.rss_max_mb, baseline.cpu_percent);
  const double ratio = baseline.rss_end_mb > 0 ? after.rss_end_mb / baseline.rss_end_mb : 0;
  std::printf("ratio (resident at the end, analysed over fresh): %.2f; goal: at most 100 MB, CPU near 0\n",
              ratio);
  // main looks up "idleRssMB" and "idleCpuPercent" in this object for the goals, so renaming
  // either key makes that lookup throw.
  return {{"files", files.size()},
              {"mediaMB", static_cast<double>(bytes) / 1048576.0},
              {"analysisS", analysis_s},
              {"analysisPeakMB", peak_mb},
              {"idleS", idle_seconds},
              {"idleRssStartMB", first_a->rss_mb},
              {"idleRssMB", after.rss_end_mb},
              {"idleRssMinMB", after.rss_min_mb},
              {"idleRssMaxMB", after.rss_max_mb},
              {"idleCpuPercent", after.cpu_percent},
              {"baselineRssMB", baseline.rss_end_mb},
              {"baselineCpuPercent", baseline.cpu_percent},
              {"analysedOverFresh", ratio}};
}

}  // namespace

int main(int argc, char** argv) {
  int idle_seconds = 60;
  std::string engine_bin = ORVIX_ENGINE_BIN;
  const char* home = std::getenv("HOME");
  fs::path media = fs::path(home != nullptr ? home : "/tmp") / ".cache/orvix-bench/idle-memory-v1";
  // Flags are taken in pairs with their values: a last flag without a value is not read, and an
  // unknown pair is passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--idle-seconds") {
      // atoi gives 0 for text that is no number; at least one second is needed for the window to
      // hold a reading.
      idle_seconds = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--engine") {
      engine_bin = argv[i + 1];
    } else if (flag == "--dir") {
      media = argv[i + 1];
    }
  }
  try {
    make_media(media);
    std::vector<std::string> files;
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(media)) {
      // The marker is not media and must not be imported or counted in the bytes.
      if (!entry.is_regular_file() || entry.path().filename() == "complete") continue;
      files.push_back(entry.path().string());
      bytes += entry.file_size();
    }
    // Directory order is unspecified; sorting gives every run the same import order.
    std::sort(files.begin(), files.end());
    char pattern[] = "/tmp/orvix-idle-memory-XXXXXX";
    // mkdtemp replaces the X's in the array itself, so the pattern must be writable and root is
    // built from it only afterwards.
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    const fs::path root = pattern;
    print_load("before");
    const json out = measure(engine_bin, root, media, files, bytes, idle_seconds);
    // Both engines were locals of measure and have exited by now, so nothing still writes below
    // root.
    fs::remove_all(root);
    // The goals are the idle engine's own figures: resident memory and a share of one core.
    orvix::bench::print_json_line("idle_memory",
                                  {orvix::bench::at_most("idleRssMB", out.at("idleRssMB").get<double>(), 100.0),
                                   orvix::bench::at_most("idleCpuPercent", out.at("idleCpuPercent").get<double>(), 1.0)},
                                  out);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_idle_memory: %s\n", e.what());
    return 1;
  }
}
