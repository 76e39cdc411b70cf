// Switching the compute mode of the running engine: the stored choice, the
// GPU settings and the model servers started under the old choice.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "rpc/call.hpp"

namespace orvix::gpu_probe {

// Stores "auto" or "cpu" in "compute-mode.json" and applies it to the running
// engine (a changed choice stops the model servers, which start again under
// the new one); the status object.
nlohmann::json set_compute_mode(const std::string& data_dir, std::string_view mode);

nlohmann::json handle_set_compute_mode(rpc::Call& call);  // "engine.setComputeMode"

}  // namespace orvix::gpu_probe
