#include "vad.hpp"

#include "config.hpp"
#include "env_paths.hpp"
#include "error.hpp"

namespace orvix::vad {

std::string silero_script() {
  if (auto configured = config::setting_or_env("ORVIX_VAD_SILERO_SCRIPT");
      configured && env_paths::is_regular_file(*configured))
    return *configured;
  if (auto found = env_paths::find_tool("vad_silero.py")) return *found;
  throw Error("vad_silero.py not found");
}

}  // namespace orvix::vad
