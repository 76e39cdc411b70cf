// The diarization sidecar: a Python script started once per recording, one
// JSON request on its standard input, one JSON reply on its standard output.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "config.hpp"
#include "diarize.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "json_fields.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "process.hpp"
#include "util.hpp"

namespace orvix::diarize {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSidecarLogTarget = "orvix_engine::diarize";
constexpr std::string_view kPlainScriptName = "diarize_onnx.py";
constexpr std::string_view kPipelineScriptName = "diarize_pipeline.py";
// The longest wait for output before the child's exit and the deadline are looked at again.
constexpr std::chrono::milliseconds kPollInterval{40};
constexpr std::chrono::milliseconds kDefaultTimeout{120000};
constexpr std::uint64_t kMinTimeoutMs = 500;
constexpr std::uint64_t kMaxTimeoutMs = 600000;
// Reads of a full pipe allowed after the deadline (each takes up to 64 KiB).
constexpr int kLateReads = 64;

// Blank text counts as absent; other text is handed back untrimmed.
std::optional<std::string> not_blank(const std::optional<std::string>& text) {
  if (!text || util::trim(*text).empty()) return std::nullopt;
  return text;
}

// One turn from 0 to 1500 without paths gives
// {"dataDir":null,"segments":[{"end_ms":1500,"start_ms":0}],"wav":null}. Absent paths are sent as
// null, so the keys are present in each request.
std::string request_text(const std::vector<Turn>& turns, const std::optional<std::string>& audio_path,
                         const std::optional<std::string>& data_dir) {
  json segments = json::array();
  for (const auto& [start, end] : turns) segments.push_back({{"start_ms", start}, {"end_ms", end}});
  auto wav = not_blank(audio_path);
  auto dir = not_blank(data_dir);
  // The replace handler puts U+FFFD in place of bytes that are not UTF-8; the default handler
  // would throw on such a path.
  return json{{"segments", std::move(segments)},
              {"wav", wav ? json(*wav) : json(nullptr)},
              {"dataDir", dir ? json(*dir) : json(nullptr)}}
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

// Builds the command without starting it. Model paths and settings travel in the environment, and
// the turns go through standard input later.
process::Command sidecar_command(const std::string& script, const std::optional<std::string>& data_dir,
                                 const std::optional<std::string>& segmentation_model) {
  auto command = config::command_with_settings(env_paths::python_bin());
  command.arg(script);
  command.stdin_mode = process::Stream::pipe;
  // The variable carries the trimmed folder, whereas the request text carries it as given.
  if (auto dir = not_blank(data_dir)) command.set_env("ORVIX_DATA_DIR", std::string(util::trim(*dir)));
  // With no model chosen the variable is removed, so a value inherited from the engine's
  // environment cannot pick one instead.
  if (segmentation_model) command.set_env("ORVIX_DIARIZE_ONNX", *segmentation_model);
  else command.unset_env("ORVIX_DIARIZE_ONNX");
  if (auto embedding = embedding_model_path(data_dir)) command.set_env("ORVIX_DIARIZE_EMBED_ONNX", *embedding);
  else command.unset_env("ORVIX_DIARIZE_EMBED_ONNX");
  for (std::string_view name : kSidecarPassthroughSettings) {
    // A blank setting is not handed on, even where the override map or the
    // engine's own environment would pass it down.
    auto value = config::setting_or_env(name);
    if (value && !value->empty()) command.set_env(std::string(name), *value);
    else command.unset_env(std::string(name));
  }
  return command;
}

// The child's standard output and error, read as they arrive so that a
// talkative script never stalls on a full pipe.
class PipeReader {
 public:
  // The descriptors are borrowed, so the child must outlive the reader. A negative value marks a
  // stream that is no longer read.
  explicit PipeReader(const process::Child& child) : fds_{child.stdout_fd(), child.stderr_fd()} {}

  bool open() const { return fds_[0] >= 0 || fds_[1] >= 0; }

  // Reads what is ready, waiting at most `wait` for the first bytes; false
  // when nothing was.
  bool pump(std::chrono::milliseconds wait) {
    // Rebuilt on each call, so a stream that has ended drops out.
    std::vector<pollfd> polled;
    for (int fd : fds_) {
      if (fd >= 0) polled.push_back({fd, POLLIN, 0});
    }
    // A negative timeout would make poll wait without limit, so a deadline already passed becomes
    // a wait of zero.
    const int timeout = static_cast<int>(std::max<std::int64_t>(wait.count(), 0));
    // Once both streams have ended, poll gets no descriptors and simply sleeps for the timeout.
    // That keeps the caller's loop from spinning while the script is still running.
    int ready = ::poll(polled.empty() ? nullptr : polled.data(), polled.size(), timeout);
    if (ready <= 0) return false;
    for (const auto& p : polled) {
      // Tests for any event and not just POLLIN, because a hang-up or an error must also reach the
      // read that marks the stream as ended.
      if (p.revents != 0) read_once(p.fd == fds_[0] ? 0 : 1);
    }
    return true;
  }

  std::string out, err;

 private:
  void read_once(int which) {
    char buffer[65536];
    // A single read per ready stream: a second one could block, as poll vouches for the first
    // alone.
    ssize_t n = ::read(fds_[which], buffer, sizeof buffer);
    if (n > 0) {
      (which == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fds_[which] = -1;  // at its end; the child handle closes the descriptor
    }
  }

  int fds_[2];
};

// Cut to whole milliseconds, and zero or negative once the deadline has passed; callers must allow
// for that.
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Relies on a default-constructed outcome standing for failure.
SidecarOutcome failed() { return SidecarOutcome{}; }

// Starts the script, hands over the request, gathers output until it exits or runs out of time,
// then turns its standard output into a payload. A script that cannot start, ends badly or sends
// an unusable reply gives the failed outcome, and running out of time has a kind of its own.
SidecarOutcome run_child(const std::string& script, const std::vector<Turn>& turns,
                         const std::optional<std::string>& audio_path, const std::optional<std::string>& data_dir,
                         const std::optional<std::string>& segmentation_model) {
  const auto request = request_text(turns, audio_path, data_dir);
  model_budget::make_room("diarize", kModelBudgetDiarizeMb);
  auto command = sidecar_command(script, data_dir, segmentation_model);
  // Optional so that the child can be created inside the try block and still live after it.
  std::optional<process::Child> started;
  try {
    started.emplace(process::Child::spawn(command));
  } catch (const Error&) {
    return failed();
  }
  auto& child = *started;
  try {
    child.write_stdin(request);
  } catch (const Error&) {
    // The script may have exited already; its status tells the rest.
  }
  // Closing the pipe is what gives the script its end of input; one that reads to the end would
  // otherwise wait until the timeout.
  child.close_stdin();

  const auto timeout = sidecar_timeout();
  // Time starts to count after the request has been written.
  const auto deadline = Clock::now() + timeout;
  PipeReader pipes(child);
  int status = 0;
  while (!child.try_wait(&status)) {
    if (Clock::now() >= deadline) {
      log::warn(kSidecarLogTarget, "diarize_onnx.py timeout — killing sidecar timeout_ms={}", timeout.count());
      child.kill(SIGKILL);
      // Reaps the killed child, which would otherwise stay behind as a zombie.
      child.wait();
      return SidecarOutcome{SidecarOutcome::Kind::timed_out, {}};
    }
    // Waits for 40 ms or what is left, whichever is less: with 15 ms to go it waits 15.
    pipes.pump(std::min(kPollInterval, left_until(deadline)));
  }
  // The script has exited; what it left in the pipes is read to the end. Past
  // the deadline only what is already buffered is taken, and a process the
  // script left behind holding the pipes open is ended with its group.
  for (int late_reads = 0; pipes.open() && late_reads < kLateReads;) {
    const auto left = left_until(deadline);
    const bool read = pipes.pump(std::max(left, std::chrono::milliseconds(0)));
    // Before the deadline the loop goes on whether or not bytes came, and those rounds are not
    // counted as late.
    if (left.count() > 0) continue;
    if (!read) break;
    // One late round takes up to 64 KiB from each of the two streams, so 64 rounds take at most 8
    // MiB.
    ++late_reads;
  }
  // A negative pid addresses a process group, so this reaches leftover processes only if the child
  // leads a group of its own.
  if (pipes.open()) ::kill(-child.pid(), SIGKILL);

  // Death by a signal counts as failure just as a non-zero exit code does, and standard output is
  // then not looked at.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    log::warn(kSidecarLogTarget, "diarize_onnx.py failed: {}", util::trim(util::lossy_utf8(pipes.err)));
    return failed();
  }
  auto reply = parse_sidecar_reply(pipes.out);
  if (!reply) return failed();
  return SidecarOutcome{SidecarOutcome::Kind::reply, std::move(*reply)};
}

// Appends as it goes, so a false result can leave the first items in `into`; the caller then drops
// the whole payload.
bool read_texts(const json& value, std::vector<std::string>& into) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
    into.push_back(item.get<std::string>());
  }
  return true;
}

}  // namespace

// Compares the end of the name and does not check that the file exists: "/opt/my.py" gives true,
// "/opt/diarize_onnx.py" gives false.
bool user_named_script() {
  auto bin = config::setting_or_env("ORVIX_DIARIZE_BIN");
  return bin && util::is_valid_utf8(*bin) && !std::string_view(*bin).ends_with(kPlainScriptName);
}

// The setting wins if it names a regular file; otherwise it is passed over without a message and
// the plain script is looked up. Throws when neither is found.
std::string sidecar_script() {
  if (auto bin = config::setting_or_env("ORVIX_DIARIZE_BIN"); bin && env_paths::is_regular_file(*bin)) return *bin;
  if (auto found = env_paths::find_tool(kPlainScriptName)) return *found;
  throw Error("diarize_onnx.py not found");
}

// The pipeline script is chosen when both model lookups succeed, the pipeline setting is not off
// and the user named no script of their own. If it is not found, the plain script takes its place.
std::string choose_sidecar_script(const std::optional<std::string>& data_dir) {
  if (!segmentation_model_path(data_dir) || !speaker_model_fallback(data_dir) ||
      env_paths::setting_is_off("ORVIX_DIARIZE_PIPELINE") || user_named_script()) {
    return sidecar_script();
  }
  if (auto pipeline = env_paths::find_tool(kPipelineScriptName)) return *pipeline;
  return sidecar_script();
}

// Unset gives 120000 ms. A set value is clamped: 100 becomes 500 and 900000 becomes 600000.
std::chrono::milliseconds sidecar_timeout() {
  auto value = env_paths::setting_unsigned("ORVIX_DIARIZE_TIMEOUT_MS");
  if (!value) return kDefaultTimeout;
  return std::chrono::milliseconds(std::clamp(*value, kMinTimeoutMs, kMaxTimeoutMs));
}

// Strict about what is there and lenient about what is missing: an absent key keeps the payload's
// default, while a wrong type rejects the whole reply.
std::optional<DiarizePayload> parse_sidecar_reply(std::string_view text) {
  // Keys seen in each open object; a repeated key of the reply object rejects it.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
    // A depth of one means a key of the outermost object, so repeats inside nested objects are let
    // through. The parser alone would accept a repeated key without a word.
    if (event == json::parse_event_t::key && open_objects.size() == 1 &&
        !open_objects.back().insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    // True keeps the parsed value; the callback only watches and filters nothing.
    return true;
  };
  json reply;
  try {
    // The parser also throws on text after the JSON value, so a script that prints anything more
    // to standard output loses its reply.
    reply = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (repeated || !reply.is_object()) return std::nullopt;

  DiarizePayload payload;
  // A null here is rejected as not being an array, whereas a null for the labels or the model flag
  // below counts as absent.
  if (auto it = reply.find("speakers"); it != reply.end() && !read_texts(*it, payload.speakers)) return std::nullopt;
  if (auto it = reply.find("speakerLabels"); it != reply.end() && !it->is_null()) {
    // Created before reading, so an empty list in the reply stays distinct from no list.
    payload.speaker_labels.emplace();
    if (!read_texts(*it, *payload.speaker_labels)) return std::nullopt;
  }
  if (auto it = reply.find("modelLoaded"); it != reply.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    payload.model_loaded = it->get<bool>();
  }
  if (!json_fields::read_optional_text(reply, "skipped", payload.skipped) ||
      !json_fields::read_optional_text(reply, "pending", payload.pending) ||
      !json_fields::read_optional_text(reply, "engine", payload.engine)) {
    return std::nullopt;
  }
  return payload;
}

// The outer guard: exceptions from building the request, finding settings or reading the reply are
// logged and become the failed outcome, so callers need not catch.
SidecarOutcome run_sidecar(const std::string& script, const std::vector<Turn>& turns,
                           const std::optional<std::string>& audio_path, const std::optional<std::string>& data_dir,
                           const std::optional<std::string>& segmentation_model) {
  try {
    return run_child(script, turns, audio_path, data_dir, segmentation_model);
  } catch (...) {
    log::warn(kSidecarLogTarget, "diarize sidecar: {}", current_error().chained());
    return failed();
  }
}

}  // namespace orvix::diarize
