/*
 * Finds the stretches of speech in a WAV file, in milliseconds, by trying detectors in turn until
 * one finds something. The neural path reads mono samples, brings them to 16 kHz, gets a
 * probability per 32 ms window from the model, turns those into segments by hysteresis, and
 * searches the remaining gaps again at an evened-out level. When that fails or finds nothing, a
 * Python process is asked, and after that a loudness threshold decides. The last file's answer and
 * the loaded model are shared by the whole process, each behind its own mutex; no detection runs
 * under the answer's lock.
 */
#include "vad.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "asr_onnx/common.hpp"
#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "gain.hpp"
#include "log.hpp"
#include "process.hpp"
#include "util.hpp"

namespace orvix::vad {
namespace {

namespace rt = asr_onnx::runtime;

constexpr std::string_view kTarget = "orvix_engine::vad";
// At 16 kHz a window lasts 512 / 16 = 32 ms, the frame step that probs_to_segments has written in;
// the two must change together.
constexpr std::size_t kWindow = 512;
// Each model run gets 64 + 512 = 576 values: the tail of the previous window, then the new one.
constexpr std::size_t kContext = 64;
constexpr std::size_t kStateValues = 2 * 1 * 128;
constexpr std::int64_t kRate = 16000;
constexpr std::int64_t kMinGapMs = 500;
constexpr std::int64_t kRescanChunkMs = 300000;
// Only a gap longer than this is cut into pieces of kRescanChunkMs, which keeps the last piece
// above 30 s. A gap of 700 s is searched as 300, 300 and 100 s; one of 320 s stays whole.
constexpr std::int64_t kRescanWholeMs = 330000;

// Counts starts, not successes: speech_segments raises it before a detector runs, while
// detect_for_sample and handle_detect leave it alone.
std::atomic<std::uint64_t> runs{0};
std::atomic<std::int64_t> sidecar_limit_ms{10 * 60 * 1000};

// ---- memo of the last file -----------------------------------------------------

struct MemoKey {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mtime_s = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const MemoKey&) const = default;
};

struct Memo {
  std::mutex mutex;
  // Unset until a first answer is stored. Key and value are replaced together under the mutex, so
  // a reader cannot pair one file's key with another file's segments.
  std::optional<MemoKey> key;
  VoiceActivity value;
};

Memo& memo() {
  static Memo m;
  return m;
}

// A path that stat cannot examine gives no key; speech_segments then skips the memo for both
// lookup and store but still runs the detectors.
std::optional<MemoKey> memo_key(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return MemoKey{path, static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                 static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// ---- the Silero session --------------------------------------------------------

struct SessionSlot {
  // Any static object that this call constructs is complete before the slot is, and is therefore
  // destroyed after the slot and the session it holds.
  SessionSlot() { rt::load_before_holding_sessions(); }
  std::mutex mutex;
  std::string model_path;
  std::optional<rt::Session> session;
};

SessionSlot& session_slot() {
  static SessionSlot slot;
  return slot;
}

bool silero_off() { return env_paths::setting_is_off("ORVIX_VAD_SILERO"); }

std::vector<SpeechSegment> offset_by(std::vector<SpeechSegment> segments, std::int64_t offset_ms) {
  for (auto& s : segments) {
    s.start_ms += offset_ms;
    s.end_ms += offset_ms;
  }
  return segments;
}

// The stretch [from_ms, to_ms) of a gap, levelled and searched again with the
// stricter minimum of a rescan; nothing when levelling would not help.
std::vector<SpeechSegment> rescan_chunk(std::span<const float> samples, float applied_db, std::int64_t from_ms,
                                        std::int64_t to_ms) {
  const auto m = static_cast<std::int64_t>(samples.size());
  // One millisecond is 16 samples. Both ends are cut to the buffer, so a range reaching past it
  // becomes shorter or empty instead of reading outside.
  const std::int64_t first = std::min(from_ms * (kRate / 1000), m);
  const std::int64_t last = std::min(to_ms * (kRate / 1000), m);
  if (last <= first) return {};
  auto levelled = gain::level_windows(samples.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first)),
                                      applied_db, 6.0f);
  if (!levelled) return {};
  auto probs = silero_probs(*levelled);
  // Times from the probabilities count from the start of the chunk, and the chunk's length caps
  // their padding. With from_ms at 10000, a segment of 200 to 900 comes back as 10200 to 10900.
  return offset_by(probs_to_segments(probs, static_cast<double>(to_ms - from_ms), 400.0), from_ms);
}

// ---- the sidecar ---------------------------------------------------------------

std::vector<SpeechSegment> run_sidecar(const std::string& wav_path) {
  std::string script = silero_script();
  auto command = config::command_with_settings(env_paths::python_bin());
  command.arg(script).arg(wav_path);
  // Read once, so the limit enforced and the limit named in the error agree even when
  // set_sidecar_limit runs meanwhile.
  const std::chrono::milliseconds limit(sidecar_limit_ms.load());
  auto out = with_context(fmt::format("spawn python3 {}", script), [&] { return process::run(command, {}, limit); });
  // Tested before the exit status, so that a stopped run is reported by its limit and not by
  // whatever it left on standard error.
  if (out.timed_out) {
    throw Error(fmt::format("silero vad failed: no answer within {} ms, stopped", limit.count()));
  }
  if (!out.success()) throw Error(fmt::format("silero vad failed: {}", util::lossy_utf8(out.err)));
  return with_context("silero json", [&] { return parse_silero_json(out.out).segments; });
}

// ---- sidecar JSON --------------------------------------------------------------

[[noreturn]] void no_variant() { throw Error("data did not match any variant of untagged enum SileroOut"); }

std::int64_t millis(const nlohmann::json& value) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, so both kinds
  // are handled. A number written as 12.0 is refused, as is an unsigned value above INT64_MAX,
  // which the result cannot hold.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  no_variant();
}

// One key under either of its two spellings; both at once is a duplicate.
std::int64_t field(const nlohmann::json& object, const char* camel, const char* snake) {
  auto a = object.find(camel);
  auto b = object.find(snake);
  // The two tests also agree when neither key is there, so a missing key is refused here and the
  // lookup below has exactly one to use.
  if ((a == object.end()) == (b == object.end())) no_variant();
  return millis(a != object.end() ? *a : *b);
}

SpeechSegment read_segment(const nlohmann::json& value) {
  if (value.is_object()) return {field(value, "startMs", "start_ms"), field(value, "endMs", "end_ms")};
  // A pair is read by position: [120, 900] means start 120, end 900. Each item is read by itself,
  // so one list may mix pairs and objects.
  if (value.is_array() && value.size() == 2) return {millis(value[0]), millis(value[1])};
  no_variant();
}

std::vector<SpeechSegment> read_segments(const nlohmann::json& list) {
  if (!list.is_array()) no_variant();
  std::vector<SpeechSegment> out;
  // One bad item rejects the entire list, while an empty list is a valid answer without speech.
  for (const auto& item : list) out.push_back(read_segment(item));
  return out;
}

}  // namespace

// ---- pure steps ----------------------------------------------------------------

std::vector<SpeechSegment> probs_to_segments(std::span<const float> probs, double duration_ms, double min_speech_ms) {
  std::vector<std::pair<double, double>> found;
  bool triggered = false, temp_end_set = false;
  double start = 0.0, temp_end = 0.0;
  for (std::size_t j = 0; j < probs.size(); ++j) {
    const double t = static_cast<double>(j) * 32.0;
    const float p = probs[j];
    // A probability from 0.35 up to 0.5 matches neither branch: it does not open a stretch, and it
    // does not cancel a pending end, whose clock keeps running.
    if (p >= 0.5f) {
      if (!triggered) start = t;
      temp_end_set = false;
      triggered = true;
    } else if (p < 0.35f && triggered) {
      if (!temp_end_set) temp_end = t;
      // Frames are 32 ms apart, so 96 ms is too short and 128 ms closes. With speech in frames 0
      // to 9 and silence from frame 10, temp_end is 320 and frame 14 (448 ms) closes the stretch
      // as 0 to 320, the silence left out. That passes a minimum of 250 and is padded to 0 to 350.
      if (t - temp_end >= 100.0) {
        if (temp_end - start >= min_speech_ms) found.emplace_back(start, temp_end);
        triggered = false;
        temp_end_set = false;
      } else {
        temp_end_set = true;
      }
    }
  }
  const double total = static_cast<double>(probs.size()) * 32.0;
  // A stretch still open at the end runs to the last frame, including any silence too short to
  // have closed it.
  if (triggered && total - start >= min_speech_ms) found.emplace_back(start, total);
  // The last window may be only partly filled: 16000 samples make 32 windows, or 1024 ms, and a
  // duration of 1000 keeps ends from passing the real end.
  const double limit = duration_ms > 0.0 ? duration_ms : total;
  std::vector<SpeechSegment> out;
  out.reserve(found.size());
  for (auto [s, e] : found) {
    // A stretch closes at least 128 ms after its end and the next opens a frame later at the
    // earliest, so 160 ms or more lie between them. The 60 ms of padding cannot make neighbours
    // overlap.
    out.push_back({static_cast<std::int64_t>(std::max(s - 30.0, 0.0)), static_cast<std::int64_t>(std::min(e + 30.0, limit))});
  }
  return out;
}

std::vector<float> resample_linear(std::span<const float> samples, std::size_t n_out) {
  std::vector<float> out(n_out, 0.0f);
  const std::size_t n_in = samples.size();
  if (n_in == 0) return out;
  // The first and last outputs land on the first and last inputs: 4 samples into 2 gives a step of
  // 3, hence positions 0 and 3. Taking at least 2 for n_out avoids dividing by zero when one
  // sample is wanted.
  const double step = static_cast<double>(n_in - 1) / static_cast<double>(std::max<std::size_t>(n_out, 2) - 1);
  for (std::size_t i = 0; i < n_out; ++i) {
    const double pos = static_cast<double>(i) * step;
    // Both indices are capped, since the last position has no right-hand neighbour and rounding
    // could carry it past the end.
    const auto k = std::min(static_cast<std::size_t>(pos), n_in - 1);
    const auto frac = static_cast<float>(pos - static_cast<double>(k));
    out[i] = (1.0f - frac) * samples[k] + frac * samples[std::min(k + 1, n_in - 1)];
  }
  return out;
}

std::vector<float> silero_probs(std::span<const float> samples) {
  auto model = silero_model_path();
  if (!model) throw Error("silero_vad.onnx not installed");
  SessionSlot& slot = session_slot();
  // Held until the return, so calls take turns on the one session. A rescan calls again for each
  // chunk, which lets other callers in between chunks.
  std::lock_guard lock(slot.mutex);
  if (!slot.session || slot.model_path != *model) {
    // The old session is released before the new one loads. If loading throws, the slot stays
    // empty and the next call tries again, whatever model_path still says.
    slot.session.reset();
    slot.session.emplace(rt::load_session(*model, 1));
    slot.model_path = *model;
  }
  std::vector<std::pair<std::string, rt::Tensor>> inputs = {
      {"input", rt::Tensor::f32({1, static_cast<std::int64_t>(kContext + kWindow)}, std::vector<float>(kContext + kWindow))},
      {"state", rt::Tensor::f32({2, 1, 128}, std::vector<float>(kStateValues))},
      {"sr", rt::Tensor::i64({}, {kRate})},
  };
  // These refer to the buffers inside `inputs`, so writing to them changes what the next run
  // receives; `inputs` must not be resized or its tensors replaced during the loop. Both start as
  // zeros, so no call inherits state from an earlier one.
  auto& input = std::get<std::vector<float>>(inputs[0].second.data);
  auto& state = std::get<std::vector<float>>(inputs[1].second.data);
  const std::vector<std::string> outputs = {"output", "stateN"};
  std::vector<float> probs;
  probs.reserve((samples.size() + kWindow - 1) / kWindow);
  for (std::size_t start = 0; start < samples.size(); start += kWindow) {
    const std::size_t n = std::min(kWindow, samples.size() - start);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), n, input.begin() + kContext);
    // A short last window is filled up with silence; otherwise it would still hold samples of the
    // window before.
    std::fill(input.begin() + static_cast<std::ptrdiff_t>(kContext + n), input.end(), 0.0f);
    auto out = slot.session->run(inputs, outputs);
    const auto& prob = rt::floats_at_least(out.at(0), "output", 0);
    probs.push_back(prob.empty() ? 0.0f : prob[0]);
    const auto& next = rt::floats_at_least(out.at(1), "stateN", kStateValues);
    // The state must be carried to the next run, which makes the order of the windows matter.
    std::copy_n(next.begin(), kStateValues, state.begin());
    // The next window sees the last 64 values this one was given.
    std::copy(input.end() - kContext, input.end(), input.begin());
  }
  return probs;
}

std::vector<SpeechSegment> detect_silero(const std::string& path) {
  auto wav = asr_onnx::read_wav_mono(path);
  // Has to come before the samples are resampled or moved out below; the value is passed on to
  // each rescan.
  const float applied = gain::gain_db(wav.samples);
  std::vector<float> samples;
  if (wav.sample_rate != kRate && wav.samples.size() >= 2) {
    // Multiplied before dividing, in 64 bits: 88200 samples at 44100 Hz give 32000.
    const std::uint64_t n_out = static_cast<std::uint64_t>(wav.samples.size()) * kRate / wav.sample_rate;
    samples = resample_linear(wav.samples, static_cast<std::size_t>(n_out));
  } else {
    samples = std::move(wav.samples);
  }
  const auto m = static_cast<std::int64_t>(samples.size());
  auto first_pass = probs_to_segments(silero_probs(samples), static_cast<double>(m) / 16000.0 * 1000.0, 250.0);

  std::vector<SpeechSegment> out;
  std::int64_t prev_end = 0;
  auto rescan_gap = [&](std::int64_t next_start) {
    while (next_start - prev_end >= kMinGapMs) {
      // Each turn moves prev_end forward to the chunk's end, and a chunk that reaches next_start
      // leaves a gap of 0, which ends the loop.
      std::int64_t chunk_end = next_start - prev_end > kRescanWholeMs ? prev_end + kRescanChunkMs : next_start;
      for (const auto& s : rescan_chunk(samples, applied, prev_end, chunk_end)) out.push_back(s);
      prev_end = chunk_end;
    }
  };
  for (const auto& segment : first_pass) {
    // The gap's finds are added before the segment that ends the gap, which keeps the list in time
    // order.
    rescan_gap(segment.start_ms);
    out.push_back(segment);
    prev_end = segment.end_ms;
  }
  // The stretch after the last segment is a gap too; with an empty first pass this searches the
  // whole file.
  rescan_gap(m / 16);
  return out;
}

std::vector<SpeechSegment> detect_energy(const std::string& path, bool lenient) {
  // Channels are averaged, as the other readers do, so every caller's file is mono.
  auto wav = asr_onnx::read_wav_mono(path);
  const auto& samples = wav.samples;
  if (samples.empty()) return {};
  const auto frame = static_cast<std::size_t>(std::max(static_cast<double>(wav.sample_rate) * 30.0 / 1000.0, 1.0));
  std::vector<float> levels;
  levels.reserve(samples.size() / frame + 1);
  for (std::size_t start = 0; start < samples.size(); start += frame) {
    double sum = 0.0;
    for (std::size_t i = start; i < std::min(start + frame, samples.size()); ++i) sum += static_cast<double>(samples[i]) * samples[i];
    // The sum is divided by a full frame even for a shorter last one, so that frame's level comes
    // out lower, as if filled up with silence.
    levels.push_back(static_cast<float>(std::sqrt(sum / static_cast<double>(frame))));
  }
  const float loudest = *std::max_element(levels.begin(), levels.end());
  if (!lenient && loudest < 0.01f) return {};
  // A loudest frame of 0.1 gives a threshold of 0.015; at 0.01 the share would be 0.0015, so the
  // floor of 0.002 applies.
  const float threshold = std::max(loudest * 0.15f, 0.002f);
  std::vector<SpeechSegment> out;
  std::optional<std::size_t> run_start;
  // One step past the last frame counts as quiet and closes a run that reaches the end.
  for (std::size_t k = 0; k <= levels.size(); ++k) {
    const bool loud = k < levels.size() && levels[k] >= threshold;
    if (loud && !run_start) run_start = k;
    if (!loud && run_start) {
      SpeechSegment s{static_cast<std::int64_t>(*run_start) * 30, static_cast<std::int64_t>(k) * 30};
      if (s.end_ms > s.start_ms) out.push_back(s);
      run_start.reset();
    }
  }
  if (lenient && out.empty()) {
    auto end = static_cast<std::int64_t>(static_cast<double>(samples.size()) / wav.sample_rate * 1000.0);
    if (end >= 1) out.push_back({0, end});
  }
  return out;
}

std::optional<std::string> silero_model_path() {
  // A setting that does not name a regular file is passed over without an error, and the data
  // directory is tried next.
  if (auto v = config::setting_or_env("ORVIX_VAD_MODEL")) {
    std::string path(util::trim(*v));
    if (!path.empty() && env_paths::is_regular_file(path)) return path;
  }
  if (auto data = config::setting_or_env("ORVIX_DATA_DIR")) {
    std::string path = util::join_path(util::trim(*data), "models/vad/silero_vad.onnx");
    if (env_paths::is_regular_file(path)) return path;
  }
  return std::nullopt;
}

std::string silero_script() {
  if (auto v = config::setting_or_env("ORVIX_VAD_SILERO_SCRIPT"); v && env_paths::is_regular_file(*v)) return *v;
  if (auto found = env_paths::find_tool("vad_silero.py")) return *found;
  throw Error("vad_silero.py not found");
}

SileroOut parse_silero_json(std::string_view bytes) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
  if (value.is_object()) {
    auto list = value.find("segments");
    if (list != value.end()) {
      try {
        return SileroOut{read_segments(*list), true};
      } catch (const Error&) {
        // Not the wrapped form; an object cannot be the bare one either.
      }
    }
    no_variant();
  }
  return SileroOut{read_segments(value), false};
}

VoiceActivity speech_segments(const std::string& path) {
  auto key = memo_key(path);
  Memo& m = memo();
  // The lock covers only the lookup. Two threads asking for a new file may both run the detectors,
  // and the later one to finish sets the memo.
  if (key) {
    std::lock_guard lock(m.mutex);
    if (m.key == key) return m.value;
  }
  VoiceActivity result;
  bool found = false;
  if (!silero_off()) {
    try {
      ++runs;
      result.segments = detect_silero(path);
      found = !result.segments.empty();
      // Reached only when the detector did not throw, so a failed run never claims silence. A
      // sidecar that finds speech takes the verdict back; one that fails or finds nothing leaves
      // it.
      result.no_speech = !found;
    } catch (...) {
      log::debug(kTarget, "in-process silero vad unavailable: {}", current_error().chained());
    }
    if (!found) {
      try {
        ++runs;
        result.segments = run_sidecar(path);
        found = !result.segments.empty();
      } catch (...) {
        // The energy detector answers instead.
      }
      if (found) result.no_speech = false;
    }
  }
  if (!found) {
    ++runs;
    result.segments = detect_energy(path, true);
  }
  if (key) {
    std::lock_guard lock(m.mutex);
    // The key was taken before detection, so if the file's size or time changed meanwhile, the
    // next call will not match and detects afresh.
    m.key = std::move(key);
    m.value = result;
  }
  return result;
}

std::vector<SpeechSegment> detect_for_sample(const std::string& path) {
  // An empty Silero answer is final here, unlike in speech_segments; only a missing model, the off
  // setting or a failure leads to the energy detector.
  if (silero_model_path() && !silero_off()) {
    try {
      return detect_silero(path);
    } catch (...) {
      log::debug(kTarget, "in-process silero vad unavailable: {}", current_error().chained());
    }
  }
  return detect_energy(path, false);
}

nlohmann::json handle_detect(rpc::Call& call) {
  std::string path = call.source_file("path");
  auto started = std::chrono::steady_clock::now();
  std::vector<SpeechSegment> segments;
  try {
    segments = detect_silero(path);
  } catch (const Error& e) {
    // The client is told why, not only which file: "open PATH: not a WAV file".
    throw Error(e.chained()).with_code(e.kind(), e.code());
  }
  // The time includes reading the file and, when the model is not yet held, loading it.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : segments) list.push_back({{"startMs", s.start_ms}, {"endMs", s.end_ms}});
  return {{"computeMs", elapsed.count()}, {"engine", "silero-vad-ort"}, {"segments", std::move(list)}};
}

std::uint64_t detector_runs() { return runs.load(); }

// Applies from the next sidecar start, as a running one has already read its limit.
void set_sidecar_limit(std::chrono::milliseconds limit) { sidecar_limit_ms.store(limit.count()); }

}  // namespace orvix::vad
