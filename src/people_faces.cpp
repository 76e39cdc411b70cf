// The face detector calls: reading the faces the detectors report, and the
// choice between the in-process models, one batch run of the face sidecar
// and one sidecar run per picture.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "face_ort.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "people_faces.hpp"
#include "process.hpp"

namespace orvix::people {
namespace {

using json = nlohmann::json;

constexpr std::string_view kFacesLogTarget = "orvix_engine::people";
constexpr std::uint64_t kSidecarRoomMb = 800;
constexpr std::uint64_t kRunBaseSecs = 20;
constexpr std::chrono::milliseconds kPerImage{1'000};
constexpr std::size_t kFaceFields = 9;

// -1 means no cap; another value is in milliseconds and can shorten a run's time limit, never
// lengthen it.
std::atomic<std::int64_t> run_cap_ms{-1};

// ORVIX_FACE_SIDECAR_TIMEOUT_S, 20 s when unset or 0.
std::chrono::milliseconds run_base() {
  constexpr std::uint64_t kMaxSecs = 24 * 3600;
  std::uint64_t secs =
      std::min<std::uint64_t>(env_paths::setting_u64("ORVIX_FACE_SIDECAR_TIMEOUT_S", kRunBaseSecs), kMaxSecs);
  if (secs == 0) secs = kRunBaseSecs;
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

std::chrono::milliseconds capped(std::chrono::milliseconds limit) {
  const auto cap = run_cap_ms.load(std::memory_order_relaxed);
  return cap >= 0 ? std::min(limit, std::chrono::milliseconds(cap)) : limit;
}

bool face_demo() { return config::setting_or_env("ORVIX_FACE_DEMO") == "1"; }
bool face_setting_is_set(std::string_view name) { return config::setting_or_env(name).has_value(); }

double read_float(const json& value, std::string_view field) {
  if (!value.is_number()) throw Error(fmt::format("face {}: a number expected", field));
  return value.get<double>();
}

// null gives no embedding and [] an empty one; the face pass treats both as a face without an
// embedding. One entry that is not a number refuses the whole list.
std::optional<std::vector<float>> read_embedding(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) throw Error("face embedding: an array of numbers expected");
  std::vector<float> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    if (!v.is_number()) throw Error("face embedding: an array of numbers expected");
    out.push_back(static_cast<float>(v.get<double>()));
  }
  return out;
}

std::optional<std::uint64_t> read_dim(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // is_number_integer() is also true for unsigned values, so the order of the tests matters: an
  // unsigned value has already returned above.
  if (value.is_number_integer()) throw Error("face dim: a negative number");
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Accepts 512.0 as 512 and refuses 512.5. The upper bound stays below 2^64, about 1.845e19,
    // because casting a larger double would be undefined.
    if (d >= 0 && d == std::floor(d) && d < 1.8e19) return static_cast<std::uint64_t>(d);
  }
  throw Error("face dim: a non-negative integer expected");
}

std::optional<std::string> read_text(const json& value, std::string_view field) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw Error(fmt::format("{}: a text expected", field));
  return value.get<std::string>();
}

// The index is the position in kFaceKeys, so the cases and that list must keep the same order; the
// default case is `demo`, the ninth. Null is accepted for embedding, dim, modelId and demo, but
// not for the five numbers.
void read_face_field(FaceBox& face, std::size_t index, const json& value) {
  switch (index) {
    case 0: face.x = read_float(value, "x"); break;
    case 1: face.y = read_float(value, "y"); break;
    case 2: face.w = read_float(value, "w"); break;
    case 3: face.h = read_float(value, "h"); break;
    case 4: face.score = read_float(value, "score"); break;
    case 5: face.embedding = read_embedding(value); break;
    case 6: face.dim = read_dim(value); break;
    case 7: face.model_id = read_text(value, "face modelId"); break;
    default:
      if (!value.is_null() && !value.is_boolean()) throw Error("face demo: a boolean expected");
      if (value.is_boolean()) face.demo = value.get<bool>();
  }
}

constexpr std::string_view kFaceKeys[kFaceFields] = {"x", "y", "w", "h", "score", "embedding", "dim", "modelId", "demo"};

// A record given as an object of `keys` (others ignored) or as the array of
// its values in that order; `read` takes (field index, value).
template <typename Read>
void read_record(const json& value, std::span<const std::string_view> keys, std::string_view what, Read&& read) {
  // A short array is fine: [10, 20, 30, 40] sets x, y, w and h and leaves the other face fields at
  // their defaults. In object form a missing key does the same.
  if (value.is_array()) {
    if (value.size() > keys.size()) throw Error(fmt::format("{}: more than {} values", what, keys.size()));
    for (std::size_t i = 0; i < value.size(); ++i) read(i, value[i]);
    return;
  }
  if (!value.is_object()) throw Error(fmt::format("{}: an object or array expected", what));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto found = value.find(keys[i]); found != value.end()) read(i, *found);
  }
}

// One face that does not read refuses the whole list, unlike in_process_route, which drops just
// that face.
std::vector<FaceBox> read_faces(const json& value) {
  if (!value.is_array()) throw Error("faces: an array expected");
  std::vector<FaceBox> faces;
  faces.reserve(value.size());
  for (const auto& f : value) faces.push_back(face_box_from_json(f));
  return faces;
}

constexpr std::string_view kPayloadKeys[] = {"faces", "skipped", "engine"};
constexpr std::string_view kBatchKeys[] = {"results", "skipped"};
// The reason a sidecar gives when it has no face detector at all; it would
// give it for every picture, so the engine stops asking.
constexpr std::string_view kNoDetector = "no detector";

struct Payload {
  std::vector<FaceBox> faces;
  std::optional<std::string> skipped;
};

Payload read_payload(std::string_view text) {
  const auto reply = parse_reply(text);
  Payload payload;
  read_record(reply, kPayloadKeys, "face reply", [&](std::size_t i, const json& v) {
    if (i == 0) {
      payload.faces = read_faces(v);
    } else if (i == 1) {
      payload.skipped = read_text(v, kPayloadKeys[i]);
    } else {
      read_text(v, kPayloadKeys[i]);
    }
  });
  return payload;
}
constexpr std::string_view kItemKeys[] = {"image", "faces"};

struct BatchItem {
  std::string image;
  std::vector<FaceBox> faces;
};

struct BatchOut {
  std::vector<BatchItem> results;
  std::optional<std::string> skipped;
};

BatchOut read_batch_out(std::string_view text) {
  const auto reply = parse_reply(text);
  // Stays empty until the field is seen, so a reply without `results` is told apart from one with
  // an empty list.
  std::optional<std::vector<BatchItem>> results;
  std::optional<std::string> skipped;
  read_record(reply, kBatchKeys, "batch reply", [&](std::size_t field, const json& list) {
    if (field == 1) {
      skipped = read_text(list, "batch skipped");
      return;
    }
    if (!list.is_array()) throw Error("batch results: an array expected");
    results.emplace();
    for (const auto& entry : list) {
      BatchItem item;
      read_record(entry, kItemKeys, "batch item", [&](std::size_t i, const json& v) {
        if (i == 0) {
          item.image = read_text(v, "batch image").value_or("");
        } else {
          item.faces = read_faces(v);
        }
      });
      results->push_back(std::move(item));
    }
  });
  if (!results) throw Error("batch reply without results");
  return {std::move(*results), std::move(skipped)};
}

// The hash-embedding mode reaches the sidecar through its environment.
process::Command sidecar_command(const std::string& script) {
  auto command = config::command_with_settings(env_paths::python_bin());
  command.arg(script);
  // Hash mode can be on by default with no setting present, so it has to be passed on explicitly.
  if (hash_embed_enabled() && !face_demo()) command.set_env("ORVIX_FACE_HASH_EMBED", "1");
  return command;
}

// What the sidecar's answers depend on: the script (path, size and change
// time), the interpreter and the face settings. A sidecar that said it has no
// detector is not started again until one of them changes.
std::string sidecar_route_key(const std::string& script) {
  std::string key = script + '\n' + env_paths::python_bin();
  std::error_code error;
  // Size and change time notice a script replaced under the same path; the error_code forms keep a
  // file that cannot be examined from throwing.
  const auto size = std::filesystem::file_size(script, error);
  const auto changed = std::filesystem::last_write_time(script, error);
  key += fmt::format("\n{}\n{}", error ? 0 : size, error ? 0 : changed.time_since_epoch().count());
  for (std::string_view name : {"ORVIX_FACE_DEMO", "ORVIX_FACE_HASH_EMBED", "ORVIX_YUNET_MODEL", "ORVIX_SFACE_MODEL",
                                "ORVIX_FACE_EMBED_MODEL"}) {
    const auto value = config::setting_or_env(name);
    // The plus keeps a set value apart from an unset one: an empty setting gives "+" and an unset
    // one "-", and a setting of "-" gives "+-".
    key += fmt::format("\n{}={}", name, value ? "+" + *value : "-");
  }
  return key;
}

std::mutex no_detector_mutex;
std::optional<std::string> no_detector_route;  // guarded by no_detector_mutex

bool known_without_detector(const std::string& key) {
  std::lock_guard hold(no_detector_mutex);
  return no_detector_route == key;
}

// Remembers only the latest route, so a different key replaces it. The early return avoids
// repeating the message for the same route, and logging waits until the lock is released.
void learn_no_detector(const std::string& key, const std::string& script) {
  {
    std::lock_guard hold(no_detector_mutex);
    if (no_detector_route == key) return;
    no_detector_route = key;
  }
  log::info(kFacesLogTarget,
            "face sidecar {} has no face detector: faces are not looked for until the face settings change", script);
}

// A sidecar run's outcome: the detection when it answered, or that it has no
// detector.
struct SidecarAnswer {
  // Neither field set means the run failed and the next route may be tried.
  std::optional<Detection> detection;
  bool no_detector = false;
};

std::vector<DetectedFrame> empty_frames(const std::vector<Frame>& frames) {
  std::vector<DetectedFrame> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.push_back({f.path, f.time_ms, {}});
  return out;
}

// Returns nothing only when the model run throws, which sends detect_faces_frames on to the
// sidecar. Reaching the end counts as an answer even with no face found, so the face pass then
// replaces the asset's older rows.
std::optional<Detection> in_process_route(const std::vector<Frame>& frames) {
  std::vector<std::string> paths;
  paths.reserve(frames.size());
  for (const auto& f : frames) paths.push_back(f.path);
  std::vector<std::vector<json>> results;
  try {
    results = face_ort::faces_for_frames(paths);
  } catch (...) {
    log::warn(kFacesLogTarget, "in-process faces failed, trying sidecar: {}", current_error().chained());
    return std::nullopt;
  }
  Detection detection{.frames = {}, .answered = true};
  const auto n = std::min(frames.size(), results.size());
  for (std::size_t i = 0; i < n; ++i) {
    DetectedFrame frame{frames[i].path, frames[i].time_ms, {}};
    for (const auto& value : results[i]) {
      try {
        frame.faces.push_back(face_box_from_json(value));
      } catch (const Error&) {
        // One face that does not read is dropped; the others of the frame stay.
      }
    }
    detection.frames.push_back(std::move(frame));
  }
  return detection;
}

// Runs the sidecar once for all pictures, with the paths as JSON on its standard input. An empty
// answer, from a timeout, a reply that does not read or a wrong count, sends the caller to
// per_image_route.
SidecarAnswer batch_route(const std::vector<Frame>& frames, const std::string& script) {
  json images = json::array();
  for (const auto& f : frames) images.push_back(f.path);
  auto command = sidecar_command(script);
  command.arg("--batch");
  command.stdin_mode = process::Stream::pipe;
  command.stdout_mode = process::Stream::pipe;
  command.stderr_mode = process::Stream::null;
  try {
    // The exit status is not looked at: a reply that reads is used.
    auto out = process::run(command, json{{"images", images}}.dump(), batch_run_deadline(frames.size()));
    if (out.timed_out) {
      log::warn(kFacesLogTarget, "face sidecar batch run stopped after {} ms",
                batch_run_deadline(frames.size()).count());
      return {};
    }
    auto reply = read_batch_out(out.out);
    const bool found_none = std::all_of(reply.results.begin(), reply.results.end(),
                                        [](const BatchItem& item) { return item.faces.empty(); });
    // The reason counts only when no picture has a face, since faces in the reply would contradict
    // it.
    if (reply.skipped == kNoDetector && found_none) return {std::nullopt, true};
    // One result per picture is required; with 10 pictures and 9 results the batch is dropped
    // whole.
    if (reply.results.size() != frames.size()) return {};
    // Results are joined by path, not by position, so the sidecar may answer in another order. For
    // a repeated path the last result wins.
    std::map<std::string, std::vector<FaceBox>> by_image;
    for (auto& item : reply.results) by_image.insert_or_assign(std::move(item.image), std::move(item.faces));
    Detection detection{.frames = empty_frames(frames), .answered = true};
    for (auto& frame : detection.frames) {
      // Copied, not moved, because two frames may have the same path.
      if (auto found = by_image.find(frame.path); found != by_image.end()) frame.faces = found->second;
    }
    return {std::move(detection), false};
  } catch (...) {
    return {};
  }
}

std::optional<Payload> sidecar_image_payload(const std::string& script, const std::string& image) {
  model_budget::make_room("face", kSidecarRoomMb);
  auto command = sidecar_command(script);
  command.arg(image);
  command.stdin_mode = process::Stream::null;
  try {
    auto out = process::run(command, {}, image_run_deadline());
    if (out.timed_out) {
      log::warn(kFacesLogTarget, "face sidecar run for {} stopped after {} ms", image, image_run_deadline().count());
      return std::nullopt;
    }
    // Unlike the batch, a run that exits with an error is discarded even if its output would read.
    if (!out.success()) return std::nullopt;
    return read_payload(out.out);
  } catch (...) {
    return std::nullopt;
  }
}

// A picture whose run fails keeps its empty entry and the loop goes on; one readable reply is
// enough for the whole asset to count as answered.
SidecarAnswer per_image_route(const std::vector<Frame>& frames, const std::string& script) {
  Detection detection{.frames = empty_frames(frames), .answered = false};
  for (auto& frame : detection.frames) {
    auto payload = sidecar_image_payload(script, frame.path);
    if (!payload) continue;
    // Believed only before the first answer. After that, the same reason just gives this picture
    // no faces, and the results already collected are kept.
    if (payload->skipped == kNoDetector && payload->faces.empty() && !detection.answered) return {std::nullopt, true};
    frame.faces = std::move(payload->faces);
    detection.answered = true;
  }
  return {std::move(detection), false};
}

}  // namespace

FaceBox face_box_from_json(const json& value) {
  FaceBox face;
  read_record(value, kFaceKeys, "face", [&](std::size_t i, const json& v) { read_face_field(face, i, v); });
  return face;
}

// The parser itself would let a repeated key through, so the callback watches for it within the
// innermost open object: {"a": {"a": 1}} passes and {"a": 1, "a": 2} is refused.
json parse_reply(std::string_view text) {
  // One set of keys per open object; a repeated key ends the parse.
  std::vector<std::set<std::string>> open_objects;
  bool repeated = false;
  auto reply = json::parse(
      text,
      [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
          open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
          if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == json::parse_event_t::key && !open_objects.empty()) {
          if (!open_objects.back().insert(parsed.get<std::string>()).second) repeated = true;
        }
        return true;
      },
      false);
  // Exceptions are switched off in the call, so a broken text or extra text after the value shows
  // up as a discarded result.
  if (reply.is_discarded()) throw Error("the reply is not one JSON value");
  if (repeated) throw Error("the reply repeats a key");
  return reply;
}

std::vector<FaceBox> read_face_payload(std::string_view text) { return read_payload(text).faces; }

// With the default base, 10 pictures get 20 + 10 = 30 seconds, unless the cap is lower.
std::chrono::milliseconds batch_run_deadline(std::size_t images) {
  return capped(run_base() + kPerImage * static_cast<std::int64_t>(images));
}

std::chrono::milliseconds image_run_deadline() { return capped(run_base()); }

void set_face_run_cap_for_tests(std::optional<std::chrono::milliseconds> cap) {
  run_cap_ms.store(cap ? cap->count() : -1, std::memory_order_relaxed);
}

// Off wins, then an explicit value, then the presence of a model, then demo mode. With none of
// these settings the answer is true, so hash mode is the default.
bool hash_embed_enabled() {
  if (env_paths::setting_is_off("ORVIX_FACE_HASH_EMBED")) return false;
  if (auto value = config::setting_or_env("ORVIX_FACE_HASH_EMBED")) {
    // Exact lower-case words only: "TRUE" or "2" counts as not enabled.
    return *value == "1" || *value == "on" || *value == "yes" || *value == "true";
  }
  if (face_setting_is_set("ORVIX_YUNET_MODEL") || face_setting_is_set("ORVIX_SFACE_MODEL")) return false;
  return !face_demo();
}

std::optional<std::string> face_sidecar_script() {
  // A configured path that is not a regular file is passed over, and the search for face_yunet.py
  // takes its place.
  if (auto configured = config::setting_or_env("ORVIX_FACE_BIN");
      configured && env_paths::is_regular_file(*configured)) {
    return configured;
  }
  return env_paths::find_tool("face_yunet.py");
}

// Every part must be present: the detector file, the embedding model and the ONNX Runtime library;
// otherwise the sidecar does the work. ORVIX_FACE_ORT can still switch the route off.
bool in_process_faces_available() {
  auto detector = config::setting_or_env("ORVIX_YUNET_MODEL");
  if (!detector || !env_paths::is_regular_file(*detector)) return false;
  if (!face_ort::embed_model_path()) return false;
  if (!asr_onnx::runtime::find_ort_dylib()) return false;
  return !env_paths::setting_is_off("ORVIX_FACE_ORT");
}

// Nothing means there was no usable answer; an empty list means the sidecar answered and reported
// no face.
std::optional<std::vector<FaceBox>> face_sidecar_image(const std::string& image) {
  if (env_paths::setting_is_off("ORVIX_FACE")) return std::nullopt;
  auto script = face_sidecar_script();
  if (!script) return std::nullopt;
  auto payload = sidecar_image_payload(*script, image);
  if (!payload) return std::nullopt;
  return std::move(payload->faces);
}

// Tries the in-process models, then one batch run, then one run per picture, and stops at the
// first that answers. `answered` false tells the face pass to leave the stored rows alone, so it
// must not be set for a run that failed.
Detection detect_faces_frames(const std::vector<Frame>& frames) {
  Detection unanswered{.frames = empty_frames(frames), .answered = false};
  if (env_paths::setting_is_off("ORVIX_FACE")) return unanswered;
  // Demo and hash mode rule the models out, even when a model path is set.
  const bool models = !face_demo() && !hash_embed_enabled() && face_setting_is_set("ORVIX_YUNET_MODEL");
  if (models && in_process_faces_available()) {
    if (auto detection = in_process_route(frames)) return std::move(*detection);
  }
  // The pictures went one by one where no detector is set: none, no run.
  if (frames.empty() && !models) return unanswered;
  auto script = face_sidecar_script();
  if (!script) return unanswered;
  // A sidecar without a detector answers the same for every picture: once it
  // said so, the pass costs nothing until the script or the settings change.
  const auto key = sidecar_route_key(*script);
  if (known_without_detector(key)) return unanswered;
  // The demo and hash modes need no models to load, and there a picture's own
  // run (its exit status included) is what counts: one run per picture. With a
  // detector set, one batch run loads the models once, and a failed batch falls
  // back to the runs per picture.
  SidecarAnswer answer;
  if (models) {
    model_budget::make_room("face", kSidecarRoomMb);
    answer = batch_route(frames, *script);
  }
  if (!answer.detection && !answer.no_detector) answer = per_image_route(frames, *script);
  if (answer.no_detector) {
    learn_no_detector(key, *script);
    return unanswered;
  }
  // per_image_route sets one of the two fields every time, so a detection is present once
  // no_detector is ruled out.
  return std::move(*answer.detection);
}

}  // namespace orvix::people
