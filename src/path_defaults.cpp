/*
 * Looks for installed models, tools and scripts and records what it finds as config overrides, but
 * only for settings that are still blank. The three configure functions share that blank check and
 * can run independently of each other. Within configure_model_paths the order counts: the face
 * embedder's setting is filled before the hash setting that depends on it. Something not found
 * leaves its setting as it was, without an error.
 */
#include "path_defaults.hpp"

#include <dirent.h>

#include <initializer_list>
#include <memory>
#include <optional>

#include "config.hpp"
#include "env_paths.hpp"
#include "people_faces.hpp"
#include "util.hpp"
#include "util/unique_fd.hpp"

namespace orvix {
namespace {

// Writes the setting only while it is still blank; values are never replaced.
void fill(std::string_view setting, const std::string& path) {
  if (setting_missing_or_blank(setting)) config::set_setting_override(setting, path);
}

// The order of the names is the order of preference: with both segmentation.onnx and model.onnx in
// the folder, the first is taken.
std::optional<std::string> first_file(const std::string& dir, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto candidate = util::join_path(dir, name);
    if (env_paths::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The first regular file in `dir`, in the order the directory lists its
// entries, whose extension is exactly "onnx".
std::optional<std::string> first_onnx(const std::string& dir) {
  util::UniqueDir listing = util::open_dir(dir.c_str());
  // A folder that cannot be opened, such as one for a model never installed, simply gives no
  // result.
  if (!listing) return std::nullopt;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    // The last dot decides, so "face.v2.onnx" is accepted while ".onnx" and "face.ONNX" are passed
    // over.
    auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "onnx") continue;
    auto candidate = util::join_path(dir, name);
    if (env_paths::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// A value such as "0" is not blank, so a feature the user has switched off that way is left alone.
bool setting_missing_or_blank(std::string_view name) {
  auto value = config::setting_or_env(name);
  return !value || util::trim(*value).empty();
}

void configure_model_paths(const std::string& data_dir) {
  const std::string models = util::join_path(data_dir, "models");
  auto in_models = [&](std::string_view relative) { return util::join_path(models, relative); };

  if (auto found = first_file(in_models("diarize/pyannote-pack"), {"segmentation.onnx", "model.onnx"})) {
    fill("ORVIX_DIARIZE_ONNX", *found);
  }
  if (auto found = first_file(in_models("diarize/wespeaker"), {"embedding.onnx", "wespeaker.onnx", "model.onnx"})) {
    fill("ORVIX_DIARIZE_EMBED_ONNX", *found);
  }
  if (auto found = first_onnx(in_models("face/yunet"))) fill("ORVIX_YUNET_MODEL", *found);
  if (auto found = first_onnx(in_models("face/sface"))) fill("ORVIX_SFACE_MODEL", *found);

  const std::string ocr = in_models("ocr/ppocr-lite");
  // This setting receives the folder itself, not a file in it, once the folder holds det.onnx or
  // rec.onnx.
  if (env_paths::is_directory(ocr) && first_file(ocr, {"det.onnx", "rec.onnx"})) fill("ORVIX_OCR_ONNX", ocr);

  if (auto found = first_file(in_models("siglip/siglip-base"), {"vision_model.onnx", "model.onnx", "siglip.onnx"})) {
    fill("ORVIX_SIGLIP_MODEL", *found);
  }
  // A real face embedder makes the hash stand-in pointless.
  if (!setting_missing_or_blank("ORVIX_SFACE_MODEL") && setting_missing_or_blank("ORVIX_FACE_HASH_EMBED")) {
    // Written only when the user has not chosen a value, so an explicit choice for the hash
    // setting wins even with a real embedder present.
    config::set_setting_override("ORVIX_FACE_HASH_EMBED", "0");
  }
  // Runs whether or not anything was found, and last, when both face settings above have their
  // final values.
  people::end_face_hash_interim();
}

void configure_dev_tools(const std::string& data_dir) {
  const std::string tools = util::join_path(data_dir, "dev-tools");
  if (auto found = first_file(tools, {"whisper-cli"})) fill("ORVIX_WHISPER_BIN", *found);
  if (auto found = first_file(tools, {"llama-cli"})) fill("ORVIX_LLAMA_BIN", *found);
}

void configure_sidecar_scripts() {
  static constexpr std::pair<std::string_view, std::string_view> kScripts[] = {
      {"ORVIX_OCR_BIN", "ocr_onnx.py"},         {"ORVIX_DIARIZE_BIN", "diarize_onnx.py"},
      {"ORVIX_FACE_BIN", "face_yunet.py"},      {"ORVIX_TRANSNET_BIN", "transnet_onnx.py"},
      {"ORVIX_SIGLIP_BIN", "siglip_embed.py"},  {"ORVIX_EMBED_BIN", "embed_onnx.py"},
      {"ORVIX_RERANK_BIN", "rerank_onnx.py"},   {"ORVIX_ML_SIDECAR_BIN", "ml_sidecar.py"},
  };
  for (const auto& [setting, script] : kScripts) {
    // Tested before the search rather than through fill, so a setting that already has a value
    // costs no lookup.
    if (!setting_missing_or_blank(setting)) continue;
    if (auto found = env_paths::find_tool(script)) config::set_setting_override(setting, *found);
  }
}

}  // namespace orvix
