/*
 * Locates the speech model folder and reports which recognisers have all their files there.
 */
#include "asr_onnx.hpp"

#include <initializer_list>
#include <string_view>

#include "config.hpp"
#include "env_paths.hpp"
#include "util.hpp"

namespace orvix::asr_onnx {
namespace {

bool all_files(const std::string& dir, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!env_paths::is_regular_file(util::join_path(dir, name))) return false;
  }
  return true;
}

}  // namespace

std::string models_dir(const std::string& data_dir) {
  // A configured folder replaces the default entirely; the two are not searched in turn.
  if (auto configured = config::setting_or_env("ORVIX_ASR_ONNX_DIR")) return *configured;
  return util::join_path(data_dir, "models/asr-cpu");
}

InstalledModels models_installed(const std::string& data_dir) {
  auto dir = models_dir(data_dir);
  // Filled by position, so the order must match the struct's fields. One missing file, say the
  // Parakeet joiner, turns off only that recogniser's flag.
  return InstalledModels{
      all_files(dir, {"sensevoice/model.int8.onnx", "sensevoice/tokens.txt"}),
      all_files(dir, {"paraformer-zh/model.int8.onnx", "paraformer-zh/tokens.txt"}),
      all_files(dir, {"parakeet-tdt-en/encoder.int8.onnx", "parakeet-tdt-en/decoder.int8.onnx",
                      "parakeet-tdt-en/joiner.int8.onnx", "parakeet-tdt-en/tokens.txt"}),
  };
}

}  // namespace orvix::asr_onnx
