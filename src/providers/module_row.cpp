/*
 * Builds a module's row from its configured path alone and turns rows into JSON. The row keeps the
 * path's raw bytes; invalid UTF-8 is replaced only where the path enters the detail text or the
 * JSON.
 */
#include "providers/module_row.hpp"

#include "env_paths.hpp"
#include "util.hpp"

namespace orvix::providers::module_status {

using nlohmann::json;

std::string_view state_word(ModuleState state) {
  switch (state) {
    case ModuleState::ready:
      return "ready";
    case ModuleState::missing:
      return "missing";
    case ModuleState::demo:
      return "demo";
  }
  // Reached only by a value outside the enum, which then reads as missing.
  return "missing";
}

std::string display_path(std::string_view path) { return util::lossy_utf8(path); }

ModuleStatus path_status(std::string_view id, const std::optional<std::string>& path) {
  // The row starts out missing; an existing file or folder raises it to ready, while loaded stays
  // false here.
  ModuleStatus row{std::string(id), "no model path configured", path, false, ModuleState::missing};
  if (!path) return row;
  if (env_paths::is_regular_file(*path) || env_paths::is_directory(*path)) {
    row.status = ModuleState::ready;
    row.detail = "path present: " + display_path(*path);
  } else {
    row.detail = "path missing: " + display_path(*path);
  }
  return row;
}

json status_row_json(const ModuleStatus& row) {
  return {{"id", row.id},         {"kind", "onnx"},          {"status", state_word(row.status)},
          {"path", path_or_null(row.path)}, {"loaded", row.loaded}, {"detail", row.detail}};
}

json path_or_null(const std::optional<std::string>& path) {
  return path ? json(display_path(*path)) : json(nullptr);
}

}  // namespace orvix::providers::module_status
