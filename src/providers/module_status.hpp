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

#include "providers/module_row.hpp"

namespace orvix::db {
class Connection;
}

namespace orvix::providers::module_status {

// The thirteen modules in their fixed order. Never fails.
nlohmann::json module_status(const std::string& data_dir);

// Why an in-process ONNX module whose model files are these cannot run: the
// runtime library does not load, or a file failed to load when it was last
// tried. None when nothing speaks against it. Loads no model.
std::optional<std::string> onnx_problem(const std::vector<std::string>& model_files);

// The model files the in-process text reader loads; none when it has no
// complete set.
std::vector<std::string> ocr_model_files();

// {"modules", "ok", "packCount"} from the installed packs. Never fails.
nlohmann::json pack_validation(db::Connection& conn);
// The same from pack rows as the library lists them, each with the
// "validation" of its manifest.
nlohmann::json pack_report(const std::vector<nlohmann::json>& packs);

}  // namespace orvix::providers::module_status
