// The route choice of the speech recogniser.
#include <filesystem>

#include "asr_onnx.hpp"
#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "job_opts.hpp"
#include "log.hpp"
#include "model_budget.hpp"
#include "providers/asr_router.hpp"
#include "providers/whisper_cpp.hpp"
#include "util.hpp"

namespace orvix::providers::asr_router {

namespace {

constexpr std::string_view kRouteLogTarget = "orvix_engine::providers::asr_router";
constexpr std::size_t kProbeChunks = 8;
// What whisper.cpp is expected to need on the GPU before a run has measured it.
constexpr std::uint64_t kWhisperVramEstimateMb = 1850;

// An unset value becomes empty, which choose_route treats like "auto".
std::string route_setting() { return util::to_lower_ascii(config::setting_or_env("ORVIX_ASR_ROUTE").value_or("")); }

// Looks at the last path component only, so a folder called "chinese" has no effect. "Talk_ZH.wav"
// becomes "talk_zh.wav" and goes to SenseVoice. A marker counts anywhere in the name, so
// "a_zhou.wav" matches too. A name that is not valid UTF-8 is cleared and ends at whisper.cpp.
Route by_file_name(const std::string& wav_path) {
  std::string name = std::filesystem::path(wav_path).filename().string();
  if (!util::is_valid_utf8(name)) name.clear();
  name = util::to_lower_ascii(name);
  for (std::string_view marker : {"sensevoice", "_zh", "chinese", "\u4e2d\u6587"}) {
    if (name.find(marker) != std::string::npos) return Route::SenseVoice;
  }
  return Route::WhisperCpp;
}

// Every cheaper test that whisper.cpp on the GPU could take the file passes,
// so its language is worth knowing.
bool whisper_could_take(const std::string& data_dir, const std::string& wav_path) {
  // The tests stop at the first that fails, so the GPU budget is asked last. It is asked with the
  // measured memory need, or with the estimate of 1850 MB as long as there is no measurement.
  return env_paths::is_regular_file(wav_path) && !env_paths::setting_is_off("ORVIX_ASR_LANG_ROUTE") &&
         env_paths::tier() != "lite" && whisper_cpp::gpu_usable() && whisper_setup(data_dir).ready &&
         model_budget::gpu_allowed("whisper", model_budget::measured_vram_mb("whisper", kWhisperVramEstimateMb));
}

// The job's language unless it leaves it open, else the probe's answer.
std::optional<std::string> spoken_language(const std::string& data_dir, const std::string& wav_path) {
  auto language = job_opts::current().language;
  // A language set by the job saves the probe.
  if (language && !language->empty() && *language != "auto") return language;
  // A failed probe must not fail the transcription: it is logged and gives none, which keeps the
  // file on the on-device route.
  try {
    return asr_onnx::language_probe(data_dir, wav_path, kProbeChunks);
  } catch (const Error& e) {
    log::warn(kRouteLogTarget, "asr language sample failed: {}", e.chained());
  } catch (const std::exception& e) {
    log::warn(kRouteLogTarget, "asr language sample failed: {}", e.what());
  }
  return std::nullopt;
}

Route automatic_on_device(const std::string& data_dir, const std::string& wav_path, bool chunk) {
  // A live chunk leaves here before any test or probe is made for it.
  if (chunk || !whisper_could_take(data_dir, wav_path)) return Route::Onnx;
  auto language = spoken_language(data_dir, wav_path);
  log::info(kRouteLogTarget, "asr language route lang={}", language.value_or("none"));
  if (!language) return Route::Onnx;
  // A prefix test, so "en", "en-US" and "English" all go to whisper.cpp, while "zh" stays on the
  // device.
  return util::to_lower_ascii(*language).starts_with("en") ? Route::WhisperCpp : Route::Onnx;
}

}  // namespace

std::string_view route_name(Route route) {
  switch (route) {
    case Route::WhisperCpp:
      return "WhisperCpp";
    case Route::SenseVoice:
      return "SenseVoice";
    case Route::Onnx:
      return "Onnx";
  }
  // Reached only by a value outside the enum.
  return "Onnx";
}

// A route named by the setting is returned without a test that it can run; if it cannot, the
// failure shows up in transcribe, which may fall back. Only the automatic choice checks the
// on-device route first.
Route choose_route(const std::string& data_dir, const std::string& wav_path, bool chunk) {
  const std::string route = route_setting();
  if (route == "onnx") return Route::Onnx;
  const bool automatic = route.empty() || route == "auto";
  if (automatic) {
    if (onnx_available(data_dir)) return automatic_on_device(data_dir, wav_path, chunk);
    return by_file_name(wav_path);
  }
  if (route == "en" || route == "whisper" || route == "whisper.cpp") return Route::WhisperCpp;
  if (route == "zh" || route == "sensevoice" || route == "sensevoice-small") return Route::SenseVoice;
  log::warn(kRouteLogTarget, "unknown ORVIX_ASR_ROUTE={}, using auto", route);
  // Goes straight to the file name, even when the on-device route could run.
  return by_file_name(wav_path);
}

bool fallback_whisper_enabled() {
  auto value = config::setting_or_env("ORVIX_ASR_FALLBACK_WHISPER");
  // A set value other than these two, such as "yes", switches the fallback off.
  return !value || *value == "1" || util::to_lower_ascii(*value) == "true";
}

}  // namespace orvix::providers::asr_router
