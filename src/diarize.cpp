#include "diarize.hpp"

#include <filesystem>

#include "env_paths.hpp"
#include "util.hpp"

namespace orvix::diarize {

std::string speaker_display_label(std::string_view speaker_id) {
  constexpr std::string_view prefix = "spk-";
  if (speaker_id.substr(0, prefix.size()) == prefix) speaker_id.remove_prefix(prefix.size());
  return "Speaker " + std::string(speaker_id);
}

namespace {

// A path's components, so that "a//b/" and "a/b" name the same folder.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  for (const auto& part : std::filesystem::path(path)) {
    std::string text = part.string();
    if (!text.empty() && text != "/" && text != ".") parts.push_back(text);
  }
  return parts;
}

std::optional<std::string> search_model(const char* setting, std::string_view data_dir,
                                        const std::vector<std::string_view>& folders,
                                        const std::vector<std::string_view>& names) {
  if (auto configured = env_paths::setting_nonempty(setting)) return resolve_model_file(*configured, names);
  for (const std::string& root : model_search_roots(data_dir)) {
    for (std::string_view folder : folders) {
      if (auto found = resolve_model_file(util::join_path(root, folder), names)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> resolve_model_file(const std::string& path, const std::vector<std::string_view>& names) {
  if (env_paths::is_regular_file(path)) return path;
  if (!env_paths::is_directory(path)) return std::nullopt;
  for (std::string_view name : names) {
    std::string candidate = util::join_path(path, name);
    if (env_paths::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> model_search_roots(std::string_view data_dir) {
  std::vector<std::string> roots;
  if (auto trimmed = util::trim(data_dir); !trimmed.empty()) roots.emplace_back(trimmed);
  if (auto env = env_paths::setting_nonempty("ORVIX_DATA_DIR")) {
    bool known = false;
    for (const auto& root : roots) known = known || components(root) == components(*env);
    if (!known) roots.push_back(*env);
  }
  return roots;
}

std::optional<std::string> segmentation_model_path(std::string_view data_dir) {
  return search_model("ORVIX_DIARIZE_ONNX", data_dir, {"models/diarize/pyannote-pack", "models/diarize"},
                      {"segmentation.onnx", "model.onnx"});
}

std::optional<std::string> embedding_model_path(std::string_view data_dir) {
  return search_model("ORVIX_DIARIZE_EMBED_ONNX", data_dir, {"models/diarize/wespeaker", "models/diarize"},
                      {"embedding.onnx", "wespeaker.onnx", "model.onnx"});
}

Diarization diarize_asset(const std::vector<Turn>& turns, const std::optional<std::string>&, const std::string&) {
  return Diarization{std::vector<std::string>(turns.size(), "spk-1"), "diarize-disabled", std::nullopt};
}

}  // namespace orvix::diarize
