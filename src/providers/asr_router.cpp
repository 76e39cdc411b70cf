#include "providers/asr_router.hpp"

#include "asr_onnx.hpp"
#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "providers/whisper_cpp.hpp"
#include "util.hpp"

namespace orvix::providers::asr_router {

namespace {

template <typename Lookup>
std::optional<std::string> found(Lookup&& lookup) {
  try {
    return lookup();
  } catch (const Error&) {
    return std::nullopt;
  }
}

// ORVIX_ASR_ROUTE, ASCII-lower-cased, leaves the choice to the engine or
// names the on-device route.
bool automatic_or_onnx() {
  auto route = util::to_lower_ascii(config::setting_or_env("ORVIX_ASR_ROUTE").value_or(""));
  return route.empty() || route == "auto" || route == "onnx";
}

// The on-device route can run: the SenseVoice model is installed and the ONNX
// Runtime library is found (nothing is loaded to tell).
bool onnx_available(const std::string& data_dir) {
  return asr_onnx::models_installed(data_dir).sensevoice && asr_onnx::runtime::find_ort_dylib().has_value();
}

}  // namespace

WhisperSetup whisper_setup(const std::string& data_dir) {
  WhisperSetup setup;
  setup.bin = found([] { return whisper_cpp::find_bin(); });
  setup.model = found([&] { return whisper_cpp::find_model(data_dir); });
  setup.ready = setup.bin && setup.model && !env_paths::setting_is_off("ORVIX_ASR");
  return setup;
}

SenseVoiceSetup sensevoice_setup(const std::string&) { return SenseVoiceSetup{}; }

AsrResult transcribe(const std::string& data_dir, const std::string& wav_path, bool chunk) {
  if (env_paths::setting_is_off("ORVIX_ASR")) return std::nullopt;
  if (chunk && automatic_or_onnx() && onnx_available(data_dir)) return asr_onnx::transcribe(data_dir, wav_path, true);
  throw Error("speech recognition is not available yet");
}

}  // namespace orvix::providers::asr_router
