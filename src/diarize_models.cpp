// Where the diarization models are. Settings and the file system are read on
// every call, so a model installed while the engine runs is found next time.
#include <filesystem>

#include "config.hpp"
#include "diarize.hpp"
#include "env_paths.hpp"
#include "util.hpp"

namespace orvix::diarize {
namespace {

// A path's components, so that "a//b/" and "a/b" name the same folder.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  // The root is added by hand because the loop skips it; without it "/a" and "a" would compare
  // equal. "/data/./x/" becomes "/", "data", "x". This compares text only: ".." is kept and links
  // are not followed.
  if (path.starts_with('/')) parts.emplace_back("/");
  for (const auto& part : std::filesystem::path(path)) {
    std::string text = part.string();
    if (!text.empty() && text != "/" && text != ".") parts.push_back(text);
  }
  return parts;
}

// A set setting is final; else the folders under each search root in order.
std::optional<std::string> search_model(const char* setting, const std::optional<std::string>& data_dir,
                                        const std::vector<std::string_view>& folders,
                                        const std::vector<std::string_view>& names) {
  // Returns even when the configured path leads to no model, so a wrong setting yields none
  // instead of silently using another model.
  if (auto configured = env_paths::setting_nonempty(setting)) return resolve_model_file(*configured, names);
  // Every folder of the first root is tried before the second root, so a model in the data
  // directory wins over one under ORVIX_DATA_DIR.
  for (const std::string& root : model_search_roots(data_dir)) {
    for (std::string_view folder : folders) {
      if (auto found = resolve_model_file(util::join_path(root, folder), names)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> resolve_model_file(const std::string& path, const std::vector<std::string_view>& names) {
  // A path to a file is taken whatever its name; `names` matter only for a folder.
  if (env_paths::is_regular_file(path)) return path;
  if (!env_paths::is_directory(path)) return std::nullopt;
  // The order of `names` is the order of preference.
  for (std::string_view name : names) {
    std::string candidate = util::join_path(path, name);
    if (env_paths::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> model_search_roots(const std::optional<std::string>& data_dir) {
  std::vector<std::string> roots;
  if (data_dir) {
    if (auto trimmed = util::trim(*data_dir); !trimmed.empty()) roots.emplace_back(trimmed);
  }
  if (auto env = env_paths::setting_nonempty("ORVIX_DATA_DIR")) {
    bool known = false;
    // Compares components, not strings, so "/data/" and "/data" are not searched twice.
    for (const auto& root : roots) known = known || components(root) == components(*env);
    if (!known) roots.push_back(*env);
  }
  return roots;
}

// The folder counts before the file name: "model.onnx" in "pyannote-pack" is chosen over
// "segmentation.onnx" directly in "models/diarize".
std::optional<std::string> segmentation_model_path(const std::optional<std::string>& data_dir) {
  return search_model("ORVIX_DIARIZE_ONNX", data_dir, {"models/diarize/pyannote-pack", "models/diarize"},
                      {"segmentation.onnx", "model.onnx"});
}

std::optional<std::string> embedding_model_path(const std::optional<std::string>& data_dir) {
  return search_model("ORVIX_DIARIZE_EMBED_ONNX", data_dir, {"models/diarize/wespeaker", "models/diarize"},
                      {"embedding.onnx", "wespeaker.onnx", "model.onnx"});
}

std::optional<std::string> speaker_model_fallback(const std::optional<std::string>& data_dir) {
  // Unlike in `search_model`, a setting that names no complete file does not end the search; the
  // data directory is still tried.
  if (auto configured = config::setting_or_env("ORVIX_DIARIZE_EMBED_ONNX");
      configured && env_paths::is_complete_file(*configured)) {
    return configured;
  }
  // This search uses the given data directory alone and does not consult ORVIX_DATA_DIR.
  if (!data_dir || data_dir->empty()) return std::nullopt;
  const auto folder = util::join_path(*data_dir, "models/diarize");
  // CAM++ is preferred; the WeSpeaker file is reached only when the first is not complete.
  for (std::string_view file : {"campplus/campplus_cn_en_common_200k.onnx", "wespeaker/embedding.onnx"}) {
    auto candidate = util::join_path(folder, file);
    if (env_paths::is_complete_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool diarization_available(const std::optional<std::string>& data_dir) {
  if (config::setting_or_env("ORVIX_DIARIZE_DEMO") == "1") return true;
  // One model is enough for a yes, though the in-process step needs both, so true does not promise
  // that a model back end will run.
  return segmentation_model_path(data_dir) || embedding_model_path(data_dir);
}

}  // namespace orvix::diarize
