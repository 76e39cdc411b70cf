// GPU probing: decides the compute backend of the model runtime.
#pragma once

#include <string>

namespace orvix::gpu_probe {

// Start-up probe; never fails.
void start(const std::string& data_dir);

}  // namespace orvix::gpu_probe
