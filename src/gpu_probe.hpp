// GPU probing: decides the compute backend of the model runtime.
#pragma once

#include <string>

#include "rpc/call.hpp"

namespace orvix::gpu_probe {

// Start-up probe; never fails.
void start(const std::string& data_dir);

// Method handlers, not built yet: each answers "<method> is not available yet".
inline constexpr rpc::Handler handle_set_compute_mode = rpc::not_available;  // "engine.setComputeMode"

}  // namespace orvix::gpu_probe
