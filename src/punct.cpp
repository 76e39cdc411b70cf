#include "punct.hpp"

#include "config.hpp"
#include "env_paths.hpp"
#include "util.hpp"

namespace orvix::punct {

std::optional<std::string> punct_model_dir(const std::string& data_dir) {
  if (env_paths::setting_is_off("ORVIX_PUNCT")) return std::nullopt;
  std::string folder = config::setting_or_env("ORVIX_PUNCT_MODEL_DIR")
                           .value_or(util::join_path(data_dir, "models/punct/ct-transformer-zh-en"));
  if (env_paths::is_complete_file(util::join_path(folder, "model.onnx")) &&
      env_paths::is_regular_file(util::join_path(folder, "tokens.json")))
    return folder;
  return std::nullopt;
}

std::optional<std::string> punctuate(const std::string&, std::vector<tasks::SegmentWrite>&) { return std::nullopt; }

}  // namespace orvix::punct
