// The status report of the on-device modules: for each one whether it runs
// for real ("ready"), lacks its model ("missing") or runs a cheaper fallback
// ("demo"), where its model lives and a one-line detail; and the modules that
// the installed offline packs provide, each with its check on disk.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix::db {
class Connection;
}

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

// The thirteen modules in their fixed order. Never fails.
nlohmann::json module_status(const std::string& data_dir);

// {"modules", "ok", "packCount"} from the installed packs. Never fails.
nlohmann::json pack_validation(db::Connection& conn);
// The same from pack rows as the library lists them, each with the
// "validation" of its manifest.
nlohmann::json pack_report(const std::vector<nlohmann::json>& packs);

}  // namespace orvix::providers::module_status
