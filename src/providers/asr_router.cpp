#include "providers/asr_router.hpp"

#include "env_paths.hpp"
#include "error.hpp"
#include "providers/whisper_cpp.hpp"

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

}  // namespace

WhisperSetup whisper_setup(const std::string& data_dir) {
  WhisperSetup setup;
  setup.bin = found([] { return whisper_cpp::find_bin(); });
  setup.model = found([&] { return whisper_cpp::find_model(data_dir); });
  setup.ready = setup.bin && setup.model && !env_paths::setting_is_off("ORVIX_ASR");
  return setup;
}

SenseVoiceSetup sensevoice_setup(const std::string&) { return SenseVoiceSetup{}; }

std::optional<std::vector<AsrSegment>> transcribe(const std::string&, const std::string&, bool) {
  if (env_paths::setting_is_off("ORVIX_ASR")) return std::nullopt;
  throw Error("speech recognition is not available yet");
}

std::optional<Transcript> transcribe(const std::string& data_dir, const std::string& wav_path) {
  auto segments = transcribe(data_dir, wav_path, false);
  if (!segments) return std::nullopt;
  Transcript transcript;
  for (const auto& segment : *segments) {
    if (!transcript.text.empty()) transcript.text += ' ';
    transcript.text += segment.text;
  }
  transcript.segments = std::move(*segments);
  return transcript;
}

}  // namespace orvix::providers::asr_router
