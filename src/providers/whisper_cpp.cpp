#include "providers/whisper_cpp.hpp"

#include <array>
#include <string_view>

#include "env_paths.hpp"
#include "error.hpp"
#include "process.hpp"
#include "util.hpp"

namespace orvix::providers::whisper_cpp {

// GPU probing does not find a usable GPU in this build, so whisper.cpp keeps
// running on the CPU and no setting is written.
void autodetect_gpu(const std::string&) {}

// The search beside the executable and under the data directory arrives with
// the speech-recognition routes.
std::string find_bin() {
  if (auto configured = env_paths::setting_nonempty("ORVIX_WHISPER_BIN")) {
    if (env_paths::is_regular_file(*configured)) return *configured;
  }
  if (auto found = process::which("whisper-cli")) return *found;
  throw Error("whisper-cli not found — set ORVIX_WHISPER_BIN or put whisper-cli on PATH");
}

// The large turbo models arrive with the speech-recognition routes; until
// then the small, base and tiny models are looked for, in that order.
std::string find_model(const std::string& data_dir) {
  if (auto configured = env_paths::setting_nonempty("ORVIX_WHISPER_MODEL")) return *configured;
  std::string dir = util::join_path(data_dir, "models/whisper");
  constexpr std::array<std::string_view, 3> kNames = {"ggml-small.bin", "ggml-base.bin", "ggml-tiny.bin"};
  for (auto name : kNames) {
    std::string path = util::join_path(dir, name);
    if (env_paths::is_regular_file(path)) return path;
  }
  throw Error("no whisper model — set ORVIX_WHISPER_MODEL or place ggml-small.bin under " + dir + "/");
}

nlohmann::json gpu_status() {
  return {{"asrComputeUnit", "CPU"},
          {"whisperBackendDetail", "CPU whisper.cpp build (no ggml-cuda next to binary)"},
          {"whisperCudaBundled", false},
          {"whisperDriverReady", false},
          {"whisperGpuEnabled", false},
          {"whisperGpuLayers", nullptr}};
}

}  // namespace orvix::providers::whisper_cpp
