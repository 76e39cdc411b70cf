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

Boundaries transnet_boundaries(const std::string&, const std::string&, bool) { return {}; }

std::vector<std::int32_t> detect_shots(const std::vector<std::string>& frame_paths, std::uint32_t) {
  return std::vector<std::int32_t>(frame_paths.size(), 0);
}

}  // namespace orvix::shots
