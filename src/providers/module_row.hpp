// One row of the module status report: a module's state, its model path and
// a one-line detail, and the row as a client sees it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvix::providers::module_status {

enum class ModuleState { ready = 0, missing = 1, demo = 2 };
std::string_view state_word(ModuleState state);

struct ModuleStatus {
  std::string id;
  std::string detail;
  std::optional<std::string> path;
  bool loaded = false;
  ModuleState status = ModuleState::missing;
};

// "ready" with "path present: {}" for an existing file or folder, "missing"
// with "path missing: {}" otherwise, "missing" with "no model path
// configured" without a path.
ModuleStatus path_status(std::string_view id, const std::optional<std::string>& path);

// {"detail", "id", "kind": "onnx", "loaded", "path", "status"}.
nlohmann::json status_row_json(const ModuleStatus& row);

// A path as a client sees it (invalid UTF-8 replaced).
std::string display_path(std::string_view path);
// The display path, or null without a path.
nlohmann::json path_or_null(const std::optional<std::string>& path);

}  // namespace orvix::providers::module_status
