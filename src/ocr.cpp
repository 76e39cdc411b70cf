/*
 * Reads the text shown on video frames and folds it into segments with start and end times. Frames
 * are handled in order, up to a configured count; each goes to the in-process reader when that is
 * available, and to a Python script when it is not or when it throws. The script runs as a child
 * process with a deadline, and its JSON answer is checked strictly before use. Lines that stay on
 * screen over successive frames extend one draft instead of making new ones. A frame that fails to
 * be read is counted and the run goes on with the next.
 */
#include "ocr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "ocr_ort.hpp"
#include "process.hpp"
#include "util.hpp"

namespace orvix::ocr {
namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "orvix_engine::ocr";
constexpr std::string_view kScriptName = "ocr_onnx.py";
constexpr std::size_t kDefaultMaxFrames = 240;
constexpr std::uint64_t kDefaultTimeoutMs = 120000;
constexpr std::uint64_t kMinTimeoutMs = 500;
constexpr std::uint64_t kMaxTimeoutMs = 600000;
constexpr std::uint64_t kSidecarRoomMb = 600;
// The last frame of a list is taken to stay on screen this long.
constexpr std::int64_t kLastFrameSpanMs = 1000;
// Settings the script is given when they are set and not empty.
constexpr std::string_view kPassedSettings[] = {"ORVIX_OCR_DEMO", "ORVIX_OCR_MODEL", "ORVIX_OCR_ONNX",
                                                "ORVIX_OCR_DECODE"};

// ---- the script's answer ----

std::string kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string: return fmt::format("string {}", value.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Never returns, which lets parse_payload end on a call to it without a return value.
[[noreturn]] void invalid_type(const json& value, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", kind_of(value), expected));
}

OcrLine read_line(const json& value) {
  if (!value.is_object()) invalid_type(value, "struct OcrLine");
  OcrLine line;
  auto text = value.find("text");
  if (text == value.end()) throw Error("missing field `text`");
  if (!text->is_string()) invalid_type(*text, "a string");
  line.text = text->get<std::string>();
  // The score may be left out, and the line then keeps its default, but a score of null is refused
  // because it is not a number.
  if (auto score = value.find("score"); score != value.end()) {
    if (!score->is_number()) invalid_type(*score, "f32");
    line.score = score->get<float>();
  }
  return line;
}

std::vector<OcrLine> read_lines(const json& value) {
  if (!value.is_array()) invalid_type(value, "a sequence");
  std::vector<OcrLine> lines;
  lines.reserve(value.size());
  for (const auto& item : value) lines.push_back(read_line(item));
  return lines;
}

// An explicit null means the same as leaving the field out.
std::optional<std::string> read_skipped(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) invalid_type(value, "a string");
  return value.get<std::string>();
}

// ---- the script's run ----

std::optional<std::string> sidecar_script() {
  // The configured path is used only when it names a regular file; otherwise the script is looked
  // up by name.
  if (auto bin = config::setting_or_env("ORVIX_OCR_BIN"); bin && env_paths::is_regular_file(*bin)) return bin;
  return env_paths::find_tool(kScriptName);
}

process::Command sidecar_command(const std::string& script, const std::string& frame) {
  auto command = config::command_with_settings(env_paths::python_bin());
  command.arg(script).arg(frame);
  command.stdin_mode = process::Stream::null;
  for (std::string_view name : kPassedSettings) {
    auto value = config::setting_or_env(name);
    // A missing or blank setting is removed from the child's environment, so the script never sees
    // it as an empty string.
    if (value && !value->empty()) command.set_env(std::string(name), *value);
    else command.unset_env(std::string(name));
  }
  return command;
}

// What reading one frame gave: its lines, or why it could not be read.
struct FrameText {
  // Empty without a failure when the frame shows no text, and also when frame_lines had nothing to
  // try.
  std::vector<OcrLine> lines;
  std::optional<std::string> failure;
};

FrameText failed_frame(std::string failure) { return FrameText{{}, std::move(failure)}; }

// The lines the script reads on one frame; none after any failure, which is
// logged here and returned.
FrameText sidecar_lines(const std::string& frame) {
  auto script = sidecar_script();
  if (!script) {
    log::warn(kTarget, "ocr {}: {}", frame, "ocr_onnx.py not found");
    return failed_frame("ocr_onnx.py not found");
  }
  // Comes after the script lookup, so no room is asked for when there is nothing to run.
  model_budget::make_room("ocr", kSidecarRoomMb);
  // Optional so that the child can be created inside the try block and still be used after it.
  std::optional<process::Child> child;
  try {
    child.emplace(process::Child::spawn(sidecar_command(*script, frame)));
  } catch (...) {
    auto error = current_error().context(fmt::format("spawn python3 {}", *script));
    log::warn(kTarget, "ocr {}: {}", frame, error.chained());
    return failed_frame(error.chained());
  }
  // Both pipes are read while the script runs, so a script that writes much
  // before its answer never stalls on a full pipe until its deadline.
  const auto timeout = sidecar_timeout();
  process::Output output;
  try {
    output = child->communicate({}, timeout);
  } catch (...) {
    log::warn(kTarget, "ocr_onnx.py wait failed on {}", frame);
    return failed_frame("ocr_onnx.py wait failed");
  }
  // Checked before the exit status, so a run past its deadline is reported as a timeout with its
  // limit and not as a failed script.
  if (output.timed_out) {
    log::warn(kTarget, "ocr_onnx.py timeout — skipping frame timeout_ms={} image={}", timeout.count(), frame);
    return failed_frame(fmt::format("ocr_onnx.py timeout after {} ms", timeout.count()));
  }
  if (!output.success()) {
    // The script's error output may hold any bytes, so it is made valid UTF-8 before it goes into
    // the log and the failure text.
    auto err = std::string(util::trim(util::lossy_utf8(output.err)));
    log::warn(kTarget, "ocr_onnx.py failed on {}: {}", frame, err);
    return failed_frame("ocr_onnx.py failed: " + err);
  }
  OcrPayload payload;
  try {
    payload = parse_payload(output.out);
  } catch (...) {
    auto error = current_error().context("parse ocr_onnx stdout");
    log::warn(kTarget, "ocr {}: {}", frame, error.chained());
    return failed_frame(error.chained());
  }
  // A skipped frame counts as failed, and lines sent along with the reason are dropped. It is
  // logged at debug level only, unlike the failures above.
  if (payload.skipped) {
    log::debug(kTarget, "ocr skipped for {}: {}", frame, *payload.skipped);
    return failed_frame("ocr_onnx.py skipped the frame: " + *payload.skipped);
  }
  return FrameText{std::move(payload.lines), std::nullopt};
}

// With OCR off or no such file the result is empty but not a failure, so read_frames does not
// count it. The area reaches only the in-process reader; the script is given just the path.
FrameText frame_lines(const std::string& frame, FrameArea area) {
  if (env_paths::setting_is_off("ORVIX_OCR") || !env_paths::is_regular_file(frame)) return {};
  std::optional<std::string> in_process;
  if (ocr_ort::available()) {
    try {
      // An answer without lines is final too: the script is tried only after an exception or when
      // this reader is not available.
      return FrameText{ocr_ort::recognize_frames(frame, area), std::nullopt};
    } catch (...) {
      in_process = current_error().chained();
      log::warn(kTarget, "in-process OCR failed on {}, trying sidecar: {}", frame, *in_process);
    }
  }
  auto side = sidecar_lines(frame);
  // When both fail, the reader that should have read the frame says why.
  if (side.failure && in_process) side.failure = std::move(in_process);
  return side;
}

}  // namespace

std::size_t max_frames() {
  auto value = env_paths::setting_unsigned("ORVIX_OCR_MAX_FRAMES");
  return value ? static_cast<std::size_t>(*value) : kDefaultMaxFrames;
}

std::chrono::milliseconds sidecar_timeout() {
  auto value = env_paths::setting_unsigned("ORVIX_OCR_TIMEOUT_MS").value_or(kDefaultTimeoutMs);
  // A setting of 100 gives 500 ms and one of 900000 gives 600000 ms; without a setting the limit
  // is 120000 ms.
  return std::chrono::milliseconds(std::clamp(value, kMinTimeoutMs, kMaxTimeoutMs));
}

// Accepts an object with "lines" and an optional "skipped", or an array holding the same two
// values in that order. One bad line refuses the whole answer, and unknown fields are ignored.
// Broken JSON and wrong shapes are thrown as Error.
OcrPayload parse_payload(std::string_view text) {
  // A field given twice in any object is refused; nlohmann would keep the last.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    // Each open object has its own set of names on the stack, so "text" in two neighbouring lines
    // is no repeat, while "text" twice in one line is. Only the first repeated name is kept for
    // the message.
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
    if (event == json::parse_event_t::key && !open_objects.empty() &&
        !open_objects.back().insert(parsed.get<std::string>()).second && !repeated) {
      repeated = parsed.get<std::string>();
    }
    // Returning false would make the parser discard the value.
    return true;
  };
  json value;
  try {
    value = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
  if (repeated) throw Error(fmt::format("duplicate field `{}`", *repeated));

  OcrPayload payload;
  if (value.is_object()) {
    auto lines = value.find("lines");
    if (lines == value.end()) throw Error("missing field `lines`");
    payload.lines = read_lines(*lines);
    if (auto skipped = value.find("skipped"); skipped != value.end()) payload.skipped = read_skipped(*skipped);
    return payload;
  }
  if (value.is_array()) {
    if (value.empty() || value.size() > 2) {
      throw Error(fmt::format("invalid length {}, expected struct OcrPayload with 1 or 2 elements", value.size()));
    }
    payload.lines = read_lines(value[0]);
    if (value.size() == 2) payload.skipped = read_skipped(value[1]);
    return payload;
  }
  invalid_type(value, "struct OcrPayload");
}

// Must be called with rising indexes over the same frames, since it extends drafts left by earlier
// calls. With frames at 0, 2000 and 4000, a text on the first two gives one draft from 0 to 4000.
// A text on the first and third only gives two, 0 to 2000 and 4000 to 5000.
void fold_lines(std::vector<OcrSegmentDraft>& drafts, const std::vector<Frame>& frames, std::size_t index,
                const std::vector<OcrLine>& lines) {
  const std::int64_t start = frames[index].first;
  std::int64_t end = index + 1 < frames.size() ? frames[index + 1].first : start + kLastFrameSpanMs;
  // Two frames with the same time, or times out of order, still give a segment of at least 1 ms.
  end = std::max(end, start + 1);
  for (const auto& line : lines) {
    auto text = util::trim(line.text);
    if (text.empty()) continue;
    // Searched from the newest draft back. An end equal to this frame's start still counts as on
    // screen, and a text found twice on one frame lands in the same draft.
    auto same = std::find_if(drafts.rbegin(), drafts.rend(),
                             [&](const OcrSegmentDraft& d) { return d.text == text && d.end_ms >= start; });
    if (same != drafts.rend()) {
      same->end_ms = std::max(same->end_ms, end);
    } else {
      drafts.push_back(OcrSegmentDraft{std::string(text), start, end});
    }
  }
}

FramesRead read_frames(const std::vector<Frame>& frames, FrameArea area, const util::StepCount& on_frame) {
  FramesRead out;
  if (frames.empty() || env_paths::setting_is_off("ORVIX_OCR")) return out;
  // Frames past the limit are dropped before folding, so the last kept frame gets the fixed span
  // of 1 s and does not reach to the first dropped one.
  const std::vector<Frame> kept(frames.begin(),
                                frames.begin() + static_cast<std::ptrdiff_t>(std::min(max_frames(), frames.size())));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto read = frame_lines(kept[i].second, area);
    if (read.failure) {
      ++out.failed;
      // Only the first reason is kept, while the count covers each failed frame.
      if (!out.failure) out.failure = std::move(read.failure);
    }
    // A failed frame brings no lines, so a text seen before it is not carried across: if it shows
    // again on the next frame, it starts a new draft.
    fold_lines(out.drafts, kept, i, read.lines);
    // Called after failed frames too, with a count from 1, so progress reaches the total.
    if (on_frame) on_frame(i + 1, kept.size());
  }
  return out;
}

std::vector<OcrSegmentDraft> ocr_frames(const std::vector<Frame>& frames, FrameArea area,
                                        const util::StepCount& on_frame) {
  // Drops the failure count and reason; callers that need them use read_frames.
  return read_frames(frames, area, on_frame).drafts;
}

}  // namespace orvix::ocr
