#include "providers/asr_router.hpp"

#include "env_paths.hpp"
#include "error.hpp"

namespace orvix::providers::asr_router {

std::optional<std::vector<AsrSegment>> transcribe(const std::string&, const std::string&, bool) {
  if (env_paths::setting_is_off("ORVIX_ASR")) return std::nullopt;
  throw Error("speech recognition is not available yet");
}

}  // namespace orvix::providers::asr_router
