// One run of the whisper.cpp command-line tool over a 16 kHz WAV file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "gpu_probe.hpp"
#include "job_opts.hpp"
#include "model_budget.hpp"
#include "process.hpp"
#include "providers/whisper_cpp.hpp"
#include "util.hpp"

namespace orvix::providers::whisper_cpp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kBudgetLabel = "whisper";
constexpr std::uint64_t kRamRoomMb = 1800;
constexpr std::uint64_t kVramOverheadMb = 1300;
constexpr std::uint64_t kVramTrackSecs = 3600;
constexpr unsigned kMaxThreads = 16;

// A finite value as whole milliseconds, rounded half away from zero; none
// outside the 64-bit range.
std::optional<std::int64_t> rounded(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  double r = std::round(value);
  // The limit lies just under 2^63, about 9.223e18, because converting a double outside the range
  // of the integer type is undefined.
  if (r < -9.2e18 || r > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// A JSON number or a trimmed numeric string, times `scale`, rounded.
std::optional<std::int64_t> json_number_ms(const json& value, double scale) {
  // Whole milliseconds skip the detour through double, which cannot hold integers above 2^53
  // exactly.
  if (value.is_number_integer() && scale == 1.0) {
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number()) return rounded(value.get<double>() * scale);
  if (value.is_string()) {
    auto parsed = util::parse_f64(util::trim(value.get_ref<const std::string&>()));
    if (!parsed) return std::nullopt;
    return rounded(*parsed * scale);
  }
  return std::nullopt;
}

// The sign is taken off first and the digits are parsed as unsigned. A value beyond the signed
// maximum is refused, so the negation at the end cannot overflow; the most negative 64-bit number
// is refused with it.
std::optional<std::int64_t> signed_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto magnitude = util::parse_unsigned(text);
  // A plus still in front here is a second sign, as in "-+5", and is refused whatever
  // parse_unsigned makes of it.
  if (!magnitude || (!text.empty() && text[0] == '+')) return std::nullopt;
  if (*magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  auto value = static_cast<std::int64_t>(*magnitude);
  return negative ? -value : value;
}

// The first key present wins even if its value is not an array, so the caller has to check the
// type. The pointer leads into `output` and is good only while that document lives.
const json* segment_array(const json& output) {
  if (!output.is_object()) return nullptr;
  for (const char* key : {"segments", "transcription"}) {
    if (auto it = output.find(key); it != output.end()) return &*it;
  }
  if (auto result = output.find("result"); result != output.end() && result->is_object()) {
    if (auto it = result->find("segments"); it != result->end()) return &*it;
  }
  return nullptr;
}

std::string trimmed_text(const json& object) {
  if (!object.is_object()) return {};
  auto it = object.find("text");
  if (it == object.end() || !it->is_string()) return {};
  return std::string(util::trim(it->get_ref<const std::string&>()));
}

// Makes room for the run in the RAM budget and, on the GPU, in the VRAM
// budget; the GPU admission lasts as long as this object.
class BudgetScope {
 public:
  // Asks for RAM in every case and for VRAM only on the GPU. The VRAM estimate is the model file's
  // size in MiB plus a fixed overhead: a file of 1536 MiB gives 1300 + 1536 = 2836. If the file
  // cannot be examined, the overhead alone is used.
  BudgetScope(const std::string& model_path, bool gpu) : gpu_(gpu) {
    model_budget::make_room(kBudgetLabel, kRamRoomMb);
    if (!gpu_) return;
    std::uint64_t need = kVramOverheadMb;
    struct stat st{};
    if (::stat(model_path.c_str(), &st) == 0) need += static_cast<std::uint64_t>(st.st_size) >> 20;
    admission_ = model_budget::plan_vram_room(std::string(kBudgetLabel),
                                              model_budget::measured_vram_mb(kBudgetLabel, need));
  }
  ~BudgetScope() {
    // This body runs before the members are destroyed, so the label is unregistered while the
    // admission is still held.
    if (gpu_) model_budget::unregister(kBudgetLabel);
  }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  bool gpu_;
  std::optional<model_budget::UseGuard> admission_;
};

process::Command run_command(const std::string& executable, const std::string& data_dir, const RunArgs& run) {
  auto command = config::command_with_settings(executable);
  auto folder = fs::path(executable).parent_path();
  // The child starts in the executable's own folder, so relative paths in its arguments would be
  // looked up there; run_cli resolves the executable and the WAV path beforehand.
  if (!folder.empty()) command.cwd = folder.string();
  // A device named in the settings takes precedence, and the child's environment is then left as
  // it is.
  if (run.gpu && !config::setting_or_env("ORVIX_WHISPER_GPU_DEVICE")) gpu_probe::cuda_child_env(command);
  command.args = cli_args(run);
  command.stdin_mode = process::Stream::null;
  command.stdout_mode = process::Stream::pipe;
  // With stderr going to a file, only stdout has to be drained while the tool runs.
  command.stderr_file = util::join_path(data_dir, "whisper.log");
  return command;
}

// Blocks until the child's stdout ends, so it also keeps the pipe from filling up and stalling the
// tool. Lines that are not timed text are passed over.
void publish_progress(process::Child& child) {
  process::LineReader lines(child.stdout_fd(), "whisper.cpp output");
  try {
    while (auto line = lines.read_line()) {
      if (auto piece = parse_progress_line(*line)) job_opts::emit_asr_partial(piece->start_ms, piece->end_ms, piece->text);
    }
  } catch (const Error&) {
    // A read error only ends the progress reports; the exit status and the
    // JSON file still decide the run.
  }
}

json read_output(const std::string& json_path) {
  int err = 0;
  // The error code is kept in `err`, because the unlink that follows may change errno. The file is
  // deleted before it is parsed, so broken JSON leaves nothing behind either.
  auto bytes = util::read_file(json_path, err);
  if (!bytes && err == ENOENT) {
    throw Error(fmt::format("whisper output missing: {} — check ORVIX_WHISPER_BIN", json_path));
  }
  ::unlink(json_path.c_str());
  if (!bytes) throw os_error("read " + json_path, err).context("read whisper json");
  return with_context("parse whisper json", [&] { return json::parse(*bytes); });
}

bool on_word(std::string_view value) { return value == "1" || util::to_lower_ascii(value) == "true"; }

}  // namespace

// Maps two English names to codes and cuts a region off: "en-US" becomes "en" and "zh_CN" becomes
// "zh". Other names pass through in lower case.
std::string whisper_language(std::string_view language) {
  std::string lower = util::to_lower_ascii(util::trim(language));
  if (lower == "english") return "en";
  if (lower == "chinese") return "zh";
  // A separator at the very start is not cut at, since that would leave an empty language.
  auto cut = lower.find_first_of("-_");
  if (cut != std::string::npos && cut > 0) lower.resize(cut);
  return lower;
}

// The job's own language comes before the setting, and "auto" is the last resort. A blank value
// counts as unset at both levels.
std::string run_language() {
  auto job = job_opts::current().language;
  if (job && !util::trim(*job).empty()) return whisper_language(*job);
  if (auto setting = config::setting_or_env("ORVIX_WHISPER_LANG")) {
    if (!util::trim(*setting).empty()) return whisper_language(*setting);
  }
  return "auto";
}

// A setting is passed on as written, without a check that it is a number or the upper limit that
// applies to the core count: 32 cores give "16". A count of 0 means the cores are unknown.
std::string run_threads(unsigned cores) {
  if (auto setting = config::setting_or_env("ORVIX_WHISPER_THREADS")) {
    auto trimmed = util::trim(*setting);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (cores == 0) return "4";
  return std::to_string(std::min(cores, kMaxThreads));
}

// Replaces the WAV extension: "/a/talk.wav" gives "/a/talk.whisper_out", and the tool's result is
// then expected at "/a/talk.whisper_out.json". Two runs over the same WAV share this name, so they
// must follow one another.
std::string out_prefix(const std::string& wav_path) {
  return fs::path(wav_path).replace_extension("whisper_out").string();
}

std::vector<std::string> cli_args(const RunArgs& run) {
  std::vector<std::string> args{"-m", util::lossy_utf8(run.model), "-f", run.wav, "-oj", "-of", run.out_prefix,
                                "-l", run.language, "-t", run.threads};
  if (!run.with_previous_text) {
    // A context of zero tokens keeps earlier text from being fed into the next window, which is
    // how a loop carries itself on; run_with_repeat_guard uses this for its second run.
    args.emplace_back("-mc");
    args.emplace_back("0");
  }
  if (!run.gpu) {
    // The flag is left out only when the setting is exactly "0", for builds of the tool that do
    // not accept it.
    if (config::setting_or_env("ORVIX_WHISPER_NO_GPU_FLAG").value_or("") != "0") args.emplace_back("--no-gpu");
    return args;
  }
  // Without the legacy switch a GPU run gets no device arguments at all.
  if (on_word(config::setting_or_env("ORVIX_WHISPER_LEGACY_GPU").value_or(""))) {
    args.emplace_back("-dev");
    args.push_back(config::setting_or_env("ORVIX_WHISPER_GPU_DEVICE").value_or("0"));
    if (auto layers = gpu_layers()) {
      args.emplace_back("-ngl");
      args.push_back(std::to_string(*layers));
    }
  }
  return args;
}

// Offsets are already milliseconds, while the plain keys hold seconds: an offset of 1500 and a
// start of 1.5 both give 1500. An offset that is present but unreadable gives 0 and does not fall
// back to the seconds.
std::int64_t segment_time_ms(const json& element, std::string_view seconds_key, std::string_view offsets_key) {
  if (element.is_object()) {
    if (auto offsets = element.find("offsets"); offsets != element.end() && offsets->is_object()) {
      if (auto it = offsets->find(offsets_key); it != offsets->end()) return json_number_ms(*it, 1.0).value_or(0);
    }
    if (auto it = element.find(seconds_key); it != element.end()) return json_number_ms(*it, 1000.0).value_or(0);
  }
  return 0;
}

// Splits from the right, so the seconds are always the last part and minutes and hours are
// optional. "00:01:02.500" gives 2500 + 60000 + 0 = 62500, the same as "62.5". Parts are not
// limited to 59, so "90:00" is 5400000.
std::optional<std::int64_t> parse_clock_ms(std::string_view text) {
  text = util::trim(text);
  auto last = text.rfind(':');
  std::string_view seconds_text = last == std::string_view::npos ? text : text.substr(last + 1);
  std::string_view rest = last == std::string_view::npos ? std::string_view{} : text.substr(0, last);
  bool has_minutes = last != std::string_view::npos;
  std::string_view minutes_text = rest;
  std::string_view hours_text;
  bool has_hours = false;
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    minutes_text = rest.substr(colon + 1);
    hours_text = rest.substr(0, colon);
    has_hours = true;
  }
  auto seconds = util::parse_f64(seconds_text);
  if (!seconds) return std::nullopt;
  auto ms = rounded(*seconds * 1000.0);
  if (!ms) return std::nullopt;
  std::int64_t minutes = 0;
  std::int64_t hours = 0;
  if (has_minutes) {
    auto m = signed_integer(minutes_text);
    if (!m) return std::nullopt;
    minutes = *m;
  }
  if (has_hours) {
    auto h = signed_integer(hours_text);
    if (!h) return std::nullopt;
    hours = *h;
  }
  std::int64_t total = 0;
  // Each step is checked because the parts can be as large as 64 bits allow; an overflow makes the
  // time unreadable instead of undefined.
  if (__builtin_mul_overflow(hours, std::int64_t{3600000}, &total)) return std::nullopt;
  std::int64_t minute_ms = 0;
  if (__builtin_mul_overflow(minutes, std::int64_t{60000}, &minute_ms)) return std::nullopt;
  if (__builtin_add_overflow(total, minute_ms, &total) || __builtin_add_overflow(total, *ms, &total)) return std::nullopt;
  return total;
}

// Accepts lines such as "[00:00:01.000 --> 00:00:02.500] Hello", which gives 1000, 2500 and
// "Hello". Anything without brackets, arrow, text or two readable times gives none, so other
// output of the tool is not mistaken for speech.
std::optional<AsrSegment> parse_progress_line(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r')) line.remove_prefix(1);
  if (!line.starts_with('[')) return std::nullopt;
  auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  auto inside = line.substr(1, close - 1);
  auto arrow = inside.find("-->");
  if (arrow == std::string_view::npos) return std::nullopt;
  auto text = util::trim(line.substr(close + 1));
  if (text.empty()) return std::nullopt;
  auto start = parse_clock_ms(inside.substr(0, arrow));
  auto end = parse_clock_ms(inside.substr(arrow + 3));
  if (!start || !end) return std::nullopt;
  return AsrSegment{*start, *end, std::string(text)};
}

AsrResult parse_output(const json& output) {
  AsrTranscript transcript;
  transcript.engine = "whisper.cpp";
  if (const json* array = segment_array(output); array != nullptr && array->is_array()) {
    for (const auto& element : *array) {
      auto text = trimmed_text(element);
      // Dropping empty segments here keeps double spaces out of the joined text.
      if (text.empty()) continue;
      transcript.segments.push_back(
          AsrSegment{segment_time_ms(element, "start", "from"), segment_time_ms(element, "end", "to"), std::move(text)});
    }
  }
  for (const auto& segment : transcript.segments) {
    if (!transcript.text.empty()) transcript.text += ' ';
    transcript.text += segment.text;
  }
  // The document's own text is used only when no segment had any. Such a transcript has text but
  // no segments, and output_degenerate treats it as normal.
  if (transcript.text.empty()) transcript.text = trimmed_text(output);
  if (transcript.text.empty() && transcript.segments.empty()) return std::nullopt;
  return transcript;
}

AsrResult run_cli(const std::string& data_dir, const std::string& wav_path, const std::string& model_path, bool gpu,
                  bool with_previous_text) {
  const std::string executable = util::canonical_or_same(find_bin());
  RunArgs run;
  // Resolved before use because the child runs in another folder; the output prefix is built from
  // the resolved path for the same reason.
  run.wav = util::canonical_or_same(wav_path);
  run.out_prefix = out_prefix(run.wav);
  if (!util::is_valid_utf8(run.out_prefix)) throw Error("invalid out prefix");
  if (!util::is_valid_utf8(run.wav)) throw Error("invalid wav path");
  run.model = model_path;
  run.language = run_language();
  run.threads = run_threads(util::cpu_count());
  run.gpu = gpu;
  run.with_previous_text = with_previous_text;

  // A file left by an earlier run must not pass for this run's output.
  const std::string json_path = run.out_prefix + ".json";
  ::unlink(json_path.c_str());
  // Room is made before the process starts to load the model and is held until this function
  // returns or throws.
  BudgetScope budget(model_path, gpu);
  auto child = with_context(fmt::format("spawn {}", executable),
                            [&] { return process::Child::spawn(run_command(executable, data_dir, run)); });
  if (gpu) model_budget::track_vram_pid(std::string(kBudgetLabel), static_cast<std::uint32_t>(child.pid()), kVramTrackSecs);
  // Reading comes before waiting: a child blocked on a full pipe would never exit, and the wait
  // would never return.
  publish_progress(child);
  // After a read error nothing drains the pipe any more, so it is closed to keep the child from
  // blocking on it.
  child.close_stdout();
  const int status = with_context("wait for whisper.cpp", [&] { return child.wait(); });
  // A child killed by a signal has no exit status, so WIFEXITED is asked first. Both kinds of
  // failure drop any partial JSON.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::unlink(json_path.c_str());
    throw Error(fmt::format("whisper.cpp exited with {}", process::wait_status_text(status)));
  }
  return parse_output(read_output(json_path));
}

}  // namespace orvix::providers::whisper_cpp
