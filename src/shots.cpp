#include "shots.hpp"

#include "config.hpp"
#include "env_paths.hpp"
#include "util.hpp"

namespace orvix::shots {

std::optional<std::string> transnet_model_path(const std::string& data_dir) {
  if (env_paths::setting_is_off("ORVIX_TRANSNET")) return std::nullopt;
  std::string path = config::setting_or_env("ORVIX_TRANSNET_ONNX")
                         .value_or(util::join_path(data_dir, "models/transnet/transnetv2.onnx"));
  if (!env_paths::is_complete_file(path)) return std::nullopt;
  return path;
}

}  // namespace orvix::shots
