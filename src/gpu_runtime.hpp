// Tool locations shipped beside the engine, and the environment of child processes.
#pragma once

namespace orvix::gpu_runtime {

// Called once by the entry, before any thread starts: points unset tool
// settings at the tools shipped beside the executable, and prepares the
// environment children inherit.
void child_env();

}  // namespace orvix::gpu_runtime
