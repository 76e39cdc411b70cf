#include "providers/asr_router.hpp"

#include "asr_onnx.hpp"
#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "providers/whisper_cpp.hpp"
#include "util.hpp"

namespace orvix::providers::asr_router {

namespace {

constexpr std::string_view kTarget = "orvix_engine::asr_router";

template <typename Lookup>
std::optional<std::string> found(Lookup&& lookup) {
  try {
    return lookup();
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string route_setting() { return util::to_lower_ascii(config::setting_or_env("ORVIX_ASR_ROUTE").value_or("")); }

// ORVIX_ASR_ROUTE leaves the choice to the engine or names the on-device route.
bool automatic_or_onnx(const std::string& route) { return route.empty() || route == "auto" || route == "onnx"; }

bool names_whisper(const std::string& route) { return route == "en" || route == "whisper" || route == "whisper.cpp"; }

// The on-device route can run: the SenseVoice model is installed and the ONNX
// Runtime library is found (nothing is loaded to tell).
bool onnx_available(const std::string& data_dir) {
  return asr_onnx::models_installed(data_dir).sensevoice && asr_onnx::runtime::find_ort_dylib().has_value();
}

AsrResult transcribe_with_whisper(const std::string& data_dir, const std::string& wav_path, bool chunk) {
  log::info(kTarget, "asr route route=WhisperCpp wav={}", wav_path);
  try {
    return whisper_cpp::transcribe_file(data_dir, wav_path, true);
  } catch (const Error& e) {
    if (!onnx_available(data_dir)) throw;
    log::warn(kTarget, "whisper.cpp ASR failed ({}), falling back to ONNX", e.chained());
  }
  return asr_onnx::transcribe(data_dir, wav_path, chunk);
}

}  // namespace

EngineSetup whisper_setup(const std::string& data_dir) {
  EngineSetup setup;
  setup.executable = found([] { return whisper_cpp::find_bin(); });
  setup.model = found([&] { return whisper_cpp::find_model(data_dir); });
  setup.ready = setup.executable && setup.model && !env_paths::setting_is_off("ORVIX_ASR");
  return setup;
}

EngineSetup sensevoice_setup(const std::string&) { return EngineSetup{}; }

AsrResult transcribe(const std::string& data_dir, const std::string& wav_path, bool chunk) {
  if (env_paths::setting_is_off("ORVIX_ASR")) return std::nullopt;
  const std::string route = route_setting();
  if (names_whisper(route)) return transcribe_with_whisper(data_dir, wav_path, chunk);
  if (chunk && automatic_or_onnx(route) && onnx_available(data_dir)) return asr_onnx::transcribe(data_dir, wav_path, true);
  throw Error("speech recognition is not available yet");
}

}  // namespace orvix::providers::asr_router
