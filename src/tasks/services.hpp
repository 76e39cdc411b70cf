// The recogniser and the diarizer the analysis stages call, gathered so that
// a caller can hand in others (tests hand in doubles).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "diarize.hpp"
#include "providers/asr_router.hpp"

namespace orvix::tasks {

struct Services {
  std::function<bool(const std::string& data_dir)> asr_ready;
  std::function<std::optional<providers::AsrTranscript>(const std::string& data_dir,
                                                                 const std::string& wav_path)>
      transcribe;
  std::function<diarize::DiarizeResult(const std::vector<diarize::Turn>& turns,
                                       const std::optional<std::string>& audio_path, const std::string& data_dir)>
      diarize;
};

// The engine's own: `tasks::asr_ready`, `providers::asr_router::transcribe`
// and `diarize::diarize_asset`.
const Services& engine_services();

}  // namespace orvix::tasks
