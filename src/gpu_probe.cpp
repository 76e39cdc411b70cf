#include "gpu_probe.hpp"

namespace orvix::gpu_probe {

// No GPU backend is built in yet: every model runs on the CPU, so there is
// nothing to probe and no self-test thread to start.
void start(const std::string&) {}

}  // namespace orvix::gpu_probe
