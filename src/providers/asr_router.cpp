/*
 * Runs a recording on the route that choose_route names and, when that run throws, hands the
 * failure to one fallback step. That step picks at most one other recogniser from the kind of
 * failure and the route that failed. An empty result is an answer, not a failure, so it starts no
 * fallback.
 */
#include "providers/asr_router.hpp"

#include "asr_onnx.hpp"
#include "asr_onnx/runtime.hpp"
#include "env_paths.hpp"
#include "error.hpp"
#include "log.hpp"
#include "providers/whisper_cpp.hpp"

namespace orvix::providers::asr_router {

namespace {

constexpr std::string_view kTarget = "orvix_engine::asr_router";

// Turns a lookup that throws an Error into none, so a setup can report a missing part; other
// exceptions pass through.
template <typename Lookup>
std::optional<std::string> found(Lookup&& lookup) {
  try {
    return lookup();
  } catch (const Error&) {
    return std::nullopt;
  }
}

AsrResult run_route(Route route, const std::string& data_dir, const std::string& wav_path, bool chunk) {
  switch (route) {
    case Route::WhisperCpp:
      return whisper_cpp::transcribe_file(data_dir, wav_path, true);
    case Route::SenseVoice:
      return run_sensevoice_cli(data_dir, wav_path);
    case Route::Onnx:
      break;
  }
  return asr_onnx::transcribe(data_dir, wav_path, chunk);
}

// The one other route that may take over after `route` failed with `failure`;
// rethrows `failure` when none applies.
AsrResult fall_back(const Error& failure, Route route, const std::string& data_dir, const std::string& wav_path,
                    bool chunk) {
  // Tested before the route, because unsupported speech has its own rule: whisper.cpp must be
  // ready as well as allowed.
  if (asr_onnx::is_unsupported_language(failure)) {
    if (!fallback_whisper_enabled() || !whisper_setup(data_dir).ready) throw failure;
    log::warn(kTarget, "{}; transcribing with whisper.cpp", failure.what());
    try {
      return whisper_cpp::transcribe_file(data_dir, wav_path, false);
    } catch (const Error& e) {
      log::warn(kTarget, "whisper.cpp ASR failed ({})", e.chained());
    }
    // The whisper.cpp failure is only logged; the caller gets the first one, which names the
    // unsupported language.
    throw failure;
  }
  if (route == Route::WhisperCpp) {
    if (!onnx_available(data_dir)) throw failure;
    log::warn(kTarget, "whisper.cpp ASR failed ({}), falling back to ONNX", failure.chained());
    // Nothing catches a failure of this second run, so it replaces the first one, which is then
    // only in the log.
    return asr_onnx::transcribe(data_dir, wav_path, chunk);
  }
  // whisper.cpp is not asked whether it is ready first: the warning names
  // this route's failure, and whisper.cpp's own error says what it lacks.
  if (!fallback_whisper_enabled()) throw failure;
  log::warn(kTarget, "{} ASR failed ({}), falling back to whisper.cpp", route_name(route), failure.chained());
  return whisper_cpp::transcribe_file(data_dir, wav_path, false);
}

}  // namespace

bool onnx_available(const std::string& data_dir) {
  // The library is looked for only when the model is installed.
  return asr_onnx::models_installed(data_dir).sensevoice && asr_onnx::runtime::find_ort_dylib().has_value();
}

EngineSetup whisper_setup(const std::string& data_dir) {
  EngineSetup setup;
  setup.executable = found([] { return whisper_cpp::find_bin(); });
  setup.model = found([&] { return whisper_cpp::find_model(data_dir); });
  setup.ready = setup.executable && setup.model && !env_paths::setting_is_off("ORVIX_ASR");
  return setup;
}

AsrResult transcribe(const std::string& data_dir, const std::string& wav_path, bool chunk) {
  // Comes before the route choice, so that switched-off recognition costs no language probe.
  if (env_paths::setting_is_off("ORVIX_ASR")) return std::nullopt;
  const Route route = choose_route(data_dir, wav_path, chunk);
  log::info(kTarget, "asr route route={} wav={}", route_name(route), wav_path);
  try {
    return run_route(route, data_dir, wav_path, chunk);
  } catch (const std::exception&) {
    // Outside the try block, so an error thrown by the fallback leaves this function and cannot
    // start another fallback.
    return fall_back(current_error(), route, data_dir, wav_path, chunk);
  }
}

}  // namespace orvix::providers::asr_router
