/*
 * Finds where shots change, either as frame ranges for a whole video or as one shot number per
 * image in a list of frames. For a video, the model runs in this process when the ONNX runtime
 * library is found, and a Python script takes over when it is not or when the run fails. For a
 * list of frames, another script is asked first and a comparison of byte histograms is the
 * fallback. Failures of the scripts end as an empty optional, so a caller has a single case of "no
 * result" to handle.
 */
#include "shots.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "framebus.hpp"
#include "json_fields.hpp"
#include "log.hpp"
#include "media/media.hpp"
#include "model_budget.hpp"
#include "process.hpp"
#include "util.hpp"

namespace orvix::shots {
namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "orvix_engine::shots";
constexpr std::uint64_t kDefaultTimeoutMs = 120000;
constexpr std::uint64_t kMinTimeoutMs = 500;
constexpr std::uint64_t kMaxTimeoutMs = 600000;
constexpr std::uint64_t kSidecarRamMb = 500;
constexpr std::size_t kHistogramOffset = 64;

// Settings transnet_onnx.py reads; handed on when set and not blank.
constexpr std::array<std::string_view, 6> kFrameModelSettings = {
    "ORVIX_TRANSNET_DEMO",     "ORVIX_TRANSNET_DEMO_EVERY", "ORVIX_TRANSNET_DECODE",
    "ORVIX_TRANSNET_DIFF_THR", "ORVIX_TRANSNET_HIST",       "ORVIX_TRANSNET_EDGE"};

// Turns "no ranges" into nullopt, so callers never meet an optional that holds an empty list.
std::optional<std::vector<ShotRange>> none_when_empty(std::vector<ShotRange> ranges) {
  if (ranges.empty()) return std::nullopt;
  return ranges;
}

// Must be called from inside a catch block, since it logs the exception being handled before it
// tries the script.
std::optional<std::vector<ShotRange>> sidecar_after_failure(const std::string& model, const std::string& video) {
  log::warn(kTarget, "in-process TransNetV2 failed, trying sidecar: {}", current_error().chained());
  return transnet_sidecar(model, video);
}

// Expects an object such as {"shots": [[0, 47], [48, 120]]}. An entry that is not an array of at
// least two integers is skipped and the others are kept; elements after the second are ignored.
std::optional<std::vector<ShotRange>> ranges_from_sidecar(const std::string& out) {
  json reply = json::parse(out, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  auto shots = reply.find("shots");
  if (shots == reply.end() || !shots->is_array()) return std::nullopt;
  std::vector<ShotRange> ranges;
  for (const auto& item : *shots) {
    if (!item.is_array() || item.size() < 2) continue;
    auto start = json_fields::as_i64(item[0]);
    auto end = json_fields::as_i64(item[1]);
    if (start && end) ranges.emplace_back(*start, *end);
  }
  return none_when_empty(std::move(ranges));
}

using Histogram = std::array<std::uint32_t, 16>;

// Counts the file's raw bytes, not decoded pixels, in 16 buckets of 16 values each: a byte of 200
// lands in bucket 12. An unreadable or empty file gives nothing.
std::optional<Histogram> file_histogram(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || bytes.empty()) return std::nullopt;
  Histogram counts{};
  // The first 64 bytes are left out of the count. A file of 64 bytes or fewer therefore gives a
  // histogram of zeros, not a failure.
  for (std::size_t i = kHistogramOffset; i < bytes.size(); ++i) ++counts[static_cast<unsigned char>(bytes[i]) / 16];
  return counts;
}

// Sums the distance per bucket, taking the smaller count from the larger because the counts are
// unsigned and would wrap. Buckets 5 and 0 against 2 and 4 give 3 + 4 = 7.
std::uint64_t histogram_difference(const Histogram& a, const Histogram& b) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
  return sum;
}

std::string field(const std::optional<std::string>& value) { return value ? "Some(" + *value + ")" : "None"; }
std::string field(const std::optional<bool>& value) {
  return value ? (*value ? "Some(true)" : "Some(false)") : "None";
}

// The frame-model sidecar's shot numbers, when it gives one per path.
std::optional<std::vector<std::int32_t>> frame_model_shots(const std::vector<std::string>& paths) {
  const auto model = config::setting_or_env("ORVIX_TRANSNET_ONNX");
  std::error_code ec;
  // The form with an error code reports a failed lookup as "not there" and does not throw.
  const bool model_present = model && !util::trim(*model).empty() && std::filesystem::exists(*model, ec);
  std::optional<std::string> script;
  // A configured script wins if it is a regular file; otherwise the usual search for the tool
  // decides.
  if (auto bin = config::setting_or_env("ORVIX_TRANSNET_BIN"); bin && env_paths::is_regular_file(*bin)) script = *bin;
  else script = env_paths::find_tool("transnet_onnx.py");
  if (!script) return std::nullopt;

  const auto request = json{{"frames", paths}}.dump(-1, ' ', false, json::error_handler_t::replace);
  model_budget::make_room("shots", kSidecarRamMb);
  auto command = config::command_with_settings(env_paths::python_bin());
  command.arg(*script);
  // The frame list is sent on standard input, so that stream has to be a pipe.
  command.stdin_mode = process::Stream::pipe;
  // Set or removed explicitly, so the script is not handed a model path that does not exist. The
  // settings below get the same treatment.
  if (model_present) command.set_env("ORVIX_TRANSNET_ONNX", *model);
  else command.unset_env("ORVIX_TRANSNET_ONNX");
  for (auto name : kFrameModelSettings) {
    auto value = config::setting_or_env(name);
    if (value && !value->empty()) command.set_env(std::string(name), *value);
    else command.unset_env(std::string(name));
  }

  const auto timeout = transnet_timeout_ms();
  process::Output out;
  try {
    // The runner drains both pipes while it waits and kills the script's
    // process group at the deadline.
    out = process::run(command, request, std::chrono::milliseconds(timeout));
  } catch (const Error&) {
    return std::nullopt;
  }
  // Tested before `success`, so a script killed at the deadline is logged as a timeout and not as
  // a failure of its own.
  if (out.timed_out) {
    log::warn(kTarget, "transnet sidecar timeout — falling back to histogram timeout_ms={}", timeout);
    return std::nullopt;
  }
  if (!out.success()) {
    log::warn(kTarget, "transnet_onnx.py failed: {}", util::trim(util::lossy_utf8(out.err)));
    return std::nullopt;
  }
  auto payload = parse_transnet_payload(out.out);
  if (!payload) return std::nullopt;
  if (!payload->shot_index.empty()) {
    log::debug(kTarget, "transnet interim shotIndex engine={} pending={} model_loaded={} n={}", field(payload->engine),
               field(payload->pending), field(payload->model_loaded), payload->shot_index.size());
    // The numbers are matched to the paths by position, so a list of another length is of no use
    // and the histogram takes over.
    if (payload->shot_index.size() == paths.size()) return std::move(payload->shot_index);
    return std::nullopt;
  }
  if (payload->skipped || payload->pending) {
    log::debug(kTarget, "transnet deferred to histogram engine={} skipped={} pending={} model_loaded={}",
               field(payload->engine), field(payload->skipped), field(payload->pending), field(payload->model_loaded));
  }
  return std::nullopt;
}

}  // namespace

// Gives nothing when the feature is switched off or the model file is not complete. A configured
// path replaces the default under `data_dir`; there is no second try with the default if the
// configured one fails.
std::optional<std::string> transnet_model_path(const std::string& data_dir) {
  if (env_paths::setting_is_off("ORVIX_TRANSNET")) return std::nullopt;
  std::string path = config::setting_or_env("ORVIX_TRANSNET_ONNX")
                         .value_or(util::join_path(data_dir, "models/transnet/transnetv2.onnx"));
  if (!env_paths::is_complete_file(path)) return std::nullopt;
  return path;
}

// An unset value gives 120000 ms, and a set one is held between 500 and 600000: 100 becomes 500.
std::uint64_t transnet_timeout_ms() {
  auto value = env_paths::setting_unsigned("ORVIX_TRANSNET_TIMEOUT_MS");
  if (!value) return kDefaultTimeoutMs;
  return std::clamp(*value, kMinTimeoutMs, kMaxTimeoutMs);
}

// Decodes the video once for both the model and the camera statistics when both are wanted. The
// two results are independent: the statistics are returned even if no shot ranges were found.
Boundaries transnet_boundaries(const std::string& data_dir, const std::string& video_path, bool want_camera,
                               const framebus::Position& on_position) {
  const auto model = transnet_model_path(data_dir);
  const bool in_process = model && asr_onnx::runtime::find_ort_dylib();
  // With no model to feed here and no statistics wanted, decoding would serve nothing.
  if (!in_process && !want_camera) return {transnet_plain(data_dir, video_path), std::nullopt};

  framebus::Decoded decoded;
  try {
    decoded = framebus::decode(video_path, in_process, want_camera, on_position);
  } catch (...) {
    log::warn(kTarget, "framebus decode failed: {}", current_error().chained());
    // The shared decode failed, so the statistics are given up, but the ranges still get their own
    // attempt.
    return {transnet_plain(data_dir, video_path), std::nullopt};
  }
  Boundaries result;
  if (in_process && decoded.transnet_rgb) {
    try {
      const double fps = media::probe_fps(video_path);
      result.ranges = none_when_empty(
          transnet_ort::predict(*model, decoded.transnet_rgb->bytes(), decoded.decode_ms, fps));
    } catch (...) {
      result.ranges = sidecar_after_failure(*model, video_path);
    }
    // The raw frames are no longer needed once the model or its fallback has run, so their memory
    // is given back here.
    decoded.transnet_rgb.reset();
  } else {
    // Reached when only the statistics were wanted from the decode, or when it gave no frames for
    // the model.
    result.ranges = transnet_plain(data_dir, video_path);
  }
  result.frame_stats = std::move(decoded.camera);
  return result;
}

// Finds the ranges without any decode shared with the caller. No model file means no result; no
// runtime library means the script; an exception from the in-process run also leads to the script.
std::optional<std::vector<ShotRange>> transnet_plain(const std::string& data_dir, const std::string& video_path) {
  const auto model = transnet_model_path(data_dir);
  if (!model) return std::nullopt;
  if (!asr_onnx::runtime::find_ort_dylib()) return transnet_sidecar(*model, video_path);
  try {
    return none_when_empty(transnet_in_process(*model, video_path));
  } catch (...) {
    return sidecar_after_failure(*model, video_path);
  }
}

// Lets its exceptions through, unlike the script functions; `transnet_plain` catches them and
// moves on to the script.
std::vector<ShotRange> transnet_in_process(const std::string& model_path, const std::string& video_path) {
  const double fps = media::probe_fps(video_path);
  auto decoded = framebus::decode(video_path, true, false);
  // This is a view into `decoded`, which must stay alive until `predict` returns. With no frames
  // decoded, the model is given an empty span.
  const auto frames = decoded.transnet_rgb ? decoded.transnet_rgb->bytes() : std::span<const std::uint8_t>{};
  return transnet_ort::predict(model_path, frames, decoded.decode_ms, fps);
}

// Passes the video and model as arguments and reads the ranges from the script's standard output.
// A missing script, a failed start, a timeout and a bad exit all give nullopt.
std::optional<std::vector<ShotRange>> transnet_sidecar(const std::string& model_path, const std::string& video_path) {
  model_budget::make_room("shots", kSidecarRamMb);
  auto script = env_paths::find_tool("shots_transnet.py");
  if (!script) return std::nullopt;
  auto command = config::command_with_settings(env_paths::python_bin());
  command.arg(*script).arg("--video").arg(video_path).arg("--model").arg(model_path);
  const auto timeout = transnet_timeout_ms();
  process::Output out;
  try {
    out = process::run(command, {}, std::chrono::milliseconds(timeout));
  } catch (const Error&) {
    return std::nullopt;
  }
  if (out.timed_out) {
    log::warn(kTarget, "shots_transnet.py timeout — no shot ranges timeout_ms={}", timeout);
    return std::nullopt;
  }
  if (!out.success()) {
    log::warn(kTarget, "shots_transnet.py failed ({}): {}", out.status_text(), util::trim(util::lossy_utf8(out.err)));
    return std::nullopt;
  }
  return ranges_from_sidecar(out.out);
}

// Absent or null fields are left at their defaults, but a field of the wrong type rejects the
// whole reply, so a half-understood answer is never used.
std::optional<TransnetPayload> parse_transnet_payload(std::string_view text) {
  json reply = json::parse(text.begin(), text.end(), nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  TransnetPayload payload;
  if (auto it = reply.find("shotIndex"); it != reply.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      auto value = json_fields::as_i64(item);
      // Checked before the cast, which would otherwise change the number: 3000000000 does not fit
      // in 32 bits, so the reply is rejected.
      if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
          *value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
      }
      payload.shot_index.push_back(static_cast<std::int32_t>(*value));
    }
  }
  if (!json_fields::read_optional_text(reply, "skipped", payload.skipped) ||
      !json_fields::read_optional_text(reply, "pending", payload.pending) ||
      !json_fields::read_optional_text(reply, "engine", payload.engine)) {
    return std::nullopt;
  }
  if (auto it = reply.find("modelLoaded"); it != reply.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    payload.model_loaded = it->get<bool>();
  }
  return payload;
}

// Returns one shot number per path, in the same order. `threshold` matters only to the histogram;
// the script's numbers are taken as they are.
std::vector<std::int32_t> detect_shots(const std::vector<std::string>& frame_paths, std::uint32_t threshold) {
  if (frame_paths.empty()) return {};
  if (!env_paths::setting_is_off("ORVIX_TRANSNET")) {
    if (auto shots = frame_model_shots(frame_paths)) return std::move(*shots);
  }
  return histogram_shots(frame_paths, threshold);
}

// Starts at 0 and steps up when a frame differs from the last readable one by at least
// `threshold`. With a threshold of 100, differences of 20, 150 and 30 between four frames give 0,
// 0, 1, 1.
std::vector<std::int32_t> histogram_shots(const std::vector<std::string>& frame_paths, std::uint32_t threshold) {
  std::vector<std::int32_t> shots;
  shots.reserve(frame_paths.size());
  std::int32_t shot = 0;
  std::optional<Histogram> previous;
  for (const auto& path : frame_paths) {
    auto histogram = file_histogram(path);
    if (histogram) {
      // The limit test keeps the signed counter from overflowing; at the maximum the number simply
      // stays.
      if (previous && histogram_difference(*histogram, *previous) >= threshold &&
          shot < std::numeric_limits<std::int32_t>::max()) {
        ++shot;
      }
      // Updated only for readable files. An unreadable frame repeats the current number, and the
      // next good one is compared with the last good one before the gap.
      previous = histogram;
    }
    shots.push_back(shot);
  }
  return shots;
}

}  // namespace orvix::shots
