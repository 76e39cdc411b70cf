/*
 * Gives each turn of a recording a speaker id and a display label. `diarize_asset` handles the
 * empty and switched-off cases, then asks `run_diarization` for a result and accepts it only if it
 * has one id per turn; otherwise the pause-gap rule decides. The route picks between in-process
 * models and the sidecar script, and an empty optional from it means "nothing usable, fall back".
 * No state is kept between calls: settings and model paths are looked up anew each time.
 */
#include "diarize.hpp"

#include <algorithm>
#include <limits>

#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "db/segments.hpp"
#include "diarize_ort.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "person_samples.hpp"
#include "util.hpp"

namespace orvix::diarize {
namespace {

constexpr std::string_view kTarget = "orvix_engine::diarize";

// Without a usable setting the limit is 4; others are clamped, so 0 becomes 1 and 20 becomes 8.
std::size_t max_speakers() {
  auto value = env_paths::setting_unsigned("ORVIX_DIARIZE_MAX_SPEAKERS");
  if (!value) return 4;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*value, 1, 8));
}

// A signed decimal with one optional leading sign.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // After the one optional sign a digit must follow, so "", "-" and "+-5" are turned down here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto magnitude = util::parse_unsigned(text);
  constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive: a magnitude of 2^63 is valid only
  // with a minus sign.
  if (!magnitude || *magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
  // 2^63 does not fit a signed 64-bit value, so the minimum is returned directly instead of being
  // negated.
  if (negative) return *magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

// Text that is no number gives the default 1200, while a number that is too small is raised: "abc"
// yields 1200, "-5" yields 200. The result is thus always positive, which `pause_gap_speakers`
// relies on for overlapping turns.
std::int64_t gap_ms() {
  auto setting = config::setting_or_env("ORVIX_DIARIZE_GAP_MS");
  auto value = setting ? parse_signed(*setting) : std::nullopt;
  if (!value) return 1200;
  return std::max<std::int64_t>(*value, 200);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Subtracting a negative number can only overflow upwards, and subtracting a positive one only
  // downwards, so the sign of `b` picks the bound.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

DiarizeResult pause_gap_result(const std::vector<Turn>& turns, std::string engine) {
  auto ids = pause_gap_speakers(turns);
  auto labels = display_labels(ids);
  return DiarizeResult{std::move(ids), std::move(engine), std::move(labels)};
}

// The fallback runs only when the first search finds nothing; it knows a further file, the CAM++
// model, but insists on a complete file.
std::optional<std::string> in_process_speaker_model(const std::optional<std::string>& data_dir) {
  if (auto found = embedding_model_path(data_dir)) return found;
  return speaker_model_fallback(data_dir);
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (const auto& t : texts) out += (out.size() > 1 ? ", \"" : "\"") + t + "\"";
  return out + "]";
}

std::string shown(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "None"; }

std::string shown(const std::optional<bool>& flag) {
  if (!flag) return "None";
  return *flag ? "Some(true)" : "Some(false)";
}

// Needs two ids at least, since a single turn says nothing about whether speakers were told apart.
bool single_repeated_id(const std::vector<std::string>& ids) {
  return ids.size() >= 2 && std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return id == ids.front(); });
}

// `plain` takes `sidecar_script` as it is; `chosen` lets `choose_sidecar_script` prefer the
// pipeline script.
enum class Script { plain, chosen };

// The sidecar step of the route.
std::optional<DiarizeResult> sidecar_step(Script which, const std::vector<Turn>& turns,
                                          const std::optional<std::string>& audio_path,
                                          const std::optional<std::string>& data_dir,
                                          const std::optional<std::string>& segmentation) {
  std::string script;
  try {
    script = which == Script::plain ? sidecar_script() : choose_sidecar_script(data_dir);
  } catch (const Error&) {
    // A script that can't be found counts as a back end without a result, which sends the caller
    // to the pause-gap rule.
    return std::nullopt;
  }
  auto outcome = run_sidecar(script, turns, audio_path, data_dir, segmentation);
  if (outcome.kind == SidecarOutcome::Kind::failed) return std::nullopt;
  // A time-out is answered here rather than with none, so that the engine name records why the
  // pause-gap ids were used.
  if (outcome.kind == SidecarOutcome::Kind::timed_out) return pause_gap_result(turns, "diarize-timeout");

  auto& reply = outcome.reply;
  if (reply.speakers.empty()) {
    if (reply.skipped || reply.pending) {
      log::debug(kTarget, "diarize onnx deferred to pause-gap engine={} skipped={} pending={} model_loaded={}",
                 shown(reply.engine), shown(reply.skipped), shown(reply.pending), shown(reply.model_loaded));
    }
    return std::nullopt;
  }
  // One id for every turn of real audio may mean the voices were not separated, so the pauses get
  // a say. With the default settings, turns 0–1000 and 3000–4000 both marked "spk-1" become
  // "spk-1" and "spk-2", as the pause of 2000 reaches 1200. The engine name stays the sidecar's.
  if (audio_path && single_repeated_id(reply.speakers)) {
    auto gaps = pause_gap_speakers(turns);
    // The sizes must agree, so a reply of the wrong length is left as it is for `diarize_asset` to
    // reject.
    if (gaps.size() == reply.speakers.size() &&
        std::any_of(gaps.begin(), gaps.end(), [&](const auto& id) { return id != reply.speakers.front(); })) {
      reply.speakers = std::move(gaps);
    }
  }
  log::debug(kTarget, "diarize sidecar speakers engine={} pending={} model_loaded={} labels={} n={}",
             shown(reply.engine), shown(reply.pending), shown(reply.model_loaded),
             reply.speaker_labels ? std::to_string(reply.speaker_labels->size()) : std::string("None"),
             reply.speakers.size());
  // Must come before the next line, which moves the ids away.
  auto labels = repair_sidecar_labels(reply.speakers, reply.speakers.size(), reply.speaker_labels);
  return DiarizeResult{std::move(reply.speakers), std::move(reply.engine), std::move(labels)};
}

}  // namespace

DiarizeResult diarize_asset(const std::vector<Turn>& turns, const std::optional<std::string>& audio_path,
                            const std::optional<std::string>& data_dir) {
  // No turns give empty lists and no engine; `run_diarization` is never called without a turn.
  if (turns.empty()) return DiarizeResult{};
  if (env_paths::setting_is_off("ORVIX_DIARIZE")) {
    auto ids = single_speaker_labels(turns);
    auto labels = display_labels(ids);
    return DiarizeResult{std::move(ids), "diarize-disabled", std::move(labels)};
  }
  if (auto result = run_diarization(turns, audio_path, data_dir)) {
    // Callers match ids to segments by position, so a list that is too short or too long is
    // dropped whole rather than cut or padded.
    if (result->labels.size() == turns.size()) {
      // Needed for the in-process route, whose matched names have not been checked against the
      // number of ids yet.
      result->speaker_labels = repair_sidecar_labels(result->labels, result->labels.size(), result->speaker_labels);
      return std::move(*result);
    }
    log::warn(kTarget, "diarize sidecar length mismatch — falling back to pause-gap speakers={} segments={} engine={}",
              result->labels.size(), turns.size(), shown(result->engine));
  }
  return pause_gap_result(turns, "diarize-pause-gap");
}

std::optional<DiarizeResult> run_diarization(const std::vector<Turn>& turns,
                                             const std::optional<std::string>& audio_path,
                                             const std::optional<std::string>& data_dir) {
  const auto segmentation = segmentation_model_path(data_dir);
  // Checked before the audio and the models, so the demo works without either. An unset setting
  // compares unequal to "1".
  if (config::setting_or_env("ORVIX_DIARIZE_DEMO") == "1") {
    return sidecar_step(Script::plain, turns, audio_path, data_dir, segmentation);
  }
  // Without audio the in-process step is out of reach; the sidecar is tried only if a segmentation
  // model exists.
  if (!audio_path) {
    if (!segmentation) return std::nullopt;
    return sidecar_step(Script::plain, turns, std::nullopt, data_dir, segmentation);
  }
  std::optional<std::string> speaker_model;
  // The order matters: the speaker model is looked up only once a segmentation model is known, and
  // the assignment inside the condition ensures both optionals hold a path when `in_process` is
  // true.
  const bool in_process = segmentation && (speaker_model = in_process_speaker_model(data_dir)) &&
                          asr_onnx::runtime::find_ort_dylib() && !env_paths::setting_is_off("ORVIX_DIARIZE_PIPELINE") &&
                          !env_paths::setting_is_off("ORVIX_DIARIZE_ORT") && !user_named_script();
  if (in_process) {
    try {
      auto found = diarize_ort::diarize_file(*segmentation, *speaker_model, *audio_path, turns);
      // An empty answer ends the route, so pause-gap follows; only an exception leads on to the
      // sidecar.
      if (!found) return std::nullopt;
      // Reads the labels before the next line moves them out.
      auto named = person_samples::match_names(data_dir, found->labels, found->speaker_labels, found->speakers);
      return DiarizeResult{std::move(found->labels), std::move(found->engine), std::move(named)};
    } catch (...) {
      log::warn(kTarget, "in-process diarization failed, trying sidecar: {}", current_error().chained());
    }
  }
  return sidecar_step(Script::chosen, turns, audio_path, data_dir, segmentation);
}

std::vector<std::string> pause_gap_speakers(const std::vector<Turn>& turns) {
  const auto m = max_speakers();
  const auto gap = gap_ms();
  // With one turn or one permitted speaker no change is possible, so the loop is skipped.
  if (turns.size() == 1 || m < 2 || env_paths::setting_is_off("ORVIX_DIARIZE")) return single_speaker_labels(turns);
  std::vector<std::string> ids;
  ids.reserve(turns.size());
  std::size_t k = 0;
  std::int64_t previous_end = 0;
  for (const auto& [start, end] : turns) {
    // The first turn has no predecessor and keeps the first id. Ids go round: with a limit of 4,
    // the fourth long pause leads from "spk-4" back to "spk-1". Turns 0–1000, 1500–2000 and
    // 4000–5000 have pauses of 500 and 2000, giving "spk-1", "spk-1", "spk-2" at a gap of 1200.
    if (!ids.empty() && saturating_sub(start, previous_end) >= gap) k = (k + 1) % m;
    ids.push_back("spk-" + std::to_string(k + 1));
    // A turn whose end lies before its start counts as ending at its start, so it can't make the
    // next pause look longer.
    previous_end = std::max(start, end);
  }
  return ids;
}

std::vector<std::string> display_labels(const std::vector<std::string>& ids) {
  std::vector<std::string> labels;
  labels.reserve(ids.size());
  for (const auto& id : ids) labels.push_back(db::speaker_display_label(id));
  return labels;
}

std::vector<std::string> single_speaker_labels(const std::vector<Turn>& turns) {
  return std::vector<std::string>(turns.size(), "spk-1");
}

std::vector<std::string> repair_sidecar_labels(const std::vector<std::string>& ids, std::size_t count,
                                               const std::optional<std::vector<std::string>>& labels) {
  if (labels && labels->size() == count) return *labels;
  // Labels that were never sent are made up silently; the warning is for a wrong count only.
  if (labels) {
    log::warn(kTarget, "diarize sidecar speakerLabels length mismatch — synthesizing EN speakers={} labels={}",
              joined(ids), joined(*labels));
  }
  return display_labels(ids);
}

}  // namespace orvix::diarize
