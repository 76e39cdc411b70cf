// The route choice of the speech recogniser.
#include <filesystem>

#include "asr_onnx.hpp"
#include "asr_onnx/runtime.hpp"
#include "config.hpp"
#include "log.hpp"
#include "providers/asr_router.hpp"
#include "util.hpp"

namespace orvix::providers::asr_router {

namespace {

constexpr std::string_view kTarget = "orvix_engine::providers::asr_router";

std::string route_setting() { return util::to_lower_ascii(config::setting_or_env("ORVIX_ASR_ROUTE").value_or("")); }

Route by_file_name(const std::string& wav_path) {
  std::string name = std::filesystem::path(wav_path).filename().string();
  if (!util::is_valid_utf8(name)) name.clear();
  name = util::to_lower_ascii(name);
  for (std::string_view marker : {"sensevoice", "_zh", "chinese", "\u4e2d\u6587"}) {
    if (name.find(marker) != std::string::npos) return Route::SenseVoice;
  }
  return Route::WhisperCpp;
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
  return "Onnx";
}

Route choose_route(const std::string& data_dir, const std::string& wav_path, bool) {
  std::string route = route_setting();
  if (route == "onnx") return Route::Onnx;
  if (route.empty() || route == "auto") {
    // Only a GPU run of whisper.cpp could take a recording off the on-device
    // route, whatever `chunk` says, and none is set up.
    if (asr_onnx::models_installed(data_dir).sensevoice && asr_onnx::runtime::find_ort_dylib()) return Route::Onnx;
    return by_file_name(wav_path);
  }
  if (route == "en" || route == "whisper" || route == "whisper.cpp") return Route::WhisperCpp;
  if (route == "zh" || route == "sensevoice" || route == "sensevoice-small") return Route::SenseVoice;
  log::warn(kTarget, "unknown ORVIX_ASR_ROUTE={}, using auto", route);
  return by_file_name(wav_path);
}

}  // namespace orvix::providers::asr_router
